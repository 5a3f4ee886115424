#pragma once
// The memory bus: everything the game's ARM9 code can address (main RAM, the tightly coupled
// memories, palettes, OAM, VRAM, I/O registers, the cartridge port, the geometry engine) and
// the bookkeeping kept beside it (hook tables, interrupt requests).
//
// Every access is little-endian. Reads never fail: bytes no region holds read 0. Main RAM and
// DTCM accesses of the interpreter take the inline paths below and never reach the I/O map.
//
// The interpreter keeps the instructions it decoded from main RAM and the ITCM in `code`, and
// they must never outlive the bytes they came from. Every function here that writes memory
// (the bus_write* and cpu_write_* families, bus_fill, restore_bus, DMA and the cartridge port
// behind them) and the hook functions keep it up to date. Code that writes `main_ram` directly
// (a native copying a block, a decoder writing its output) calls `main_ram_written` for the
// range afterwards; nothing else may change `main_ram`, `itcm` or the hook tables behind the
// bus's back.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "content/bytes.hpp"
#include "guest/code_cache.hpp"
#include "guest/gx.hpp"
#include "guest/vram.hpp"
#include "platform/error.hpp"

static_assert(std::endian::native == std::endian::little,
              "the bus stores guest words in host order");

namespace km {

struct GameFs;       // content/game_fs.hpp: the game's cartridge address space
struct StaticImage;  // content/static_image.hpp

inline constexpr u32 main_ram_start = 0x2000000;
inline constexpr u32 main_ram_size = 0x400000;
inline constexpr u32 dtcm_start = 0x27E0000;
inline constexpr u32 dtcm_size = 0x4000;
inline constexpr u32 itcm_size = 0x8000;
inline constexpr u32 palette_size = 0x800;
inline constexpr u32 oam_size = 0x800;
inline constexpr u32 hook_bitmap_words = 32768;
inline constexpr u32 card_data_port = 0x4100010;
// The display control registers (DISPCNT) of the two 2D engines, A and B.
inline constexpr u32 dispcnt = 0x4000000;
inline constexpr u32 sub_dispcnt = 0x4001000;

// Bytes written outside the memory regions, by guest address. The register page
// 0x4000000-0x4001FFF is a dense array with a written-bit per byte; other addresses go to an
// ordered map. An address never written reads 0 and is not "in" the map.
//
// The map holds at most `other_cap` addresses, so that a guest loop writing through a wild
// pointer cannot take the host's memory: past it a write to a new address is dropped (and
// counted); addresses already held still take writes.
class IoMap {
  public:
    static constexpr u32 page_start = 0x4000000;
    static constexpr u32 page_size = 0x2000;
    static constexpr std::size_t default_other_cap = std::size_t{1} << 20;

    IoMap() = default;
    explicit IoMap(std::size_t other_cap) : other_cap_(other_cap) {}

    u8 get(u32 address) const {
        const u32 i = address - page_start;
        if (i < page_size) return page_[i];
        const auto it = other_.find(address);
        return it == other_.end() ? 0 : it->second;
    }
    bool contains(u32 address) const {
        const u32 i = address - page_start;
        if (i < page_size) return (written_[i >> 6] >> (i & 63) & 1) != 0;
        return other_.contains(address);
    }
    void set(u32 address, u8 value) {
        const u32 i = address - page_start;
        if (i < page_size) {
            page_[i] = value;
            written_[i >> 6] |= u64{1} << (i & 63);
        } else if (other_.size() < other_cap_) {
            other_[address] = value;
        } else if (const auto it = other_.find(address); it != other_.end()) {
            it->second = value;
        } else {
            ++dropped_;
        }
    }
    // Writes dropped because the map was full.
    u64 dropped() const { return dropped_; }
    std::size_t other_cap() const { return other_cap_; }
    // Every written (address, byte) in ascending address order.
    template <class F>
    void for_each(F&& f) const {
        auto it = other_.begin();
        for (; it != other_.end() && it->first < page_start; ++it) f(it->first, it->second);
        for (u32 w = 0; w < page_size / 64; ++w) {
            for (u64 bits = written_[w]; bits != 0; bits &= bits - 1) {
                const u32 i = w * 64 + static_cast<u32>(std::countr_zero(bits));
                f(page_start + i, page_[i]);
            }
        }
        for (; it != other_.end(); ++it) f(it->first, it->second);
    }
    std::size_t size() const {
        std::size_t n = other_.size();
        for (u64 w : written_) n += static_cast<std::size_t>(std::popcount(w));
        return n;
    }

