#pragma once
// The nine VRAM banks, what each is mapped to, and the page table that resolves ARM9 addresses
// in 0x6000000-0x68FFFFF to banks. The table is rebuilt whenever an owner changes, so a CPU
// access costs one table lookup, not a scan of the owners.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "content/bytes.hpp"

namespace km {

inline constexpr int vram_bank_count = 9;
inline constexpr std::array<u32, vram_bank_count> vram_bank_sizes = {
    0x20000, 0x20000, 0x20000, 0x20000, 0x10000, 0x4000, 0x4000, 0x8000, 0x4000};
// The VRAMCNT register of each bank (0x4000247 is not one).
inline constexpr std::array<u32, vram_bank_count> vramcnt_addresses = {
    0x4000240, 0x4000241, 0x4000242, 0x4000243, 0x4000244,
    0x4000245, 0x4000246, 0x4000248, 0x4000249};
// Where each bank appears in the LCDC window.
inline constexpr std::array<u32, vram_bank_count> vram_lcdc_addresses = {
    0x6800000, 0x6820000, 0x6840000, 0x6860000, 0x6880000,
    0x6890000, 0x6894000, 0x6898000, 0x68A0000};

inline constexpr u32 vram_start = 0x6000000;
inline constexpr u32 vram_end = 0x6900000;  // exclusive

// What a bank is mapped to. The kind numbers are also the view numbers of vram_view_read.
enum class BankKind : u32 {
    Off = 0,
    Cpu = 1,         // payload: ARM9 address of the bank's first byte
    TexImage = 2,    // payload: texture image slot (128 KiB units)
    TexPalette = 3,  // payload: texture palette slot (16 KiB units)
    BgExtA = 4,      // payload: engine A background extended palette slot (8 KiB units)
    BgExtB = 5,
    ObjExtA = 6,
    ObjExtB = 7,
    Arm7 = 8,  // belongs to the ARM7: invisible to the ARM9
};

struct BankOwner {
    BankKind kind = BankKind::Off;
    u32 payload = 0;  // read only for the kinds that have one

    friend bool operator==(const BankOwner&, const BankOwner&) = default;
};

// "Off", "Cpu(100663296)", "TexImage(2)" ...
std::string bank_owner_text(BankOwner owner);

// The owner a VRAMCNT byte gives bank `bank` (0 = A ... 8 = I).
BankOwner bank_owner_from_vramcnt(int bank, u8 value);

// The bank of a VRAMCNT address, or -1.
constexpr int vramcnt_bank(u32 address) {
    for (int b = 0; b < vram_bank_count; ++b)
        if (vramcnt_addresses[b] == address) return b;
    return -1;
}

// One zero-filled byte list per size, in order.
std::vector<Bytes> new_vram_banks(std::span<const u32> sizes);

// One 16 KiB page of the ARM9's VRAM address range: how many banks answer there and, when one
// does, which and at what offset. Every CPU base and period is a multiple of 16 KiB.
struct VramPage {
    u8 count = 0;
    u8 bank = 0;
    u32 offset = 0;  // bank offset of the page's first byte (count == 1)
};
inline constexpr u32 vram_page_shift = 14;
inline constexpr u32 vram_page_count = (vram_end - vram_start) >> vram_page_shift;

// The banks with their owners and the page table derived from the owners.
struct VramState {
    std::vector<Bytes> banks;
    std::array<BankOwner, vram_bank_count> owners{};
    std::array<VramPage, vram_page_count> pages{};
};

// Rebuilds the page table from the owners.
void vram_rebuild_pages(VramState& vram);

// The address an access at `address` (in 0x6000000-0x68FFFFF) reaches once its window's
// period is applied.
u32 vram_effective_address(u32 address);

u8 vram_cpu_read_slow(const VramState& vram, u32 address);
void vram_cpu_write_slow(VramState& vram, u32 address, u8 value);

// A byte of the ARM9's VRAM window: the OR of every bank mapped there, 0 when none is.
inline u8 vram_cpu_read(const VramState& vram, u32 address) {
    const VramPage& page = vram.pages[(address - vram_start) >> vram_page_shift];
    if (page.count == 1) {
        const Bytes& bank = vram.banks[page.bank];
        const u64 at = u64{page.offset} + (address & 0x3FFF);
        return at < bank.size() ? bank[at] : 0;
    }
    if (page.count == 0) return 0;
    return vram_cpu_read_slow(vram, address);
}

// Stores the byte into every bank mapped at the address.
inline void vram_cpu_write(VramState& vram, u32 address, u8 value) {
    const VramPage& page = vram.pages[(address - vram_start) >> vram_page_shift];
    if (page.count == 1) {
        Bytes& bank = vram.banks[page.bank];
        const u64 at = u64{page.offset} + (address & 0x3FFF);
        if (at < bank.size()) bank[at] = value;
        return;
    }
    if (page.count != 0) vram_cpu_write_slow(vram, address, value);
}

// A byte of a special-use view (a BankKind number): the OR of every contributing bank.
// `base` is compared only for view 1 (Cpu).
u8 vram_view_read(const VramState& vram, u32 view, u32 base, u64 offset);

// `length` bytes from `start`: every CPU-mapped bank whose base lies in [start, start + length)
// ORed in at its place; window periods do not apply.
Bytes vram_cpu_range(const VramState& vram, u32 start, u64 length);

}  // namespace km
