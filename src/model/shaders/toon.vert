#version 450
// The model's vertices: to clip space by the projection kind, with per-vertex toon lighting.
#include "toon_material.glsl"

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 texcoord;  // in texels
layout(location = 3) in vec3 colour;

layout(location = 0) out vec3 v_colour;
layout(location = 1) out vec3 v_normal;  // in view space
layout(location = 2) out vec2 v_texcoord;

void main() {
    vec3 p = (g.rot * vec4(position, 1.0)).xyz;
    vec3 n = (g.rot * vec4(normal, 0.0)).xyz;
    vec3 nv = vec3(-n.x, n.y, -n.z);

    float near = g.persp.y, far = g.persp.z;
    if (g.persp.w > 1.5) {
        float zc = far / (far - near) * p.z - far * near / (far - near);
        gl_Position = vec4(p.x * g.scale.x, p.y * g.scale.y, zc, p.z);
    } else if (g.persp.w > 0.5) {
        float d = g.persp.x;
        float w = p.z + d;
        float zc = far / (far - near) * w - far * near / (far - near);
        gl_Position = vec4(p.x * g.scale.x * d, p.y * g.scale.y * d, zc, w);
    } else {
        gl_Position = vec4(p.x * g.scale.x, p.y * g.scale.y, p.z * g.scale.z + 0.5, 1.0);
    }

    v_texcoord = texcoord / m.da.zw;
    if (m.info.x != 0u && g.mode.x < 0.5) {
        // The ramp entry nearest the light (never below the first).
        float idx = clamp(floor(light_sum(nv) * 31.0 + 0.5), 0.0, 31.0);
        v_colour = m.info.y == 2u ? g.toon[int(idx)].rgb : vec3(idx / 31.0);
    } else {
        v_colour = colour;
    }
    v_normal = nv;
}
