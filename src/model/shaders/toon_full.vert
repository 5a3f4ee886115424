#version 450
// One triangle over the whole target; texture coordinate (0, 0) at its top left.

layout(location = 0) out vec2 v_texcoord;

void main() {
    const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
    vec2 c = corners[gl_VertexIndex];
    gl_Position = vec4(c, 0.0, 1.0);
    v_texcoord = vec2((c.x + 1.0) * 0.5, (1.0 - c.y) * 0.5);
}
