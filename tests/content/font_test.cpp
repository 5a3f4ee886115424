#include <gtest/gtest.h>

#include "content/font.hpp"
#include "support/nftr_writer.hpp"

namespace km {
namespace {

using test::NftrPlan;

// Two 8x8 1-bit glyphs: 0 blank, 1 a full top row. 'A' maps to 1 directly.
NftrPlan small_font() {
    NftrPlan plan;
    plan.bitmaps.assign(16, 0);
    plan.bitmaps[8] = 0xFF;
    plan.default_advance = 9;
    plan.widths.push_back({0, 1, {0, 8, 8, 1, 6, 7}});
    plan.maps.push_back({'A', 'A', 0, 1, {}, {}});
    plan.height = 10;
    plan.line_feed = 2;
    return plan;
}

TEST(Nftr, ParsesBlocksWidthsAndMaps) {
    NftrPlan plan = small_font();
    plan.maps.push_back({'B', 'D', 1, 0, {0, 0xFFFF, 1}, {}});
    plan.maps.push_back({0, 0, 5, 0, {}, {{0x3042, 1}, {'Z', 0}}});
    const auto font = load_nftr(test::write_nftr(plan));
    ASSERT_TRUE(font) << font.error().text;
    EXPECT_EQ(font->glyph_count, 2u);
    EXPECT_EQ(font->height, 10);
    EXPECT_EQ(font->line_feed, 2);
    EXPECT_EQ(font->glyph_for('A'), 1u);
    EXPECT_EQ(font->glyph_for('B'), 0u);
    EXPECT_EQ(font->char_map.count('C'), 0u);  // 0xFFFF leaves it unmapped
    EXPECT_EQ(font->glyph_for('D'), 1u);
    EXPECT_EQ(font->glyph_for(0x3042), 1u);  // type 5 is read as pairs
    EXPECT_EQ(font->width_of(1), (GlyphWidth{1, 6, 7}));
    EXPECT_EQ(font->width_of(5), (GlyphWidth{0, 0, 9}));
}

TEST(Nftr, VersionAndErrors) {
    NftrPlan old = small_font();
    old.version = 0x0101;
    auto bytes = test::write_nftr(old);
    EXPECT_EQ(load_nftr(bytes)->height, 0);

    EXPECT_EQ(load_nftr(Bytes{'R', 'T', 'F'}).error().text, "not an NFTR");
    EXPECT_EQ(load_nftr(Bytes{'N', 'F', 'T', 'R', 0, 0, 0, 0}).error().text, "not an NFTR");
    bytes = test::write_nftr(small_font());
    Bytes no_blocks = bytes;
    no_blocks[14] = 0;
    EXPECT_EQ(load_nftr(no_blocks).error().text, "no FINF");
    Bytes one_block = bytes;
    one_block[14] = 1;
    EXPECT_EQ(load_nftr(one_block).error().text, "no CGLP");
    Bytes cut(bytes.begin(), bytes.begin() + 20);
    EXPECT_EQ(load_nftr(cut).error().text.rfind("read past end at ", 0), 0u);
}

TEST(Nftr, LoopingChainStops) {
    NftrPlan plan = small_font();
    auto bytes = test::write_nftr(plan);
    // Point the CMAP section's next offset back at itself.
    const u32 cmap = load_u32(bytes.data() + 16 + 8 + 16);
    for (int i = 0; i < 4; ++i) bytes[cmap + 8 + i] = static_cast<u8>(cmap >> (8 * i));
    ASSERT_TRUE(load_nftr(bytes).has_value());
}

TEST(Nftr, RenderGlyph) {
    NftrPlan plan;
    plan.cell_width = 4, plan.cell_height = 1, plan.bits_per_pixel = 2, plan.bytes_per_glyph = 4;
    plan.bitmaps = {0b11'01'00'10, 0, 0, 0};
    auto font = load_nftr(test::write_nftr(plan)).value();
    auto image = render_glyph(font, 0);
    ASSERT_EQ(image.height, 1u);
    EXPECT_EQ(image.rows[0], (Bytes{3, 1, 0, 2}));
    EXPECT_EQ(render_glyph(font, font.glyph_count).width, 0u);

    // A 3-wide, 2-high 4-bit glyph turned once: rows (c f), (b e), (a d).
    plan.cell_width = 3, plan.cell_height = 2, plan.bits_per_pixel = 4, plan.bytes_per_glyph = 4;
    plan.bitmaps = {0x12, 0x34, 0x56, 0x00};
    plan.rotation = 1;
    font = load_nftr(test::write_nftr(plan)).value();
    image = render_glyph(font, 0);
    ASSERT_EQ(image.height, 3u);
    ASSERT_EQ(image.width, 2u);
    EXPECT_EQ(image.rows[0], (Bytes{3, 6}));
    EXPECT_EQ(image.rows[1], (Bytes{2, 5}));
    EXPECT_EQ(image.rows[2], (Bytes{1, 4}));

    // No bytes per glyph: every glyph is blank.
    plan.rotation = 0, plan.bytes_per_glyph = 0;
    plan.bitmaps = {0xFF, 0xFF, 0xFF, 0xFF};
    font = load_nftr(test::write_nftr(plan)).value();
    EXPECT_EQ(font.glyph_count, 4u);  // the data length - 8
    EXPECT_EQ(render_glyph(font, 2).rows[0], (Bytes{0, 0, 0}));
}

TEST(Nftr, DrawTextBlends) {
    NftrPlan plan = small_font();
    plan.bits_per_pixel = 2, plan.bytes_per_glyph = 16, plan.cell_width = 8, plan.cell_height = 8;
    plan.bitmaps.assign(32, 0);
    plan.bitmaps[16] = 0b11'10'01'00;  // glyph 1, top row: 3, 2, 1, 0
    const Font font = load_nftr(test::write_nftr(plan)).value();

    RgbaImage image{8, 4, Bytes(8 * 4 * 4, 0)};
    // Half-transparent grey under the second pixel.
    for (int i = 0; i < 4; ++i) image.pixels[4 * 3 + i] = 128;
    EXPECT_EQ(draw_text(font, image, "A", 0, 0, 1, 0x0000FF, 10), 1u);
    const auto px = [&](int x) {
        return std::vector<int>(image.pixels.begin() + 4 * x, image.pixels.begin() + 4 * x + 4);
    };
    // Left bearing 1: the glyph's pixel k lands at x = 1 + k.
    EXPECT_EQ(px(1), (std::vector<int>{255, 0, 0, 255}));  // value 3: opaque colour
    EXPECT_EQ(px(2), (std::vector<int>{255, 0, 0, 170}));  // value 2 over transparent
    // Value 1 (a = 85/255) over grey alpha 128: out = (1-a)*s + a.
    const double a = 85 / 255.0, s = 128 / 255.0, out = (1 - a) * s + a;
    EXPECT_EQ(px(3)[0], static_cast<int>((128 * s * (1 - a) + a * 255) / out));
    EXPECT_EQ(px(3)[1], static_cast<int>((128 * s * (1 - a)) / out));
    EXPECT_EQ(px(3)[3], static_cast<int>(out * 255));
    EXPECT_EQ(px(4), (std::vector<int>{0, 0, 0, 0}));

    RgbaImage untouched{8, 4, Bytes(8 * 4 * 4, 0)};
    EXPECT_EQ(draw_text(font, untouched, "AAA", 0, 0, 1, 0xFFFFFF, 0), 0u);
    EXPECT_EQ(untouched.pixels, Bytes(8 * 4 * 4, 0));
    // Scale 2, a second line, and pixels off the image are skipped.
    RgbaImage big{40, 40, Bytes(40 * 40 * 4, 0)};
    EXPECT_EQ(draw_text(font, big, "A\nA", -2, 0, 2, 0xFFFFFF, 10), 2u);
    const auto alpha = [&](int x, int y) { return big.pixels[(y * 40 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 255);  // x = -2 + 2 * (1 + 0)
    EXPECT_EQ(alpha(1, 1), 255);
    EXPECT_EQ(alpha(0, 2), 0);
    EXPECT_EQ(alpha(0, 24), 255);  // line height 2 + 10, times 2
}

}  // namespace
}  // namespace km
