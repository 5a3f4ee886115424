#pragma once
// The cartridge port: the game writes an 8-byte command to 0x40001A8-0x40001AF, starts it with
// bit 31 of ROMCTRL (0x40001A4), polls ROMCTRL until data is ready and reads the reply word by
// word from 0x4100010. A command completes at once; the data comes from the game's cartridge
// address space as the content folder serves it.

#include <cstdint>
#include <optional>
#include <vector>

#include "content/bytes.hpp"

namespace km {

struct MemoryBus;

inline constexpr u32 romctrl = 0x40001A4;
inline constexpr u32 card_command = 0x40001A8;

// Bytes of a reply for the block-size field (bits 24-26 of ROMCTRL): 0, 0x200 to 0x4000, or 4.
u32 card_block_size(u32 field);

// One read of the cartridge address space.
struct CardPiece {
    u32 offset = 0;
    u32 length = 0;
    friend bool operator==(const CardPiece&, const CardPiece&) = default;
};

// What a read-data command (0xB7) at `address` reads, in reply order: the address masked by
// the cartridge size unless it lies in the translated-file area (`patch_area` holds its first
// offset when translated files were placed), addresses below 0x8000 redirected into
// 0x8000-0x81FF, and a block that crosses a 4 KiB boundary continued from the start of its
// page.
std::vector<CardPiece> card_read_pieces(u32 address, u32 block_size, u32 rom_size,
                                        std::optional<u32> patch_area);

// ROMCTRL as a read of `width` bytes at `address` sees it (0x40001A4, 0x40001A6 or
// 0x40001A7): busy and data ready while the reply has unread bytes.
u32 read_romctrl(const MemoryBus& bus, u32 address, u32 width);

// Runs the command in 0x40001A8-0x40001AF with the block size in ROMCTRL: the reply replaces
// `card_data` and the read position starts over.
void card_start_command(MemoryBus& bus);

}  // namespace km
