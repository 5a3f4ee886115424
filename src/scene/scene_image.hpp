#pragma once
// The game's code image as the scene layer uses it: an image made from bytes (for hosts and
// tests that hold the bytes themselves), lookups of its overlays, and the check that every game
// table the scene layer reads lies inside it. The readers by guest address stop the program
// outside the image, so a scene checks its image once before it reads any table.

#include <optional>

#include "content/bytes.hpp"
#include "content/static_image.hpp"
#include "platform/error.hpp"

namespace km::scene {

// The bytes as the image at `base`, with no overlays and no content folder.
StaticImage static_image_from_bytes(Bytes bytes, u32 base);

// The overlay `id`'s loaded bytes, or none when the image holds no file of it.
const OverlayImage* overlay_image(const StaticImage& image, u32 id);
// The overlay `id`'s record of the memory map, or none.
std::optional<OverlayInfo> overlay_info(const StaticImage& image, u32 id);

// Nothing when every fixed table the scene layer reads, and the tables the two pointer words at
// 0x207B7F4 and 0x0207D95C lead to, lie inside the image; otherwise
// "address {:#x} outside the static image" with the lowest address it lacks.
Status check_scene_tables(const StaticImage& image);

}  // namespace km::scene
