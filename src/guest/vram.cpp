/*
 * Models the VRAM banks: which user each bank serves, how CPU addresses repeat within their
 * windows, and how reads and writes reach bank memory. bank_owner_from_vramcnt turns a bank's
 * control byte into a BankOwner. vram_rebuild_pages uses the owners to build a per-page table of
 * the first CPU-mapped bank and the number of banks covering each page, while the slow read and
 * write paths and vram_cpu_range walk all banks instead. Where several CPU-mapped banks cover one
 * address, reads OR their bytes and writes go to each.
 */
#include "guest/vram.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace km {
namespace {

constexpr BankOwner cpu_at(u32 base) {
    return {BankKind::Cpu, base};
}
constexpr BankOwner off() {
    return {};
}

// The first address and period of the window holding `address` (0x6000000-0x68FFFFF).
struct Window {
    u32 base;
    u32 period;
};

// Bits 21 and 22 of the address pick one of four windows below 0x6800000, each repeating with its
// period. Example: 0x6234567 has base 0x6200000 and period 0x20000, so it maps to 0x6214567.
constexpr Window window_of(u32 address) {
    if (address >= 0x6800000) return {0x6800000, 0xA4000};
    const u32 base = address & 0x6600000;
    switch (base) {
        case 0x6000000:
            return {base, 0x80000};
        case 0x6200000:
            return {base, 0x20000};
        case 0x6400000:
            return {base, 0x40000};
        default:
            return {base, 0x20000};
    }
}

}  // namespace

// Kinds past the table print as a number; only Cpu, TexImage, TexPalette and BgExtA show their
// payload.
std::string bank_owner_text(BankOwner owner) {
    static constexpr const char* names[] = {"Off",    "Cpu",     "TexImage", "TexPalette", "BgExtA",
                                            "BgExtB", "ObjExtA", "ObjExtB",  "Arm7"};
    const auto kind = static_cast<u32>(owner.kind);
    if (kind > 8) return fmt::format("kind {}", kind);
    switch (owner.kind) {
        case BankKind::Cpu:
        case BankKind::TexImage:
        case BankKind::TexPalette:
        case BankKind::BgExtA:
            return fmt::format("{}({})", names[kind], owner.payload);
        default:
            return names[kind];
    }
}

BankOwner bank_owner_from_vramcnt(int bank, u8 value) {
    // Bit 7 enables the bank, bits 0 to 2 pick the use (mst) and bits 3 and 4 the offset; a
    // disabled bank or a bank index out of range is Off. Example: bank 0 with 0x89 has mst 1 and
    // ofs 1, so the CPU sees it at 0x6020000.
    if ((value & 0x80) == 0 || bank < 0 || bank >= vram_bank_count) return off();
    const u32 mst = value & 7;
    const u32 ofs = (value >> 3) & 3;
    const u32 lcdc = vram_lcdc_addresses[bank];
    // With mst 0, every bank maps at its own address from vram_lcdc_addresses.
    if (mst == 0) return cpu_at(lcdc);
    switch (bank) {
        case 0:
        case 1:  // A, B
            switch (mst) {
                case 1:
                    return cpu_at(0x6000000 + 0x20000 * ofs);
                case 2:
                    return cpu_at(0x6400000 + 0x20000 * (ofs & 1));
                case 3:
                    return {BankKind::TexImage, ofs};
                default:
                    return off();
            }
        case 2:
        case 3:  // C, D
            switch (mst) {
                case 1:
                    return cpu_at(0x6000000 + 0x20000 * ofs);
                case 2:
                    return {BankKind::Arm7, 0};
                case 3:
                    return {BankKind::TexImage, ofs};
                case 4:
                    return cpu_at(bank == 2 ? 0x6200000 : 0x6600000);
                default:
                    return off();
            }
        case 4:  // E
            switch (mst) {
                case 1:
                    return cpu_at(0x6000000);
                case 2:
                    return cpu_at(0x6400000);
                case 3:
                    return {BankKind::TexPalette, 0};
                case 4:
                    return {BankKind::BgExtA, 0};
                default:
                    return off();
            }
        case 5:
        case 6: {  // F, G
            // For F and G, bit 0 of ofs steps by 0x4000 and bit 1 by 0x10000. Example: ofs 3 gives
            // 0x14000, and a texture palette payload of 5.
            const u32 x = 0x4000 * (ofs & 1) + 0x10000 * (ofs >> 1);
            switch (mst) {
                case 1:
                    return cpu_at(0x6000000 + x);
                case 2:
                    return cpu_at(0x6400000 + x);
                case 3:
                    return {BankKind::TexPalette, (ofs & 1) + 4 * (ofs >> 1)};
                case 4:
                    return {BankKind::BgExtA, 2 * (ofs & 1)};
                case 5:
                    return {BankKind::ObjExtA, 0};
                default:
                    return off();
            }
        }
        case 7:  // H
            switch (mst) {
                case 1:
                    return cpu_at(0x6200000);
                case 2:
                    return {BankKind::BgExtB, 0};
                default:
                    return off();
            }
        // Every bank index past 7 is handled as I.
        default:  // I
            switch (mst) {
                case 1:
                    return cpu_at(0x6208000);
                case 2:
                    return cpu_at(0x6600000);
                case 3:
                    return {BankKind::ObjExtB, 0};
                default:
                    return off();
            }
    }
}

