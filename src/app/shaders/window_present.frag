#version 450
// The canvas, sampled with the window's filter.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
layout(set = 0, binding = 0) uniform texture2D canvas;
layout(set = 0, binding = 1) uniform sampler canvas_sampler;

void main() {
    color = texture(sampler2D(canvas, canvas_sampler), uv);
}
