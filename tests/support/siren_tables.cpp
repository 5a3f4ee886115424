#include "support/siren_tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "support/sound_build.hpp"

namespace km::test {

Data build_table_pack(const std::vector<PackPiece>& pieces) {
    Data out{'K', 'M', 'T', 'B'};
    append_u32(out, static_cast<std::uint32_t>(pieces.size()));
    for (const PackPiece& piece : pieces) {
        append_u32(out, piece.address);
        append_u32(out, static_cast<std::uint32_t>(piece.bytes.size()));
    }
    for (const PackPiece& piece : pieces)
        out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
    return out;
}

std::vector<PackPiece> zero_pieces() {
    return {{0x020FBC00, Data(0x80, 0)}, {0x02112E00, Data(0x3600, 0)}};
}

namespace {

struct Memory {
    std::vector<PackPiece> pieces = zero_pieces();

    void i16(std::uint32_t address, int value) {
        for (PackPiece& piece : pieces) {
            if (address >= piece.address && address + 2 <= piece.address + piece.bytes.size()) {
                put_u16(piece.bytes, address - piece.address, static_cast<std::uint16_t>(value));
                return;
            }
        }
        std::abort();  // a table outside the pieces
    }
    void u32(std::uint32_t address, std::uint32_t value) {
        i16(address, static_cast<int>(value & 0xFFFF));
        i16(address + 2, static_cast<int>(value >> 16));
    }
};

int q(double value, double one) {
    return static_cast<int>(std::lround(value * one));
}

}  // namespace

std::vector<PackPiece> synthetic_pieces() {
    Memory m;
    // Noise factors of categories 5, 6 and 7, each in the low half of a word.
    m.u32(0x020FBC3C, 5793);
    m.u32(0x020FBC40, 8192);
    m.u32(0x020FBC44, 23170);

    // Rotation stage tables for set sizes 20 to 640, each pair (cos, -sin) in Q14. A set of
    // span S joins the type IV DCTs of its sum and difference halves into the DCT of S values
    // by turning output pair j through (j + 1/2) pi / 2S.
    std::uint32_t at = 0x02113F00;
    for (int stage = 0; stage < 6; ++stage) {
        const int span = 20 << stage;
        m.u32(0x02112E60 + 4 * stage, at);
        for (int j = 0; j < span / 2; ++j) {
            const double angle = std::numbers::pi * (j + 0.5) / (2.0 * span);
            m.i16(at, q(std::cos(angle), 16384));
            m.i16(at + 2, q(-std::sin(angle), 16384));
            at += 4;
        }
    }
    // Dither bits.
    for (int i = 0; i < 10; ++i) m.u32(0x02112EA0 + 4 * i, 0xA5C3F00Fu ^ (i * 0x01010101u));
    for (int i = 0; i < 20; ++i) m.u32(0x02112F18 + 4 * i, 0x3C5AA5C3u ^ (i * 0x00FF00FFu));
    // 10-point core: a scaled type IV DCT.
    for (int i = 0; i < 10; ++i)
        for (int k = 0; k < 10; ++k)
            m.i16(0x02113008 + 2 * (10 * i + k),
                  q(std::sqrt(2.0 / 10) * std::cos(std::numbers::pi * (i + 0.5) * (k + 0.5) / 10),
                    32767));
    // Synthesis bias.
    for (int i = 0; i < 320; ++i) m.i16(0x02113210 + 2 * i, i % 5 - 2);
    // Expected bits by category.
    const int expected[8] = {52, 47, 43, 37, 29, 22, 16, 0};
    for (int c = 0; c < 8; ++c) m.i16(0x02113C10 + 2 * c, expected[c]);
    // Vector trees: node 0 gives index 0 on bit 0 and index 1 on bit 1.
    for (int c = 0; c < 7; ++c) {
        const std::uint32_t tree = synthetic_tree_address + 16 * c;
        m.u32(0x02113C20 + 4 * c, tree);
        m.i16(tree, 0);
        m.i16(tree + 2, -1);
    }
    // Centroids: bin 0 is silent, bin 1 the full deviation, the rest half of it.
    for (int c = 0; c < 7; ++c)
        for (int bin = 0; bin < 16; ++bin)
            m.i16(0x02113D74 + 2 * (16 * c + bin), bin == 0 ? 0 : bin == 1 ? 4096 : 2048);
    // Region power trees: one bit, 0 keeps the power, 1 raises it by one.
    for (int r = 0; r < 28; ++r) {
        m.i16(0x02115110 + 4 * (23 * r), -12);
        m.i16(0x02115110 + 4 * (23 * r) + 2, -13);
    }
    const int vectors[7] = {10, 10, 10, 5, 5, 4, 4};
    const int dimensions[7] = {2, 2, 2, 4, 4, 5, 5};
    for (int c = 0; c < 7; ++c) {
        m.i16(0x02115B20 + 2 * c, vectors[c]);
        m.i16(0x02115B30 + 2 * c, dimensions[c]);
        m.i16(0x02115B40 + 2 * c, 16384);  // 1 / (max bin + 1)
        m.i16(0x02115B50 + 2 * c, 1);      // max bin
    }
    // Standard deviations: a factor of sqrt(2) per power step.
    for (int i = 0; i < 64; ++i)
        m.i16(0x02115B60 + 2 * i, std::min(32767, q(std::pow(2.0, (i - 20) / 2.0), 1)));
    // Sine windows: the rising half of a sine over twice the frame, in Q13 (the overlap-add
    // divides by 8192) with a gain of 1.41. The falling half is the same table read backwards.
    for (int i = 0; i < 320; ++i)
        m.i16(0x02115BE0 + 2 * i, q(std::sin(std::numbers::pi * (i + 0.5) / 640), 8192 * 1.41));
    for (int i = 0; i < 640; ++i)
        m.i16(0x02115E60 + 2 * i, q(std::sin(std::numbers::pi * (i + 0.5) / 1280), 8192 * 1.41));
    return m.pieces;
}

}  // namespace km::test
