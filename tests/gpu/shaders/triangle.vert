#version 450
// A triangle in clip space with a whole number for the id target.
layout(location = 0) in vec2 position;
layout(location = 1) in uint value;
layout(location = 0) flat out uint v_value;

void main() {
    gl_Position = vec4(position, 0.5, 1.0);
    v_value = value;
}
