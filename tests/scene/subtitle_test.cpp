#include <gtest/gtest.h>

#include "scene/subtitle.hpp"
#include "support/subtitle_font_fixture.hpp"

namespace km::scene {
namespace {

using test::subtitle_font_advance;
using test::subtitle_font_line;

Font subtitle_font() {
    auto font = load_nftr(test::write_nftr(test::subtitle_font_plan()));
    EXPECT_TRUE(font) << font.error().text;
    return std::move(*font);
}

RgbaImage blank(u32 width, u32 height) {
    return {width, height, Bytes(u64{width} * height * 4, 0)};
}

std::array<u8, 4> pixel(const RgbaImage& image, i64 x, i64 y) {
    const u8* p = image.pixels.data() + (static_cast<u64>(y) * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<u8, 4> box{0, 190, 215, 230};
constexpr std::array<u8, 4> inside{8, 18, 40, 215};
constexpr std::array<u8, 4> tag{250, 250, 250, 245};
constexpr std::array<u8, 4> white{255, 255, 255, 255};
constexpr std::array<u8, 4> clear{};

TEST(Subtitle, Layout) {
    EXPECT_EQ(subtitle_layout(1080, 1920), (SubtitleLayout{1393, 1853, 43, 1036, 8, 4}));
    // 0.24 x 240 = 57.6: scale 1 (57 x 0.78 / 42 is below 2) and border 1.
    EXPECT_EQ(subtitle_layout(320, 240), (SubtitleLayout{175, 232, 12, 306, 1, 1}));
    EXPECT_EQ(subtitle_layout(0, 0), (SubtitleLayout{0, 0, 0, 0, 1, 1}));
    // Scale 3 gives border 1, scale 4 border 2.
    EXPECT_EQ(subtitle_layout(100, 700).border, 1);
    EXPECT_EQ(subtitle_layout(100, 700).scale, 3);
    EXPECT_EQ(subtitle_layout(100, 1000).scale, 4);
    EXPECT_EQ(subtitle_layout(100, 1000).border, 2);
}

TEST(Subtitle, RevealsCharactersNotCountingLineFeeds) {
    const Font font = subtitle_font();
    RgbaImage image = blank(320, 240);
    ASSERT_TRUE(draw_subtitle(image, "", "A\nBCD", 3, font));
    const SubtitleLayout l = subtitle_layout(320, 240);
    const i64 x = l.left + 5, y = l.top + 4;
    // Box and border, no tag above the box.
    EXPECT_EQ(pixel(image, l.left, l.top), box);
    EXPECT_EQ(pixel(image, l.right - 1, l.bottom - 1), box);
    EXPECT_EQ(pixel(image, l.left + 1, l.top + 1), inside);
    EXPECT_EQ(pixel(image, l.left, l.bottom), clear);
    EXPECT_EQ(pixel(image, l.left + 2, l.top - 1), clear);
    // A on the first line; B and C on the second; D not yet.
    EXPECT_EQ(pixel(image, x, y), white);
    EXPECT_EQ(pixel(image, x + subtitle_font_advance, y), inside);
    EXPECT_EQ(pixel(image, x, y + subtitle_font_line), white);
    EXPECT_EQ(pixel(image, x + subtitle_font_advance, y + subtitle_font_line), white);
    EXPECT_EQ(pixel(image, x + 2 * subtitle_font_advance, y + subtitle_font_line), inside);
}

TEST(Subtitle, NameTagAndBlanks) {
    const Font font = subtitle_font();
    struct Case {
        std::string name;
        std::string text;
        bool drawn;
        bool tag;
    };
    const Case cases[] = {
        {" \t", "Hi", true, false},        // a blank name has no tag
        {"Mio", " \n\u3000", true, true},  // a blank text with a name: box and tag
        {" ", "\u3000", false, false},     // nothing to show
        {"  Mio ", "Hi", true, true},
    };
    for (const Case& c : cases) {
        RgbaImage image = blank(320, 240);
        EXPECT_EQ(draw_subtitle(image, c.name, c.text, 100, font), c.drawn) << c.name;
        const SubtitleLayout l = subtitle_layout(320, 240);
        EXPECT_EQ(pixel(image, l.left, l.top), c.drawn ? box : clear) << c.name;
        // The tag's corner at (left + 2s, top - 14s + m), left of the name's first letter.
        EXPECT_EQ(pixel(image, l.left + 2, l.top - 14 + 1), c.tag ? tag : clear) << c.name;
        // The tag is as wide as the trimmed name and six more font pixels.
        const i64 end = l.left + 2 + (3 * subtitle_font_advance + 6);
        EXPECT_EQ(pixel(image, end - 1, l.top - 1), c.tag ? tag : clear) << c.name;
        EXPECT_EQ(pixel(image, end, l.top - 1), clear) << c.name;
    }
}

TEST(Subtitle, TextWidth) {
    const Font font = subtitle_font();
    EXPECT_EQ(text_width(font, ""), 0);
    EXPECT_EQ(text_width(font, "Mio"), 3 * subtitle_font_advance);
    EXPECT_EQ(text_width(font, "あ b"), 3 * subtitle_font_advance);  // unmapped: the default
}

}  // namespace
}  // namespace km::scene
