/*
 * Drives the game from the host side: `run_pass` performs one frame by calling the game's
 * per-frame routines at fixed guest addresses in a set order, with the native top flow standing in
 * for the main-state step. `boot_machine` prepares memory and runs the entry and start-up code
 * once before any pass. Every entry point builds a `DecliningHost` and sends its calls through
 * `call`. The frame counter and the pass flag are reached through the addresses held in literal
 * words, which are read again each pass. Faults gather in the machine's `faults` list for the
 * caller to take.
 */
#include "app/pass.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "content/rom.hpp"
#include "content/static_image.hpp"
#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/flow/flow_host.hpp"
#include "natives/flow/top_flow.hpp"
#include "natives/input_natives.hpp"
#include "natives/main_state.hpp"
#include "natives/mic.hpp"
#include "natives/screen_fade.hpp"
#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "present/capture.hpp"
#include "render3d/raster3d.hpp"
#include "sound/snd7.hpp"

namespace km::app {
namespace {

// The game's per-frame routines, by the step of the pass that calls them.
constexpr u32 gate_check = 0x02043030;
constexpr u32 gate_fallback = 0x02043064;
constexpr u32 gated_frame_start = 0x0204065C;
constexpr u32 frame_start = 0x02040B58;
constexpr u32 frame_start_2 = 0x0204DC5C;
constexpr u32 reset_query = 0x02045A68;
constexpr u32 flow_prepare = 0x02070B50;
constexpr u32 flow_prepare_2 = 0x02072A78;
constexpr u32 pending_query = 0x02045A2C;
constexpr u32 pending_clear = 0x02045A3C;
constexpr u32 gate_report = 0x0204032C;
constexpr u32 frame_end = 0x02042D24;
constexpr u32 frame_end_2 = 0x020468DC;
constexpr u32 sprite_draw_all = 0x020490E0;
constexpr u32 gated_frame_end = 0x0204DEEC;
constexpr u32 wait_for_vblank = 0x02044EE8;

// The answers and main-state values compared below: the reset query's answer chooses between
// ending the pass and setting the pass flag, and the main state chooses the native top flow or the
// start-up sequence.
constexpr u32 reset_answer = 1;
constexpr u32 pass_flag_answer = 3;
constexpr u32 top_flow_state = 5;
constexpr u32 start_up_state = 0;

// The boot's memory: the cartridge header's copy, the boot words and the word of the game OS's
// start-up stack.
constexpr u32 header_copy = 0x027FFE00;
// A longer header file is cut to this many bytes before it is copied.
constexpr std::size_t header_copy_limit = 368;
constexpr u32 boot_flag = 0x027FFC40;
constexpr u32 chip_id_copy_1 = 0x027FF800;
constexpr u32 chip_id_copy_2 = 0x027FFC00;
constexpr u32 boot_cleared_word = 0x02FFFF9C;
constexpr u32 boot_stack_word = 0x027E3FFC;
constexpr u32 boot_stack_value = 0x01FF80D0;

// Run in this order after the entry code; `boot_machine` stops at the first one that leaves a
// fault.
constexpr u32 startup_routines[] = {first_startup_routine, 0x02000B60, 0x02031BA0, 0x0203D8B0,
                                    0x0203D8F4};

// Passes the listed words as a span, so a call with no words gives the routine no arguments; a
// failed call answers 0.
u32 call(GuestMachine& m, GuestHost& host, u32 address, std::initializer_list<u32> words = {}) {
    return call_guest_known(m, host, address, std::span<const u32>(words.begin(), words.size()));
}

// Short-circuits: the fallback runs only when `gate_check` answers nonzero. For example, if
// `gate_check(v)` answers 2 and the fallback answers 0, the gate is open after two guest calls.
bool gate(GuestMachine& m, GuestHost& host, u32 v) {
    return call(m, host, gate_check, {v}) == 0 || call(m, host, gate_fallback) == 0;
}

// The main state's step: the native top flow in state 5, the start-up sequence in state 0.
void step_main_state(GameMachine& game, GuestHost& host) {
    GuestMachine& m = game.machine;
    std::optional<u32> next;
    // Any state other than 5 or 0 leaves `next` empty, so the main state is not touched.
    const u32 state = current_main_state(m);
    if (state == top_flow_state) {
        MachineFlowHost flow_host(m, host);
        next = run_top_flow(game.flow, flow_host);
    } else if (state == start_up_state) {
        next = run_main_state_zero(m, host);
    }
    // A next state of 0 is never written, so a step that answers 0 leaves the main state as it
    // was.
    if (next && *next != 0) set_main_state(m, host, *next);
}

// The chip id goes both to the machine's boot value, which `boot_machine` later writes to memory,
// and to the bus, along with the ROM size.
void write_chip_id(GuestMachine& m, ByteSpan header) {
    const CartridgeIds ids = cartridge_ids(header);
    m.boot_chip_id = ids.chip_id;
    m.bus.chip_id = ids.chip_id;
    m.bus.rom_size = ids.rom_size;
}

}  // namespace

// The same gate test, for callers outside a pass, with a declining host of its own.
bool pass_gate(GuestMachine& m, u32 v) {
    DecliningHost host;
    return gate(m, host, v);
}

u32 run_pass(GameMachine& game) {
    GuestMachine& m = game.machine;
    DecliningHost host;

    // Game code stopped by a fault runs no more: the pass only lets its frame's time go by, so
    // that the front end keeps its pace instead of chasing passes that take no guest time.
    if (m.code_stopped) {
        // Moves the clock up to the next vblank unless it is already past it, then schedules the
        // vblank after that. Each stopped pass therefore still advances one frame's worth of
        // ticks.
        m.ticks = std::max(m.ticks, m.next_vblank);
        m.next_vblank += ticks_per_vblank;
        m.passes += 1;
        return pass_done;
    }

    // Game code that never returns ends with the pass's budget, once, instead of running each
    // host call up to the instruction limit.
    const HostWork work(m);
    write_key_registers(m);
    step_microphone(m, host);
    if (m.fixed_clock) {
        // With a fixed clock, the emulated time is the fixed start plus the guest ticks in
        // seconds. For example, a start of 1000 and 60 seconds' worth of ticks gives 1060. An
        // overflowing sum is held at the largest i64.
        const i64 elapsed = saturating_cast<i64>(static_cast<double>(m.ticks) / ticks_per_second);
        i64 secs = 0;
        if (__builtin_add_overflow(*m.fixed_clock, elapsed, &secs))
            secs = std::numeric_limits<i64>::max();
        m.rtc_now = split_rtc_time(secs);
    }
    run_sound_alarms(m, m.snd, host);

    // These hold addresses; the flag and the counter themselves are read and written through them
    // below.
    const u32 pass_flag = lit(m, pass_flag_word);
    const u32 frame_counter = lit(m, frame_counter_word);

    // The gate is tested with the counter's current value, and its answer also sets
    // `frame_start`'s argument to 1 or 0.
    const bool open = gate(m, host, bus_read_u32(m.bus, frame_counter));
    if (open) call(m, host, gated_frame_start);
    call(m, host, frame_start, {open ? 1u : 0u});
    call(m, host, frame_start_2, {0});

    const u32 answer = call(m, host, reset_query);
    // A reset answer ends the pass here, before the frame counter and `passes` are advanced.
    if (answer == reset_answer) return pass_reset;
    // The flag set here is cleared after `gated_frame_end` in the second gated block.
    if (answer == pass_flag_answer) bus_write_u32(m.bus, pass_flag, 1);

    // The main state steps only when this test opens the gate, so a closed gate skips the native
    // top flow for the frame.
    if (gate(m, host, 0)) {
        call(m, host, flow_prepare);
        call(m, host, flow_prepare_2);
        step_main_state(game, host);
        if (call(m, host, pending_query) != 0) call(m, host, pending_clear, {0});
    }

    // The fallback runs here whatever the gate said, and its answer becomes `gate_report`'s
    // argument.
    call(m, host, gate_report, {call(m, host, gate_fallback)});
    call(m, host, frame_end);
    call(m, host, frame_end_2);
    call(m, host, sprite_draw_all);

    if (gate(m, host, 0)) {
        call(m, host, gated_frame_end, {0});
        bus_write_u32(m.bus, pass_flag, 0);
    }

    call(m, host, wait_for_vblank);
    step_screen_fade(m);

    // Cleared every pass, so the flag is 1 only in a pass whose capture control has the enable bit
    // set. The 3D layer is rendered natively only then, and handed to the capture.
    m.capture_flag = 0;
    const u32 control = bus_read_u32(m.bus, dispcapcnt_address);
    if ((control & capture_enable) != 0) {
        m.capture_flag = 1;
        m.capture_control = control;
        const std::vector<u16> layer = render_3d_native(m);
        run_display_capture(m.bus, layer);
    }

    // Unsigned, so the counter wraps from 0xFFFFFFFF to 0.
    bus_write_u32(m.bus, frame_counter, bus_read_u32(m.bus, frame_counter) + 1);
    m.passes += 1;
    return pass_done;
}

std::vector<std::string> boot_machine(GuestMachine& m) {
    DecliningHost host;
    // Without a static image or a readable header.bin, the header copy is skipped and
    // `boot_chip_id` keeps the value it already held.
    if (m.static_image) {
        if (auto header = read_file(m.static_image->content_dir / "fs/header.bin")) {
            const std::size_t count = std::min(header->size(), header_copy_limit);
            bus_write_bytes(m.bus, header_copy, ByteSpan(header->data(), count));
            write_chip_id(m, *header);
        }
    }

    bus_write_u16(m.bus, boot_flag, 1);
    bus_write_u32(m.bus, chip_id_copy_1, m.boot_chip_id);
    bus_write_u32(m.bus, chip_id_copy_2, m.boot_chip_id);
    bus_write_u32(m.bus, boot_cleared_word, 0);
    write_firmware_user_settings(m);
    bus_write_u32(m.bus, boot_stack_word, boot_stack_value);

    // The entry code runs only when the bus has an ARM9 entry, and the start-up routines run only
    // if nothing has faulted by then.
    if (m.bus.arm9_entry) run_boot_code(m, host, *m.bus.arm9_entry);
    if (m.faults.empty()) {
        for (const u32 routine : startup_routines) {
            std::vector<GuestArg> none;
            run_guest_code(m, host, routine, none);
            if (!m.faults.empty()) break;
        }
    }
    // Hands the faults over and leaves the list empty for the first pass.
    return std::exchange(m.faults, {});
}

// Each of the three steps fails with its own error unchanged. The image is moved into the machine
// only after the flow constants have been read from it.
Result<std::unique_ptr<GameMachine>> open_game_machine(const std::filesystem::path& content) {
    auto image = load_static_image(content);
    if (!image) return std::unexpected(image.error());
    auto flow = read_flow_code(*image);
    if (!flow) return std::unexpected(flow.error());
    auto machine = new_guest_machine(std::move(*image));
    if (!machine) return std::unexpected(machine.error());
    return std::make_unique<GameMachine>(GameMachine{std::move(*machine), std::move(*flow)});
}

}  // namespace km::app
