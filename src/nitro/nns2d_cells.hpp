#pragma once
// Cells (NCER, block "CEBK") and cell animations (NANR, block "ABNK"), the decoding of one
// object's three attribute words, and one-cell images built from them.

#include <array>
#include <optional>
#include <vector>

#include "nitro/nns2d.hpp"
#include "nitro/nns2d_images.hpp"

namespace km {

struct NitroCell {
    std::vector<std::array<u32, 3>> oams;      // attribute 0, 1, 2
    std::optional<std::array<i32, 4>> bounds;  // extended records only
    u32 attributes = 0;
};

struct NitroCellBank {
    std::vector<NitroCell> cells;
    u32 mapping = 0;
    bool extended = false;
};

struct NitroFrame {
    u32 cell = 0;
    u32 duration = 0;
    std::optional<u32> rotation;
    std::optional<double> scale_x, scale_y;
    std::optional<i32> offset_x, offset_y;
};

struct NitroSequence {
    std::vector<NitroFrame> frames;
    u32 loop_start = 0;
    u32 frame_type = 0;
    u32 sequence_type = 0;
    u32 play_mode = 0;
};

struct NitroAnimationBank {
    std::vector<NitroSequence> sequences;
};

struct OamAttributes {
    i32 x = 0;
    i32 y = 0;
    u32 affine = 0;
    u32 colours_256 = 0;
    u32 width = 0;
    u32 height = 0;
    u32 flip_h = 0;
    u32 flip_v = 0;
    u32 tile = 0;
    u32 priority = 0;
    u32 palette = 0;
    bool hidden = false;
};

Result<NitroCellBank> parse_ncer(ByteSpan file);
Result<NitroAnimationBank> parse_nanr(ByteSpan file);
Result<OamAttributes> decode_oam(u32 a0, u32 a1, u32 a2);
Result<std::vector<OamAttributes>> decode_oams(const std::vector<std::array<u32, 3>>& oams);

struct CellImage {
    RgbaImage image;
    i32 left = 0;  // position of the image's top-left pixel in the cell's coordinates
    i32 top = 0;
};

// One cell drawn from its objects; nothing for an empty object list.
Result<std::optional<CellImage>> render_cell(const std::vector<std::array<u32, 3>>& oams,
                                             u32 mapping, const NitroCharacters& characters,
                                             const NitroPalette* palette);

}  // namespace km
