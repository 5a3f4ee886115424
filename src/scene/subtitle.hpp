#pragma once
// The game's message box drawn over a frame: the box with its border, the speaker's name tag
// and the revealed part of the message, in the subtitle font.

#include <string_view>

#include "content/bytes.hpp"
#include "content/font.hpp"

namespace km::scene {

// Where the box lies in an image of that size, and the font's scale and the border width.
struct SubtitleLayout {
    i32 top = 0;
    i32 bottom = 0;
    i32 left = 0;
    i32 right = 0;
    i32 scale = 1;
    i32 border = 1;

    friend bool operator==(const SubtitleLayout&, const SubtitleLayout&) = default;
};

SubtitleLayout subtitle_layout(u32 width, u32 height);

// Draws the box, the speaker's tag (when the name is not blank) and the first `revealed`
// characters of the text (line feeds not counted) into the image; false, with nothing drawn,
// when both the name and the text are blank.
bool draw_subtitle(RgbaImage& image, std::string_view name, std::string_view text, u64 revealed,
                   const Font& font);

// The sum of the advances of the text's characters.
i32 text_width(const Font& font, std::string_view text);

}  // namespace km::scene
