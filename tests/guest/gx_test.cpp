/*
 * Tests the geometry engine by feeding it command words and checking its state. gx_fifo_write
 * takes packed words holding up to four command bytes, with their parameters in the words that
 * follow; gx_port_write takes one command's parameter at a time and drops any packed commands
 * still waiting. Other groups cover the matrix stacks and multiplication, vertex formats and
 * primitive assembly, list publishing at SWAP_BUFFERS and its limits, lighting, texture
 * coordinates, the box, position and vector tests, and the result registers. The last tests run
 * the kmdev tool on a command file and compare its printed polygon list.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <ranges>
#include <string>

#include "guest/gx.hpp"

namespace km {
namespace {

// Command numbers, written out here so the tests do not lean on the engine's own table.
enum : std::uint8_t {
    MTX_MODE = 0x10,
    MTX_PUSH = 0x11,
    MTX_POP = 0x12,
    MTX_STORE = 0x13,
    MTX_RESTORE = 0x14,
    MTX_IDENTITY = 0x15,
    MTX_LOAD_4x4 = 0x16,
    MTX_LOAD_4x3 = 0x17,
    MTX_MULT_4x4 = 0x18,
    MTX_MULT_3x3 = 0x1A,
    MTX_SCALE = 0x1B,
    MTX_TRANS = 0x1C,
    COLOR = 0x20,
    NORMAL = 0x21,
    TEXCOORD = 0x22,
    VTX_16 = 0x23,
    VTX_10 = 0x24,
    VTX_XY = 0x25,
    VTX_XZ = 0x26,
    VTX_YZ = 0x27,
    VTX_DIFF = 0x28,
    POLYGON_ATTR = 0x29,
    TEXIMAGE_PARAM = 0x2A,
    PLTT_BASE = 0x2B,
    DIF_AMB = 0x30,
    SPE_EMI = 0x31,
    LIGHT_VECTOR = 0x32,
    LIGHT_COLOR = 0x33,
    SHININESS = 0x34,
    BEGIN_VTXS = 0x40,
    SWAP_BUFFERS = 0x50,
    VIEWPORT = 0x60,
    BOX_TEST = 0x70,
    POS_TEST = 0x71,
    VEC_TEST = 0x72,
};

// 20.12 fixed point.
std::uint32_t fx(double v) {
    // Scales by 4096 and keeps the two's-complement bits. Example: fx(-1) is 0xFFFFF000, fx(0.5)
    // is 0x800, and anything finer than 1/4096 is truncated toward zero.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v * 4096));
}
// Two signed 16-bit halves.
std::uint32_t halves(std::int32_t lo, std::int32_t hi) {
    // lo is masked to 16 bits so a negative low half cannot spill into hi. Example: halves(-4096,
    // 2048) is 0x0800F000.
    return (static_cast<std::uint32_t>(lo) & 0xFFFF) | (static_cast<std::uint32_t>(hi) << 16);
}
// Three signed 10-bit fields.
std::uint32_t fields10(std::int32_t x, std::int32_t y, std::int32_t z) {
    // Each value is masked to 10 bits. Example: fields10(0, 0, -512) is 0x20000000, the word the
    // tool file below uses for a light pointing along -z.
    return (static_cast<std::uint32_t>(x) & 0x3FF) |
           ((static_cast<std::uint32_t>(y) & 0x3FF) << 10) |
           ((static_cast<std::uint32_t>(z) & 0x3FF) << 20);
}
std::uint32_t rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    // Packs three 5-bit components, red lowest; rgb(31, 31, 31) is 0x7FFF.
    return r | (g << 5) | (b << 10);
}

// One command through the FIFO: the command word, then its parameters.
void run(GeometryEngine& e, std::uint8_t command,
         std::initializer_list<std::uint32_t> params = {}) {
    // The command goes alone in the low byte of its own word, so no other packed command waits on
    // these parameters.
    gx_fifo_write(e, command);
    for (std::uint32_t p : params) gx_fifo_write(e, p);
}

void vtx16(GeometryEngine& e, double x, double y, double z) {
    // x and y go in the first word and z in the low half of the second, each scaled by 4096 and
    // truncated toward zero.
    run(e, VTX_16,
        {halves(static_cast<std::int32_t>(x * 4096), static_cast<std::int32_t>(y * 4096)),
         halves(static_cast<std::int32_t>(z * 4096), 0)});
}

GxMatrix translation(double x, double y, double z) {
    // Entries 12 to 14 are row 3, where the engine keeps a matrix's translation, as LOAD_4x3 below
    // confirms.
    GxMatrix m = gx_identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// A polygon's vertices serve as an ordinary contiguous range.
static_assert(std::ranges::contiguous_range<decltype(GxPolygon::vertices)>);
static_assert(std::ranges::sized_range<decltype(GxPolygon::vertices)>);

// Command bytes with no known command (0x00, 0x1D, 0x35, 0xFF) take no parameters, so they cannot
// swallow the words that follow.
TEST(GxIntake, ParameterCounts) {
    const std::pair<int, int> cases[] = {{0x00, 0},  {0x10, 1}, {0x11, 0}, {0x15, 0}, {0x16, 16},
                                         {0x17, 12}, {0x1A, 9}, {0x1C, 3}, {0x23, 2}, {0x28, 1},
                                         {0x34, 32}, {0x41, 0}, {0x50, 1}, {0x70, 3}, {0x71, 2},
                                         {0x72, 1},  {0x1D, 0}, {0x35, 0}, {0xFF, 0}};
    for (auto [command, words] : cases)
        EXPECT_EQ(gx_param_count(static_cast<std::uint8_t>(command)),
                  static_cast<std::uint64_t>(words))
            << command;
}

TEST(GxIntake, PackedWords) {
    {  // a command's parameter in the next word
        GeometryEngine e = new_geometry_engine();
        gx_fifo_write(e, 0x00000010);
        EXPECT_EQ(e.matrix_mode, 0u);
        gx_fifo_write(e, 1);
        EXPECT_EQ(e.matrix_mode, 1u);
        EXPECT_TRUE(e.fifo_commands.empty());
    }
    {  // commands without parameters run at once
        GeometryEngine e = new_geometry_engine();
        e.matrix_mode = 1;
        e.position = translation(1, 2, 3);
        e.clip_valid = false;
        // Bytes 0x11 and 0x15 need no parameters and run in order: the push saves translation(1,
        // 2, 3) to entry 0, then the identity replaces the position matrix.
        gx_fifo_write(e, 0x00001511);
        EXPECT_EQ(e.stack_pointer, 1u);
        EXPECT_EQ(e.position_stack[0], translation(1, 2, 3));
        EXPECT_EQ(e.position, gx_identity());
        EXPECT_TRUE(e.fifo_commands.empty());
    }
    {  // MTX_MODE, a zero byte and MTX_IDENTITY: the last two wait for MTX_MODE's parameter
        GeometryEngine e = new_geometry_engine();
        e.position = translation(1, 0, 0);
        e.clip_valid = false;
        // The word's bytes, low first, are 0x10, 0x00 and 0x15. The zero byte between two commands
        // is queued as well, giving three entries, and nothing runs until MTX_MODE gets its
        // parameter.
        gx_fifo_write(e, 0x00150010);
        EXPECT_EQ(e.fifo_commands.size(), 3u);
        EXPECT_EQ(e.position, translation(1, 0, 0));
        gx_fifo_write(e, 1);
        EXPECT_EQ(e.matrix_mode, 1u);
        EXPECT_EQ(e.position, gx_identity());
        EXPECT_TRUE(e.fifo_commands.empty());
    }
    {  // a zero word is ignored; several parameterised commands in one word
        GeometryEngine e = new_geometry_engine();
        gx_fifo_write(e, 0);
        EXPECT_TRUE(e.fifo_commands.empty());
        gx_fifo_write(e, 0x2B2A2910);  // MTX_MODE, POLYGON_ATTR, TEXIMAGE_PARAM, PLTT_BASE
        for (std::uint32_t p : {3u, 0x11u, 0x22u, 0xFFFFu}) gx_fifo_write(e, p);
        EXPECT_EQ(e.matrix_mode, 3u);
        EXPECT_EQ(e.polygon_attr_next, 0x11u);
        EXPECT_EQ(e.teximage_param, 0x22u);
        // PLTT_BASE keeps 13 bits, so 0xFFFF is stored as 0x1FFF.
        EXPECT_EQ(e.pltt_base, 0x1FFFu);
    }
}

TEST(GxIntake, PortsAndTheirInterplayWithTheFifo) {
    {  // a port write drops packed commands waiting for parameters
        GeometryEngine e = new_geometry_engine();
        e.position = translation(1, 0, 0);
        e.clip_valid = false;
        gx_fifo_write(e, 0x00001510);  // MTX_MODE, MTX_IDENTITY
        gx_port_write(e, MTX_MODE, 2);
        EXPECT_EQ(e.matrix_mode, 2u);
        EXPECT_TRUE(e.fifo_commands.empty());
        EXPECT_FALSE(e.port_mode);
        EXPECT_EQ(e.position, translation(1, 0, 0));  // the dropped MTX_IDENTITY never ran
    }
    {  // a port collects its parameters; a parameterless port runs at once and leaves it be
        GeometryEngine e = new_geometry_engine();
        gx_port_write(e, MTX_MODE, 1);
        gx_port_write(e, MTX_TRANS, fx(1));
        gx_port_write(e, MTX_TRANS, fx(2));
        EXPECT_TRUE(e.port_mode);
        gx_port_write(e, MTX_PUSH, 0);
        EXPECT_EQ(e.stack_pointer, 1u);
        EXPECT_TRUE(e.port_mode);
        gx_port_write(e, MTX_TRANS, fx(3));
        EXPECT_FALSE(e.port_mode);
        EXPECT_EQ(e.position, translation(1, 2, 3));
    }
    {  // another port restarts the collection; a FIFO word ends it and starts a packed word
        GeometryEngine e = new_geometry_engine();
        gx_port_write(e, MTX_TRANS, fx(1));
        // The second port command throws away the x already collected for MTX_TRANS, which is why
        // the projection's translation stays 0 after the scale.
        gx_port_write(e, MTX_SCALE, fx(2));
        gx_port_write(e, MTX_SCALE, fx(2));
        gx_port_write(e, MTX_SCALE, fx(2));
        EXPECT_DOUBLE_EQ(e.projection[0], 2);
        EXPECT_DOUBLE_EQ(e.projection[12], 0);
        gx_port_write(e, MTX_TRANS, fx(5));
        // The FIFO word leaves port mode and drops the three words waiting for MTX_TRANS, so the
        // projection ends up as the identity, not a translation by 5.
        gx_fifo_write(e, MTX_IDENTITY);
        EXPECT_FALSE(e.port_mode);
        EXPECT_TRUE(e.fifo_commands.empty());
        EXPECT_EQ(e.projection, gx_identity());
    }
}

TEST(GxMatrices, PositionStack) {
    GeometryEngine e = new_geometry_engine();
    run(e, MTX_MODE, {1});
    // Each pass translates x by 1 and then pushes, so push n stores x = n. Pushes 32 and 33 find
    // the pointer at its cap of 31, set the error flag and write entry 31 again.
    for (int i = 0; i < 33; ++i) {
        run(e, MTX_TRANS, {fx(1), 0, 0});
        run(e, MTX_PUSH);
        if (i == 30) {
            EXPECT_EQ(e.stack_pointer, 31u);
            EXPECT_FALSE(e.stack_error);
        }
    }
    EXPECT_TRUE(e.stack_error);
    EXPECT_EQ(e.stack_pointer, 31u);
    EXPECT_DOUBLE_EQ(e.position_stack[30][12], 31);
    EXPECT_DOUBLE_EQ(e.position_stack[31][12], 33);  // the 33rd push overwrote the 32nd

    struct PopCase {
        std::uint64_t pointer;
        std::uint32_t word;
        std::uint64_t after;
        bool error;
    };
    // The pop word is a 6-bit signed count, so 0x3F is -1 and 0x20 is -32. A result outside 0 to
    // 31 sets the error and clamps the pointer: 31 - (-1) = 32 becomes 31 and 0 - 1 becomes 0.
    const PopCase pops[] = {
        {31, 0x3F, 31, true},                       // -1: p = 32
        {5, 0x02, 3, false},  {5, 0x3E, 7, false},  // -2 pushes the pointer up
        {0, 0x01, 0, true},                         // past the top
        {31, 0x1F, 0, false}, {1, 0x20, 31, true},  // -32: p = 33
    };
    for (const PopCase& c : pops) {
        GeometryEngine p = new_geometry_engine();
        p.matrix_mode = 2;
        for (int i = 0; i < 32; ++i) p.position_stack[i] = p.vector_stack[i] = translation(i, 0, 0);
        p.stack_pointer = c.pointer;
        run(p, MTX_POP, {c.word});
        EXPECT_EQ(p.stack_pointer, c.after) << c.pointer << " " << c.word;
        EXPECT_EQ(p.stack_error, c.error) << c.pointer << " " << c.word;
        // In mode 2 a pop reloads both matrices from the entry at the new pointer, which the setup
        // filled with translation(entry, 0, 0).
        EXPECT_EQ(p.position, translation(c.after, 0, 0));
        EXPECT_EQ(p.vector, translation(c.after, 0, 0));
    }

    // STORE and RESTORE address an entry and leave the pointer and the error flag alone.
    GeometryEngine s = new_geometry_engine();
    run(s, MTX_MODE, {2});
    run(s, MTX_TRANS, {fx(4), 0, 0});
    // Only the low 5 bits of 0x25 select the entry, giving 5.
    run(s, MTX_STORE, {0x25});  // entry 5
    run(s, MTX_IDENTITY);
    EXPECT_EQ(s.position_stack[5], translation(4, 0, 0));
    EXPECT_EQ(s.vector_stack[5], translation(4, 0, 0));
    run(s, MTX_RESTORE, {5});
    EXPECT_EQ(s.position, translation(4, 0, 0));
    EXPECT_EQ(s.stack_pointer, 0u);
    EXPECT_FALSE(s.stack_error);
}

TEST(GxMatrices, ProjectionAndTextureStacksHoldOneEntry) {
    for (std::uint32_t mode : {0u, 3u}) {
        GeometryEngine e = new_geometry_engine();
        run(e, MTX_MODE, {mode});
        GxMatrix& current = mode == 0 ? e.projection : e.texture;
        run(e, MTX_TRANS, {fx(1), 0, 0});
        run(e, MTX_PUSH);
        run(e, MTX_PUSH);  // no error: one entry, overwritten
        run(e, MTX_IDENTITY);
        // The projection and texture stacks ignore the pop count; any pop reloads their single
        // entry and never touches the position matrix.
        run(e, MTX_POP, {5});
        EXPECT_EQ(current, translation(1, 0, 0));
        run(e, MTX_IDENTITY);
        run(e, MTX_RESTORE, {0});
        EXPECT_EQ(current, translation(1, 0, 0));
        EXPECT_EQ(e.stack_pointer, 0u);
        EXPECT_FALSE(e.stack_error);
        EXPECT_EQ(e.position, gx_identity());
    }
}

TEST(GxMatrices, LoadMultiplyScaleTranslate) {
    {  // LOAD_4x3 fills three columns, the fourth is (0, 0, 0, 1)
        GeometryEngine e = new_geometry_engine();
        // The 12 words are four rows of three columns, so row 3 is (2, 0, 0), a translation by 2.
        run(e, MTX_LOAD_4x3, {0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000, 0x2000, 0, 0});
        EXPECT_EQ(e.projection, translation(2, 0, 0));
    }
    {  // LOAD_4x4 row by row, signed
        GeometryEngine e = new_geometry_engine();
        run(e, MTX_MODE, {3});
        std::initializer_list<std::uint32_t> words = {
            fx(1), fx(2),  fx(3),  fx(4),  fx(5),  fx(6),  fx(7),  fx(8),
            fx(9), fx(10), fx(11), fx(12), fx(-1), fx(-2), fx(-3), 0xFFFFFFFF};
        // 0xFFFFFFFF reads as signed -1, or -1/4096 in 20.12.
        run(e, MTX_LOAD_4x4, words);
        EXPECT_EQ(e.texture,
                  (GxMatrix{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -1, -2, -3, -1.0 / 4096}));
    }
    {  // MULT: the new matrix on the left; scale then the old translation
        GeometryEngine e = new_geometry_engine();
        run(e, MTX_MODE, {1});
        run(e, MTX_TRANS, {fx(1), 0, 0});
        // Row vectors: new × current. Rows 0 to 2 come out scaled by 2, while the old translation
        // (1, 0, 0) in row 3 is left unscaled.
        run(e, MTX_MULT_4x4, {fx(2), 0, 0, 0, 0, fx(2), 0, 0, 0, 0, fx(2), 0, 0, 0, 0, fx(1)});
        EXPECT_EQ(e.position, (GxMatrix{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1}));
        // 3x3 leaves row 3 and column 3 as the identity's (so the translation is kept)
        run(e, MTX_MULT_3x3, {0, fx(1), 0, fx(1), 0, 0, 0, 0, fx(1)});
        EXPECT_EQ(e.position, (GxMatrix{0, 2, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1}));
        // TRANS goes on the left as well: translated in the model's scaled frame
        run(e, MTX_TRANS, {fx(1), 0, 0});
        EXPECT_DOUBLE_EQ(e.position[12], 1);
        EXPECT_DOUBLE_EQ(e.position[13], 2);
    }
    {  // mode 2: SCALE only the position matrix, TRANS both
        GeometryEngine e = new_geometry_engine();
        run(e, MTX_MODE, {2});
        run(e, MTX_SCALE, {fx(2), fx(3), fx(4)});
        EXPECT_EQ(e.position, (GxMatrix{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}));
        EXPECT_EQ(e.vector, gx_identity());
        // The position translation is (1, -1, 0.5) times diag(2, 3, 4), giving (2, -3, 2). The
        // vector matrix, which SCALE left alone, just takes (1, -1, 0.5).
        run(e, MTX_TRANS, {fx(1), fx(-1), fx(0.5)});
        EXPECT_EQ(e.vector, translation(1, -1, 0.5));
        EXPECT_DOUBLE_EQ(e.position[12], 2);
        EXPECT_DOUBLE_EQ(e.position[13], -3);
        EXPECT_DOUBLE_EQ(e.position[14], 2);
    }
}

TEST(GxMatrices, ClipMatrixIsPositionTimesProjectionAndFollowsChanges) {
    GeometryEngine e = new_geometry_engine();
    run(e, MTX_SCALE, {fx(2), fx(2), fx(2)});  // projection
    run(e, MTX_MODE, {1});
    run(e, MTX_TRANS, {fx(1), 0, 0});
    // Position translation (1, 0, 0) times a projection scaled by 2 gives 2 in the clip matrix's
    // translation row.
    EXPECT_DOUBLE_EQ(gx_clip_matrix(e)[12], 2);  // (1, 0, 0) scaled by the projection
    run(e, BEGIN_VTXS, {0});
    vtx16(e, 0, 0, 0);
    EXPECT_DOUBLE_EQ(e.vertices[0].x, 2);
    run(e, MTX_MODE, {0});
    run(e, MTX_IDENTITY);
    vtx16(e, 0, 0, 0);
    EXPECT_DOUBLE_EQ(e.vertices[1].x, 1);
    run(e, MTX_MODE, {1});
    // Pop 1 from pointer 0 takes entry 0, which was never written, so position and projection are
    // both the identity and the third vertex lands at x = 0.
    run(e, MTX_POP, {1});  // an empty stack slot: identity
    vtx16(e, 0, 0, 0);
    // Stored vertices keep their clip-space coordinates, so the first two x values, 2 and 1,
    // record the clip matrix in force when each was made.
    ASSERT_EQ(e.building.size(), 1u);
    EXPECT_DOUBLE_EQ(e.building[0].vertices[2].x, 0);
}

// The cases give this layout: 0x4000620 to 0x400062F hold POS_TEST, 0x4000630 and 0x4000634 hold
// VEC_TEST, 0x4000640 to 0x400067F hold the clip matrix, and 0x4000680 to 0x40006A3 hold the
// vector matrix's 3x3. An address that is not word-aligned returns its word shifted right 8 bits
// per byte of offset: 0x400062E gives 0x7FFFFFFF >> 16 = 0x7FFF.
TEST(GxResults, Registers) {
    GeometryEngine e = new_geometry_engine();
    e.projection = {0.5, 0, 0, 0, 0, -1.0 / 8192, 0, 0, 0, 0, 1e30, 0, 0, 0, -1e30, 3.0 / 8192};
    e.position = gx_identity();
    e.clip_valid = false;
    e.vector = gx_identity();
    e.vector[1] = -2;
    e.vector[10] = std::numeric_limits<double>::quiet_NaN();
    e.pos_test = {1, -2, 3, 0x7FFFFFFF};
    e.vec_test_xy = 0xBBBBAAAA;
    e.vec_test_z = 0xCCCC;
    struct Case {
        std::uint32_t address;
        std::optional<std::uint32_t> value;
    };
    // With the position matrix as the identity, the clip matrix equals the projection, scaled by
    // 4096 and rounded. Entry 5 gives -0.5, rounded away from zero to -1. In the 3x3 block,
    // 0x4000690 is word 4, row 1 column 1, and 0x40006A0 is word 8, holding the NaN.
    const Case cases[] = {
        {0x400061F, std::nullopt},
        {0x4000620, 1},
        {0x4000624, 0xFFFFFFFE},
        {0x400062C, 0x7FFFFFFF},
        {0x400062E, 0x7FFF},
        {0x4000630, 0xBBBBAAAA},
        {0x4000632, 0xBBBB},  // VEC_TEST y in the low half
        {0x4000634, 0xCCCC},
        {0x4000638, std::nullopt},
        {0x400063F, std::nullopt},
        {0x4000640, 2048},        // 0.5
        {0x4000654, 0xFFFFFFFF},  // -0.5 rounds away from zero to -1
        {0x4000668, 0xFFFFFFFF},  // huge: saturates at 2^63 - 1, low 32 bits
        {0x4000678, 0},           // hugely negative: -2^63, low 32 bits
        {0x400067C, 2},           // 1.5 rounds to 2
        {0x4000681, 0x10},        // vector[0][0] = 4096, shifted by 8
        {0x4000684, 0xFFFFE000},  // vector[0][1] = -2
        {0x4000690, 4096},        // vector[1][1]
        {0x40006A0, 0},           // NaN gives 0
        {0x40006A4, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gx_read_result(e, c.address), c.value) << std::hex << c.address;
}

TEST(GxResults, SaturatingConversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Truncation goes toward zero and is then clamped to the given bounds, so -4.9 gives -4 and
    // 5.5 gives 5. Rounding goes half away from zero and clamps to the int64 range. NaN gives 0
    // from both.
    EXPECT_EQ(gx_saturate_truncate(nan, -5, 5), 0);
    EXPECT_EQ(gx_saturate_truncate(-inf, -5, 5), -5);
    EXPECT_EQ(gx_saturate_truncate(5.5, -5, 5), 5);
    EXPECT_EQ(gx_saturate_truncate(-4.9, -5, 5), -4);
    EXPECT_EQ(gx_saturate_round(-2.5), -3);
    EXPECT_EQ(gx_saturate_round(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(gx_saturate_round(-inf), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(gx_saturate_round(nan), 0);
}

TEST(GxResults, DumpNamesEveryMatrixEntry) {
    GeometryEngine e = new_geometry_engine();
    e.matrix_mode = 2;
    e.stack_pointer = 7;
    e.vector_stack[31][13] = -0.25;
    const auto dump = dump_geometry(e);
    // Two scalars (mode, sp) follow, then 16 entries for each of five matrices (projection, its
    // stack entry, position, vector, texture) and for each of the 64 stack matrices. Each value is
    // the double's bit pattern.
    ASSERT_EQ(dump.size(), 2u + 16 * (5 + 64));
    EXPECT_EQ(dump[0], (std::pair<std::string, std::uint64_t>{"mode", 2}));
    EXPECT_EQ(dump[1], (std::pair<std::string, std::uint64_t>{"sp", 7}));
    EXPECT_EQ(dump[2], (std::pair<std::string, std::uint64_t>{"proj[0][0]",
                                                              std::bit_cast<std::uint64_t>(1.0)}));
    EXPECT_EQ(dump[2 + 16].first, "proj_stack[0][0]");
    EXPECT_EQ(dump[2 + 32 + 3].first, "pos[0][3]");
    EXPECT_EQ(dump[2 + 48 + 11].first, "vec[2][3]");
    EXPECT_EQ(dump[2 + 48 + 12].first, "vec.translation[0]");
    EXPECT_EQ(dump[2 + 64].first, "tex[0][0]");
    EXPECT_EQ(dump[2 + 80].first, "pos_stack0[0][0]");
    // vec_stack0 starts at 2 + 96, right after pos_stack0, so the two stacks alternate entry by
    // entry and vec_stack31 ends the dump. The vector matrices' row 3 is named
    // translation[column].
    EXPECT_EQ(dump[2 + 96 + 15].first, "vec_stack0.translation[3]");
    EXPECT_EQ(dump.back().first, "vec_stack31.translation[3]");
    EXPECT_EQ(dump[dump.size() - 3],
              (std::pair<std::string, std::uint64_t>{"vec_stack31.translation[1]",
                                                     std::bit_cast<std::uint64_t>(-0.25)}));
}

TEST(GxVertices, Formats) {
    struct Case {
        const char* name;
        std::uint8_t command;
        std::initializer_list<std::uint32_t> params;
        GxVec3 expected;
    };
    // Each case starts from the last position (1, 2, 3).
    const Case cases[] = {
        {"VTX_16", VTX_16, {halves(-4096, 2048), halves(0x7FFF, 0)}, {-1, 0.5, 0x7FFF / 4096.0}},
        {"VTX_10 x 0x200", VTX_10, {fields10(0x200, 0x1FF, 64)}, {-8, 511 / 64.0, 1}},
        {"VTX_XY", VTX_XY, {halves(4096, -4096)}, {1, -1, 3}},
        {"VTX_XZ", VTX_XZ, {halves(4096, -4096)}, {1, 2, -1}},
        {"VTX_YZ", VTX_YZ, {halves(4096, -4096)}, {1, 1, -1}},
        {"VTX_DIFF",
         VTX_DIFF,
         {fields10(0x200, 0x1FF, 1)},
         {1 - 512 / 4096.0, 2 + 511 / 4096.0, 3 + 1 / 4096.0}},
    };
    // VTX_10 has 6 fractional bits (0x200 is -512/64 = -8). VTX_XY, XZ and YZ replace two
    // coordinates and keep the third from (1, 2, 3). VTX_DIFF adds 10-bit signed values over 4096
    // to the last position. w stays 1 because every matrix is the identity.
    for (const Case& c : cases) {
        GeometryEngine e = new_geometry_engine();
        run(e, BEGIN_VTXS, {0});
        vtx16(e, 1, 2, 3);
        run(e, c.command, c.params);
        EXPECT_EQ(e.last_position, c.expected) << c.name;
        ASSERT_EQ(e.vertices.size(), 2u) << c.name;
        const GxVertex& v = e.vertices[1];
        EXPECT_EQ((GxVec3{v.x, v.y, v.z}), c.expected) << c.name;
        EXPECT_EQ(v.w, 1) << c.name;
    }
}

// The x positions of the polygons' vertices: vertex i is made at x = i.
std::vector<std::vector<int>> orders(const std::vector<GxPolygon>& polygons) {
    std::vector<std::vector<int>> out;
    for (const GxPolygon& p : polygons) {
        std::vector<int> order;
        for (const GxVertex& v : p.vertices) order.push_back(static_cast<int>(v.x));
        out.push_back(order);
    }
    return out;
}

TEST(GxPrimitives, Orders) {
    struct Case {
        std::uint32_t primitive;
        int vertices;
        std::vector<std::vector<int>> polygons;
    };
    // Primitives 0 to 3 are triangles, quads, triangle strip and quad strip. Leftover vertices
    // make no polygon. Each second strip triangle reverses its first two vertices ({2, 1, 3}), and
    // a quad strip takes each pair of vertices in swapped order (0, 1, 3, 2).
    const Case cases[] = {
        {0, 7, {{0, 1, 2}, {3, 4, 5}}},
        {1, 9, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        {2, 5, {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}},
        {2, 2, {}},
        {3, 6, {{0, 1, 3, 2}, {2, 3, 5, 4}}},
        {3, 7, {{0, 1, 3, 2}, {2, 3, 5, 4}}},
    };
    for (const Case& c : cases) {
        GeometryEngine e = new_geometry_engine();
        run(e, BEGIN_VTXS, {c.primitive});
        for (int i = 0; i < c.vertices; ++i) vtx16(e, i, 0, 0);
        EXPECT_EQ(orders(e.building), c.polygons) << c.primitive << " " << c.vertices;
        // vertex_count counts every vertex given, including those that finished no polygon.
        EXPECT_EQ(e.vertex_count, static_cast<std::uint64_t>(c.vertices));
    }
}

TEST(GxPrimitives, BeginDropsAnUnfinishedPrimitiveAndLatchesTheAttributes) {
    GeometryEngine e = new_geometry_engine();
    run(e, POLYGON_ATTR, {0x1F00C0});
    run(e, BEGIN_VTXS, {0});
    run(e, POLYGON_ATTR, {0x0A0080});  // takes effect at the next BEGIN_VTXS
    vtx16(e, 0, 0, 0);
    vtx16(e, 1, 0, 0);
    // BEGIN_VTXS throws away the two waiting vertices and latches the POLYGON_ATTR sent after the
    // previous begin.
    run(e, BEGIN_VTXS, {1});
    EXPECT_TRUE(e.vertices.empty());
    EXPECT_EQ(e.polygon_attr, 0x0A0080u);
    run(e, PLTT_BASE, {0xFFFF1234});
    for (int i = 0; i < 3; ++i) vtx16(e, i, 0, 0);
    run(e, TEXIMAGE_PARAM, {0x12345678});  // between the third and fourth vertex
    vtx16(e, 3, 0, 0);
    ASSERT_EQ(e.building.size(), 1u);
    EXPECT_EQ(orders(e.building), (std::vector<std::vector<int>>{{0, 1, 2, 3}}));
    EXPECT_EQ(e.building[0].polygon_attr, 0x0A0080u);
    // TEXIMAGE_PARAM and PLTT_BASE are read when the polygon's last vertex arrives, so a change
    // before the fourth vertex still applies. PLTT_BASE keeps 13 bits of 0xFFFF1234, giving
    // 0x1234.
    EXPECT_EQ(e.building[0].teximage_param, 0x12345678u);
    EXPECT_EQ(e.building[0].pltt_base, 0x1234u);
}

TEST(GxPolygonList, SwapPublishesTheList) {
    GeometryEngine e = new_geometry_engine();
    run(e, SWAP_BUFFERS, {0});
    EXPECT_EQ(e.list_identity, 1u);
    EXPECT_TRUE(e.list.polygons.empty());
    EXPECT_EQ(e.list.viewport, (GxViewport{0, 0, 255, 191}));

    // VIEWPORT's four bytes, low first, give x1 0x20, y1 0x40, x2 0x7F and y2 0xBF.
    run(e, VIEWPORT, {0xBF7F4020});
    run(e, BEGIN_VTXS, {0});
    for (int i = 0; i < 4; ++i) vtx16(e, i, 0, 0);
    // Four triangle-list vertices make one triangle; the fourth stays in vertices, and the swap
    // carries it over.
    run(e, SWAP_BUFFERS, {3});
    EXPECT_EQ(e.list_identity, 2u);
    EXPECT_EQ(orders(e.list.polygons), (std::vector<std::vector<int>>{{0, 1, 2}}));
    EXPECT_EQ(e.list.viewport, (GxViewport{0x20, 0x40, 0x7F, 0xBF}));
    EXPECT_EQ(e.list.swap_param, 3u);
    EXPECT_TRUE(e.building.empty());
    EXPECT_EQ(e.vertices.size(), 1u);  // the unfinished triangle goes on

    run(e, SWAP_BUFFERS, {0});  // an empty swap still counts
    EXPECT_EQ(e.list_identity, 3u);
    EXPECT_TRUE(e.list.polygons.empty());
}

TEST(GxPolygonList, HardwareLimits) {
    {  // 2,048 polygons
        GeometryEngine e = new_geometry_engine();
        run(e, BEGIN_VTXS, {2});  // a strip shares vertices: 2,050 for 2,048 triangles
        // 2,050 strip vertices make the 2,048 triangles that fill the polygon limit; the remaining
        // ten are not counted in building_vertices.
        for (int i = 0; i < 2060; ++i) vtx16(e, i % 7, 0, 0);
        EXPECT_EQ(e.building.size(), 2048u);
        EXPECT_EQ(e.building_vertices, 2050u);
    }
    {  // 6,144 vertices: 1,536 separate quads
        GeometryEngine e = new_geometry_engine();
        run(e, BEGIN_VTXS, {1});
        // 1,536 quads use exactly 6,144 vertices; the last four quads of the 1,540 are dropped.
        for (int i = 0; i < 1540 * 4; ++i) vtx16(e, i % 4, 0, 0);
        EXPECT_EQ(e.building.size(), 1536u);
        // A triangle no longer fits either; after a swap there is room again.
        run(e, BEGIN_VTXS, {0});
        for (int i = 0; i < 3; ++i) vtx16(e, i, 0, 0);
        EXPECT_EQ(e.building.size(), 1536u);
        run(e, SWAP_BUFFERS, {0});
        for (int i = 0; i < 3; ++i) vtx16(e, i, 0, 0);
        EXPECT_EQ(e.building.size(), 1u);
        EXPECT_EQ(e.list.polygons.size(), 1536u);
    }
    {  // a quad strip fills the vertex memory two vertices at a time after its first quad
        GeometryEngine e = new_geometry_engine();
        run(e, BEGIN_VTXS, {3});
        for (int i = 0; i < 6200; ++i) vtx16(e, i % 5, 0, 0);
        EXPECT_EQ(e.building.size(), 2048u);
        // The polygon limit stops the strip first: 4 + 2 × 2,047 = 4,098 vertices, far below the
        // vertex limit.
        EXPECT_EQ(e.building_vertices, 4u + 2 * 2047);
    }
}

TEST(GxLighting, NormalsLightTheVertexColour) {
    // DIF_AMB gives diffuse (16, 8, 4) and ambient (2, 2, 2). Light 1 is white and points along
    // -z, light 0 is red and points along -x, and the low bits of attr choose which lights are on.
    // The normal's dot product with light 1 is d = 511/512, and with light 0 it is 0.
    const auto lit = [](std::uint32_t attr, std::uint32_t spe_emi, bool table) {
        GeometryEngine e = new_geometry_engine();
        run(e, POLYGON_ATTR, {attr});
        run(e, DIF_AMB, {rgb(16, 8, 4) | (rgb(2, 2, 2) << 16)});
        run(e, SPE_EMI, {spe_emi | (table ? 0x8000u : 0u)});
        run(e, LIGHT_VECTOR, {fields10(0, 0, -512) | (1u << 30)});  // light 1 looks along -z
        run(e, LIGHT_COLOR, {rgb(31, 31, 31) | (1u << 30)});
        run(e, LIGHT_VECTOR, {fields10(-512, 0, 0)});  // light 0 along -x
        run(e, LIGHT_COLOR, {rgb(31, 0, 0)});
        if (table) {
            std::vector<std::uint32_t> words(32, 0);
            // Each word holds four table entries, low byte first, so 0xFF000000 in word 31 sets
            // entry 127 and leaves entry 126 at zero.
            words[31] = 0xFF000000;  // entry 127
            words[0] = 0x00000033;   // entry 0
            gx_fifo_write(e, SHININESS);
            for (std::uint32_t w : words) gx_fifo_write(e, w);
        }
        run(e, NORMAL, {fields10(0, 0, 0x1FF)});  // (0, 0, 511/512), towards the viewer
        return e.colour;
    };
    const double d = 511.0 / 512;
    // No light: the emission colour.
    EXPECT_EQ(lit(0, 0, false), (GxColour{0, 0, 0}));
    EXPECT_EQ(lit(0x1F00C0, rgb(0, 0, 0) | (rgb(1, 0, 3) << 16), false), (GxColour{1, 0, 3}));
    // Light 1 from the front: emission + ambient + diffuse d + specular d^2 (half vector (0,0,-1)).
    const GxColour front = lit(2, rgb(31, 0, 0) | (rgb(1, 0, 3) << 16), false);
    EXPECT_DOUBLE_EQ(front.r, 31);  // 1 + 2 + 16d + 31 d^2, capped
    EXPECT_DOUBLE_EQ(front.g, 0 + 2 + 8 * d);
    EXPECT_DOUBLE_EQ(front.b, 3 + 2 + 4 * d);
    // Light 0 grazes the surface: ambient only (its colour is red alone).
    const GxColour side = lit(1, rgb(0, 0, 0) | (rgb(1, 0, 3) << 16), false);
    // Ambient is multiplied by the light colour, so red light 0 adds (2, 0, 0) to emission (1, 0,
    // 3).
    EXPECT_EQ(side, (GxColour{3, 0, 3}));
    // Both lights: each adds its own ambient term.
    const GxColour both = lit(3, rgb(0, 0, 0) | (rgb(1, 0, 3) << 16), false);
    EXPECT_DOUBLE_EQ(both.r, 1 + 2 + 16 * d + 2);
    EXPECT_DOUBLE_EQ(both.g, 2 + 8 * d);
    EXPECT_DOUBLE_EQ(both.b, 3 + 2 + 4 * d);
    // The shininess table replaces the specular level: d^2 * 127 = 126.5 -> entry 126 = 0.
    const GxColour shiny = lit(2, rgb(31, 0, 0) | (rgb(1, 0, 3) << 16), true);
    EXPECT_DOUBLE_EQ(shiny.r, 1 + 2 + 16 * d);
    // A light enabled by a POLYGON_ATTR not yet latched counts too.
    GeometryEngine e = new_geometry_engine();
    run(e, SPE_EMI, {rgb(0, 0, 0) | (rgb(1, 1, 1) << 16)});
    run(e, DIF_AMB, {rgb(0, 0, 0) | (rgb(4, 4, 4) << 16)});
    run(e, LIGHT_COLOR, {rgb(31, 31, 31)});
    run(e, BEGIN_VTXS, {0});
    run(e, POLYGON_ATTR, {1});
    run(e, NORMAL, {fields10(0, 0, 0x1FF)});
    // Emission 1 plus ambient 4 under white light 0: the POLYGON_ATTR sent after BEGIN_VTXS
    // already enables the light.
    EXPECT_EQ(e.colour, (GxColour{5, 5, 5}));
    // COLOR overrides; DIF_AMB with bit 15 sets the colour to the diffuse one.
    run(e, COLOR, {rgb(7, 8, 9)});
    EXPECT_EQ(e.colour, (GxColour{7, 8, 9}));
    run(e, DIF_AMB, {rgb(10, 11, 12) | 0x8000});
    EXPECT_EQ(e.colour, (GxColour{10, 11, 12}));
    run(e, DIF_AMB, {rgb(1, 1, 1)});
    EXPECT_EQ(e.colour, (GxColour{10, 11, 12}));
}

TEST(GxLighting, LightDirectionIsTurnedByTheVectorMatrix) {
    GeometryEngine e = new_geometry_engine();
    run(e, MTX_MODE, {2});
    // A quarter turn about z: x -> y.
    run(e, MTX_MULT_3x3, {0, fx(1), 0, fx(-1), 0, 0, 0, 0, fx(1)});
    run(e, MTX_TRANS, {fx(5), fx(5), fx(5)});  // no effect on directions
    // Bits 30 and 31 choose light 3. The direction (0.5, 0, 0) is turned by the vector matrix's
    // 3x3 only, giving (0, 0.5, 0), so the translation by 5 has no effect.
    run(e, LIGHT_VECTOR, {fields10(256, 0, 0) | (3u << 30)});
    EXPECT_EQ(e.lights[3].direction, (GxVec3{0, 0.5, 0}));
}

TEST(GxTexture, CoordinateModes) {
    // Texture coordinates have 4 fractional bits, so 32 and -16 are 2 and -1 texels.
    const std::uint32_t st = halves(32, -16);  // (2, -1) texels
    GxMatrix t = gx_identity();
    t[0] = 2;
    t[5] = 3;
    t[4] = 0.5;  // row 1 column 0
    t[8] = 16;   // row 2 column 0
    t[12] = 32;  // row 3
    t[13] = -48;
    const auto setup = [&](std::uint32_t mode) {
        GeometryEngine e = new_geometry_engine();
        e.texture = t;
        run(e, TEXIMAGE_PARAM, {mode << 30});
        return e;
    };
    {  // mode 0: as written
        GeometryEngine e = setup(0);
        run(e, TEXCOORD, {st});
        EXPECT_EQ(e.texcoord, (GxTexcoord{2, -1}));
    }
    {  // mode 1: s0 T0 + t0 T1 + T2/16 + T3/16
        GeometryEngine e = setup(1);
        run(e, TEXCOORD, {st});
        // s is 2·2 + (-1)·0.5 + 16/16 + 32/16 = 6.5, and t is -1·3 + (-48)/16 = -6.
        EXPECT_EQ(e.texcoord, (GxTexcoord{2 * 2 - 0.5 + 1 + 2, -3 - 3}));
    }
    {  // mode 2: the normal moves the coordinate; TEXCOORD alone does not transform
        GeometryEngine e = setup(2);
        run(e, TEXCOORD, {st});
        EXPECT_EQ(e.texcoord, (GxTexcoord{2, -1}));
        run(e, NORMAL, {fields10(256, 0, 0)});  // (0.5, 0, 0)
        // s is 2 + 0.5·2 + 32/16 = 5 and t is -1 + (-48)/16 = -4. The written coordinate stays in
        // place, and the normal times the texture matrix plus row 3 over 16 is added to it.
        EXPECT_EQ(e.texcoord, (GxTexcoord{2 + 1 + 2, -1 - 3}));
    }
    {  // mode 3: per vertex, from its own position; `texcoord` stays
        GeometryEngine e = setup(3);
        e.texture = gx_identity();
        run(e, TEXCOORD, {st});
        run(e, BEGIN_VTXS, {0});
        vtx16(e, 0.25, 4, 1);
        // With an identity texture matrix, the vertex position (0.25, 4) is added to the written
        // (2, -1).
        EXPECT_EQ(e.vertices[0].s, 2.25);
        EXPECT_EQ(e.vertices[0].t, 3);
        EXPECT_EQ(e.texcoord, (GxTexcoord{2, -1}));
    }
}

TEST(GxTests, BoxPositionVector) {
    const auto box = [](GeometryEngine& e, int x, int y, int z, int w, int h, int d) {
        // Position x, y, z and size w, h, d are in 4.12. The box passes unless every corner lies
        // beyond the same clip plane; with identity matrices, w is 1 and the bounds are ±1.
        run(e, BOX_TEST, {halves(x, y), halves(z, w), halves(h, d)});
        return e.box_test;
    };
    GeometryEngine e = new_geometry_engine();
    EXPECT_TRUE(e.box_test);
    EXPECT_FALSE(box(e, 0x2000, 0x2000, 0x2000, 0x1000, 0x1000, 0x1000));  // all x > w
    EXPECT_TRUE(box(e, -0x800, -0x800, -0x800, 0x1000, 0x1000, 0x1000));
    EXPECT_FALSE(box(e, -0x800, -0x800, -0x4000, 0x1000, 0x1000, 0x1000));  // all z < -w
    EXPECT_TRUE(box(e, 0x1000, 0, 0, 0x1000, 0, 0));                        // touching x = w
    // Beyond different planes is not beyond one plane.
    EXPECT_TRUE(box(e, 0x2000, -0x4000, 0, -0x3000, 0x7000, 0));

    // The position test writes pos_test in 20.12 without making a vertex or moving last_position.
    run(e, POS_TEST, {halves(0x1000, 0), halves(0, 0)});
    EXPECT_EQ(e.pos_test, (std::array<std::int32_t, 4>{4096, 0, 0, 4096}));
    EXPECT_EQ(e.last_position, (GxVec3{}));
    EXPECT_TRUE(e.vertices.empty());
    // The huge scales push x and y far beyond the int32 range, so pos_test saturates; scale 0
    // gives z = 0.
    run(e, MTX_SCALE, {0x7FFFFFFF, 0x80000000, 0});  // projection: huge scales
    run(e, POS_TEST, {halves(0x7FFF, 0x7FFF), halves(-1, 0)});
    EXPECT_EQ(e.pos_test,
              (std::array<std::int32_t, 4>{std::numeric_limits<std::int32_t>::max(),
                                           std::numeric_limits<std::int32_t>::min(), 0, 4096}));

    run(e, VEC_TEST, {fields10(0x1FF, -512, 0)});
    // The vector has 9 fractional bits: 511/512 becomes 4088 in 4.12 and -1 becomes -4096, which
    // is 0xF000 in the 16-bit high half.
    EXPECT_EQ(e.vec_test_xy, 4088u | (0xF000u << 16));
    EXPECT_EQ(e.vec_test_z, 0u);
    run(e, MTX_MODE, {2});
    run(e, MTX_MULT_3x3, {fx(100), 0, 0, 0, fx(1), 0, 0, 0, fx(-100)});
    run(e, VEC_TEST, {fields10(0x1FF, 0, 0x1FF)});
    // The vector matrix scales x by 100 and z by -100, so both results leave the 16-bit range and
    // saturate to 0x7FFF and 0x8000.
    EXPECT_EQ(e.vec_test_xy, 0x7FFFu);
    EXPECT_EQ(e.vec_test_z, 0x8000u);
}

// Arbitrary words through the FIFO and the ports: the engine stays within its bounds, and every
// result register converts whatever the matrices hold (overflowing products give inf and NaN).
TEST(GxIntake, ArbitraryWordsKeepTheEngineInBounds) {
    GeometryEngine e = new_geometry_engine();
    std::uint64_t state = 0x9E3779B97F4A7C15;
    // A fixed xorshift seed makes every run feed the same sequence of words.
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 16);
    };
    // The list also holds bytes with no known command, such as 0x19, 0x99 and 0x00.
    const std::uint8_t commands[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
                                     0x1A, 0x1B, 0x1C, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,
                                     0x27, 0x28, 0x29, 0x2A, 0x2B, 0x30, 0x31, 0x32, 0x33, 0x34,
                                     0x40, 0x41, 0x50, 0x60, 0x70, 0x71, 0x72, 0x00, 0x99};
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t r = next();
        const std::uint8_t command = commands[r % std::size(commands)];
        // A port write in a quarter of the cases, a word with two packed command bytes in another
        // quarter, and a fully random word in the remaining half.
        switch ((r >> 8) % 4) {
            case 0:
                gx_port_write(e, command, next());
                break;
            case 1:
                gx_fifo_write(
                    e,
                    command | (static_cast<std::uint32_t>(commands[(r >> 12) % std::size(commands)])
                               << 8));
                break;
            default:
                gx_fifo_write(e, next());
                break;
        }
        ASSERT_LE(e.stack_pointer, 31u);
        ASSERT_LE(e.vertices.size(), 4u);
        ASSERT_LE(e.building.size(), gx_max_polygons);
        ASSERT_LE(e.building_vertices, gx_max_vertices);
        // Every thousandth step reads every byte address of the result block, including unaligned
        // ones, so NaN and infinite matrix entries go through the conversions.
        if (i % 1000 == 0)
            for (std::uint32_t address = 0x4000620; address < 0x40006A4; ++address)
                gx_read_result(e, address);
    }
    for (const GxPolygon& p : e.building)
        ASSERT_TRUE(p.vertices.size() == 3 || p.vertices.size() == 4);
    EXPECT_GT(e.list_identity, 0u);
}

// kmdev gx turns a command file into the polygon list.
std::string run_kmdev(const std::string& text, int& status) {
    // The tool reads the file from TEST_BINARY_DIR. Its stderr is merged into the captured text,
    // so error messages are compared just like the list.
    const std::filesystem::path path = std::filesystem::path(TEST_BINARY_DIR) / "gx_commands.txt";
    std::ofstream(path) << text;
    const std::string command = std::string(KMDEV_PATH) + " gx " + path.string() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // pclose returns the exit status, which the tests check for zero on success and non-zero on a
    // bad file.
    status = pclose(pipe);
    return out;
}

TEST(GxTool, LitTexturedQuadStrip) {
    const std::string commands = R"(# a lit, textured quad strip
10 0            # MTX_MODE projection
1b 800 800 1000 # MTX_SCALE (0.5, 0.5, 1)
10 2            # MTX_MODE position and vector
1c 0 0 fffff000 # MTX_TRANS (0, 0, -1)
29 001f00c1     # POLYGON_ATTR: light 0, both sides, alpha 31
2a 1c980000
2b 12
30 08421110     # diffuse (16, 8, 4), ambient (2, 2, 2)
31 00010000     # specular 0, emission (1, 0, 0)
32 20000000     # light 0 along -z
33 7fff         # white
40 3            # quad strip
21 1ff00000     # normal (0, 0, 511/512)
22 0
23 0 0
22 01000000
23 10000000 0
22 00000100
23 00001000 0
22 01000100
23 10001000 0
21 20000000     # normal (0, 0, -1): away from the light
22 00000200
23 00002000 0
22 01000200
23 10002000 0
50 1
)";
    // Lit colour: emission + ambient + d x diffuse, d = 511/512; facing away: emission + ambient.
    const std::string expected =
        "list 1: 2 polygons, viewport (0, 0, 255, 191), swap 0x1\n"
        "polygon 0: attr 0x001f00c1, teximage 0x1c980000, pltt_base 0x12\n"
        "  position (0, 0, -1, 1) texcoord (0, 0) colour (18.96875, 9.984375, 5.9921875)\n"
        "  position (0, 0.5, -1, 1) texcoord (0, 16) colour (18.96875, 9.984375, 5.9921875)\n"
        "  position (0.5, 0.5, -1, 1) texcoord (16, 16) colour (18.96875, 9.984375, 5.9921875)\n"
        "  position (0.5, 0, -1, 1) texcoord (16, 0) colour (18.96875, 9.984375, 5.9921875)\n"
        "polygon 1: attr 0x001f00c1, teximage 0x1c980000, pltt_base 0x12\n"
        "  position (0.5, 0, -1, 1) texcoord (16, 0) colour (18.96875, 9.984375, 5.9921875)\n"
        "  position (0.5, 0.5, -1, 1) texcoord (16, 16) colour (18.96875, 9.984375, 5.9921875)\n"
        "  position (1, 0.5, -1, 1) texcoord (32, 16) colour (3, 2, 2)\n"
        "  position (1, 0, -1, 1) texcoord (32, 0) colour (3, 2, 2)\n";
    int status = 0;
    // A lit vertex gets emission + ambient + d × diffuse: r = 1 + 2 + 16·511/512 = 18.96875, g = 2
    // + 8d = 9.984375, b = 2 + 4d = 5.9921875. After the second normal the last two vertices get
    // (3, 2, 2). Projection scale 0.5 halves each position, and each texcoord word holds t in its
    // high half, so 0x01000000 gives t = 16.
    EXPECT_EQ(run_kmdev(commands, status), expected);
    EXPECT_EQ(status, 0);

    EXPECT_EQ(run_kmdev("40 0\n23 0\n", status),
              "line 2: command 0x23 takes 2 parameters, not 1\n");
    EXPECT_NE(status, 0);
    EXPECT_EQ(run_kmdev("10 zz\n", status), "line 1: not a hexadecimal word: zz\n");
    // Without a SWAP_BUFFERS the published list 0 is empty, and the tool prints the finished
    // triangle under building, with the default colour (31, 31, 31).
    EXPECT_EQ(run_kmdev("40 0\n23 0 0\n23 1000 0\n23 10000000 0\n", status),
              "list 0: 0 polygons, viewport (0, 0, 255, 191), swap 0x0\n"
              "building: 1 polygons\n"
              "polygon 0: attr 0x00000000, teximage 0x00000000, pltt_base 0x0\n"
              "  position (0, 0, 0, 1) texcoord (0, 0) colour (31, 31, 31)\n"
              "  position (1, 0, 0, 1) texcoord (0, 0) colour (31, 31, 31)\n"
              "  position (0, 1, 0, 1) texcoord (0, 0) colour (31, 31, 31)\n");
}

}  // namespace
}  // namespace km
