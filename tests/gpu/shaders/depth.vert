#version 450
// Rectangles at a given depth; the instance index picks the colour.
layout(location = 0) in vec3 position;
layout(location = 0) flat out uint v_instance;

void main() {
    gl_Position = vec4(position, 1.0);
    v_instance = gl_InstanceIndex;
}
