#version 450
// The bound image over the whole target at its top mip level (the composite's layers).

layout(set = 0, binding = 0) uniform texture2D image;
layout(set = 0, binding = 1) uniform sampler smp;

layout(location = 0) in vec2 v_texcoord;
layout(location = 0) out vec4 result;

void main() {
    result = textureLod(sampler2D(image, smp), v_texcoord, 0.0);
}
