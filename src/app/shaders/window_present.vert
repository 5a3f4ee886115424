#version 450
// The canvas as one rectangle over the viewport: a strip of four corners, the top-left corner
// sampling the canvas's first row and column.

layout(location = 0) out vec2 uv;

void main() {
    const vec2 corners[4] =
        vec2[4](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, 1.0));
    const vec2 corner = corners[gl_VertexIndex];
    gl_Position = vec4(corner, 0.0, 1.0);
    uv = vec2((corner.x + 1.0) * 0.5, (1.0 - corner.y) * 0.5);
}
