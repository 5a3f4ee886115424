#version 450
layout(location = 0) flat in uint v_value;
layout(location = 0) out vec4 color;
layout(location = 1) out uint id;
layout(set = 0, binding = 0) uniform Tint {
    vec4 tint;
} u;

void main() {
    color = u.tint;
    id = v_value;
}
