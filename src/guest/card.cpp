// The cartridge port: command start, ROMCTRL status and the data register.

#include "guest/card.hpp"

#include <algorithm>

#include "content/game_fs.hpp"
#include "guest/ram.hpp"

namespace km {
namespace {

// Replies are paged in 4 KiB units: a read that runs past a page boundary continues from the start
// of the same page.
constexpr u32 page_size = 0x1000;

bool reply_pending(const MemoryBus& bus) {
    // ROMCTRL's busy and ready bits follow this, so they clear once card_pos reaches the end of
    // the reply, including for an empty reply.
    return bus.card_pos < bus.card_data.size();
}

// Bytes of the cartridge address space from `offset`; zeros where nothing serves them.
Bytes card_rom_bytes(MemoryBus& bus, u32 offset, u32 length) {
    // Without a content folder, every read gives zeros of the requested length, so replies keep
    // their block size.
    if (!bus.game_files) return Bytes(length, 0);
    return read_rom_bytes(*bus.game_files, offset, length);
}

// The first offset of the translated-file area when translated files were placed.
std::optional<u32> patch_area(const MemoryBus& bus) {
    // No area is given when nothing was patched, so card_read_pieces then masks every out-of-range
    // address by the cartridge size.
    if (!bus.game_files || bus.game_files->patched.empty()) return std::nullopt;
    return bus.game_files->patch_start;
}

Bytes read_data_reply(MemoryBus& bus, u32 address, u32 block_size) {
    // The pieces are appended in reply order, so the reply length equals block_size.
    Bytes reply;
    reply.reserve(block_size);
    for (const CardPiece& piece :
         card_read_pieces(address, block_size, bus.rom_size, patch_area(bus))) {
        const Bytes bytes = card_rom_bytes(bus, piece.offset, piece.length);
        reply.insert(reply.end(), bytes.begin(), bytes.end());
    }
    return reply;
}

}  // namespace

// Only bits 0-2 count: for example 1 gives 0x200, 6 gives 0x4000 and 7 gives 4.
u32 card_block_size(u32 field) {
    field &= 7;
    if (field == 0) return 0;
    if (field == 7) return 4;
    return 0x100u << field;
}

std::vector<CardPiece> card_read_pieces(u32 address, u32 block_size, u32 rom_size,
                                        std::optional<u32> patch_area) {
    const bool translated = patch_area && address >= *patch_area;
    // The mask wraps the address modulo rom_size only when rom_size is a power of two.
    if (address >= rom_size && !translated) address &= rom_size - 1;
    // For example 0x1234 becomes 0x8000 + 0x34 = 0x8034.
    if (address < 0x8000) address = 0x8000 + (address & 0x1FF);

    std::vector<CardPiece> pieces;
    // For example address 0x8F80 with block 0x200 gives {0x8F80, 0x80}, then page 0x8000 and
    // {0x8000, 0x180}.
    u32 length = std::min(block_size, page_size - (address & (page_size - 1)));
    pieces.push_back({address, length});
    const u32 page = address & ~(page_size - 1);
    // Every later piece restarts at the same page, so a 0x4000 block at 0x8000 reads that one page
    // four times.
    for (u32 remaining = block_size - length; remaining > 0; remaining -= length) {
        length = std::min(remaining, page_size);
        pieces.push_back({page, length});
    }
    // A zero block skips the loop but has already pushed {address, 0}, and this drops it.
    if (block_size == 0) pieces.clear();
    return pieces;
}

u32 read_romctrl(const MemoryBus& bus, u32 address, u32 width) {
    u32 value = 0;
    // The stored ROMCTRL bytes are assembled little-endian, and bits 23 and 31 are then replaced
    // by the live reply state.
    for (u32 i = 0; i < 4; ++i) value |= u32{bus.io_map.get(romctrl + i)} << (8 * i);
    value &= ~0x80800000u;
    if (reply_pending(bus)) value |= 0x80800000u;
    // For example a 1-byte read at 0x40001A7 gets bits 24-31, where bit 7 is busy.
    value >>= 8 * (address & 3);
    return width >= 4 ? value : value & ((u32{1} << (8 * width)) - 1);
}

void card_start_command(MemoryBus& bus) {
    u8 command[8];
    // Byte 0 is the opcode, and bytes 1-4 form the big-endian address.
    for (u32 i = 0; i < 8; ++i) command[i] = bus.io_map.get(card_command + i);
    const u32 address =
        u32{command[1]} << 24 | u32{command[2]} << 16 | u32{command[3]} << 8 | u32{command[4]};
    // ROMCTRL byte 3 holds bits 24-31, of which card_block_size keeps 24-26.
    const u32 block_size = card_block_size(bus.io_map.get(romctrl + 3));

    Bytes reply;
    if (command[0] == 0xB7) {
        reply = read_data_reply(bus, address, block_size);
    } else if (command[0] == 0xB8) {
        reply.reserve(block_size);
        // Each word repeats chip_id little-endian; a block of 4 gives one word.
        for (u32 n = 0; n < block_size / 4; ++n)
            for (u32 i = 0; i < 4; ++i) reply.push_back(static_cast<u8>(bus.chip_id >> (8 * i)));
    } else {
        // Any other opcode answers with block_size bytes of 0xFF.
        reply.assign(block_size, 0xFF);
    }
    bus.card_data = std::move(reply);
    bus.card_pos = 0;
}

u32 card_data_port_read(MemoryBus& bus) {
    u32 value = 0;
    for (u32 i = 0; i < 4; ++i) {
        const u64 at = bus.card_pos + i;
        // Bytes past the reply read as 0xFF, and the position still advances by a full word.
        const u8 byte = at < bus.card_data.size() ? bus.card_data[at] : 0xFF;
        value |= u32{byte} << (8 * i);
    }
    bus.card_pos += 4;
    return value;
}

}  // namespace km
