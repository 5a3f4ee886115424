#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The pixels of the 3D layer's polygons: DS texels decoded from the raw texture image and
// palette memory (or taken from the enhanced-texture atlas), the polygon's shading mode, alpha
// test and translucency part, into the colour target and the polygon-id target.
//
// Compiled twice: `fs` for ordinary polygons and, with DEPTH_EQUAL, `fs_eq` for polygons drawn
// with the depth-equal test, whose depth is pulled forward by `eps` so that the less-equal test
// passes where the fragment lies at most `eps` behind what is stored.

layout(set = 0, binding = 0, std140) uniform U {
    vec2 size;
    float wscale;
    float eps;
    float alpha_test;  // fragments with alpha at or below it are discarded
    uint flags;        // bit 1 highlight, bit 2 texture filtering, bit 3 smooth toon
    uint _p0;
    uint _p1;
    vec4 toon[32];
} u;
layout(set = 0, binding = 1, std430) readonly buffer Tex {
    uint tex[];  // the 512 KiB texture image space
};
layout(set = 0, binding = 2, std430) readonly buffer Pal {
    uint pal[];  // the 128 KiB texture palette space
};
layout(set = 0, binding = 3) uniform texture2D atlas;
layout(set = 0, binding = 4, std430) readonly buffer Ent {
    uvec4 ent[];  // atlas entries: x, y, width, height
};

layout(location = 0) in vec3 v_color;
layout(location = 1) in vec2 v_uv;
layout(location = 2) flat in uvec4 v_poly;  // POLYGON_ATTR, TEXIMAGE_PARAM, PLTT_BASE, entry
layout(location = 3) flat in uint v_part;

layout(location = 0) out vec4 out_color;
layout(location = 1) out vec4 out_id;

// A texel that is not there (transparent): the fragment is discarded.
const vec4 kAbsent = vec4(0.0, 0.0, 0.0, -1.0);

// Byte o of the texture image space.
uint tb(uint o) {
    o &= 0x7FFFFu;
    return (tex[o >> 2] >> (8u * (o & 3u))) & 0xFFu;
}

// A BGR555 colour on 0..1.
vec3 c5(uint v) {
    return vec3(float(v & 31u), float((v >> 5) & 31u), float((v >> 10) & 31u)) / 31.0;
}

// The palette colour at byte o of the texture palette space.
vec3 pc(uint o) {
    o &= 0x1FFFEu;
    return c5((pal[o >> 2] >> (8u * (o & 2u))) & 0xFFFFu);
}

// A coordinate brought into 0..n-1: clamped, repeated, or repeated with every other copy
// mirrored.
int wrap(int c, int n, bool repeat, bool flip) {
    if (!repeat) return clamp(c, 0, n - 1);
    int period = flip ? 2 * n : n;
    int m = c % period;
    if (m < 0) m += period;
    return m >= n ? period - 1 - m : m;
}

// Texel (s, t) of the DS texture.
vec4 texel(uint param, uint pltt, int s, int t) {
    uint format = (param >> 26) & 7u;
    int width = 8 << ((param >> 20) & 7u);
    int height = 8 << ((param >> 23) & 7u);
    s = wrap(s, width, (param & (1u << 16)) != 0u, (param & (1u << 18)) != 0u);
    t = wrap(t, height, (param & (1u << 17)) != 0u, (param & (1u << 19)) != 0u);
    uint i = uint(t) * uint(width) + uint(s);
    uint base = (param & 0xFFFFu) * 8u;
    uint palette = pltt * 16u;
    bool colour0_transparent = (param & (1u << 29)) != 0u;
    switch (format) {
        case 1u: {  // A3I5
            uint b = tb(base + i);
            uint a3 = b >> 5;
            uint a5 = a3 * 4u + a3 / 2u;
            if (a5 == 0u) return kAbsent;
            return vec4(pc(palette + (b & 31u) * 2u), float(a5) / 31.0);
        }
        case 2u: {  // 4 colours, palette base in 8-byte units
            uint x = (tb(base + i / 4u) >> (2u * (i % 4u))) & 3u;
            if (x == 0u && colour0_transparent) return kAbsent;
            return vec4(pc(pltt * 8u + x * 2u), 1.0);
        }
        case 3u: {  // 16 colours
            uint b = tb(base + i / 2u);
            uint x = (s & 1) != 0 ? b >> 4 : b & 15u;
            if (x == 0u && colour0_transparent) return kAbsent;
            return vec4(pc(palette + x * 2u), 1.0);
        }
        case 4u: {  // 256 colours
            uint x = tb(base + i);
            if (x == 0u && colour0_transparent) return kAbsent;
            return vec4(pc(palette + x * 2u), 1.0);
        }
        case 5u: {  // 4x4 blocks with an index halfword each in the second texture slot
            uint block = base + ((uint(t) / 4u) * (uint(width) / 4u) + uint(s) / 4u) * 4u;
            uint x = (tb(block + uint(t) % 4u) >> (2u * (uint(s) % 4u))) & 3u;
            uint index = 0x20000u + (block & 0x1FFFFu) / 2u + (block >= 0x40000u ? 0x10000u : 0u);
            uint word = tb(index) | tb(index + 1u) << 8;
            uint colours = palette + (word & 0x3FFFu) * 4u;
            uint mode = word >> 14;
            vec3 c0 = pc(colours);
            vec3 c1 = pc(colours + 2u);
            if (x == 0u) return vec4(c0, 1.0);
            if (x == 1u) return vec4(c1, 1.0);
            if (x == 2u) {
                if (mode == 1u) return vec4(c0 * 0.5 + c1 * 0.5, 1.0);
                if (mode == 3u) return vec4(c0 * (5.0 / 8.0) + c1 * (3.0 / 8.0), 1.0);
                return vec4(pc(colours + 4u), 1.0);
            }
            if (mode == 2u) return vec4(pc(colours + 6u), 1.0);
            if (mode == 3u) return vec4(c0 * (3.0 / 8.0) + c1 * (5.0 / 8.0), 1.0);
            return kAbsent;
        }
        case 6u: {  // A5I3
            uint b = tb(base + i);
            uint a = b >> 3;
            if (a == 0u) return kAbsent;
            return vec4(pc(palette + (b & 7u) * 2u), float(a) / 31.0);
        }
        case 7u: {  // direct colour, bit 15 opaque
            uint v = tb(base + 2u * i) | tb(base + 2u * i + 1u) << 8;
            if ((v & 0x8000u) == 0u) return kAbsent;
            return vec4(c5(v), 1.0);
        }
        default:
            return kAbsent;
    }
}

