/*
 * Native versions of the game's overlay loader and its two helpers. overlay_load finds the slot
 * whose id list holds the id and first unloads whatever holds that slot. It then copies the
 * overlay's image to its base, zero-fills the following area, runs the static initialisers and
 * writes the id into the slot word. overlay_unload resets the slot word to 0xFFFFFFFF, and
 * overlay_is_loaded compares an id with two slot words. The slot lists and slot words are found
 * through literal words read from the game's own routines. Load and unload both keep
 * core.loaded_overlays current and then rehook or unhook overlay 6's natives to match.
 */
#include "natives/overlay_natives.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "guest/profile.hpp"
#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/machine.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace km {
namespace {

// Serves three roles: the end of a slot's id list, the value of an empty slot word, and the
// argument meaning the game's requested id.
constexpr u32 no_overlay = 0xFFFFFFFF;

// Literal words of the three routines.
constexpr u32 slot_lists_literal = 0x020EF948;
// Each requested literal points at a structure whose word at offset 4 is the requested id;
// requested_id reads it there.
constexpr u32 load_requested_literal = 0x020EF9E4;
constexpr u32 load_slots_literal = 0x020EF9E8;
constexpr u32 unload_requested_literal = 0x020EFA48;
constexpr u32 unload_slots_literal = 0x020EFA4C;
constexpr u32 is_loaded_slots_literal = 0x020EFA7C;

// Overlay 6's natives, hooked while overlay 6 is loaded.
constexpr u32 overlay6 = 6;
// The same addresses as overlay_table in native_table.hpp.
constexpr u32 overlay6_natives[] = {0x0217CA80, 0x0217CBA8};

// The slot (0 or 1) whose id list holds the id; each list ends at 0xFFFFFFFF.
std::optional<u32> slot_of(GuestCore& core, u32 id) {
    // The literal points at two words, the id-list pointers for slot 0 and then slot 1.
    const u32 lists = lit(core, slot_lists_literal);
    for (u32 slot = 0; slot < 2; ++slot) {
        const u32 list = bus_read_u32(core.bus, lists + 4 * slot);
        // The list ends at its terminator, and at the latest at the top of the address space.
        for (u32 at = list; at >= list; at += 4) {
            const u32 entry = bus_read_u32(core.bus, at);
            if (entry == no_overlay) break;
            // Slot 0 is searched first, so an id listed in both lists belongs to slot 0.
            if (entry == id) return slot;
        }
    }
    // On nullopt, both load and unload return 0 without changing anything.
    return std::nullopt;
}

// The id an argument names: 0xFFFFFFFF stands for the game's requested id.
u32 requested_id(GuestCore& core, std::span<const GuestArg> args, u32 requested_literal) {
    const u32 id = arg_value(args, 0);
    // An argument of 0xFFFFFFFF is replaced by the word 4 bytes past the literal's target; any
    // other value is used as it stands.
    return id == no_overlay ? bus_read_u32(core.bus, lit(core, requested_literal) + 4) : id;
}

void update_overlay6_hooks(GuestCore& core) {
    const bool loaded = std::ranges::any_of(
        core.loaded_overlays, [](const LoadedOverlay& o) { return o.id == overlay6; });
    for (const u32 address : overlay6_natives) {
        if (loaded) {
            // Runs after every change to the list, so the hooks always follow overlay 6's
            // presence.
            rehook(core.bus, address);
        } else {
            unhook(core.bus, address);
        }
    }
}

// Lists the overlay at [start, end), dropping every listed overlay it overlaps.
void list_overlay(GuestCore& core, u32 id, u32 start, u32 end) {
    close_profile_segment(core);
    // The ranges are half-open, so an overlay at [0x100, 0x200) survives a new one at [0x200,
    // 0x300), because o.end > start is false.
    std::erase_if(core.loaded_overlays,
                  [&](const LoadedOverlay& o) { return o.end > start && o.start < end; });
    // Removal comes first, so reloading an overlay over its own range replaces its old entry
    // instead of adding a duplicate.
    core.loaded_overlays.push_back({id, start, end});
    update_overlay6_hooks(core);
}

void run_static_initialisers(GuestCore& core, GuestHost& host, const OverlayInfo& info) {
    // A u64 counter, so a table ending near 0xFFFFFFFF cannot wrap. The initialisers run in table
    // order with no arguments, and zero words are skipped.
    for (u64 at = info.sinit_start; at < info.sinit_end; at += 4) {
        const u32 routine = bus_read_u32(core.bus, static_cast<u32>(at));
        if (routine != 0) run_guest_code(core, host, routine, {});
    }
}

void dump_overlay(const GuestCore& core, u32 id, u32 start, u64 size) {
    // Dumps only when KM_DUMP_OVL is set.
    const auto folder = env_text("KM_DUMP_OVL");
    if (!folder) return;
    const Bytes bytes = bus_read_bytes(core.bus, start, size);
    // A dump that cannot be written is dropped.
    (void)write_file_whole(fmt::format("{}/ov{:02}_ram.bin", *folder, id), bytes);
}

}  // namespace

