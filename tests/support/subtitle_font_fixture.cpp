/*
 * Fills an NFTR plan with two 8 × 8 one-bit glyphs and maps printable ASCII except the space to
 * glyph 1, then writes it into a content folder.
 */
#include "support/subtitle_font_fixture.hpp"

#include <string>

#include "support/temp_folder.hpp"

namespace km::test {

NftrPlan subtitle_font_plan() {
    NftrPlan plan;
    // Eight bytes per glyph: bytes 0-7 stay zero for the blank glyph 0, and bytes 8-15 are 0xFF
    // for the solid glyph 1.
    plan.bitmaps.assign(16, 0);
    for (std::size_t i = 8; i < 16; ++i) plan.bitmaps[i] = 0xFF;
    plan.default_advance = subtitle_font_advance;
    plan.default_width = 8;
    plan.widths.push_back({0, 1, {0, 8, subtitle_font_advance, 0, 8, subtitle_font_advance}});
    NftrMapSection printable{'!', '~', 1, 0, {}, {}};
    // Covers '!' to '~', 94 codes, all mapped to glyph 1.
    printable.table.assign('~' - '!' + 1, 1);
    plan.maps.push_back(printable);
    return plan;
}

void write_subtitle_font(const std::filesystem::path& content) {
    const auto bytes = write_nftr(subtitle_font_plan());
    // The bytes are copied into a std::string because that is what write_test_file takes.
    write_test_file(content / "assets/test_font/LC12_UTF8_R90.NFTR",
                    std::string(bytes.begin(), bytes.end()));
}

}  // namespace km::test
