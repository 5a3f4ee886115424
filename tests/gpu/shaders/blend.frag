#version 450
// The same colour into two targets (each blended by its own state).
layout(location = 0) out vec4 first;
layout(location = 1) out vec4 second;

void main() {
    first = vec4(1.0, 0.0, 0.0, 0.5);
    second = vec4(1.0, 0.0, 0.0, 0.5);
}
