// Geometry engine throughput: vertices per second fed through the command FIFO as packed words,
// the way a display list reaches it by DMA. Each frame is a triangle strip of 2,000 vertices
// closed by SWAP_BUFFERS.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "guest/gx.hpp"

namespace {

constexpr int frame_vertices = 2000;

// A display list: set-up commands, then per vertex the packed commands and their parameters.
struct DisplayList {
    std::vector<std::uint32_t> words;
    std::int64_t vertices = 0;
};

void push_command(DisplayList& list, std::uint32_t command,
                  std::initializer_list<std::uint32_t> params) {
    list.words.push_back(command);
    list.words.insert(list.words.end(), params);
}

std::uint32_t halves(int lo, int hi) {
    return (static_cast<std::uint32_t>(lo) & 0xFFFF) | (static_cast<std::uint32_t>(hi) << 16);
}

DisplayList frame(bool lit) {
    DisplayList list;
    push_command(list, 0x10, {2});                          // MTX_MODE position and vector
    push_command(list, 0x1C, {0x1000, 0x800, 0xFFFFE000});  // MTX_TRANS
    push_command(list, 0x1A, {0xFB5, 0x200, 0, 0xFE00, 0xFB5, 0, 0, 0, 0x1000});  // MTX_MULT_3x3
    push_command(list, 0x29, {0x001F00C1});                // POLYGON_ATTR, light 0
    push_command(list, 0x30, {0x4210 | (0x2108u << 16)});  // DIF_AMB
    push_command(list, 0x31, {0x0000});                    // SPE_EMI
    push_command(list, 0x32, {0x20000000});                // LIGHT_VECTOR
    push_command(list, 0x33, {0x7FFF});                    // LIGHT_COLOR
    push_command(list, 0x2A, {0x1C900000});                // TEXIMAGE_PARAM
    push_command(list, 0x40, {2});                         // BEGIN_VTXS strip
    for (int i = 0; i < frame_vertices; i += 4) {
        if (lit) {
            // NORMAL, TEXCOORD, VTX_16 for each vertex: three commands in one packed word.
            for (int k = 0; k < 4; ++k) {
                const int v = i + k;
                list.words.push_back(0x00232221);
                list.words.push_back(0x1FF00000 | ((v & 0x3F) << 3));
                list.words.push_back(halves((v & 1) << 8, (v >> 1) << 4));
                list.words.push_back(halves(((v >> 1) & 0x3FF) << 4, (v & 1) << 12));
                list.words.push_back(halves((v & 7) << 6, 0));
            }
        } else {
            // Four VTX_16 in one packed word, then their eight parameters.
            list.words.push_back(0x23232323);
            for (int k = 0; k < 4; ++k) {
                const int v = i + k;
                list.words.push_back(halves(((v >> 1) & 0x3FF) << 4, (v & 1) << 12));
                list.words.push_back(halves((v & 7) << 6, 0));
            }
        }
        list.vertices += 4;
    }
    push_command(list, 0x41, {});   // END_VTXS
    push_command(list, 0x50, {0});  // SWAP_BUFFERS
    return list;
}

void run_frames(benchmark::State& state, bool lit) {
    const DisplayList list = frame(lit);
    km::GeometryEngine engine = km::new_geometry_engine();
    for (auto _ : state) {
        for (std::uint32_t word : list.words) km::gx_fifo_write(engine, word);
        benchmark::DoNotOptimize(engine.list.polygons.data());
    }
    state.counters["vertices"] = benchmark::Counter(
        static_cast<double>(state.iterations() * list.vertices), benchmark::Counter::kIsRate);
}

void gx_vtx16_strip(benchmark::State& state) {
    run_frames(state, false);
}
BENCHMARK(gx_vtx16_strip);

void gx_lit_textured_strip(benchmark::State& state) {
    run_frames(state, true);
}
BENCHMARK(gx_lit_textured_strip);

}  // namespace
