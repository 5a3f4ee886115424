#pragma once
// The game's ARM9 code image as the rest of the system reads it: the decoded static image at its
// guest address, and the overlays with their load addresses and initialiser ranges. Loaded once
// from the content folder's engine folder; read-only afterwards.
//
// The readers by guest address take addresses from the system's own constants, or from tables
// their callers checked first; an address outside the image is a fault of the caller and stops
// the program with "address {:#x} outside the static image". Addresses read from the game's code
// itself go through checked_static_u32.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "content/bytes.hpp"
#include "platform/error.hpp"

namespace km {

struct OverlayImage {
    u32 base = 0;
    Bytes bytes;
};

struct OverlayInfo {
    u32 bss = 0;
    u32 sinit_start = 0;
    u32 sinit_end = 0;

    friend bool operator==(const OverlayInfo&, const OverlayInfo&) = default;
};

struct StaticImage {
    Bytes bytes;
    std::filesystem::path content_dir;
    std::map<u32, OverlayImage> overlays;     // the overlays with a load address and a file
    std::map<u32, OverlayInfo> overlay_info;  // every overlay entry of the memory map
    u32 base = 0;
};

// Reads engine/memory_map.json, engine/static.bin and the overlay files of a content folder.
Result<StaticImage> load_static_image(const std::filesystem::path& content);

// Stops the program: the reader's precondition was broken.
[[noreturn]] void static_address_fault(u32 address);
[[noreturn]] void overlay_fault(std::string text);

// True when `width` bytes at the guest address lie in the image (the offset taken in 32 bits,
// so an address below the base lies far outside).
inline bool static_contains(const StaticImage& image, u32 address, u64 width) {
    return fits(image.bytes.size(), address - image.base, width);
}

inline u8 static_read_u8(const StaticImage& image, u32 address) {
    if (!static_contains(image, address, 1)) [[unlikely]]
        static_address_fault(address);
    return image.bytes[address - image.base];
}

inline u16 static_read_u16(const StaticImage& image, u32 address) {
    if (!static_contains(image, address, 2)) [[unlikely]]
        static_address_fault(address);
    return load_u16(image.bytes.data() + (address - image.base));
}

inline u32 static_read_u32(const StaticImage& image, u32 address) {
    if (!static_contains(image, address, 4)) [[unlikely]]
        static_address_fault(address);
    return load_u32(image.bytes.data() + (address - image.base));
}

// The u32 at an address taken from the game's code or data, which a damaged image can put
// anywhere: "address {:#x} outside the static image" when the image does not hold it.
Result<u32> checked_static_u32(const StaticImage& image, u32 address);

// `count` bytes from the address.
Bytes static_read_bytes(const StaticImage& image, u32 address, u32 count);
// `count` words at address + 4i.
std::vector<u32> static_read_words(const StaticImage& image, u32 address, u32 count);

// The byte at address + i (words at address + 4i) for i from `first` up to `last` (excluded).
Bytes collect_static_bytes(const StaticImage& image, u32 address, u32 first, u32 last);
std::vector<u32> collect_static_words(const StaticImage& image, u32 address, u32 first, u32 last);

// For each i from `first` to `last` (excluded): the target of the unconditional ARM branch at
// address + 4i, or nothing when the word there is not one.
std::vector<std::optional<u32>> static_branch_targets(const StaticImage& image, u32 address,
                                                      u32 first, u32 last);

// Entry i of the game's fixed-point table whose address is held at 0x0207D95C, over 4096.
double static_fx32_table_entry(const StaticImage& image, u32 index);

struct SinCos {
    double sin = 0;
    double cos = 0;
};
// The game's sine table: 4,096 entries of (sine, cosine) x 4096 as two s16, entry k belonging to
// the angle k x 360 / 4096 degrees.
inline constexpr u32 sin_cos_table = 0x020FC090;
inline constexpr u32 sin_cos_table_size = 4096 * 4;
// Sine and cosine of a 16-bit angle from the game's table (its bits 4-15 pick the entry).
SinCos static_sin_cos(const StaticImage& image, u16 angle);

// Reads of a loaded overlay's bytes by guest address.
u16 overlay_read_u16(const StaticImage& image, u32 overlay, u32 address);
u32 overlay_read_u32(const StaticImage& image, u32 overlay, u32 address);

}  // namespace km
