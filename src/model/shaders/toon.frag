#version 450
// The model's pixels: per-pixel toon lighting (banded or smooth), the texture with alpha
// cut-out, rim light; the colour and the object id + 1 (0 where no model is drawn).
#include "toon_material.glsl"

layout(set = 1, binding = 1) uniform texture2D tex;
layout(set = 1, binding = 2) uniform sampler smp;

layout(location = 0) in vec3 v_colour;
layout(location = 1) in vec3 v_normal;
layout(location = 2) in vec2 v_texcoord;

layout(location = 0) out vec4 out_colour;
layout(location = 1) out uint out_id;

void main() {
    vec3 rgb = v_colour;
    if (m.info.x != 0u && g.mode.x > 0.5) {
        float acc = light_sum(normalize(v_normal));
        if (m.info.y == 2u) {
            if (g.mode.x > 1.5) {
                rgb = ramp(clamp(acc * 31.0, 0.0, 31.0));
            } else {
                float b = g.mode.y;
                float t = clamp(acc, 0.0, 0.9999) * b;
                float f = floor(t);
                float feather = smoothstep(0.88, 1.0, t - f);
                rgb = ramp(clamp((f + feather) / max(b - 1.0, 1.0), 0.0, 1.0) * 31.0);
            }
        } else {
            rgb = vec3(clamp(acc, 0.0, 1.0));
        }
    }
    if (m.info.w == 1u) {
        vec4 s = texture(sampler2D(tex, smp), v_texcoord);
        if (s.a < 0.5) discard;
        rgb *= s.rgb;
    }
    if (g.mode.z > 0.0) {
        float away = 1.0 - clamp(normalize(v_normal).z, 0.0, 1.0);
        rgb += away * away * away * g.mode.z * vec3(0.55, 0.65, 0.9);
    }
    out_colour = vec4(rgb, 1.0);
    out_id = m.info.z + 1u;
}