std::vector<Bytes> new_vram_banks(std::span<const u32> sizes) {
    std::vector<Bytes> banks;
    banks.reserve(sizes.size());
    // Each bank starts zero-filled.
    for (u32 size : sizes) banks.emplace_back(size, u8{0});
    return banks;
}

u32 vram_effective_address(u32 address) {
    const Window w = window_of(address);
    return w.base + (address - w.base) % w.period;
}

void vram_rebuild_pages(VramState& vram) {
    // For each page, counts the CPU-mapped banks covering its effective address and keeps the bank
    // and offset of the lowest-numbered one; a page with count 0 has no bank.
    for (u32 p = 0; p < vram_page_count; ++p) {
        const u32 effective = vram_effective_address(vram_start + (p << vram_page_shift));
        VramPage page;
        for (int b = 0; b < vram_bank_count && b < static_cast<int>(vram.banks.size()); ++b) {
            const BankOwner owner = vram.owners[b];
            if (owner.kind != BankKind::Cpu) continue;
            const u32 base = owner.payload;
            if (effective < base || effective - base >= vram.banks[b].size()) continue;
            if (page.count == 0) {
                page.bank = static_cast<u8>(b);
                page.offset = effective - base;
            }
            ++page.count;
        }
        vram.pages[p] = page;
    }
}

// ORs the byte from every CPU-mapped bank that covers the effective address; with none, the read
// gives 0.
u8 vram_cpu_read_slow(const VramState& vram, u32 address) {
    const u32 effective = vram_effective_address(address);
    u8 value = 0;
    for (std::size_t b = 0; b < vram.banks.size() && b < vram_bank_count; ++b) {
        const BankOwner owner = vram.owners[b];
        if (owner.kind != BankKind::Cpu || effective < owner.payload) continue;
        const u64 at = effective - owner.payload;
        if (at < vram.banks[b].size()) value |= vram.banks[b][at];
    }
    return value;
}

// Writes to every CPU-mapped bank covering the effective address; with none, the write is dropped.
void vram_cpu_write_slow(VramState& vram, u32 address, u8 value) {
    const u32 effective = vram_effective_address(address);
    for (std::size_t b = 0; b < vram.banks.size() && b < vram_bank_count; ++b) {
        const BankOwner owner = vram.owners[b];
        if (owner.kind != BankKind::Cpu || effective < owner.payload) continue;
        const u64 at = effective - owner.payload;
        if (at < vram.banks[b].size()) vram.banks[b][at] = value;
    }
}

// view is a BankKind compared by number. Texture and extended-palette banks are placed at payload
// times a unit of 0x20000, 0x4000 or 0x2000, so a TexPalette bank with payload 5 serves offsets
// from 0x14000. Cpu banks match only when payload equals base; those and all other kinds use
// offset as is.
u8 vram_view_read(const VramState& vram, u32 view, u32 base, u64 offset) {
    u8 value = 0;
    for (std::size_t b = 0; b < vram.banks.size() && b < vram_bank_count; ++b) {
        const BankOwner owner = vram.owners[b];
        if (static_cast<u32>(owner.kind) != view) continue;
        u64 at = offset;
        switch (owner.kind) {
            case BankKind::TexImage:
            case BankKind::TexPalette:
            case BankKind::BgExtA: {
                const u64 unit = owner.kind == BankKind::TexImage     ? 0x20000
                                 : owner.kind == BankKind::TexPalette ? 0x4000
                                                                      : 0x2000;
                const u64 start = owner.payload * unit;
                if (offset < start) continue;
                at = offset - start;
                break;
            }
            case BankKind::Cpu:
                if (owner.payload != base) continue;
                break;
            default:
                break;
        }
        // Bytes from banks that share an offset are ORed.
        if (at < vram.banks[b].size()) value |= vram.banks[b][at];
    }
    return value;
}

Bytes vram_cpu_range(const VramState& vram, u32 start, u64 length) {
    Bytes out(length, u8{0});
    for (std::size_t b = 0; b < vram.banks.size() && b < vram_bank_count; ++b) {
        const BankOwner owner = vram.owners[b];
        if (owner.kind != BankKind::Cpu) continue;
        const u64 base = owner.payload;
        // Only banks whose base lies inside [start, start + length) contribute, each from its own
        // byte 0; a bank starting below start is left out even if it reaches into the range.
        if (base < start || base >= start + length) continue;
        const u64 at = base - start;
        const u64 count = std::min<u64>(length - at, vram.banks[b].size());
        // Through plain pointers: byte stores could otherwise alias the vectors' own pointers,
        // which keeps the loop from being vectorised.
        const u8* from = vram.banks[b].data();
        u8* to = out.data() + at;
        for (u64 i = 0; i < count; ++i) to[i] |= from[i];
    }
    return out;
}

}  // namespace km
