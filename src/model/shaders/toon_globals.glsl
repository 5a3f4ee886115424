// The renderer's per-frame record "Globals" (816 bytes), at the binding the includer names.
layout(set = 0, binding = GLOBALS_BINDING, std140) uniform Globals {
    mat4 rot;         // model to view
    vec4 scale;       // x, y, z (orthographic depth) scale; edge depth tolerance
    vec4 mode;        // shading (0 per-vertex, 1 banded, 2 smooth), bands, rim, edge radius
    vec4 persp;       // distance, near, far, kind (0 orthographic, 1 at a distance, 2 camera)
    vec4 lights[3];   // direction, intensity
    vec4 toon[32];    // toon ramp
    vec4 edge[8];     // outline colours
    vec4 bg;          // background colour
} GLOBALS_NAME;
