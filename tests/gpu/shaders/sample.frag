#version 450
// Samples row 0 of a texture at u = frag x / 2, so pixel x of a 4-wide target reads u = 0.25,
// 0.75, 1.25, 1.75 of a 2-texel-wide texture.
layout(location = 0) out vec4 color;
layout(set = 0, binding = 0) uniform texture2D image;
layout(set = 0, binding = 1) uniform sampler image_sampler;

void main() {
    color = texture(sampler2D(image, image_sampler), vec2(gl_FragCoord.x / 2.0, 0.5));
}
