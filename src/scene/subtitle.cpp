/*
 * Draws a message box into an RGBA image. subtitle_layout derives the box rectangle, glyph scale
 * and border width from the image size. draw_subtitle then fills the box in the border colour,
 * fills the inner panel inset by the border, adds an optional name tag over the top edge, and
 * draws the speaker and the revealed part of the text through draw_text. Text is walked by code
 * point with next_code_point, which moves its index past each one. fill clips every rectangle to
 * the image, so rectangles that reach past an edge are allowed.
 */
#include "scene/subtitle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/text.hpp"

namespace km::scene {
namespace {

// Components in the byte order that fill writes into each pixel, bytes 0 to 3.
struct Rgba {
    u8 r, g, b, a;
};
constexpr Rgba box_colour{0, 190, 215, 230};
constexpr Rgba inside_colour{8, 18, 40, 215};
constexpr Rgba tag_colour{250, 250, 250, 245};
// Packed colours handed to draw_text, unlike the Rgba values that fill writes byte by byte.
constexpr u32 name_colour = 0x321E14;
constexpr u32 text_colour = 0xFFFFFF;

// An f32 value truncated toward zero into i32, saturating; not-a-number gives 0.
i32 truncate_saturate(float value) {
    if (std::isnan(value)) return 0;
    // 2147483648.0f is 2^31, exact in float; the next float below it is 2147483520, so these two
    // tests catch every value that would not fit an i32.
    if (value <= -2147483648.0f) return std::numeric_limits<i32>::min();
    if (value >= 2147483648.0f) return std::numeric_limits<i32>::max();
    return static_cast<i32>(value);
}

// The code points that Unicode gives the White_Space property: tab through carriage return, space,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, the line and paragraph separators, U+202F, U+205F and
// U+3000.
bool is_white_space(u32 c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// begin becomes the byte offset of the first non-space code point and end the offset just past the
// last one. Example: "  ab " gives begin 2 and end 4, so "ab". Empty or all-space text leaves
// begin at size and end at 0, which returns an empty view.
std::string_view trim(std::string_view text) {
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        // next_code_point moves i, so continue still advances the loop.
        if (is_white_space(next_code_point(text, i))) continue;
        begin = std::min(begin, at);
        end = i;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

// Rows [top, bottom) and columns [left, right), clipped to the image.
void fill(RgbaImage& image, i64 top, i64 bottom, i64 left, i64 right, Rgba colour) {
    // Negative values are allowed: the name tag starts 14 * scale rows above the box and can rise
    // past row 0.
    top = std::max<i64>(top, 0);
    left = std::max<i64>(left, 0);
    bottom = std::min<i64>(bottom, image.height);
    right = std::min<i64>(right, image.width);
    for (i64 y = top; y < bottom; ++y) {
        for (i64 x = left; x < right; ++x) {
            // Four bytes a pixel, rows packed one after another; the u64 keeps y * width from
            // overflowing.
            u8* pixel = image.pixels.data() + (static_cast<u64>(y) * image.width + x) * 4;
            pixel[0] = colour.r;
            pixel[1] = colour.g;
            pixel[2] = colour.b;
            pixel[3] = colour.a;
        }
    }
}

// The bytes of the text's code points up to the one that completes `revealed` characters other
// than line feeds, the line feeds among them included.
std::string_view revealed_part(std::string_view text, u64 revealed) {
    // The scan stops right after the code point that makes shown reach revealed, so line feeds
    // after it are left out. Example: "a\nb" gives "a" for 1 and the whole text for 2. revealed 0
    // gives an empty view.
    u64 shown = 0;
    std::size_t i = 0;
    while (i < text.size() && shown < revealed)
        if (next_code_point(text, i) != '\n') ++shown;
    return text.substr(0, i);
}

}  // namespace

SubtitleLayout subtitle_layout(u32 width, u32 height) {
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    SubtitleLayout layout;
    // The box is 24% of the image height. Example for 1080 rows: 259.2 truncates to 259, and the
    // scale is floor(259 * 0.78 / 42) = floor(4.81) = 4.
    const i32 box = truncate_saturate(0.24f * h);
    layout.scale =
        std::max(truncate_saturate(std::floor(static_cast<float>(box) * 0.78f / 42.0f)), 1);
    // Half the scale, or 1 when that half is below 2: scale 4 gives 2, and scales 1 to 3 give 1.
    layout.border = layout.scale / 2 >= 2 ? layout.scale / 2 : 1;
    // Each product is truncated on its own; the sums are whole numbers.
    const auto clamp = [](i64 value) {
        return static_cast<i32>(std::clamp<i64>(value, std::numeric_limits<i32>::min(),
                                                std::numeric_limits<i32>::max()));
    };
    // For 1080 rows: 0.035 * 1080 = 37.8 truncates to 37, so bottom is 1043 and top is 1043 - 259
    // = 784.
    layout.bottom = clamp(i64{height} - truncate_saturate(0.035f * h));
    layout.top = clamp(i64{layout.bottom} - box);
    layout.left = truncate_saturate(0.04f * w);
    // The box starts 4% in from the left and is 92% of the width wide.
    layout.right = clamp(i64{layout.left} + truncate_saturate(0.92f * w));
    return layout;
}

bool draw_subtitle(RgbaImage& image, std::string_view name, std::string_view text, u64 revealed,
                   const Font& font) {
    const std::string_view speaker = trim(name);
    // A blank name with non-blank text still draws the box; only when both are blank is nothing
    // drawn.
    if (speaker.empty() && trim(text).empty()) return false;
    const SubtitleLayout l = subtitle_layout(image.width, image.height);
    const i64 s = l.scale, m = l.border;
    fill(image, l.top, l.bottom, l.left, l.right, box_colour);
    // The inner fill overwrites all of the first fill except a rim m pixels wide, which forms the
    // border.
    fill(image, l.top + m, l.bottom - m, l.left + m, l.right - m, inside_colour);
    if (!speaker.empty()) {
        const i64 w = text_width(font, speaker);
        // The tag runs from 14 * s rows above the box down to the border's inner edge. It is w + 6
        // font units wide at scale s, starts 2 * s in, and the name starts 5 * s in, leaving 3 * s
        // of padding on each side of the name.
        fill(image, l.top - 14 * s + m, l.top + m, l.left + 2 * s, l.left + 2 * s + (w + 6) * s,
             tag_colour);
        draw_text(font, image, speaker, static_cast<i32>(l.left + 5 * s),
                  static_cast<i32>(l.top - 14 * s + 2 * s), static_cast<u32>(s), name_colour,
                  std::numeric_limits<u32>::max());
    }
    // draw_text does not count line feeds, so it gets the revealed part whole.
    draw_text(font, image, revealed_part(text, revealed), static_cast<i32>(l.left + 5 * s),
              static_cast<i32>(l.top + 4 * s), static_cast<u32>(s), text_colour,
              std::numeric_limits<u32>::max());
    return true;
}

// The width is in unscaled font units; draw_subtitle multiplies it by the scale. The sum is kept
// in i64 and clamped to the i32 range.
i32 text_width(const Font& font, std::string_view text) {
    i64 width = 0;
    for (std::size_t i = 0; i < text.size();)
        width += font.width_of(font.glyph_for(next_code_point(text, i))).advance;
    return static_cast<i32>(
        std::clamp<i64>(width, std::numeric_limits<i32>::min(), std::numeric_limits<i32>::max()));
}

}  // namespace km::scene
