#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The GPU 2D compositor: one invocation per output pixel at 256·s x 192·s. Each DS pixel's
// record holds its front two candidates and where their finer pictures are; the invocation
// fetches its sub-pixel of them, places the 3D layer among them by priority, applies the colour
// effects and writes RGBA8 with the master brightness (display) or BGR555 into a pool slot
// (capture).

layout(local_size_x = 8, local_size_y = 8) in;

const uint W = 256u;
const uint H = 192u;

layout(set = 0, binding = 0, std140) uniform C {
    uint s;
    uint mode;  // 0 display, 1 capture of the composed screen, 2 capture of the 3D layer
    uint dst;
    uint cw;
    uint ch;
    uint show;
    uint backdrop;
    uint bldcnt;
    uint bldalpha;
    uint bldy;
    uint bg0prio;
    uint bright;
    uint use_l3;
    uint engine;
    uint _p0;
    uint _p1;
    uvec4 slot_cw[4];
    uvec4 slot_off[4];
} c;
layout(set = 0, binding = 1, std430) readonly buffer Records {
    uvec4 v[];
} rec;
layout(set = 0, binding = 2, std430) buffer Pool {
    uint v[];
} pool;
layout(set = 0, binding = 3) uniform utexture2D l3;
layout(set = 0, binding = 4, std430) buffer Output {
    uint v[];
} result;
layout(set = 0, binding = 5, std430) readonly buffer SpritePool {
    uint v[];
} spool;
layout(set = 0, binding = 6, std430) readonly buffer SpriteWidths {
    uint v[];
} spw;

// A candidate: BGR555 colour, layer (0-3 BG, 4 OBJ, 5 backdrop, 7 dropped), priority, alpha
// code.
struct P {
    uint col;
    uint layer;
    uint prio;
    uint alpha;
};

uint slot_cw(uint k) {
    return c.slot_cw[k >> 2][k & 3u];
}

uint slot_off(uint k) {
    return c.slot_off[k >> 2][k & 3u];
}

P cand(uint w, uint src, uint sx, uint sy) {
    P p = P(w & 0x7FFFu, (w >> 15) & 7u, (w >> 18) & 3u, (w >> 20) & 31u);
    if ((src & 0x80000000u) == 0u) return p;
    uint s = c.s;
    uint slot = (src >> 27) & 15u;
    uint fx = (src & (1u << 26)) != 0u ? s - 1u - sx : sx;
    uint fy = (src & (1u << 25)) != 0u ? s - 1u - sy : sy;
    uint tx = src & 0x1FFu;
    uint ty = (src >> 9) & 0x1FFu;
    if (slot == 15u) {
        uint idx = c.engine * 128u + ((src >> 18) & 127u);
        uint w = spw.v[idx];
        uint v = spool.v[idx * 4096u * s * s + ty * s * w * s + fy * w * s + tx * s + fx];
        p.col = v & 0x7FFFu;
        if ((v & 0x8000u) == 0u) p.layer = 7u;
    } else {
        p.col = pool.v[slot_off(slot) + (ty * s + fy) * slot_cw(slot) * s + tx * s + fx] & 0x7FFFu;
    }
    return p;
}

uint key(P p) {
    return p.prio * 8u + (p.layer == 4u ? 0u : p.layer + 1u);
}

bool first_target(P p) {
    return ((c.bldcnt >> p.layer) & 1u) != 0u;
}

bool second_target(P p) {
    return ((c.bldcnt >> (8u + p.layer)) & 1u) != 0u;
}

uint blend(uint a, uint b, uint ea, uint eb) {
    ea = min(ea, 16u);
    eb = min(eb, 16u);
    uint out_col = 0u;
    for (uint shift = 0u; shift < 15u; shift += 5u) {
        uint v = (((a >> shift) & 31u) * ea + ((b >> shift) & 31u) * eb) >> 4;
        out_col |= min(v, 31u) << shift;
    }
    return out_col;
}

