// Geometry engine: command intake, parameter counts, matrix state and the result registers.
// Vertices, lighting, the tests and the polygon list are in gx_vertex.cpp.

#include "guest/gx.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "guest/gx_internal.hpp"

namespace km {

namespace {

// Parameter words per command byte. Every byte not listed stays 0, so unknown commands take no
// parameters in the FIFO and port paths.
constexpr std::array<std::uint8_t, 256> param_counts = [] {
    std::array<std::uint8_t, 256> counts{};
    const std::pair<int, int> table[] = {
        {0x10, 1},  {0x11, 0},  {0x12, 1}, {0x13, 1}, {0x14, 1}, {0x15, 0},  {0x16, 16}, {0x17, 12},
        {0x18, 16}, {0x19, 12}, {0x1A, 9}, {0x1B, 3}, {0x1C, 3}, {0x20, 1},  {0x21, 1},  {0x22, 1},
        {0x23, 2},  {0x24, 1},  {0x25, 1}, {0x26, 1}, {0x27, 1}, {0x28, 1},  {0x29, 1},  {0x2A, 1},
        {0x2B, 1},  {0x30, 1},  {0x31, 1}, {0x32, 1}, {0x33, 1}, {0x34, 32}, {0x40, 1},  {0x41, 0},
        {0x50, 1},  {0x60, 1},  {0x70, 3}, {0x71, 2}, {0x72, 1},
    };
    for (auto [command, words] : table) counts[command] = static_cast<std::uint8_t>(words);
    return counts;
}();

// Runs `op` on the matrix or matrices the current mode addresses.
template <class Op>
void on_current(GeometryEngine& engine, Op&& op) {
    // Mode 2 changes position and vector together. The default covers mode 3, the only value left
    // after 0x10 masks with 3.
    switch (engine.matrix_mode) {
        case 0:
            op(engine.projection);
            break;
        case 1:
            op(engine.position);
            break;
        case 2:
            op(engine.position);
            op(engine.vector);
            break;
        default:
            op(engine.texture);
            break;
    }
}

void multiply_current(GeometryEngine& engine, const GxMatrix& m) {
    // The new matrix multiplies from the left, so with row vectors it applies before the
    // transforms already in the current matrix.
    on_current(engine, [&](GxMatrix& current) { current = gx_multiply(m, current); });
}

// 12 words fill columns 0-2 of rows 0-3; column 3 is (0, 0, 0, 1).
GxMatrix matrix_4x3(std::span<const std::uint32_t> p) {
    // Words 9-11 land in row 3, the translation, at indices 12-14; m[3], m[7] and m[11] stay 0.
    GxMatrix m{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) m[r * 4 + c] = gx::fx12(p[r * 3 + c]);
    m[15] = 1;
    return m;
}

void store_stack(GeometryEngine& engine, std::uint64_t index) {
    // Position and vector share one stack index, so each slot always holds a pair.
    engine.position_stack[index] = engine.position;
    engine.vector_stack[index] = engine.vector;
}

void load_stack(GeometryEngine& engine, std::uint64_t index) {
    engine.position = engine.position_stack[index];
    engine.vector = engine.vector_stack[index];
}

// Projection and texture have a single saved matrix each: a push overwrites it and leaves
// stack_pointer alone.
void push(GeometryEngine& engine) {
    switch (engine.matrix_mode) {
        case 0:
            engine.projection_stack = engine.projection;
            return;
        case 3:
            engine.texture_stack = engine.texture;
            return;
        default:
            break;
    }
    // At 31 the push still overwrites slot 31 and the pointer stays at 31, with stack_error set.
    if (engine.stack_pointer >= 31) engine.stack_error = true;
    store_stack(engine, std::min<std::uint64_t>(engine.stack_pointer, 31));
    engine.stack_pointer = std::min<std::uint64_t>(engine.stack_pointer + 1, 31);
}

void pop(GeometryEngine& engine, std::uint32_t word) {
    switch (engine.matrix_mode) {
        case 0:
            engine.projection = engine.projection_stack;
            return;
        case 3:
            engine.texture = engine.texture_stack;
            return;
        default:
            break;
    }
    // The 6-bit field is signed, so 0x3F means -1. For example pointer 5 and word 2 give 3, then
    // slot 3 is loaded; a push at 0 stores slot 0, and a pop by 1 reads it back.
    std::int64_t n = word & 0x3F;
    if (n >= 32) n -= 64;
    const std::int64_t p = static_cast<std::int64_t>(engine.stack_pointer) - n;
    // After the error is flagged, the pointer is clamped into 0-31, so the load always reads a
    // valid slot.
    if (p < 0 || p > 31) engine.stack_error = true;
    engine.stack_pointer = static_cast<std::uint64_t>(std::clamp<std::int64_t>(p, 0, 31));
    load_stack(engine, engine.stack_pointer);
}

void store(GeometryEngine& engine, std::uint32_t word) {
    // For projection and texture, store and restore act as push and pop. Otherwise they address
    // slot word & 0x1F and leave stack_pointer alone.
    if (engine.matrix_mode == 0 || engine.matrix_mode == 3) return push(engine);
    store_stack(engine, word & 0x1F);
}

void restore(GeometryEngine& engine, std::uint32_t word) {
    if (engine.matrix_mode == 0 || engine.matrix_mode == 3) return pop(engine, word);
    load_stack(engine, word & 0x1F);
}

// Like the other multiply commands, scale applies from the left, but in mode 2 it changes only
// position.
void scale(GeometryEngine& engine, std::span<const std::uint32_t> p) {
    GxMatrix m = gx_identity();
    m[0] = gx::fx12(p[0]);
    m[5] = gx::fx12(p[1]);
    m[10] = gx::fx12(p[2]);
    // The vector matrix is never scaled.
    GxMatrix& target = engine.matrix_mode == 0   ? engine.projection
                       : engine.matrix_mode == 3 ? engine.texture
                                                 : engine.position;
    target = gx_multiply(m, target);
}

void matrix_command(GeometryEngine& engine, std::uint8_t command,
                    std::span<const std::uint32_t> p) {
    switch (command) {
        case 0x10:
            // Only the low two bits are kept, so matrix_mode stays 0-3.
            engine.matrix_mode = p[0] & 3;
            break;
        case 0x11:
            push(engine);
            break;
        case 0x12:
            pop(engine, p[0]);
            break;
        case 0x13:
            store(engine, p[0]);
            break;
        case 0x14:
            restore(engine, p[0]);
            break;
        case 0x15:
            on_current(engine, [](GxMatrix& m) { m = gx_identity(); });
            break;
        case 0x16: {
            GxMatrix m;
            for (int i = 0; i < 16; ++i) m[i] = gx::fx12(p[i]);
            on_current(engine, [&](GxMatrix& current) { current = m; });
            break;
        }
        case 0x17: {
            const GxMatrix m = matrix_4x3(p);
            on_current(engine, [&](GxMatrix& current) { current = m; });
            break;
        }
        case 0x18: {
            GxMatrix m;
            for (int i = 0; i < 16; ++i) m[i] = gx::fx12(p[i]);
            multiply_current(engine, m);
            break;
        }
        case 0x19:
            multiply_current(engine, matrix_4x3(p));
            break;
        case 0x1A: {
            GxMatrix m = gx_identity();
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) m[r * 4 + c] = gx::fx12(p[r * 3 + c]);
            multiply_current(engine, m);
            break;
        }
        case 0x1B:
            scale(engine, p);
            break;
        case 0x1C: {
            GxMatrix m = gx_identity();
            m[12] = gx::fx12(p[0]);
            m[13] = gx::fx12(p[1]);
            m[14] = gx::fx12(p[2]);
            multiply_current(engine, m);
            break;
        }
        default:
            return;
    }
    // Every handled command, a mode change included, drops the cached clip matrix, and
    // gx_clip_matrix then recomputes it.
    engine.clip_valid = false;
}

void start_packed_word(GeometryEngine& engine, std::uint32_t word) {
    // A new packed word discards whatever commands and parameters were still pending.
    engine.fifo_commands.clear();
    engine.fifo_params.clear();
    if (word == 0) return;
    // Trailing zero bytes are dropped: 0x00001510 gives 0x10 then 0x15. A zero byte between
    // nonzero ones stays as a command with no parameters. The loop ends because word is nonzero.
    int top = 3;
    while (((word >> (8 * top)) & 0xFF) == 0) --top;
    for (int i = 0; i <= top; ++i)
        engine.fifo_commands.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    // Draining at once runs any leading commands that need no parameters.
    gx_drain_fifo(engine);
}

}  // namespace