    // Equal when they hold the same bytes.
    friend bool operator==(const IoMap& a, const IoMap& b) {
        return a.page_ == b.page_ && a.written_ == b.written_ && a.other_ == b.other_;
    }

  private:
    std::array<u8, page_size> page_{};
    std::array<u64, page_size / 64> written_{};
    std::map<u32, u8> other_;
    std::size_t other_cap_ = default_other_cap;
    u64 dropped_ = 0;
};

struct MemoryBus {
    GeometryEngine gx;
    std::shared_ptr<GameFs> game_files;  // filled by the machine's assembly
    Bytes card_data;                     // reply of the last cartridge command
    u64 card_pos = 0;
    u32 chip_id = 0;
    u32 rom_size = 0;
    Bytes main_ram;                // 4 MiB at 0x2000000 (empty in a display copy)
    Bytes palette;                 // 2 KiB at 0x5000000
    VramState vram;                // banks A-I, their owners and the CPU page table
    Bytes oam;                     // 2 KiB at 0x7000000
    Bytes itcm;                    // 32 KiB, mirrored below 0x2000000
    Bytes dtcm;                    // 16 KiB at 0x27E0000
    std::vector<u64> hook_bitmap;  // one bit per halfword of main RAM
    std::optional<u32> arm9_entry;
    IoMap io_map;
    bool io_map_full_reported = false;  // the fault of a full `io_map` is recorded once
    std::set<u32> hook_set;             // hooked addresses outside main RAM, bit 0 clear
    u32 irq_pending = 0;                // bit 0 VBlank, bits 8-11 end of DMA 0-3
    bool timer_started = false;
    bool gx_fifo_irq = false;
    CodeCache code;  // the interpreter's decoded instructions; a copy starts empty
};

// Announces that `count` bytes of main RAM from index `index` were written directly, not through
// the bus's write functions. Code that writes `main_ram` itself calls it for the range afterwards.
inline void main_ram_written(MemoryBus& bus, u32 index, u64 count) {
    bus.code.forget_main_ram(index, count);
}

// A bus with every region allocated and zeroed, no image loaded.
MemoryBus new_bare_bus();

// The bus of a content folder: the ARM9 image from fs/header.bin and fs/arm9.bin when both
// are there and the header holds 48 bytes, else the static image at `base` with its autoload
// blocks applied. Fails when an image or autoload table does not fit.
Result<MemoryBus> new_memory_bus(ByteSpan static_bytes, u32 base,
                                 const std::filesystem::path& content_dir);
Result<MemoryBus> new_memory_bus(const StaticImage& image);

// --- Byte and width accesses -------------------------------------------------------------

u8 bus_read_u8(const MemoryBus& bus, u32 address);
void bus_write_u8(MemoryBus& bus, u32 address, u8 value);

// Computed registers first, else the bytes composed; no alignment is required.
u32 bus_read(const MemoryBus& bus, u32 address, u32 width);
// Geometry ports, else bytes; then the register side effects.
void bus_write(MemoryBus& bus, u32 address, u32 value, u32 width);

inline u32 bus_read_u16(const MemoryBus& bus, u32 address) {
    return bus_read(bus, address, 2);
}
inline u32 bus_read_u32(const MemoryBus& bus, u32 address) {
    return bus_read(bus, address, 4);
}
inline void bus_write_u16(MemoryBus& bus, u32 address, u32 value) {
    bus_write(bus, address, value, 2);
}
inline void bus_write_u32(MemoryBus& bus, u32 address, u32 value) {
    bus_write(bus, address, value, 4);
}

void bus_write_bytes(MemoryBus& bus, u32 address, ByteSpan bytes);
Bytes bus_read_bytes(const MemoryBus& bus, u32 address, u64 count);
// Bytes up to the first 0 (not included), at most 4,097.
Bytes bus_read_c_string(const MemoryBus& bus, u32 address);
void bus_fill(MemoryBus& bus, u32 address, u8 value, u64 count);

// The fault to record when `io_map` has dropped writes: given once for the life of the bus.
std::optional<std::string> take_io_map_fault(MemoryBus& bus);

// --- Register behaviour (io.cpp, card.cpp) ------------------------------------------------

// The value of a computed register read (division and square-root units, geometry status and
// results, ROMCTRL), or nothing when the address holds plain bytes.
std::optional<u32> io_read_computed(const MemoryBus& bus, u32 address, u32 width);
// The side effects of a `bus_write` of [address, address + width) after its bytes were stored.
void io_write_effects(MemoryBus& bus, u32 address, u32 width);
// A word load of the cartridge data port.
u32 card_data_port_read(MemoryBus& bus);

// --- The interpreter's data path ---------------------------------------------------------

namespace detail {
inline u16 load16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}
inline u32 load32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store32(u8* p, u32 v) {
    std::memcpy(p, &v, 4);
}
}  // namespace detail

