#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Copies an r32uint texture into a storage buffer, row by row.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform utexture2D source;
layout(set = 0, binding = 1, std430) writeonly buffer Output {
    uint words[];
} result;

void main() {
    ivec2 size = textureSize(source, 0);
    ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    if (at.x >= size.x || at.y >= size.y) return;
    result.words[at.y * size.x + at.x] = texelFetch(source, at, 0).r;
}