// Row r of the result is row r of a times b, kept in double with no fixed-point rounding.
GxMatrix gx_multiply(const GxMatrix& a, const GxMatrix& b) {
    GxMatrix out;
    for (int r = 0; r < 4; ++r) {
        const double a0 = a[r * 4], a1 = a[r * 4 + 1], a2 = a[r * 4 + 2], a3 = a[r * 4 + 3];
        for (int c = 0; c < 4; ++c)
            out[r * 4 + c] = a0 * b[c] + a1 * b[4 + c] + a2 * b[8 + c] + a3 * b[12 + c];
    }
    return out;
}

GeometryEngine new_geometry_engine() {
    return GeometryEngine{};
}

std::uint64_t gx_param_count(std::uint8_t command) {
    return param_counts[command];
}

void gx_fifo_write(GeometryEngine& engine, std::uint32_t word) {
    // After a port sequence, the next FIFO word is always a new packed word, discarding the port's
    // partial command. Otherwise a word is a parameter while commands are pending, and a new
    // packed word when none are.
    if (engine.port_mode) {
        engine.port_mode = false;
        start_packed_word(engine, word);
    } else if (!engine.fifo_commands.empty()) {
        engine.fifo_params.push_back(word);
        gx_drain_fifo(engine);
    } else {
        start_packed_word(engine, word);
    }
}