u32 overlay_load(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    GuestMachine& m = machine_of(core);
    const u32 id = requested_id(m, args, load_requested_literal);
    const std::optional<u32> slot = slot_of(m, id);
    if (!slot) return 0;
    const u32 slot_word = lit(m, load_slots_literal) + 4 * *slot;
    // A slot holding any overlay is emptied first. Passing 0xFFFFFFFF makes overlay_unload resolve
    // the id through its own requested literal, and it clears the slot only if that id is the one
    // stored.
    if (bus_read_u32(m.bus, slot_word) != no_overlay) {
        GuestArg requested[] = {GuestArg::known(no_overlay)};
        overlay_unload(m, host, requested);
    }

    const auto image = m.static_image->overlays.find(id);
    // For an id the code image lacks, the slot word still records it, but no bytes are copied and
    // loaded_overlays is left unchanged.
    if (image == m.static_image->overlays.end()) {
        bus_write_u32(m.bus, slot_word, id);
        return 0;
    }
    const auto info = m.static_image->overlay_info.find(id);
    const bool has_info = info != m.static_image->overlay_info.end();
    const u32 base = image->second.base;
    const u32 size = static_cast<u32>(image->second.bytes.size());
    const u32 bss = has_info ? info->second.bss : 0;
    // The overlay is listed before its bytes are written and before its initialisers run, so
    // overlay 6's natives are already hooked while its initialisers run.
    list_overlay(m, id, base, base + size + bss);

    bus_write_bytes(m.bus, base, image->second.bytes);
    if (has_info) {
        const OverlayInfo& o = info->second;
        // The zero-filled area starts right after the image, at base + size.
        bus_fill(m.bus, base + size, 0, bss);
        if (env_text("KM_DEBUG_OVL"))
            fmt::print(stderr,
                       "frame {}: overlay {} loaded at {:#x} ({} bytes, bss {:#x}), sinit "
                       "{:#x}..{:#x}\n",
                       m.passes, id, base, size, bss, o.sinit_start, o.sinit_end);
        run_static_initialisers(m, host, o);
        // The size is widened to u64 so that size + bss cannot wrap.
        dump_overlay(m, id, base, u64{size} + bss);
    }
    // The slot word is written last, after the initialisers have run.
    bus_write_u32(m.bus, slot_word, id);
    return 0;
}

u32 overlay_unload(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 id = requested_id(core, args, unload_requested_literal);
    const std::optional<u32> slot = slot_of(core, id);
    if (!slot) return 0;
    const u32 slot_word = lit(core, unload_slots_literal) + 4 * *slot;
    // If the slot holds another id, nothing changes, including loaded_overlays.
    if (bus_read_u32(core.bus, slot_word) != id) return 0;
    bus_write_u32(core.bus, slot_word, no_overlay);
    close_profile_segment(core);
    // Entries are removed by id, not by address range.
    std::erase_if(core.loaded_overlays, [id](const LoadedOverlay& o) { return o.id == id; });
    update_overlay6_hooks(core);
    return 0;
}

u32 overlay_is_loaded(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    // The argument is used raw, with no 0xFFFFFFFF substitution. So for 0xFFFFFFFF the result is 1
    // exactly when either slot word is empty.
    const u32 id = arg_value(args, 0);
    const u32 slots = lit(core, is_loaded_slots_literal);
    return id == bus_read_u32(core.bus, slots) || id == bus_read_u32(core.bus, slots + 4) ? 1 : 0;
}

}  // namespace km
