#pragma once
// Stand-in for the geometry engine until its own module lands: the record the bus owns and the
// entry points the bus forwards geometry command writes to. The engine's module replaces this
// header (the bus includes it as the one place naming the engine).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace km {

struct GxVertex {
    double x = 0, y = 0, z = 0, w = 0;  // clip space
    double s = 0, t = 0;                // texels
    double r = 0, g = 0, b = 0;         // 0-31
};

struct GxPolygon {
    std::vector<GxVertex> vertices;  // 3 or 4
    std::uint32_t polygon_attr = 0;
    std::uint32_t teximage_param = 0;
    std::uint32_t pltt_base = 0;
};

struct PolygonList {
    std::vector<GxPolygon> polygons;
    std::uint32_t viewport[4] = {0, 0, 255, 191};
    std::uint32_t swap_param = 0;
};

struct GeometryEngine {
    PolygonList list;                 // the polygons of the last buffer swap
    std::uint64_t list_identity = 0;  // number of buffer swaps
    bool box_test = true;             // last box test result
    bool stack_error = false;         // matrix stack overflow or underflow, sticky
};

inline GeometryEngine new_geometry_engine() {
    return {};
}

// A 4-byte write to the command FIFO (0x4000400-0x400043F) or a geometry-FIFO DMA word.
inline void gx_fifo_write(GeometryEngine&, std::uint32_t) {}

// A 4-byte write to a command port; `command` is (address / 4) & 0xFF.
inline void gx_port_write(GeometryEngine&, std::uint8_t, std::uint32_t) {}

// The check mode compares two such lists of (name, value).
inline std::vector<std::pair<std::string, std::uint64_t>> dump_geometry(const GeometryEngine&) {
    return {};
}

}  // namespace km