void gx_drain_fifo(GeometryEngine& engine) {
    while (!engine.fifo_commands.empty()) {
        const std::uint8_t command = engine.fifo_commands.front();
        const std::size_t n = param_counts[command];
        // The first command still short of parameters stays at the front, and later FIFO words
        // resume it.
        if (engine.fifo_params.size() < n) return;
        engine.fifo_commands.erase_front(1);
        if (engine.fifo_params.size() == n) {
            // The usual case: the parameters are exactly this command's. Commands never touch
            // the pending lists, so they can run straight from them.
            gx_execute(engine, command,
                       std::span<const std::uint32_t>(engine.fifo_params.items.data(), n));
            engine.fifo_params.clear();
        } else {
            // The words are copied out because erase_front shifts the remaining parameters over
            // the start of the list before the command runs.
            std::array<std::uint32_t, 32> words;
            for (std::size_t i = 0; i < n; ++i) words[i] = engine.fifo_params[i];
            engine.fifo_params.erase_front(n);
            gx_execute(engine, command, std::span<const std::uint32_t>(words.data(), n));
        }
    }
}

void gx_port_write(GeometryEngine& engine, std::uint8_t command, std::uint32_t word) {
    const std::size_t n = param_counts[command];
    // Parameterless commands run at once and leave any collection in progress untouched.
    if (n == 0) {
        gx_execute(engine, command, {});
        return;
    }
    // Collection restarts unless this same command is already being collected through a port.
    // Switching ports, or a pending FIFO command, discards the partial parameters.
    if (!(engine.port_mode && !engine.fifo_commands.empty() &&
          engine.fifo_commands.front() == command)) {
        engine.fifo_commands.clear();
        engine.fifo_commands.push_back(command);
        engine.fifo_params.clear();
        engine.port_mode = true;
    }
    engine.fifo_params.push_back(word);
    if (engine.fifo_params.size() < n) return;
    std::array<std::uint32_t, 32> words;
    std::copy_n(engine.fifo_params.begin(), n, words.begin());
    // Intake is cleared before execution, so the command runs from the local copy and the next
    // write starts fresh.
    engine.fifo_commands.clear();
    engine.fifo_params.clear();
    engine.port_mode = false;
    gx_execute(engine, command, std::span<const std::uint32_t>(words.data(), n));
}

void gx_execute(GeometryEngine& engine, std::uint8_t command,
                std::span<const std::uint32_t> params) {
    // A short span does nothing, so the handlers may index params up to the command's count.
    if (params.size() < param_counts[command]) return;
    // Only 0x10-0x1C reach matrix_command, so its default case returns without touching
    // clip_valid.
    if (command >= 0x10 && command <= 0x1C)
        matrix_command(engine, command, params);
    else
        gx::execute_geometry(engine, command, params);
}

