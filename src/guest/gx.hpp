#pragma once
// The 3D geometry engine: geometry commands arrive packed through the command FIFO or one at a
// time through the command ports; the engine keeps the matrices, lighting and vertex state,
// turns vertices into clip-space polygons and, at each SWAP_BUFFERS, publishes them as the
// PolygonList the 3D renderers draw.
//
// The engine is never busy and its FIFO never fills: a command runs inside the write that
// delivers its last parameter. Numbers are held as f64 converted from the game's fixed-point
// parameters; values read back through the result registers are converted back, saturating.
//
// The record is plain data (copied whole into display copies and clones of the bus); this
// header needs nothing but the standard library.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace km {

// A list of at most N elements held inline, so that records holding it copy without
// allocating. Appending to a full list does nothing.
template <class T, std::size_t N>
struct GxInlineList {
    std::array<T, N> items{};
    std::uint32_t count = 0;

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    static constexpr std::size_t capacity() { return N; }
    T* begin() { return items.data(); }
    T* end() { return items.data() + count; }
    const T* begin() const { return items.data(); }
    const T* end() const { return items.data() + count; }
    T& operator[](std::size_t i) { return items[i]; }
    const T& operator[](std::size_t i) const { return items[i]; }
    T* data() { return items.data(); }
    const T* data() const { return items.data(); }
    T& front() { return items[0]; }
    const T& front() const { return items[0]; }
    T& back() { return items[count - 1]; }
    const T& back() const { return items[count - 1]; }
    void clear() { count = 0; }
    void push_back(const T& value) {
        if (count < N) items[count++] = value;
    }
    // Removes the first n elements (all of them when n >= size).
    void erase_front(std::size_t n) {
        if (n >= count) {
            count = 0;
            return;
        }
        for (std::size_t i = n; i < count; ++i) items[i - n] = items[i];
        count -= static_cast<std::uint32_t>(n);
    }
    friend bool operator==(const GxInlineList& a, const GxInlineList& b) {
        if (a.count != b.count) return false;
        for (std::uint32_t i = 0; i < a.count; ++i)
            if (!(a.items[i] == b.items[i])) return false;
        return true;
    }
};

// 4x4, row by row. Vectors are rows multiplied from the left (v x M): row 3 is the translation.
using GxMatrix = std::array<double, 16>;