// Brightness up or down by EVY.
uint fade(uint a, bool up) {
    uint out_col = 0u;
    for (uint shift = 0u; shift < 15u; shift += 5u) {
        uint ch = (a >> shift) & 31u;
        uint v = up ? ch + (31u - ch) * c.bldy / 16u : ch - ch * c.bldy / 16u;
        out_col |= v << shift;
    }
    return out_col;
}

uint compose(P top, P second, bool effects) {
    uint eva = min(c.bldalpha & 31u, 16u);
    uint evb = min((c.bldalpha >> 8) & 31u, 16u);
    if (top.layer == 4u && top.alpha != 0u && second_target(second)) {
        if (top.alpha == 1u) return blend(top.col, second.col, eva, evb);
        uint ea = top.alpha - 1u;
        return blend(top.col, second.col, ea, 16u - ea);
    }
    if (effects && first_target(top)) {
        uint m = (c.bldcnt >> 6) & 3u;
        if (m == 1u && second_target(second)) return blend(top.col, second.col, eva, evb);
        if (m == 2u) return fade(top.col, true);
        if (m == 3u) return fade(top.col, false);
    }
    return top.col & 0x7FFFu;
}

void main() {
    uint s = c.s;
    uint x = gl_GlobalInvocationID.x;
    uint y = gl_GlobalInvocationID.y;
    if (x >= W * s || y >= H * s) return;
    if (c.mode != 0u && (x >= c.cw * s || y >= c.ch * s)) return;
    uint l3v = c.use_l3 != 0u ? texelFetch(l3, ivec2(x, y), 0).r : 0u;
    if (c.mode == 2u) {
        pool.v[slot_off(c.dst) + y * c.cw * s + x] = l3v & 0xFFFFu;
        return;
    }

    uint col = 0x7FFFu;
    if (c.show == 1u) {
        uvec4 r = rec.v[(y / s) * W + x / s];
        uint sx = x % s;
        uint sy = y % s;
        P bd = P(c.backdrop, 5u, 4u, 0u);
        P c0 = bd;
        P c1 = bd;
        if ((r.x & 0x80000000u) != 0u) c0 = cand(r.x, r.z, sx, sy);
        if ((r.y & 0x80000000u) != 0u) c1 = cand(r.y, r.w, sx, sy);
        if (c0.layer == 7u) {
            c0 = c1;
            c1 = bd;
        }
        if (c1.layer == 7u) c1 = bd;
        bool effects = (r.x & (1u << 25)) != 0u;
        uint behind = compose(c0, c1, effects);
        col = behind;
        if ((r.x & (1u << 26)) != 0u && (l3v & 0x8000u) != 0u) {
            P p3 = P(l3v & 0x7FFFu, 0u, c.bg0prio, 0u);
            P top = c0;
            P second = c1;
            if (key(p3) < key(c0)) {
                top = p3;
                second = c0;
            } else if (key(p3) < key(c1)) {
                second = p3;
            }
            col = compose(top, second, effects);
            uint cov = (l3v >> 16) & 31u;
            if (cov > 0u && cov < 16u) col = blend(col, behind, cov, 16u - cov);
        }
    }

    if (c.mode == 1u) {
        pool.v[slot_off(c.dst) + y * c.cw * s + x] = col | 0x8000u;
        return;
    }
    uint rgba = 0xFFFFFFFFu;
    if (c.show == 1u) {
        uint f = min(c.bright & 31u, 16u);
        uint bmode = (c.bright >> 14) & 3u;
        uint packed = 0xFF000000u;
        for (uint i = 0u; i < 3u; ++i) {
            uint v = ((col >> (5u * i)) & 31u) * 255u / 31u;
            if (f != 0u && bmode == 1u) v = v + (255u - v) * f / 16u;
            if (f != 0u && bmode == 2u) v = v - v * f / 16u;
            packed |= v << (8u * i);
        }
        rgba = packed;
    }
    result.v[y * W * s + x] = rgba;
}
