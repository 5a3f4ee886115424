#pragma once
// The translated text's data, built once with the machine from patch/text.json beside the content
// folder and the two translation fonts of the content folder: the English speaker names with the
// specs of the game's own names, and the inked columns of every printable ASCII glyph. With
// KM_NO_PATCH set (to anything) neither is built and the text natives behave as the game does.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "content/bytes.hpp"
#include "content/font.hpp"
#include "platform/json.hpp"

namespace km {

// English speaker name (raw UTF-8 bytes) -> the name specs of the game's name for it, never an
// empty list.
using SpeakerMap = std::unordered_map<std::string, std::vector<std::string>>;

// For font f (0 or 1) and code c (32 to 126), at f * 190 + (c - 32) * 2: the first and the last
// inked column of the glyph, shifted by its left offset, each kept modulo 256.
inline constexpr std::size_t proportional_font_count = 2;
inline constexpr u32 proportional_first_code = 32;
inline constexpr u32 proportional_last_code = 126;
inline constexpr std::size_t proportional_codes =
    proportional_last_code - proportional_first_code + 1;
using ProportionalWidths = std::array<u8, proportional_font_count * proportional_codes * 2>;

// The translation fonts in table order, each in assets/test_font, and the base that fixes the
// pair of a glyph without ink: (0, base - 2).
struct ProportionalFont {
    std::string_view file;
    u8 base = 0;
};
inline constexpr ProportionalFont proportional_fonts[proportional_font_count] = {
    {"LC12_UTF8_R90.NFTR", 4},
    {"LC10_UTF8_R90.NFTR", 3},
};

struct InkPair {
    i8 first = 0;
    i8 last = 0;

    friend bool operator==(const InkPair&, const InkPair&) = default;
};

// The pair of code c (32 to 126) of font f, as signed bytes.
inline InkPair ink_pair(const ProportionalWidths& widths, std::size_t font, u32 code) {
    const std::size_t at = font * proportional_codes * 2 + (code - proportional_first_code) * 2;
    return {static_cast<i8>(widths[at]), static_cast<i8>(widths[at + 1])};
}

// The speakers of patch/text.json; empty with KM_NO_PATCH set or on any failure.
SpeakerMap load_speaker_map(const std::filesystem::path& content);

// The widths of both fonts when patch/text.json asks for proportional fonts (its "proportional"
// is exactly true); nothing with KM_NO_PATCH set, when a font is missing or damaged, or on any
// other failure.
std::optional<ProportionalWidths> load_proportional_widths(const std::filesystem::path& content);

// The same, but a missing or damaged font is an error naming its file; nothing when the
// patch asks for no proportional fonts.
Result<std::optional<ProportionalWidths>> read_proportional_widths(
    const std::filesystem::path& content);

// The widths of two parsed fonts, in table order.
ProportionalWidths proportional_widths_of(const Font& large, const Font& small);

// The string elements of an array, in order; nothing for any other value.
std::vector<std::string> collect_name_specs(const Json& value);

// The columns in [start, end) in which some row of the glyph has ink, ascending.
std::vector<u32> inked_columns(const GlyphImage& image, u32 start, u32 end);

// Whether the bytes match a speaker's name entry: either "sha1:" followed by up to 40 leading
// lower-case digits of the bytes' SHA-1 digest, or a plain text equal to the bytes.
bool match_name_spec(ByteSpan bytes, std::string_view spec);

}  // namespace km