inline u32 cpu_read_u8(const MemoryBus& bus, u32 address) {
    const u32 i = address - main_ram_start;
    if (i < bus.main_ram.size()) return bus.main_ram[i];
    return bus_read_u8(bus, address);
}

inline u32 cpu_read_u16(const MemoryBus& bus, u32 address) {
    const u32 i = address - main_ram_start;
    if (u64{i} + 2 <= bus.main_ram.size()) return detail::load16(bus.main_ram.data() + i);
    return bus_read(bus, address, 2);
}

inline u32 cpu_read_u32(MemoryBus& bus, u32 address) {
    const u32 i = address - main_ram_start;
    if (u64{i} + 4 <= bus.main_ram.size()) return detail::load32(bus.main_ram.data() + i);
    const u32 d = address - dtcm_start;
    if (u64{d} + 4 <= bus.dtcm.size()) return detail::load32(bus.dtcm.data() + d);
    if (address == card_data_port) return card_data_port_read(bus);
    return bus_read(bus, address, 4);
}

// Stores return false when refused (below 0x1000000); the interpreter reports a memory fault.
inline bool cpu_write_u8(MemoryBus& bus, u32 address, u32 value) {
    const u32 i = address - main_ram_start;
    if (i < bus.main_ram.size()) {
        bus.main_ram[i] = static_cast<u8>(value);
        main_ram_written(bus, i, 1);
        return true;
    }
    if (address < 0x1000000) return false;
    bus_write_u8(bus, address, static_cast<u8>(value));
    return true;
}

inline bool cpu_write_u16(MemoryBus& bus, u32 address, u32 value) {
    const u32 i = address - main_ram_start;
    if (u64{i} + 2 <= bus.main_ram.size()) {
        const u16 v = static_cast<u16>(value);
        std::memcpy(bus.main_ram.data() + i, &v, 2);
        main_ram_written(bus, i, 2);
        return true;
    }
    if (address < 0x1000000) return false;
    bus_write(bus, address, value, 2);
    return true;
}

inline bool cpu_write_u32(MemoryBus& bus, u32 address, u32 value) {
    const u32 i = address - main_ram_start;
    if (u64{i} + 4 <= bus.main_ram.size()) {
        detail::store32(bus.main_ram.data() + i, value);
        main_ram_written(bus, i, 4);
        return true;
    }
    const u32 d = address - dtcm_start;
    if (u64{d} + 4 <= bus.dtcm.size()) {
        detail::store32(bus.dtcm.data() + d, value);
        return true;
    }
    if (address < 0x1000000) return false;
    bus_write(bus, address, value, 4);
    return true;
}

