// The material record "Mat" and the lighting both stages of the main pipelines share.
#define GLOBALS_BINDING 0
#define GLOBALS_NAME g
#include "toon_globals.glsl"

layout(set = 1, binding = 0, std140) uniform Mat {
    uvec4 info;  // light mask, polygon mode (2 toon), object id, textured
    vec4 da;     // diffuse, ambient, texture width, texture height
} m;

// The light the enabled lights bring to a surface of view normal nv.
float light_sum(vec3 nv) {
    float acc = 0.0;
    for (int i = 0; i < 3; ++i) {
        if ((m.info.x & (1u << uint(i))) != 0u) {
            acc += (m.da.x * max(0.0, -dot(nv, g.lights[i].xyz)) + m.da.y) * g.lights[i].w;
        }
    }
    return acc;
}

// The ramp at position x in 0..31, between its entries.
vec3 ramp(float x) {
    float f = floor(x);
    return mix(g.toon[int(f)].rgb, g.toon[int(min(f + 1.0, 31.0))].rgb, x - f);
}
