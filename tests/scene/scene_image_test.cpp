/*
 * Tests a static image, a byte array at a base address, with the check that the scene tables fit
 * inside it and the lookups of overlays by number. image_with_pointers builds a zeroed image and
 * writes two little-endian pointer words into it. The cases vary the image's size and the pointer
 * targets, and check_scene_tables must report the lowest missing address in lowercase hexadecimal.
 */
#include <gtest/gtest.h>

#include "scene/scene_image.hpp"
#include "support/machine_fixture.hpp"
#include "support/scene_rule_tables.hpp"

namespace km::scene {
namespace {

constexpr u32 base = 0x02000000;

// An image of `size` bytes from 0x2000000 whose two pointer words point at `blocks` and `reals`.
StaticImage image_with_pointers(std::size_t size, u32 blocks, u32 reals) {
    Bytes bytes(size, 0);
    const auto put = [&](u32 address, u32 value) {
        // There is no bounds check, so the size must reach past the pointer word at 0x207D95C.
        for (u32 i = 0; i < 4; ++i) bytes[address - base + i] = static_cast<u8>(value >> (8 * i));
    };
    put(0x207B7F4, blocks);
    put(0x0207D95C, reals);
    return static_image_from_bytes(std::move(bytes), base);
}

TEST(SceneImage, CheckNamesTheLowestAddressTheImageLacks) {
    // 0x2127AE4 + 828 is 0x2127E20, so the whole image's last byte is 0x2127e1f. One byte less
    // reports that address.
    constexpr std::size_t whole = 0x2127AE4 + 828 - base;
    struct Case {
        StaticImage image;
        std::string error;  // empty: the check passes
    };
    Case cases[] = {
        {image_with_pointers(whole, 0x2000100, 0x2000200), ""},
        {image_with_pointers(0x2101D00 - base, 0x2000100, 0x2000200),
         "address 0x2101d00 outside the static image"},
        {image_with_pointers(whole - 1, 0x2000100, 0x2000200),
         "address 0x2127e1f outside the static image"},
        // The pointed-at tables: the block table's 588 bytes, the reals' first three entries.
        {image_with_pointers(whole, 0x2127E20 - 588, 0x2000200), ""},
        {image_with_pointers(whole, 0x2127E20 - 587, 0x2000200),
         "address 0x2127e20 outside the static image"},
        {image_with_pointers(whole, 0x2000100, 0x2127E20 - 11),
         "address 0x2127e20 outside the static image"},
        {image_with_pointers(whole, 0, 0x2000200), "address 0x0 outside the static image"},
        {image_with_pointers(whole, 0x2000100, 0xFFFFFFFF),
         "address 0xffffffff outside the static image"},
        // Nothing below 0x2100000: the pointer word at 0x207b7f4 is the lowest lacking.
        {static_image_from_bytes(Bytes(0x30000, 0), 0x2100000),
         "address 0x207b7f4 outside the static image"},
        {static_image_from_bytes({}, base), "address 0x207b7f4 outside the static image"},
    };
    for (const Case& c : cases) {
        const Status checked = check_scene_tables(c.image);
        // An empty text means the check passed. The size is streamed so a failing case can be told
        // apart.
        EXPECT_EQ(checked ? "" : checked.error().text, c.error) << c.image.bytes.size();
    }

    test::SyntheticContent content;
    test::put_scene_rule_tables(content);
    // The synthetic rule tables must pass the same check.
    EXPECT_TRUE(check_scene_tables(content.image()));
}

TEST(SceneImage, ImagesFromBytesAndOverlayLookups) {
    StaticImage image = static_image_from_bytes({1, 2, 3}, 0x2100000);
    EXPECT_EQ(image.base, 0x2100000u);
    EXPECT_EQ(image.bytes, (Bytes{1, 2, 3}));
    EXPECT_TRUE(image.content_dir.empty());
    EXPECT_TRUE(image.overlays.empty());
    EXPECT_TRUE(image.overlay_info.empty());
    EXPECT_EQ(static_read_u8(image, 0x2100002), 3);

    // An overlay image and an overlay record are kept apart, both keyed by number.
    image.overlays[4] = {0x2200000, {9, 8}};
    image.overlay_info[4] = {1, 2, 3};
    image.overlay_info[6] = {4, 5, 6};
    ASSERT_NE(overlay_image(image, 4), nullptr);
    EXPECT_EQ(overlay_image(image, 4)->bytes, (Bytes{9, 8}));
    // Number 6 has a record but no loaded bytes, so overlay_image gives nullptr while overlay_info
    // still returns the record.
    EXPECT_EQ(overlay_image(image, 6), nullptr);  // a record without a loaded file
    EXPECT_EQ(overlay_info(image, 6), (OverlayInfo{4, 5, 6}));
    EXPECT_EQ(overlay_info(image, 5), std::nullopt);
}

}  // namespace
}  // namespace km::scene