// The natives' word store: as the interpreter's, a refused store dropped silently.
inline void native_write_u32(MemoryBus& bus, u32 address, u32 value) {
    (void)cpu_write_u32(bus, address, value);
}

// --- Interrupt requests --------------------------------------------------------------------

// Whether the interpreter stops for an interrupt (when its I bit is clear): a request the
// machine raised, or the geometry FIFO condition while IME and IE bit 21 allow it. A FIFO
// condition that delivery would drop is not reported, so it cannot stop every instruction.
inline bool interrupt_requested(const MemoryBus& bus) {
    if (bus.irq_pending != 0) return true;
    if (!bus.gx_fifo_irq) return false;
    return (bus.io_map.get(0x4000208) & 1) != 0 && (bus.io_map.get(0x4000212) & 0x20) != 0;
}

// --- Hook tables ---------------------------------------------------------------------------

// Whether the interpreter stops at `address` for a native routine.
inline bool is_hooked(const MemoryBus& bus, u32 address) {
    const u32 i = address - main_ram_start;
    if (i < main_ram_size && !bus.hook_bitmap.empty())
        return (bus.hook_bitmap[i >> 7] >> ((address >> 1) & 63) & 1) != 0;
    if (i < main_ram_size || bus.hook_set.empty()) return false;
    return bus.hook_set.contains(address & ~1u);
}

void rehook(MemoryBus& bus, u32 address);
void unhook(MemoryBus& bus, u32 address);
void clear_hooks(MemoryBus& bus);

// --- Copies of the bus ---------------------------------------------------------------------

// The display copy sent with each frame: geometry engine, palettes, VRAM with its owners, OAM
// and registers; main RAM and the tightly coupled memories empty.
MemoryBus snapshot_bus(const MemoryBus& bus);
// The same into an earlier display copy, whose buffers are reused: copying into a copy of the
// same bus allocates nothing.
void snapshot_bus_into(const MemoryBus& bus, MemoryBus& copy);

// What the game thread sends the presenter after every pass: the display copy, and whether the
// pass performed a display capture, with the DISPCAPCNT value of that capture.
struct FrameMessage {
    MemoryBus snapshot;
    u32 capture_flag = 0;     // 1 when the pass performed a display capture
    u32 capture_control = 0;  // DISPCAPCNT of that capture, bit 31 still set
};

// What the check mode saves before a native runs beside the game's own code.
struct BusClone {
    Bytes main_ram;
    Bytes dtcm;
    Bytes itcm;
    Bytes palette;
    Bytes oam;
    VramState vram;
    IoMap io_map;
    GeometryEngine gx;
    u32 irq_pending = 0;
};

struct BusDiff {
    std::string region;  // "main", "dtcm", "itcm", "pal", "oam", "vram", "io"
    u32 first = 0;       // lowest differing address (the bank index for "vram")
    u64 count = 0;

    friend bool operator==(const BusDiff&, const BusDiff&) = default;
};

BusClone clone_bus(const MemoryBus& bus);
void restore_bus(MemoryBus& bus, const BusClone& saved);
// The ranges where the bus differs from `saved`; memory addresses inside
// [window_start, window_end) are ignored.
std::vector<BusDiff> diff_bus(const MemoryBus& bus, const BusClone& saved, u32 window_start,
                              u32 window_end);

// Renderers' reads of VRAM on a (display copy of the) bus.
inline u8 vram_view_read(const MemoryBus& bus, u32 view, u32 base, u64 offset) {
    return vram_view_read(bus.vram, view, base, offset);
}
inline Bytes vram_cpu_range(const MemoryBus& bus, u32 start, u64 length) {
    return vram_cpu_range(bus.vram, start, length);
}

}  // namespace km
