/*
 * Builds the memory bus and routes each guest byte and width access to the region that holds it.
 * new_bare_bus allocates every region zeroed, and new_memory_bus then loads either the ARM9 image
 * named by the content folder's header or the static image with its autoload blocks applied. Width
 * accesses try fast paths first (computed I/O reads, geometry ports, whole main RAM spans,
 * single-bank VRAM pages) and otherwise fall back to bus_read_u8 and bus_write_u8, which dispatch
 * on the address's top byte. Writes into main RAM or the ITCM make the code cache forget what was
 * decoded there, and the hook functions do the same for the halfword whose hook bit changed.
 */
#include "guest/ram.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "content/static_image.hpp"
#include "platform/files.hpp"

namespace km {
namespace {

// The word apply_autoload searches for; the autoload parameters are the five words stored 28 to 12
// bytes before it.
constexpr u32 module_params_magic = 0xDEC00621;

// The main-RAM index of a block starting at `address`, when the block lies in main RAM or
// its mirrors, touches no DTCM byte, and fits.
std::optional<u32> main_ram_block(u32 address, u64 count) {
    // Any address from 0x2000000 to 0x2FFFFFF is accepted and folded by the mask, so 0x2400010
    // gives index 0x10.
    if (address < main_ram_start || address > 0x2FFFFFF) return std::nullopt;
    // A block overlapping [dtcm_start, dtcm_start + dtcm_size) is refused, because those bytes
    // belong in `dtcm` and must take bus_write_u8.
    if (address < dtcm_start + dtcm_size && u64{address} + count > dtcm_start) return std::nullopt;
    const u32 index = address & (main_ram_size - 1);
    // A block may not run past the end of one mirror: index 0x3FFFFE with count 4 is refused.
    if (u64{index} + count > main_ram_size) return std::nullopt;
    return index;
}

// The bytes of an access that lies within one VRAM page served by exactly one bank.
template <class Vram>
auto vram_single_bank(Vram& vram, u32 address, u32 width) -> decltype(vram.banks[0].data()) {
    // Addresses below vram_start wrap to a large index and fail the range test.
    const u32 i = address - vram_start;
    // The access must stay inside one 16 KiB page: offset 0x3FFE with width 4 reaches 0x4002 and
    // falls back to byte accesses.
    if (i >= vram_end - vram_start || (i & 0x3FFF) + width > 0x4000) return nullptr;
    const VramPage& page = vram.pages[i >> vram_page_shift];
    // Pages mapped to no bank or to several banks go through vram_cpu_read and vram_cpu_write byte
    // by byte.
    if (page.count != 1) return nullptr;
    auto& bank = vram.banks[page.bank];
    const u64 at = u64{page.offset} + (address & 0x3FFF);
    if (at + width > bank.size()) return nullptr;
    return bank.data() + at;
}

void store_vramcnt(MemoryBus& bus, u32 address, u8 value) {
    // A negative bank means the byte is no bank's control register, and it is ignored.
    const int bank = vramcnt_bank(address);
    if (bank < 0) return;
    bus.vram.owners[bank] = bank_owner_from_vramcnt(bank, value);
    // The CPU page table is rebuilt at once, so the next access already sees the bank's new owner.
    vram_rebuild_pages(bus.vram);
}

// Places the static image's autoload blocks and clears its BSS, as the game's start-up code
// would.
Status apply_autoload(MemoryBus& bus, ByteSpan image, u32 base) {
    std::optional<u64> found;
    // The search is bytewise, not word-aligned, and the first match wins.
    for (u64 p = 0; p + 4 <= image.size(); ++p) {
        if (load_u32(image.data() + p) == module_params_magic) {
            found = p;
            break;
        }
    }
    // A missing parameter block is not an error: the image stays as it was copied, with no
    // autoload applied.
    if (!found) {
        fmt::print(stderr, "ram: no module parameters in the static image\n");
        return {};
    }
    const u64 p = *found;
    // The guard keeps the five reads at p - 28 to p - 12 inside the image.
    if (p < 28) return fail("ram: module parameters at {:#x} lie outside the static image", p);
    const u32 list_start = load_u32(image.data() + p - 28);
    const u32 list_end = load_u32(image.data() + p - 24);
    const u32 data_start = load_u32(image.data() + p - 20);
    const u32 bss_start = load_u32(image.data() + p - 16);
    const u32 bss_end = load_u32(image.data() + p - 12);

    // Guest addresses become image offsets by 32-bit subtraction of `base`, so an address below
    // `base` wraps to a huge offset that `fits` rejects. Blocks lie back to back from data_start,
    // in table order.
    u64 data = static_cast<u32>(data_start - base);
    // Each 12-byte entry holds destination, size and BSS size; a partial entry at the end of the
    // list is skipped.
    for (u64 entry = list_start; entry + 12 <= list_end; entry += 12) {
        const u64 at = static_cast<u32>(static_cast<u32>(entry) - base);
        if (!fits(image.size(), at, 12))
            return fail("ram: autoload entry at {:#x} lies outside the static image", entry);
        const u32 destination = load_u32(image.data() + at);
        const u32 size = load_u32(image.data() + at + 4);
        const u32 bss_size = load_u32(image.data() + at + 8);
        if (!fits(image.size(), data, size))
            return fail("ram: autoload block for {:#x} lies outside the static image", destination);
        const ByteSpan block = image.subspan(data, size);
        if (const auto index = main_ram_block(destination, size)) {
            std::copy(block.begin(), block.end(), bus.main_ram.begin() + *index);
        } else {
            for (u32 i = 0; i < size; ++i) bus_write_u8(bus, destination + i, block[i]);
        }
        // Each block's own BSS is zeroed directly after its data at the destination.
        for (u32 i = 0; i < bss_size; ++i) bus_write_u8(bus, destination + size + i, 0);
        data += size;
    }
    for (u32 a = bss_start; a < bss_end; ++a) bus_write_u8(bus, a, 0);
    return {};
}

}  // namespace

MemoryBus new_bare_bus() {
    MemoryBus bus;
    bus.gx = new_geometry_engine();
    bus.main_ram.assign(main_ram_size, 0);
    bus.palette.assign(palette_size, 0);
    bus.vram.banks = new_vram_banks(vram_bank_sizes);
    // The page table is built only after the banks exist, so that it indexes real storage.
    vram_rebuild_pages(bus.vram);
    bus.oam.assign(oam_size, 0);
    bus.itcm.assign(itcm_size, 0);
    bus.dtcm.assign(dtcm_size, 0);
    bus.hook_bitmap.assign(hook_bitmap_words, 0);
    return bus;
}

Result<MemoryBus> new_memory_bus(ByteSpan static_bytes, u32 base,
                                 const std::filesystem::path& content_dir) {
    MemoryBus bus = new_bare_bus();
    auto header = read_file(content_dir / "fs" / "header.bin");
    auto arm9 = read_file(content_dir / "fs" / "arm9.bin");
    // 48 bytes guarantee that the words at 0x24 (entry) and 0x28 (load address) can be read; a
    // missing file or a shorter header falls through to the static image.
    if (header && arm9 && header->size() >= 48) {
        const u32 ram_address = load_u32(header->data() + 0x28);
        const u32 entry = load_u32(header->data() + 0x24);
        // A load address below main RAM wraps to a huge index, which `fits` rejects.
        const u32 index = ram_address - main_ram_start;
        if (!fits(main_ram_size, index, arm9->size()))
            return fail("ram: the ARM9 image of {} bytes does not fit in main RAM at {:#x}",
                        arm9->size(), ram_address);
        std::copy(arm9->begin(), arm9->end(), bus.main_ram.begin() + index);
        bus.arm9_entry = entry;
        return bus;
    }
    const u32 index = base - main_ram_start;
    if (!fits(main_ram_size, index, static_bytes.size()))
        return fail("ram: the static image of {} bytes does not fit in main RAM at {:#x}",
                    static_bytes.size(), base);
    std::copy(static_bytes.begin(), static_bytes.end(), bus.main_ram.begin() + index);
    if (auto status = apply_autoload(bus, static_bytes, base); !status)
        return std::unexpected(status.error());
    return bus;
}

Result<MemoryBus> new_memory_bus(const StaticImage& image) {
    return new_memory_bus(image.bytes, image.base, image.content_dir);
}

u8 bus_read_u8(const MemoryBus& bus, u32 address) {
    // Empty regions, such as main RAM in a display copy, read 0.
    auto at = [](const Bytes& region, u32 index) -> u8 {
        return index < region.size() ? region[index] : 0;
    };
    switch (address >> 24) {
        case 0x0:
        case 0x1:
            return at(bus.itcm, address & (itcm_size - 1));
        case 0x2:
            // The DTCM window wins over the main RAM mirror that it overlays.
            if (address - dtcm_start < dtcm_size) return at(bus.dtcm, address - dtcm_start);
            return at(bus.main_ram, address & (main_ram_size - 1));
        case 0x5:
            return at(bus.palette, address & (palette_size - 1));
        case 0x7:
            return at(bus.oam, address & (oam_size - 1));
        case 0x6:
            // Page 0x6 addresses at or past vram_end are served by the I/O map.
            if (address < vram_end) return vram_cpu_read(bus.vram, address);
            return bus.io_map.get(address);
        default:
            return bus.io_map.get(address);
    }
}

void bus_write_u8(MemoryBus& bus, u32 address, u8 value) {
    auto put = [value](Bytes& region, u32 index) {
        if (index < region.size()) region[index] = value;
    };
    switch (address >> 24) {
        case 0x0:
        case 0x1:
            put(bus.itcm, address & (itcm_size - 1));
            // A decoded ITCM instruction at the written byte must not outlive the old byte.
            bus.code.forget_itcm(address & (itcm_size - 1), 1);
            return;
        case 0x2:
            if (address - dtcm_start < dtcm_size) {
                put(bus.dtcm, address - dtcm_start);
            } else {
                put(bus.main_ram, address & (main_ram_size - 1));
                main_ram_written(bus, address & (main_ram_size - 1), 1);
            }
            return;
        case 0x5:
            put(bus.palette, address & (palette_size - 1));
            return;
        case 0x7:
            put(bus.oam, address & (oam_size - 1));
            return;
        case 0x6:
            if (address < vram_end) {
                vram_cpu_write(bus.vram, address, value);
                return;
            }
            break;
        default:
            break;
    }
    bus.io_map.set(address, value);
    // The byte is stored first so that reads return it; 0x4000240 to 0x4000249 also remap a VRAM
    // bank.
    if (address - 0x4000240 < 10) store_vramcnt(bus, address, value);
}

u32 bus_read(const MemoryBus& bus, u32 address, u32 width) {
    // Computed registers are tried before any stored bytes, so that their results are produced on
    // each read rather than read back.
    if (address >> 24 == 0x4) {
        if (const auto value = io_read_computed(bus, address, width)) return *value;
    }
    const u32 i = address - main_ram_start;
    // Only spans lying wholly in the first 4 MiB take this path; mirrors and DTCM go the slower
    // ways.
    if (u64{i} + width <= bus.main_ram.size()) {
        u32 value = 0;
        std::memcpy(&value, bus.main_ram.data() + i, width);
        return value;
    }
    if (const u8* at = vram_single_bank(bus.vram, address, width)) {
        u32 value = 0;
        std::memcpy(&value, at, width);
        return value;
    }
    u32 value = 0;
    for (u32 k = 0; k < width; ++k) value |= u32{bus_read_u8(bus, address + k)} << (8 * k);
    return value;
}

void bus_write(MemoryBus& bus, u32 address, u32 value, u32 width) {
    // Word stores to 0x4000400 to 0x40005FF go only to the geometry engine and never reach the I/O
    // map.
    if (width == 4 && address - 0x4000400 < 0x200) {
        if (address < 0x4000440) {
            gx_fifo_write(bus.gx, value);
        } else {
            // The port number is address / 4 truncated to 8 bits: 0x4000440 gives 0x1000110, so
            // 0x10.
            gx_port_write(bus.gx, static_cast<u8>(address / 4), value);
        }
        return;
    }
    const u32 i = address - main_ram_start;
    if (u64{i} + width <= bus.main_ram.size()) {
        std::memcpy(bus.main_ram.data() + i, &value, width);
        main_ram_written(bus, i, width);
        return;
    }
    if (u8* at = vram_single_bank(bus.vram, address, width)) {
        std::memcpy(at, &value, width);
        return;
    }
    for (u32 k = 0; k < width; ++k)
        bus_write_u8(bus, address + k, static_cast<u8>(value >> (8 * k)));
    // Effects run when either the first or the last byte lies in page 0x4, so a store straddling
    // into it still counts.
    if (address >> 24 == 0x4 || (address + width - 1) >> 24 == 0x4)
        io_write_effects(bus, address, width);
}

void bus_write_bytes(MemoryBus& bus, u32 address, ByteSpan bytes) {
    // One copy and one cache notification cover the whole range; any block the check refuses is
    // written byte by byte.
    if (const auto index = main_ram_block(address, bytes.size())) {
        std::copy(bytes.begin(), bytes.end(), bus.main_ram.begin() + *index);
        main_ram_written(bus, *index, bytes.size());
        return;
    }
    for (std::size_t k = 0; k < bytes.size(); ++k)
        bus_write_u8(bus, address + static_cast<u32>(k), bytes[k]);
}

Bytes bus_read_bytes(const MemoryBus& bus, u32 address, u64 count) {
    Bytes out;
    out.reserve(count);
    // Addresses wrap at 32 bits, and each byte takes the full dispatch.
    for (u64 k = 0; k < count; ++k) out.push_back(bus_read_u8(bus, address + static_cast<u32>(k)));
    return out;
}

Bytes bus_read_c_string(const MemoryBus& bus, u32 address) {
    Bytes out;
    // At most 4,097 bytes are collected; a string that long comes back without reaching its
    // terminator.
    while (out.size() < 4097) {
        const u8 c = bus_read_u8(bus, address + static_cast<u32>(out.size()));
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

void bus_fill(MemoryBus& bus, u32 address, u8 value, u64 count) {
    if (const auto index = main_ram_block(address, count)) {
        std::fill_n(bus.main_ram.begin() + *index, count, value);
        main_ram_written(bus, *index, count);
        return;
    }
    for (u64 k = 0; k < count; ++k) bus_write_u8(bus, address + static_cast<u32>(k), value);
}

std::optional<std::string> take_io_map_fault(MemoryBus& bus) {
    if (bus.io_map.dropped() == 0 || bus.io_map_full_reported) return std::nullopt;
    // The flag makes later calls return nothing, even after more writes are dropped.
    bus.io_map_full_reported = true;
    return fmt::format(
        "the game wrote to more than {} addresses outside its memories: writes to further "
        "addresses are dropped",
        bus.io_map.other_cap());
}

// --- Hook tables ---------------------------------------------------------------------------

namespace {

// Decoded instructions carry their address's hook bit.
void hook_changed(MemoryBus& bus, u32 address) {
    // Clearing bit 0 covers both bytes of the halfword, whatever the low bit of the address.
    bus.code.forget((address & ~1u) - CodeCache::start, 2);
}

}  // namespace

void rehook(MemoryBus& bus, u32 address) {
    const u32 i = address - main_ram_start;
    if (i < main_ram_size && !bus.hook_bitmap.empty()) {
        // Each 64-bit word covers 128 bytes: 0x2000102 sets word 2, bit 1.
        bus.hook_bitmap[i >> 7] |= u64{1} << ((address >> 1) & 63);
    } else if (i >= main_ram_size) {
        bus.hook_set.insert(address & ~1u);
    }
    hook_changed(bus, address);
}

void unhook(MemoryBus& bus, u32 address) {
    const u32 i = address - main_ram_start;
    if (i < main_ram_size && !bus.hook_bitmap.empty()) {
        bus.hook_bitmap[i >> 7] &= ~(u64{1} << ((address >> 1) & 63));
    } else if (i >= main_ram_size) {
        bus.hook_set.erase(address & ~1u);
    }
    hook_changed(bus, address);
}

void clear_hooks(MemoryBus& bus) {
    std::fill(bus.hook_bitmap.begin(), bus.hook_bitmap.end(), 0);
    bus.hook_set.clear();
    // Every decoded instruction may carry a stale hook bit, so the whole cache is forgotten.
    bus.code.forget(0, CodeCache::span);
}

}  // namespace km
