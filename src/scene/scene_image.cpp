#include "scene/scene_image.hpp"

#include <algorithm>
#include <array>

#include "scene/game_rules.hpp"

namespace km::scene {
namespace {

struct Range {
    u32 address = 0;
    u32 size = 0;
};

// The tables at fixed addresses: calendar thresholds, the command tables, the text map's bytes
// and nickname tables, the motion and lip-sync tables, the eye tables, the text speeds, the eye
// cells and the sine table.
constexpr std::array<Range, 14> fixed_ranges{{
    {0x2101CFC, 16},
    {0x2101D48, 18},
    {0x2101E62, 48},
    {0x2102994, 5},
    {0x21029C2, 34},
    {0x21029EF, 34},
    {0x2102A1C, 38},
    {0x2102E08, 36},
    {0x2102E64, 88},
    {0x2103540, 40},
    {0x21046F4, 64},
    {0x21274E0, 20},
    {0x2127AE4, 828},
    {0x020FC090, 16384},
}};

constexpr u32 fx32_table_pointer = 0x0207D95C;
constexpr u32 fx32_entries_read = 3;

// The lowest address of the range the image lacks, or none when it holds the whole range.
std::optional<u64> first_missing(const StaticImage& image, u32 address, u64 size) {
    if (size == 0) return std::nullopt;
    const u64 start = image.base;
    const u64 end = start + image.bytes.size();
    if (address < start || address >= end) return address;
    if (u64{address} + size > end) return end;
    return std::nullopt;
}

}  // namespace

StaticImage static_image_from_bytes(Bytes bytes, u32 base) {
    StaticImage image;
    image.bytes = std::move(bytes);
    image.base = base;
    return image;
}

const OverlayImage* overlay_image(const StaticImage& image, u32 id) {
    const auto it = image.overlays.find(id);
    return it == image.overlays.end() ? nullptr : &it->second;
}

std::optional<OverlayInfo> overlay_info(const StaticImage& image, u32 id) {
    const auto it = image.overlay_info.find(id);
    if (it == image.overlay_info.end()) return std::nullopt;
    return it->second;
}

Status check_scene_tables(const StaticImage& image) {
    std::optional<u64> lowest;
    const auto check = [&](u32 address, u64 size) {
        const auto missing = first_missing(image, address, size);
        if (missing && (!lowest || *missing < *lowest)) lowest = missing;
        return !missing;
    };
    for (const Range& range : fixed_ranges) check(range.address, range.size);
    // The pointer words, and what they point at when they can be read.
    if (check(block_table_pointer, 4))
        check(static_read_u32(image, block_table_pointer), u64{4} * block_table_entries);
    if (check(fx32_table_pointer, 4))
        check(static_read_u32(image, fx32_table_pointer), u64{4} * fx32_entries_read);
    if (lowest) return fail("address {:#x} outside the static image", *lowest);
    return {};
}

}  // namespace km::scene
