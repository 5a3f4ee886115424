#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The texels of a texture view's top level, four floats each.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform texture2D image;
layout(set = 0, binding = 1, std430) writeonly buffer Output {
    vec4 texels[];
} result;

void main() {
    ivec2 size = textureSize(image, 0);
    ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    if (at.x >= size.x || at.y >= size.y) return;
    result.texels[at.y * size.x + at.x] = texelFetch(image, at, 0);
}
