#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Outlines: a model pixel with a neighbour of another object id (the background's 0 included)
// within the edge radius, and not behind that neighbour, takes the outline colour of its
// object id / 8.
#define GLOBALS_BINDING 3
#define GLOBALS_NAME ge
#include "toon_globals.glsl"

layout(set = 0, binding = 0) uniform texture2D color_tex;
layout(set = 0, binding = 1) uniform utexture2D id_tex;
layout(set = 0, binding = 2) uniform texture2D depth_tex;

layout(location = 0) out vec4 result;

bool differs(ivec2 at, ivec2 size, uint id, float z) {
    ivec2 q = clamp(at, ivec2(0), size - 1);
    return texelFetch(id_tex, q, 0).r != id && z <= texelFetch(depth_tex, q, 0).r + ge.scale.w;
}

void main() {
    ivec2 size = textureSize(color_tex, 0);
    ivec2 c = ivec2(gl_FragCoord.xy);
    uint id = texelFetch(id_tex, c, 0).r;
    vec4 col = texelFetch(color_tex, c, 0);
    if (id == 0u) {
        result = col;
        return;
    }
    float z = texelFetch(depth_tex, c, 0).r;
    float r = ge.mode.w;
    bool marked = false;
    if (r <= 1.01) {
        marked = differs(c + ivec2(1, 0), size, id, z) || differs(c + ivec2(-1, 0), size, id, z) ||
                 differs(c + ivec2(0, 1), size, id, z) || differs(c + ivec2(0, -1), size, id, z);
    } else {
        int reach = int(ceil(r));
        for (int dy = -reach; dy <= reach && !marked; ++dy) {
            for (int dx = -reach; dx <= reach && !marked; ++dx) {
                if (float(dx * dx + dy * dy) <= r * r) marked = differs(c + ivec2(dx, dy), size, id, z);
            }
        }
    }
    result = marked ? vec4(ge.edge[min(7u, (id - 1u) >> 3)].rgb, 1.0) : col;
}
