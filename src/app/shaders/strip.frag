#version 450
// The vertex colour times the font atlas texel. The vertex colours are sRGB values, as the
// strip's style gives them; on an sRGB target they are turned linear so that the target's
// encoding gives them back unchanged.

layout(set = 0, binding = 0) uniform Frame {
    vec2 scale;
    vec2 offset;
    uint srgb_target;
} frame;

layout(set = 0, binding = 1) uniform texture2D atlas;
layout(set = 0, binding = 2) uniform sampler atlas_sampler;

layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 color;

layout(location = 0) out vec4 out_color;

vec3 srgb_to_linear(vec3 c) {
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

void main() {
    vec4 c = color * texture(sampler2D(atlas, atlas_sampler), uv);
    if (frame.srgb_target != 0u) {
        c.rgb = srgb_to_linear(c.rgb);
    }
    out_color = c;
}
