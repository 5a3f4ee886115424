#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The model renderer's four targets at every pixel, ten floats each: colour r, g, b, a,
// object id, depth, outline output r, g, b, a.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D color;
layout(set = 0, binding = 1) uniform utexture2D ids;
layout(set = 0, binding = 2) uniform texture2D depth;
layout(set = 0, binding = 3) uniform texture2D edge;
layout(set = 0, binding = 4, std430) writeonly buffer Output {
    float values[];
} result;

void main() {
    ivec2 size = textureSize(color, 0);
    ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    if (at.x >= size.x || at.y >= size.y) return;
    uint i = uint(at.y * size.x + at.x) * 10u;
    vec4 c = texelFetch(color, at, 0);
    vec4 e = texelFetch(edge, at, 0);
    result.values[i] = c.r;
    result.values[i + 1u] = c.g;
    result.values[i + 2u] = c.b;
    result.values[i + 3u] = c.a;
    result.values[i + 4u] = float(texelFetch(ids, at, 0).r);
    result.values[i + 5u] = texelFetch(depth, at, 0).r;
    result.values[i + 6u] = e.r;
    result.values[i + 7u] = e.g;
    result.values[i + 8u] = e.b;
    result.values[i + 9u] = e.a;
}
