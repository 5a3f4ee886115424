#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The 3D layer at the resolution: each pixel the mean of its k x k drawn samples, opaque
// samples on an edge (a neighbour within `radius` samples with another polygon id lies
// farther) taking their group's edge colour. The word is BGR555 with bit 15 set where
// anything was drawn, and the share of drawn samples in sixteenths in bits 16-20.

layout(set = 0, binding = 0, std140) uniform R {
    uint k;
    uint radius;
    uint edges;
    uint _p;
    vec4 edge_color[8];
} r;
layout(set = 0, binding = 1) uniform texture2D color;
layout(set = 0, binding = 2) uniform texture2D ids;
layout(set = 0, binding = 3) uniform texture2D depth;

layout(location = 0) out uint result;

// Halves away from zero, as the layer's colours are packed everywhere.
uint nearest(float v) {
    return uint(floor(v + 0.5));
}

uint id_at(ivec2 p) {
    return nearest(texelFetch(ids, p, 0).r * 255.0);
}

bool farther_other(ivec2 q, ivec2 size, uint id, float d) {
    if (q.x < 0 || q.y < 0 || q.x >= size.x || q.y >= size.y) return false;
    return id_at(q) != id && d < texelFetch(depth, q, 0).r;
}

void main() {
    ivec2 size = textureSize(color, 0);
    int k = int(r.k);
    int radius = int(r.radius);
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    vec3 sum = vec3(0.0);
    uint n = 0u;
    for (int sy = 0; sy < k; ++sy) {
        for (int sx = 0; sx < k; ++sx) {
            ivec2 p = pixel * k + ivec2(sx, sy);
            vec4 c = texelFetch(color, p, 0);
            if (r.edges != 0u && c.a >= 1.0) {
                uint id = id_at(p);
                float d = texelFetch(depth, p, 0).r;
                bool edge = false;
                for (int j = 1; j <= radius && !edge; ++j) {
                    edge = farther_other(p + ivec2(j, 0), size, id, d) ||
                           farther_other(p - ivec2(j, 0), size, id, d) ||
                           farther_other(p + ivec2(0, j), size, id, d) ||
                           farther_other(p - ivec2(0, j), size, id, d);
                }
                if (edge) c = vec4(r.edge_color[min(id >> 3, 7u)].rgb, 1.0);
            }
            if (c.a > 0.0) {
                sum += c.rgb;
                ++n;
            }
        }
    }
    if (n == 0u) {
        result = 0u;
        return;
    }
    uvec3 q = uvec3(nearest((clamp(sum.r / float(n), 0.0, 1.0)) * 31.0),
                    nearest((clamp(sum.g / float(n), 0.0, 1.0)) * 31.0),
                    nearest((clamp(sum.b / float(n), 0.0, 1.0)) * 31.0)) &
              31u;
    result = 0x8000u | q.r | q.g << 5 | q.b << 10 | (n * 16u / uint(k * k)) << 16;
}
