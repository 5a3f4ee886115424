#version 450
// The polygons of the 3D layer: vertices in target pixels with their stored depth, turned into
// clip space with w kept, so colour and texture coordinates are interpolated with perspective.

layout(set = 0, binding = 0, std140) uniform U {
    vec2 size;
    float wscale;
    float eps;
    float alpha_test;
    uint flags;
    uint _p0;
    uint _p1;
    vec4 toon[32];
} u;

layout(location = 0) in vec4 pos;  // x, y in target pixels, depth, w
layout(location = 1) in vec3 color;
layout(location = 2) in vec2 uv;
layout(location = 3) in uvec4 poly;  // POLYGON_ATTR, TEXIMAGE_PARAM, PLTT_BASE, atlas entry

layout(location = 0) out vec3 v_color;
layout(location = 1) out vec2 v_uv;
layout(location = 2) flat out uvec4 v_poly;
layout(location = 3) flat out uint v_part;

void main() {
    float w = pos.w;
    float x = pos.x / u.size.x * 2.0 - 1.0;
    float y = 1.0 - pos.y / u.size.y * 2.0;
    gl_Position = vec4(x * w, y * w, pos.z * u.wscale * w, w);
    v_color = color;
    v_uv = uv;
    v_poly = poly;
    // The part of a translucent polygon being drawn: 0 all of it, 1 its pixels below full
    // alpha, 2 those at full alpha.
    v_part = uint(gl_InstanceIndex);
}