inline constexpr GxMatrix gx_identity() {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// a x b, a on the left.
GxMatrix gx_multiply(const GxMatrix& a, const GxMatrix& b);

struct GxVec3 {
    double x = 0, y = 0, z = 0;
    friend bool operator==(const GxVec3&, const GxVec3&) = default;
};

struct GxTexcoord {
    double s = 0, t = 0;
    friend bool operator==(const GxTexcoord&, const GxTexcoord&) = default;
};

struct GxColour {
    double r = 0, g = 0, b = 0;
    friend bool operator==(const GxColour&, const GxColour&) = default;
};

// A vertex as it leaves the engine: clip-space position, texture coordinate in texels, colour
// on the 0-31 scale.
struct GxVertex {
    double x = 0, y = 0, z = 0, w = 0;
    double s = 0, t = 0;
    double r = 0, g = 0, b = 0;
    friend bool operator==(const GxVertex&, const GxVertex&) = default;
};

struct GxPolygon {
    GxInlineList<GxVertex, 4> vertices;  // 3 or 4, in drawing order
    std::uint32_t polygon_attr = 0;      // latched at the BEGIN_VTXS that started the primitive
    std::uint32_t teximage_param = 0;    // current when the polygon was completed
    std::uint32_t pltt_base = 0;         // 13 bits, current when the polygon was completed
    friend bool operator==(const GxPolygon&, const GxPolygon&) = default;
};

// The VIEWPORT parameters (y counted from the bottom of the screen).
struct GxViewport {
    std::uint32_t x1 = 0, y1 = 0, x2 = 255, y2 = 191;
    friend bool operator==(const GxViewport&, const GxViewport&) = default;
};

// The polygons published by the last SWAP_BUFFERS.
struct PolygonList {
    std::vector<GxPolygon> polygons;  // in the order they were completed
    GxViewport viewport;              // current at the swap
    std::uint32_t swap_param = 0;     // the SWAP_BUFFERS word (bit 0 manual translucent order,
                                      // bit 1 depth is w)
    friend bool operator==(const PolygonList&, const PolygonList&) = default;
};

// What the hardware's polygon and vertex memories hold per list: polygons completed past
// either limit are dropped.
inline constexpr std::size_t gx_max_polygons = 2048;
inline constexpr std::size_t gx_max_vertices = 6144;

struct GxLight {
    GxVec3 direction;  // already multiplied by the vector matrix
    GxColour colour;
    friend bool operator==(const GxLight&, const GxLight&) = default;
};

struct GeometryEngine {
    GxInlineList<GxVertex, 4> vertices;  // of the primitive being assembled
    std::vector<GxPolygon> building;     // completed since the last SWAP_BUFFERS
    PolygonList list;                    // of the last SWAP_BUFFERS

    // Command intake: the command bytes still to run (the rest of a packed FIFO word, or the
    // one command being collected through a port) and the parameter words received for them.
    GxInlineList<std::uint8_t, 4> fifo_commands;
    GxInlineList<std::uint32_t, 32> fifo_params;

    GxMatrix projection = gx_identity();
    GxMatrix projection_stack = gx_identity();
    GxMatrix position = gx_identity();
    GxMatrix vector = gx_identity();
    std::array<GxMatrix, 32> position_stack = identity_stack();
    std::array<GxMatrix, 32> vector_stack = identity_stack();
    std::uint64_t stack_pointer = 0;  // 0-31, shared by the position and vector stacks
    GxMatrix texture = gx_identity();
    GxMatrix texture_stack = gx_identity();

    GxColour colour{31, 31, 31};
    GxTexcoord texcoord;  // texels
    GxVec3 last_position;
    GxColour diffuse, ambient, specular, emission;
    std::array<GxLight, 4> lights{};
    std::array<std::uint8_t, 128> shininess{};

    std::uint64_t vertex_count = 0;   // vertices since the last BEGIN_VTXS
    std::uint64_t list_identity = 0;  // SWAP_BUFFERS executed: the identity of `list`
    GxViewport viewport;
    std::array<std::int32_t, 4> pos_test{};  // x, y, z, w
    std::uint32_t matrix_mode = 0;  // 0 projection, 1 position, 2 position and vector, 3 texture
    std::uint32_t texcoord_param = 0;
    std::uint32_t polygon_attr = 0;       // latched at BEGIN_VTXS
    std::uint32_t polygon_attr_next = 0;  // the last POLYGON_ATTR written
    std::uint32_t teximage_param = 0;
    std::uint32_t pltt_base = 0;    // 13 bits
    std::uint32_t primitive = 0;    // 0 triangles, 1 quads, 2 triangle strip, 3 quad strip
    std::uint32_t vec_test_xy = 0;  // x in bits 0-15, y in bits 16-31
    std::uint16_t vec_test_z = 0;
    bool stack_error = false;  // never cleared
    bool shininess_on = false;
    bool port_mode = false;  // a command is being collected through a port
    bool box_test = true;    // the last BOX_TEST found the box (partly) inside

    // Hardware vertex-memory entries used by `building`, and whether the last polygon of the
    // current strip was kept (the next one then shares its two trailing vertices).
    std::uint64_t building_vertices = 0;
    bool strip_linked = false;

    // position x projection, valid while `clip_valid` is set. Commands keep it up to date;
    // code that changes `position` or `projection` directly must clear the flag.
    GxMatrix clip = gx_identity();
    bool clip_valid = true;

    static std::array<GxMatrix, 32> identity_stack() {
        std::array<GxMatrix, 32> stack;
        stack.fill(gx_identity());
        return stack;
    }
};

GeometryEngine new_geometry_engine();

// A 4-byte write to the command FIFO (0x4000400-0x400043F), or a word of a DMA to it.
void gx_fifo_write(GeometryEngine& engine, std::uint32_t word);

// A 4-byte write to a command port (0x4000440-0x40005FF): `command` is (address / 4) & 0xFF.
void gx_port_write(GeometryEngine& engine, std::uint8_t command, std::uint32_t word);

// Parameter words of a command (0 for commands the engine does not know).
std::uint64_t gx_param_count(std::uint8_t command);

// Runs every pending command whose parameters are complete.
void gx_drain_fifo(GeometryEngine& engine);

// Runs one command with its gx_param_count parameter words (fewer: nothing happens).
void gx_execute(GeometryEngine& engine, std::uint8_t command,
                std::span<const std::uint32_t> params);

// The common tail of the vertex commands: a vertex at (x, y, z) in model space.
void gx_submit_vertex(GeometryEngine& engine, double x, double y, double z);

// position x projection.
GxMatrix gx_clip_matrix(const GeometryEngine& engine);

// The geometry result registers at 0x4000620-0x40006A3 (POS_TEST, VEC_TEST, clip matrix,
// vector matrix): the word holding `address`, shifted right by 8 x (address & 3). Absent
// outside that range and for 0x4000638-0x400063F.
std::optional<std::uint32_t> gx_read_result(const GeometryEngine& engine, std::uint32_t address);

// Matrix mode, stack pointer and every matrix entry by name; matrix entries carry the bits of
// the f64.
std::vector<std::pair<std::string, std::uint64_t>> dump_geometry(const GeometryEngine& engine);

// Saturating conversions from f64 (NaN gives 0): truncating toward zero into [lo, hi], and
// rounding half away from zero into the 64-bit range.
std::int64_t gx_saturate_truncate(double value, std::int64_t lo, std::int64_t hi);
std::int64_t gx_saturate_round(double value);

}  // namespace km
