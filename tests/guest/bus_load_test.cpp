#include <gtest/gtest.h>

#include "content/static_image.hpp"
#include "guest/ram.hpp"
#include "platform/files.hpp"

namespace km {
namespace {

fs::path scratch(const char* name) {
    fs::path dir = fs::path(TEST_BINARY_DIR) / "scratch" / name;
    fs::remove_all(dir);
    fs::create_directories(dir / "fs");
    return dir;
}

void put32(Bytes& b, std::size_t at, u32 v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// A static image at 0x2000000 with three autoload blocks (DTCM, ITCM, main RAM), a static BSS
// and the module parameters that point at them.
Bytes static_image_with_autoload() {
    Bytes image(0x200, 0);
    for (std::size_t i = 0; i < 0x100; ++i) image[i] = static_cast<u8>(i ^ 0x5A);
    // Autoload list at 0x100: destination, size, BSS size.
    put32(image, 0x100, 0x27E0000), put32(image, 0x104, 8), put32(image, 0x108, 4);
    put32(image, 0x10C, 0x1FF8000), put32(image, 0x110, 4), put32(image, 0x114, 0);
    put32(image, 0x118, 0x2100000), put32(image, 0x11C, 4), put32(image, 0x120, 2);
    // Their data at 0x130, one block after the other.
    for (u8 i = 0; i < 16; ++i) image[0x130 + i] = static_cast<u8>(0xA0 + i);
    // Static BSS 0x2000180-0x2000190, filled here so that the clearing shows.
    for (std::size_t i = 0x180; i < 0x190; ++i) image[i] = 0xEE;
    // Module parameters: the five words, then the magic 28 bytes after the first.
    put32(image, 0x160, 0x2000100);
    put32(image, 0x164, 0x2000124);
    put32(image, 0x168, 0x2000130);
    put32(image, 0x16C, 0x2000180);
    put32(image, 0x170, 0x2000190);
    put32(image, 0x17C, 0xDEC00621);
    return image;
}

TEST(BusLoad, Arm9ImageFromTheContentFolder) {
    const fs::path dir = scratch("arm9");
    Bytes header(0x170, 0);
    put32(header, 0x24, 0x2000800);  // entry
    put32(header, 0x28, 0x2004000);  // RAM address
    const Bytes arm9{1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(write_file_whole(dir / "fs" / "header.bin", header));
    ASSERT_TRUE(write_file_whole(dir / "fs" / "arm9.bin", arm9));
    const Bytes stat(16, 0xFF);
    auto bus = new_memory_bus(stat, 0x2000000, dir);
    ASSERT_TRUE(bus) << bus.error().text;
    EXPECT_EQ(bus_read_bytes(*bus, 0x2004000, 9), arm9);
    EXPECT_EQ(bus->arm9_entry, 0x2000800u);
    EXPECT_EQ(bus_read_u8(*bus, 0x2000000), 0);  // the static image is not used
}

TEST(BusLoad, StaticImageWithAutoloadWhenTheHeaderIsShort) {
    const fs::path dir = scratch("short_header");
    ASSERT_TRUE(write_file_whole(dir / "fs" / "header.bin", Bytes(47, 0)));
    ASSERT_TRUE(write_file_whole(dir / "fs" / "arm9.bin", Bytes(4, 1)));
    const Bytes image = static_image_with_autoload();
    StaticImage whole;
    whole.bytes = image;
    whole.content_dir = dir;
    whole.base = 0x2000000;
    auto bus = new_memory_bus(whole);
    ASSERT_TRUE(bus) << bus.error().text;
    EXPECT_FALSE(bus->arm9_entry.has_value());
    EXPECT_EQ(bus_read_bytes(*bus, 0x2000000, 0x100), Bytes(image.begin(), image.begin() + 0x100));
    EXPECT_EQ(bus_read_u32(*bus, 0x27E0000), 0xA3A2A1A0u);
    EXPECT_EQ(bus_read_u32(*bus, 0x27E0004), 0xA7A6A5A4u);
    EXPECT_EQ(bus_read_u32(*bus, 0x1FF8000), 0xABAAA9A8u);
    EXPECT_EQ(bus_read_u32(*bus, 0x2100000), 0xAFAEADACu);
    EXPECT_EQ(bus_read_u32(*bus, 0x2000180), 0u);
    EXPECT_EQ(bus_read_u32(*bus, 0x200018C), 0u);
}

TEST(BusLoad, MissingFilesAndMissingParameters) {
    const fs::path dir = scratch("no_params");
    const Bytes image(64, 0x33);
    testing::internal::CaptureStderr();
    auto bus = new_memory_bus(image, 0x2010000, dir);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ram: no module parameters in the static image\n");
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus_read_u8(*bus, 0x201003F), 0x33);
}

TEST(BusLoad, ImagesThatDoNotFitFail) {
    const fs::path dir = scratch("too_big");
    EXPECT_FALSE(new_memory_bus(Bytes(16, 0), 0x23FFFF8, dir));
    EXPECT_FALSE(new_memory_bus(Bytes(16, 0), 0x1000000, dir));
    Bytes image = static_image_with_autoload();
    put32(image, 0x164, 0x2000400);  // the list runs past the image
    EXPECT_FALSE(new_memory_bus(image, 0x2000000, dir));
}

}  // namespace
}  // namespace km
