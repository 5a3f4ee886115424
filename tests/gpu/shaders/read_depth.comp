#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Reads a depth texture through a depth-only view into a storage buffer of floats.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2D depth;
layout(set = 0, binding = 1, std430) writeonly buffer Output {
    float values[];
} result;

void main() {
    ivec2 size = textureSize(depth, 0);
    ivec2 at = ivec2(gl_GlobalInvocationID.x % size.x, gl_GlobalInvocationID.x / size.x);
    result.values[gl_GlobalInvocationID.x] = texelFetch(depth, at, 0).r;
}
