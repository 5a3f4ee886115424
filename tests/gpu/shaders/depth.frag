#version 450
// With DEPTH_EQUAL the fragment's depth is pulled forward by `eps`, so that a less-equal test
// passes where the fragment lies at most `eps` behind the stored depth.
layout(location = 0) flat in uint v_instance;
layout(location = 0) out vec4 color;
layout(set = 0, binding = 0) uniform Params {
    float eps;
} p;

const vec4 palette[4] = vec4[4](vec4(1, 0, 0, 1), vec4(0, 1, 0, 1), vec4(0, 0, 1, 1),
                                vec4(1, 1, 1, 1));

void main() {
    color = palette[v_instance];
#ifdef DEPTH_EQUAL
    gl_FragDepth = max(gl_FragCoord.z - p.eps, 0.0);
#endif
}