GxMatrix gx_clip_matrix(const GeometryEngine& engine) {
    // The cache is never written back here, so each read while clip_valid is clear repeats the
    // multiply.
    return engine.clip_valid ? engine.clip : gx_multiply(engine.position, engine.projection);
}

std::int64_t gx_saturate_truncate(double value, std::int64_t lo, std::int64_t hi) {
    // The bounds are inclusive and tested before the cast, so infinities saturate and only
    // in-range values are converted.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(lo)) return lo;
    if (value >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(value);
}

std::int64_t gx_saturate_round(double value) {
    // std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
    return gx_saturate_truncate(std::round(value), std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max());
}

std::optional<std::uint32_t> gx_read_result(const GeometryEngine& engine, std::uint32_t address) {
    if (address < 0x4000620 || address > 0x40006A3) return std::nullopt;
    if (address >= 0x4000638 && address <= 0x400063F) return std::nullopt;
    // Clearing bits 0-1 gives the word address; the other bits of this range are unchanged by the
    // mask.
    const std::uint32_t w = address & 0x40006FC;
    const auto matrix_word = [](double element) {
        // Entries become 20.12 fixed point, and negatives wrap through two's complement: -1.0
        // gives 0xFFFFF000.
        return static_cast<std::uint32_t>(
            static_cast<std::uint64_t>(gx_saturate_round(element * 4096)));
    };
    std::uint32_t word = 0;
    if (w < 0x4000630) {
        // POS_TEST occupies four words, x, y, z and w, at 0x4000620-0x400062F.
        word = static_cast<std::uint32_t>(engine.pos_test[(w - 0x4000620) / 4]);
    } else if (w == 0x4000630) {
        word = engine.vec_test_xy;
    } else if (w == 0x4000634) {
        word = engine.vec_test_z;
    } else if (w < 0x4000680) {
        const GxMatrix clip = gx_clip_matrix(engine);
        // The clip matrix takes 16 words, row by row, from 0x4000640. For example 0x4000654 gives
        // row 1, column 1, index 5.
        word = matrix_word(clip[((address - 0x4000640) >> 4) * 4 + ((address >> 2) & 3)]);
    } else {
        // The vector matrix has nine words, its 3x3 part without translation. For example
        // 0x4000694 gives k = 5, then row 1, column 2, index 6.
        const std::uint32_t k = (address - 0x4000680) >> 2;
        word = matrix_word(engine.vector[(k / 3) * 4 + k % 3]);
    }
    // Unaligned reads see the upper bytes: a read at 0x4000632 returns vec_test_xy >> 16, the y
    // component.
    return word >> (8 * (address & 3));
}

std::vector<std::pair<std::string, std::uint64_t>> dump_geometry(const GeometryEngine& engine) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    // The reserve covers 2 scalars plus 16 entries each for 5 matrices and 64 stack slots.
    out.reserve(2 + 16 * (5 + 64));
    out.emplace_back("mode", engine.matrix_mode);
    out.emplace_back("sp", engine.stack_pointer);
    const auto matrix = [&](const std::string& name, const GxMatrix& m, bool vector) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                // Row 3 of a vector matrix is labelled as translation, and every other entry is
                // named by row and column.
                std::string entry = vector && r == 3 ? fmt::format("{}.translation[{}]", name, c)
                                                     : fmt::format("{}[{}][{}]", name, r, c);
                out.emplace_back(std::move(entry), std::bit_cast<std::uint64_t>(m[r * 4 + c]));
            }
    };
    matrix("proj", engine.projection, false);
    matrix("proj_stack", engine.projection_stack, false);
    matrix("pos", engine.position, false);
    matrix("vec", engine.vector, true);
    matrix("tex", engine.texture, false);
    for (int i = 0; i < 32; ++i) {
        matrix(fmt::format("pos_stack{}", i), engine.position_stack[i], false);
        matrix(fmt::format("vec_stack{}", i), engine.vector_stack[i], true);
    }
    return out;
}

}  // namespace km