// Texel (s, t) of an enhanced texture in the atlas, wrapped at the entry's own size.
vec4 etexel(uvec4 e, uint param, int s, int t) {
    if (e.z == 0u || e.w == 0u) return kAbsent;
    s = wrap(s, int(e.z), (param & (1u << 16)) != 0u, (param & (1u << 18)) != 0u);
    t = wrap(t, int(e.w), (param & (1u << 17)) != 0u, (param & (1u << 19)) != 0u);
    vec4 c = texelFetch(atlas, ivec2(int(e.x) + s, int(e.y) + t), 0);
    uint format = (param >> 26) & 7u;
    if (format == 1u || format == 6u) return c.a <= 0.0 ? kAbsent : c;
    return c.a < 0.5 ? kAbsent : vec4(c.rgb, 1.0);
}

vec4 fetch(uint ei, uint param, uint pltt, int s, int t) {
    return ei != 0u ? etexel(ent[ei], param, s, t) : texel(param, pltt, s, t);
}

// The four texels around (u, v) weighted by distance and alpha; absent taps count for nothing.
vec4 texel_bilinear(uint ei, uint param, uint pltt, vec2 uv) {
    vec2 p = uv - 0.5;
    vec2 b = floor(p);
    vec2 f = p - b;
    int s0 = int(b.x);
    int t0 = int(b.y);
    vec4 taps[4] = vec4[4](fetch(ei, param, pltt, s0, t0), fetch(ei, param, pltt, s0 + 1, t0),
                           fetch(ei, param, pltt, s0, t0 + 1),
                           fetch(ei, param, pltt, s0 + 1, t0 + 1));
    float weights[4] = float[4]((1.0 - f.x) * (1.0 - f.y), f.x * (1.0 - f.y),
                                (1.0 - f.x) * f.y, f.x * f.y);
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int k = 0; k < 4; ++k) {
        if (taps[k].a < 0.0) continue;
        float w = weights[k] * taps[k].a;
        sum += taps[k].rgb * w;
        total += w;
    }
    uint format = (param >> 26) & 7u;
    bool alpha_format = format == 1u || format == 6u;
    if (total <= 0.0 || (!alpha_format && total < 0.5)) return kAbsent;
    return vec4(sum / total, alpha_format ? total : 1.0);
}

// The fragment's colour and polygon id, or a discard.
void shade() {
    uint attr = v_poly.x;
    uint param = v_poly.y;
    uint pltt = v_poly.z;
    uint ei = v_poly.w;

    vec3 tc = vec3(1.0);
    float ta = 1.0;
    if (((param >> 26) & 7u) != 0u) {
        vec2 st = v_uv;
        if (ei != 0u) {
            uvec4 e = ent[ei];
            st *= vec2(float(e.z) / float(8u << ((param >> 20) & 7u)),
                       float(e.w) / float(8u << ((param >> 23) & 7u)));
        }
        vec4 t = (u.flags & 4u) != 0u
                     ? texel_bilinear(ei, param, pltt, st)
                     : fetch(ei, param, pltt, int(floor(st.x)), int(floor(st.y)));
        if (t.a < 0.0) discard;
        tc = t.rgb;
        ta = t.a;
    }

    vec3 c = v_color;
    float alpha = float((attr >> 16) & 31u) / 31.0;
    uint mode = (attr >> 4) & 3u;
    float a = ta * alpha;
    vec3 colour;
    if (mode == 1u) {  // decal
        colour = tc * ta + c * (1.0 - ta);
        a = alpha;
    } else if (mode == 2u) {  // toon or highlight
        vec3 toon;
        if ((u.flags & 8u) != 0u) {
            float l = clamp(c.r * 31.0, 0.0, 31.0);
            int i = int(floor(l));
            toon = mix(u.toon[i].rgb, u.toon[min(i + 1, 31)].rgb, fract(l));
        } else {
            toon = u.toon[clamp(int(c.r * 31.0), 0, 31)].rgb;
        }
        colour = (u.flags & 2u) != 0u ? min(tc * c.r + toon, vec3(1.0)) : tc * toon;
    } else {  // modulation (and shadow, never drawn)
        colour = tc * c;
    }

    if (a <= u.alpha_test || mode == 3u || (v_part == 1u && a >= 1.0) ||
        (v_part == 2u && a < 1.0)) {
        discard;
    }
    out_color = vec4(colour, a);
    // Only fragments at full alpha replace the id (its blend keeps the stored alpha).
    out_id = vec4(float((attr >> 24) & 63u) / 255.0, 0.0, 0.0, a >= 1.0 ? 1.0 : 0.0);
}

void main() {
    shade();
#ifdef DEPTH_EQUAL
    gl_FragDepth = max(gl_FragCoord.z - u.eps, 0.0);
#endif
}
