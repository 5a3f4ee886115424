#version 450
// Texel (x, y) of a storage texture = 10 * y + x + 1.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, r32ui) uniform writeonly uimage2D image;

void main() {
    ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    imageStore(image, at, uvec4(10 * at.y + at.x + 1));
}
