// Geometry engine: attributes, lighting, texture coordinates, vertices and primitive assembly,
// the buffer swap that publishes the polygon list, and the box, position and vector tests.

#include <algorithm>
#include <cmath>
#include <limits>

#include "guest/gx.hpp"
#include "guest/gx_internal.hpp"

namespace km {

namespace {

using gx::colour5;
using gx::field10;
using gx::high_half;
using gx::low_half;

// Three 5-bit channels starting at bit shift: red, then green at shift+5, then blue at shift+10.
// For example, 0x7FFF at shift 0 gives (31, 31, 31).
GxColour colour_of(std::uint32_t word, int shift) {
    return {colour5(word, shift), colour5(word, shift + 5), colour5(word, shift + 10)};
}

// The product of position and projection is cached. It is rebuilt only when clip_valid is false,
// so every vertex and test between matrix changes shares one multiply.
const GxMatrix& current_clip(GeometryEngine& engine) {
    if (!engine.clip_valid) {
        engine.clip = gx_multiply(engine.position, engine.projection);
        engine.clip_valid = true;
    }
    return engine.clip;
}

// (x, y, z, w) x m.
struct Vec4 {
    double x, y, z, w;
};
// Treats (x, y, z, w) as a row vector, so m[12..14] act as the translation. Passing w = 0 for a
// normal or direction leaves that translation out.
inline Vec4 transform(const GxMatrix& m, double x, double y, double z, double w) {
    return {x * m[0] + y * m[4] + z * m[8] + w * m[12], x * m[1] + y * m[5] + z * m[9] + w * m[13],
            x * m[2] + y * m[6] + z * m[10] + w * m[14],
            x * m[3] + y * m[7] + z * m[11] + w * m[15]};
}

// The top two bits of TEXIMAGE choose where texture coordinates come from. Mode 1 is handled here
// on TEXCOORD, mode 2 on each normal, and mode 3 on each vertex.
std::uint32_t texture_mode(const GeometryEngine& engine) {
    return engine.teximage_param >> 30;
}

// (s0, t0): the TEXCOORD halves in texels.
GxTexcoord base_texcoord(const GeometryEngine& engine) {
    // Each half is a signed value with 4 fractional bits. For example, 0x00100020 gives s = 32/16
    // = 2 and t = 16/16 = 1.
    return {low_half(engine.texcoord_param) / 16, high_half(engine.texcoord_param) / 16};
}

void set_texcoord(GeometryEngine& engine, std::uint32_t word) {
    engine.texcoord_param = word;
    const GxTexcoord base = base_texcoord(engine);
    // Mode 1 multiplies the row (s, t, 1/16, 1/16) by the texture matrix. Every other mode keeps
    // the raw coordinate here.
    if (texture_mode(engine) != 1) {
        engine.texcoord = base;
        return;
    }
    const GxMatrix& t = engine.texture;
    engine.texcoord = {base.s * t[0] + base.t * t[4] + t[8] / 16 + t[12] / 16,
                       base.s * t[1] + base.t * t[5] + t[9] / 16 + t[13] / 16};
}

void normal(GeometryEngine& engine, std::uint32_t word) {
    // Each component is a signed 10-bit field divided by 512, so it lies in -1 to about 0.998.
    const double nx = field10(word, 0) / 512, ny = field10(word, 10) / 512,
                 nz = field10(word, 20) / 512;
    if (texture_mode(engine) == 2) {
        const GxTexcoord base = base_texcoord(engine);
        const GxMatrix& t = engine.texture;
        engine.texcoord = {base.s + nx * t[0] + ny * t[4] + nz * t[8] + t[12] / 16,
                           base.t + nx * t[1] + ny * t[5] + nz * t[9] + t[13] / 16};
    }
    const Vec4 n = transform(engine.vector, nx, ny, nz, 0);
    GxColour out = engine.emission;
    // A light is lit when its bit in the low four bits is set in either the current attribute or
    // the one waiting for the next begin.
    const std::uint32_t enabled = (engine.polygon_attr | engine.polygon_attr_next) & 0xF;
    for (int i = 0; i < 4; ++i) {
        if (!(enabled & (1u << i))) continue;
        const GxVec3& l = engine.lights[i].direction;
        const GxColour& c = engine.lights[i].colour;
        // The light direction points at the surface, so a normal facing the light gives a negative
        // dot product. It is negated and clamped to 0..1.
        const double d = std::min(std::max(0.0, -(l.x * n.x + l.y * n.y + l.z * n.z)), 1.0);
        // The half vector between the light and the view direction (0, 0, -1). For example, a
        // light of (0, 0, -1) on a normal of (0, 0, 1) gives h = 1, s = 1 and d = 1.
        const double hx = l.x / 2, hy = l.y / 2, hz = (l.z - 1) / 2;
        const double h = std::max(0.0, -(hx * n.x + hy * n.y + hz * n.z));
        double s = std::min(h, 1.0);
        s *= s;
        if (engine.shininess_on) {
            // With the table on, s indexes the 128 shininess bytes. For example, s = 0.5 gives
            // index 63, and that byte divided by 255 replaces s.
            const auto index = gx_saturate_truncate(std::floor(s * 127), 0, 127);
            s = engine.shininess[static_cast<std::size_t>(index)] / 255.0;
        }
        // Each term is scaled by the light's channel over 31, so a channel of 31 passes the
        // material colour through unchanged. For example, diffuse 31, light 31 and d = 1 add 31.
        out.r += engine.ambient.r * c.r / 31 +
                 (d * engine.diffuse.r * c.r + s * engine.specular.r * c.r) / 31;
        out.g += engine.ambient.g * c.g / 31 +
                 (d * engine.diffuse.g * c.g + s * engine.specular.g * c.g) / 31;
        out.b += engine.ambient.b * c.b / 31 +
                 (d * engine.diffuse.b * c.b + s * engine.specular.b * c.b) / 31;
    }
    // Emission and several lights can push the sum past 31, so each channel is capped at 31.
    engine.colour = {std::min(out.r, 31.0), std::min(out.g, 31.0), std::min(out.b, 31.0)};
}

void light_vector(GeometryEngine& engine, std::uint32_t word) {
    const Vec4 d = transform(engine.vector, field10(word, 0) / 512, field10(word, 10) / 512,
                             field10(word, 20) / 512, 0);
    // The top two bits pick light 0 to 3. The direction is stored already transformed by the
    // vector matrix.
    engine.lights[word >> 30].direction = {d.x, d.y, d.z};
}

void begin_vertices(GeometryEngine& engine, std::uint32_t word) {
    // The low two bits select triangles (0), quads (1), triangle strips (2) or quad strips (3), as
    // handled in gx_submit_vertex. The polygon attribute is latched here.
    engine.primitive = word & 3;
    engine.vertices.clear();
    engine.vertex_count = 0;
    engine.polygon_attr = engine.polygon_attr_next;
    engine.strip_linked = false;
}

// list_identity tells a reader that a new list was published. The viewport is copied as it stands
// at the swap.
void swap_buffers(GeometryEngine& engine, std::uint32_t word) {
    // The old list's storage becomes the next list's, so a steady frame allocates nothing.
    engine.list.polygons.swap(engine.building);
    engine.building.clear();
    engine.list.viewport = engine.viewport;
    engine.list.swap_param = word;
    engine.list_identity += 1;
    engine.building_vertices = 0;
    engine.strip_linked = false;
}

// Appends a completed polygon, its vertices taken from `vertices` in `order`, unless the list
// is full. A strip polygon following a kept one stores only its new vertices, as the
// hardware's vertex memory shares them.
template <int... order>
void make_polygon(GeometryEngine& engine, std::uint64_t shared_cost) {
    constexpr std::uint32_t count = sizeof...(order);
    // Separate polygons, and the first polygon of a strip, pay for all their vertices. Linked
    // strip polygons pay shared_cost instead. For example, a five-vertex triangle strip costs 3 +
    // 1 + 1 = 5.
    const std::uint64_t cost = engine.strip_linked ? shared_cost : count;
    if (engine.building.size() >= gx_max_polygons ||
        engine.building_vertices + cost > gx_max_vertices) {
        // A dropped polygon breaks the link, so the next strip polygon pays its full count again.
        engine.strip_linked = false;
        return;
    }
    engine.building_vertices += cost;
    engine.strip_linked = engine.primitive >= 2;
    // Built in place: a polygon is large, and the list outgrows the nearer caches.
    GxPolygon& polygon = engine.building.emplace_back();
    std::size_t slot = 0;
    ((polygon.vertices.items[slot++] = engine.vertices.items[order]), ...);
    polygon.vertices.count = count;
    polygon.polygon_attr = engine.polygon_attr;
    polygon.teximage_param = engine.teximage_param;
    polygon.pltt_base = engine.pltt_base;
}

void box_test(GeometryEngine& engine, std::span<const std::uint32_t> p) {
    // The six parameter halves hold a corner and a size in 4.12 fixed point: x, y, z, then width,
    // height, depth.
    const double x = low_half(p[0]) / 4096, y = high_half(p[0]) / 4096, z = low_half(p[1]) / 4096;
    const double width = high_half(p[1]) / 4096, height = low_half(p[2]) / 4096,
                 depth = high_half(p[2]) / 4096;
    const GxMatrix& m = current_clip(engine);
    bool beyond[6] = {true, true, true, true, true, true};
    for (int i = 0; i < 8; ++i) {
        const Vec4 c = transform(m, x + (i & 1 ? width : 0), y + (i & 2 ? height : 0),
                                 z + (i & 4 ? depth : 0), 1);
        beyond[0] = beyond[0] && c.x > c.w;
        beyond[1] = beyond[1] && c.x < -c.w;
        beyond[2] = beyond[2] && c.y > c.w;
        beyond[3] = beyond[3] && c.y < -c.w;
        beyond[4] = beyond[4] && c.z > c.w;
        beyond[5] = beyond[5] && c.z < -c.w;
    }
    // The box counts as visible unless all eight corners lie beyond the same clip plane. A box
    // whose corners are spread over different outside planes still passes.
    engine.box_test = std::none_of(std::begin(beyond), std::end(beyond), [](bool b) { return b; });
}

void pos_test(GeometryEngine& engine, std::span<const std::uint32_t> p) {
    const Vec4 c = transform(current_clip(engine), low_half(p[0]) / 4096, high_half(p[0]) / 4096,
                             low_half(p[1]) / 4096, 1);
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    const double values[4] = {c.x, c.y, c.z, c.w};
    for (int i = 0; i < 4; ++i)
        engine.pos_test[i] =
            static_cast<std::int32_t>(gx_saturate_truncate(values[i] * 4096, lo, hi));
}

void vec_test(GeometryEngine& engine, std::uint32_t word) {
    const Vec4 v = transform(engine.vector, field10(word, 0) / 512, field10(word, 10) / 512,
                             field10(word, 20) / 512, 0);
    const auto to16 = [](double value) {
        return static_cast<std::uint16_t>(gx_saturate_truncate(value * 4096, -32768, 32767));
    };
    // Each component becomes signed 4.12, saturated to 16 bits, so 1.0 gives 0x1000. x goes in the
    // low half of vec_test_xy and y in the high half.
    engine.vec_test_xy = to16(v.x) | (static_cast<std::uint32_t>(to16(v.y)) << 16);
    engine.vec_test_z = to16(v.z);
}

}  // namespace

void gx_submit_vertex(GeometryEngine& engine, double x, double y, double z) {
    // Kept so that the partial and relative vertex commands can reuse coordinates.
    engine.last_position = {x, y, z};
    const Vec4 c = transform(current_clip(engine), x, y, z, 1);
    GxVertex vertex{c.x,
                    c.y,
                    c.z,
                    c.w,
                    engine.texcoord.s,
                    engine.texcoord.t,
                    engine.colour.r,
                    engine.colour.g,
                    engine.colour.b};
    // Both top bits set (mode 3): the texture coordinates come from the untransformed position and
    // the texture matrix, added to the base TEXCOORD.
    if (engine.teximage_param >= 0xC0000000) {
        const GxTexcoord base = base_texcoord(engine);
        const GxMatrix& t = engine.texture;
        vertex.s = base.s + x * t[0] + y * t[4] + z * t[8] + t[12];
        vertex.t = base.t + x * t[1] + y * t[5] + z * t[9] + t[13];
    }
    engine.vertices.push_back(vertex);
    // Counts vertices since the last begin. Its parity sets the winding of each strip triangle.
    const std::uint64_t k = engine.vertex_count++;
    const std::size_t held = engine.vertices.size();
    switch (engine.primitive) {
        case 0:
            if (held < 3) return;
            make_polygon<0, 1, 2>(engine, 3);
            engine.vertices.clear();
            break;
        case 1:
            if (held < 4) return;
            make_polygon<0, 1, 2, 3>(engine, 4);
            engine.vertices.clear();
            break;
        case 2:
            if (held < 3) return;
            // Odd strip triangles swap their first two vertices to keep one winding. With v0..v4,
            // the triangles are (v0,v1,v2), (v2,v1,v3) and (v2,v3,v4).
            if (k % 2 == 0)
                make_polygon<0, 1, 2>(engine, 1);
            else
                make_polygon<1, 0, 2>(engine, 1);
            // V0 leaves; V1 and V2 stay for the next triangle.
            engine.vertices.items[0] = engine.vertices.items[1];
            engine.vertices.items[1] = engine.vertices.items[2];
            engine.vertices.count = 2;
            break;
        default:
            if (held < 4) return;
            make_polygon<0, 1, 3, 2>(engine, 2);
            // V0 and V1 leave; V2 and V3 stay for the next quad.
            engine.vertices.items[0] = engine.vertices.items[2];
            engine.vertices.items[1] = engine.vertices.items[3];
            engine.vertices.count = 2;
            break;
    }
}

namespace gx {

void execute_geometry(GeometryEngine& engine, std::uint8_t command,
                      std::span<const std::uint32_t> p) {
    // Commands without parameters see 0.
    const std::uint32_t w = p.empty() ? 0 : p[0];
    GxVec3& last = engine.last_position;
    switch (command) {
        case 0x20:
            engine.colour = colour_of(w, 0);
            break;
        case 0x21:
            normal(engine, w);
            break;
        case 0x22:
            set_texcoord(engine, w);
            break;
        case 0x23:
            // The first word holds x and y as signed 4.12 halves, and the low half of the second
            // word holds z.
            gx_submit_vertex(engine, low_half(w) / 4096, high_half(w) / 4096,
                             low_half(p[1]) / 4096);
            break;
        case 0x24:
            // Three signed 10-bit fields with 6 fractional bits.
            gx_submit_vertex(engine, field10(w, 0) / 64, field10(w, 10) / 64, field10(w, 20) / 64);
            break;
        case 0x25:
            // Commands 0x25 to 0x27 take two new coordinates and keep the third from the last
            // vertex.
            gx_submit_vertex(engine, low_half(w) / 4096, high_half(w) / 4096, last.z);
            break;
        case 0x26:
            gx_submit_vertex(engine, low_half(w) / 4096, last.y, high_half(w) / 4096);
            break;
        case 0x27:
            gx_submit_vertex(engine, last.x, low_half(w) / 4096, high_half(w) / 4096);
            break;
        case 0x28:
            // The offsets are signed 10-bit fields in units of 1/4096. For example, a field of 8
            // adds 8/4096.
            gx_submit_vertex(engine, last.x + field10(w, 0) / 4096, last.y + field10(w, 10) / 4096,
                             last.z + field10(w, 20) / 4096);
            break;
        case 0x29:
            // This takes effect only at the next 0x40.
            engine.polygon_attr_next = w;
            break;
        case 0x2A:
            engine.teximage_param = w;
            break;
        case 0x2B:
            engine.pltt_base = w & 0x1FFF;
            break;
        case 0x30:
            engine.diffuse = colour_of(w, 0);
            engine.ambient = colour_of(w, 16);
            // Bit 15 also sets the vertex colour to the diffuse colour at once.
            if (w & 0x8000) engine.colour = engine.diffuse;
            break;
        case 0x31:
            engine.specular = colour_of(w, 0);
            engine.emission = colour_of(w, 16);
            engine.shininess_on = (w & 0x8000) != 0;
            break;
        case 0x32:
            light_vector(engine, w);
            break;
        case 0x33:
            engine.lights[w >> 30].colour = colour_of(w, 0);
            break;
        case 0x34:
            // Unpacks 32 words into 128 bytes, low byte first: byte b of word i becomes entry
            // i*4+b.
            for (std::size_t i = 0; i < 32; ++i)
                for (std::size_t b = 0; b < 4; ++b)
                    engine.shininess[i * 4 + b] = static_cast<std::uint8_t>(p[i] >> (8 * b));
            break;
        case 0x40:
            begin_vertices(engine, w);
            break;
        // Nothing is cleared here. The held vertices stay until the next 0x40.
        case 0x41:
            break;
        case 0x50:
            swap_buffers(engine, w);
            break;
        case 0x60:
            // Four bytes from the low byte up, in the order of the list's default {0, 0, 255,
            // 191}.
            engine.viewport = {w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, w >> 24};
            break;
        case 0x70:
            box_test(engine, p);
            break;
        case 0x71:
            pos_test(engine, p);
            break;
        case 0x72:
            vec_test(engine, w);
            break;
        default:
            break;
    }
}

}  // namespace gx

}  // namespace km
