/*
 * Copies, restores and compares the MemoryBus for check runs. clone_bus takes a copy of main RAM,
 * DTCM, ITCM, palette, OAM, VRAM, the io map, the geometry state and pending interrupts.
 * restore_bus writes that copy back, and diff_bus lists the regions where the live bus differs
 * from it. snapshot_bus copies only geometry, palette, VRAM, OAM, the io map and the timer flag
 * into a MemoryBus.
 */
#include <algorithm>

#include "guest/ram.hpp"

namespace km {

MemoryBus snapshot_bus(const MemoryBus& bus) {
    MemoryBus copy;
    snapshot_bus_into(bus, copy);
    return copy;
}

// Fields not assigned here keep whatever copy already held.
void snapshot_bus_into(const MemoryBus& bus, MemoryBus& copy) {
    copy.gx = bus.gx;
    copy.palette = bus.palette;
    copy.vram = bus.vram;
    copy.oam = bus.oam;
    copy.io_map = bus.io_map;
    copy.timer_started = bus.timer_started;
}

BusClone clone_bus(const MemoryBus& bus) {
    return BusClone{bus.main_ram, bus.dtcm,   bus.itcm, bus.palette,    bus.oam,
                    bus.vram,     bus.io_map, bus.gx,   bus.irq_pending};
}

void restore_bus(MemoryBus& bus, const BusClone& saved) {
    // Only the common length is copied, so a region whose size changed is restored just in its
    // first part.
    auto put_back = [](Bytes& live, const Bytes& copy) {
        std::copy_n(copy.begin(), std::min(live.size(), copy.size()), live.begin());
    };
    // Code memory page by page: only pages that change lose their decoded instructions.
    auto put_back_code = [&bus](Bytes& live, const Bytes& copy, u32 span_offset) {
        const std::size_t n = std::min(live.size(), copy.size());
        for (std::size_t at = 0; at < n; at += CodeCache::page_size) {
            const std::size_t length = std::min<std::size_t>(CodeCache::page_size, n - at);
            if (std::equal(copy.begin() + at, copy.begin() + at + length, live.begin() + at))
                continue;
            std::copy_n(copy.begin() + at, length, live.begin() + at);
            bus.code.forget(span_offset + static_cast<u32>(at), length);
        }
    };
    put_back_code(bus.main_ram, saved.main_ram,
                  CodeCache::main_ram_first_page << CodeCache::page_shift);
    put_back(bus.dtcm, saved.dtcm);
    put_back_code(bus.itcm, saved.itcm, 0);
    put_back(bus.palette, saved.palette);
    put_back(bus.oam, saved.oam);
    // VRAM, the io map and the geometry state are replaced whole.
    bus.vram = saved.vram;
    bus.io_map = saved.io_map;
    bus.gx = saved.gx;
    bus.irq_pending = saved.irq_pending;
}

std::vector<BusDiff> diff_bus(const MemoryBus& bus, const BusClone& saved, u32 window_start,
                              u32 window_end) {
    std::vector<BusDiff> out;
    // For each region, counts the bytes that differ outside [window_start, window_end) and records
    // the first such address; an unchanged region adds nothing.
    auto compare = [&](const char* name, u32 start, const Bytes& live, const Bytes& copy) {
        const std::size_t n = std::min(live.size(), copy.size());
        BusDiff d{name, 0, 0};
        for (std::size_t i = 0; i < n; ++i) {
            if (live[i] == copy[i]) continue;
            const u32 address = start + static_cast<u32>(i);
            if (address >= window_start && address < window_end) continue;
            if (d.count == 0) d.first = address;
            ++d.count;
        }
        if (d.count != 0) out.push_back(std::move(d));
    };
    compare("main", main_ram_start, bus.main_ram, saved.main_ram);
    compare("dtcm", dtcm_start, bus.dtcm, saved.dtcm);
    compare("itcm", 0x1FF8000, bus.itcm, saved.itcm);
    compare("pal", 0x5000000, bus.palette, saved.palette);
    compare("oam", 0x7000000, bus.oam, saved.oam);

    const std::size_t banks = std::min(bus.vram.banks.size(), saved.vram.banks.size());
    for (std::size_t b = 0; b < banks; ++b) {
        const Bytes& live = bus.vram.banks[b];
        const Bytes& copy = saved.vram.banks[b];
        const std::size_t n = std::min(live.size(), copy.size());
        u64 count = 0;
        for (std::size_t i = 0; i < n; ++i) count += live[i] != copy[i];
        // VRAM is counted per bank with no window: first holds the bank index and count the number
        // of differing bytes.
        if (count != 0) out.push_back({"vram", static_cast<u32>(b), count});
    }

    // Both maps walk in ascending order: merge them.
    std::vector<std::pair<u32, u8>> live_io, saved_io;
    bus.io_map.for_each([&](u32 a, u8 v) { live_io.emplace_back(a, v); });
    saved.io_map.for_each([&](u32 a, u8 v) { saved_io.emplace_back(a, v); });
    BusDiff io{"io", 0, 0};
    auto note = [&](u32 address) {
        if (io.count == 0 || address < io.first) io.first = address;
        ++io.count;
    };
    std::size_t i = 0, j = 0;
    while (i < live_io.size() || j < saved_io.size()) {
        // An address found in only one map counts as a difference, as does one whose values
        // differ; first ends up as the lowest address noted.
        if (j == saved_io.size() || (i < live_io.size() && live_io[i].first < saved_io[j].first)) {
            note(live_io[i++].first);
        } else if (i == live_io.size() || saved_io[j].first < live_io[i].first) {
            note(saved_io[j++].first);
        } else {
            if (live_io[i].second != saved_io[j].second) note(live_io[i].first);
            ++i;
            ++j;
        }
    }
    if (io.count != 0) out.push_back(std::move(io));
    return out;
}

}  // namespace km
