#version 450
// The menu strip's triangles: positions in logical pixels from the window's top-left corner,
// mapped to clip space (y up) by the scale and offset of the uniform block.

layout(set = 0, binding = 0) uniform Frame {
    vec2 scale;
    vec2 offset;
    uint srgb_target;
} frame;

layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;

layout(location = 0) out vec2 out_uv;
layout(location = 1) out vec4 out_color;

void main() {
    out_uv = uv;
    out_color = color;
    gl_Position = vec4(position * frame.scale + frame.offset, 0.0, 1.0);
}
