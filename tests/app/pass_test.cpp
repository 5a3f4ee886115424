/*
 * Tests the boot and the per-frame pass of the app layer on a fixture game whose routines record
 * each call they get, with its first argument, on the bus. `boot_machine` runs the entry code and
 * then the five start-up routines; `run_pass` then calls the game's routines in a fixed order,
 * which differs when the gate routine refuses. Each test builds a `FixtureGame`, boots it, and
 * clears the recorded calls. It then runs passes and compares the recorded calls, bus words and
 * machine fields. The recorded calls pile up on the bus until they are cleared, so a test that
 * checks one pass clears them first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "app/pass.hpp"
#include "content/extract.hpp"
#include "fixture_game.hpp"
#include "guest/ram.hpp"
#include "natives/rtc.hpp"
#include "platform/files.hpp"

namespace km::app {
namespace {

using test::FixtureGame;
using test::FixtureOptions;

// The fixture's routines by the step of the pass that calls them.
constexpr u32 gate_check = 0x02043030, gate_fallback = 0x02043064, gated_start = 0x0204065C,
              frame_start = 0x02040B58, frame_start_2 = 0x0204DC5C, reset_query = 0x02045A68,
              flow_prepare = 0x02070B50, flow_prepare_2 = 0x02072A78, pending_query = 0x02045A2C,
              gate_report = 0x0204032C, frame_end = 0x02042D24, frame_end_2 = 0x020468DC,
              sprite_draw_all = 0x020490E0, gated_end = 0x0204DEEC, wait_vblank = 0x02044EE8;
// The order in which boot is expected to call them, compared whole against the recorded ids.
constexpr u32 startup_routines[] = {0x02034A08, 0x02000B60, 0x02031BA0, 0x0203D8B0, 0x0203D8F4};

// Bits in the machine's `keys_in`; the tests combine them with `|`.
constexpr u16 key_a = 1u << 0, key_start = 1u << 3, lid_closed = 1u << 15;

// A fixture game booted without faults, its start-up calls forgotten.
void boot(FixtureGame& f) {
    ASSERT_EQ(f.error(), "");
    EXPECT_EQ(boot_machine(f.machine()), std::vector<std::string>{});
    // Clearing the calls leaves only those made by the passes that come after.
    test::clear_fixture_calls(f.bus());
}

// The file is truncated before the write, so the new bytes replace the whole header rather than
// overlaying it.
void write_header(const std::filesystem::path& content, const Bytes& header) {
    std::ofstream out(content / "fs/header.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header.data()),
              static_cast<std::streamsize>(header.size()));
}

TEST(Boot, RunsTheEntryCodeAndTheFiveStartupRoutines) {
    FixtureGame f;
    ASSERT_EQ(f.error(), "");
    EXPECT_EQ(boot_machine(f.machine()), std::vector<std::string>{});
    const std::vector<u32> expected(std::begin(startup_routines), std::end(startup_routines));
    EXPECT_EQ(test::fixture_call_ids(f.bus()), expected);
    EXPECT_TRUE(f.machine().faults.empty());
    EXPECT_FALSE(f.bus().arm9_entry);

    // The entry code installed the VBlank handler; the start-up routines lit both screens.
    EXPECT_EQ(bus_read_u32(f.bus(), 0x04000208), 1u);
    EXPECT_EQ(bus_read_u32(f.bus(), 0x04000210), 1u);
    // The word at 0x01FF8120 is itself an address; the word it points to must be nonzero once the
    // entry code has run.
    EXPECT_NE(bus_read_u32(f.bus(), bus_read_u32(f.bus(), 0x01FF8120)), 0u);
    EXPECT_EQ(bus_read_u16(f.bus(), 0x04000304), 0x820Fu);
    EXPECT_EQ(bus_read_u16(f.bus(), 0x05000000), test::fixture_top_backdrop);
    EXPECT_EQ(bus_read_u16(f.bus(), 0x05000400), test::fixture_bottom_backdrop);

    // The boot's own words.
    EXPECT_EQ(bus_read_u32(f.bus(), 0x027E3FFC), 0x01FF80D0u);
    EXPECT_EQ(bus_read_u32(f.bus(), 0x02FFFF9C), 0u);
    EXPECT_EQ(bus_read_u32(f.bus(), 0x027FFE00 + 0x0C), 0x4A524D51u);  // "QMRJ" of the header
}

TEST(Boot, AFaultInTheEntryCodeSkipsTheStartupRoutines) {
    // With `fault_at = 0` the entry code faults at once. The fault is returned by `boot_machine`
    // rather than kept in `machine().faults`, and no start-up routine is recorded.
    FixtureGame f({.fault_at = 0});
    ASSERT_EQ(f.error(), "");
    const std::vector<std::string> faults = boot_machine(f.machine());
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_TRUE(faults[0].starts_with("unhandled ARM instruction 0xe7f000f0")) << faults[0];
    EXPECT_TRUE(f.machine().faults.empty());
    EXPECT_EQ(test::fixture_call_ids(f.bus()), std::vector<u32>{});

    // The passes run anyway.
    EXPECT_EQ(run_pass(f.game()), pass_done);
    EXPECT_EQ(f.machine().passes, 1u);
}

TEST(Boot, ChipIdentifierFromTheHeader) {
    struct Case {
        const char* name;
        std::optional<std::size_t> header_size;  // none: no header file
        std::optional<u8> capacity;
        u32 chip_id;
        u32 rom_size;
    };
    // Each case expects the same identifier in four places: the machine, the bus, and the RAM
    // words at 0x027FF800 and 0x027FFC00.
    const Case cases[] = {
        {"the fixture's 64 MiB", std::nullopt, std::nullopt, 0x3FC2, 0x4000000},
        {"header of 20 bytes", 20, std::nullopt, 0xC2, 0},
        {"capacity byte 40", 0x200, 40, 0x1FC2, 0},
        {"capacity byte 0", 0x200, 0, 0xC2, 0x20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto edit = [&](const std::filesystem::path& content) {
            // With no size given, the fixture's own header stays as it was.
            if (!c.header_size) return;
            std::ifstream in(content / "fs/header.bin", std::ios::binary);
            Bytes header((std::istreambuf_iterator<char>(in)), {});
            // `resize` truncates the header, or pads it with zeros, to the wanted size; 0x200
            // bytes leaves room for byte 20 in the capacity cases.
            header.resize(*c.header_size);
            // The capacity byte sits at offset 20, so only cases whose size exceeds 20 bytes set
            // it.
            if (c.capacity) header[20] = *c.capacity;
            write_header(content, header);
        };
        // The edit receives the extracted content folder and changes it before the game is built
        // from it.
        FixtureGame f({}, edit);
        ASSERT_EQ(f.error(), "");
        boot_machine(f.machine());
        EXPECT_EQ(f.machine().boot_chip_id, c.chip_id);
        EXPECT_EQ(f.bus().chip_id, c.chip_id);
        EXPECT_EQ(f.bus().rom_size, c.rom_size);
        // This halfword reads 1 in every case, including the one without a header.
        EXPECT_EQ(bus_read_u16(f.bus(), 0x027FFC40), 1u);
        EXPECT_EQ(bus_read_u32(f.bus(), 0x027FF800), c.chip_id);
        EXPECT_EQ(bus_read_u32(f.bus(), 0x027FFC00), c.chip_id);
    }

    // Without a header the identifier stays 0; the entry code does not run (the bus knows no
    // entry) but the start-up routines do.
    FixtureGame f({}, [](const std::filesystem::path& content) {
        std::filesystem::remove(content / "fs/header.bin");
    });
    ASSERT_EQ(f.error(), "");
    EXPECT_EQ(boot_machine(f.machine()), std::vector<std::string>{});
    EXPECT_EQ(f.machine().boot_chip_id, 0u);
    EXPECT_EQ(bus_read_u32(f.bus(), 0x027FF800), 0u);
    EXPECT_EQ(bus_read_u16(f.bus(), 0x027FFC40), 1u);
    // The pointer word stays 0 because the entry code, which sets it in the first test, did not
    // run here.
    EXPECT_EQ(bus_read_u32(f.bus(), 0x01FF8120), 0u);
    EXPECT_EQ(test::fixture_call_ids(f.bus()).size(), 5u);
}

// One recorded call reduced to the routine's address and its r0 argument, so that whole sequences
// compare with `==`.
struct Call {
    u32 id;
    u32 r0;
    friend bool operator==(const Call&, const Call&) = default;
};
// gtest prints a `Call` in failure messages through this overload, in hex.
void PrintTo(const Call& c, std::ostream* out) {
    *out << std::hex << "0x" << c.id << "(" << c.r0 << ")";
}

// Drops every recorded field except id and r0, such as the pass flag, so the order tests compare
// only those two.
std::vector<Call> calls_of(const MemoryBus& bus) {
    std::vector<Call> calls;
    for (const test::FixtureCall& c : test::fixture_calls(bus)) calls.push_back({c.id, c.r0});
    return calls;
}

TEST(Pass, CallsTheGameInOrderWithTheGateOpenOrClosed) {
    FixtureGame open;
    boot(open);
    // The gate check gets the frame counter in r0 (41 here), and the pass raises the counter to
    // 42.
    bus_write_u32(open.bus(), test::fixture_frame_counter, 41);
    EXPECT_EQ(run_pass(open.game()), pass_done);
    const std::vector<Call> open_calls{{gate_check, 41},   {gated_start, 0},     {frame_start, 1},
                                       {frame_start_2, 0}, {reset_query, 0},     {gate_check, 0},
                                       {flow_prepare, 0},  {flow_prepare_2, 0},  {pending_query, 0},
                                       {gate_fallback, 0}, {gate_report, 0},     {frame_end, 0},
                                       {frame_end_2, 0},   {sprite_draw_all, 0}, {gate_check, 0},
                                       {gated_end, 0},     {wait_vblank, 0}};
    EXPECT_EQ(calls_of(open.bus()), open_calls);
    EXPECT_EQ(bus_read_u32(open.bus(), test::fixture_frame_counter), 42u);
    EXPECT_EQ(open.machine().passes, 1u);

    FixtureGame closed({.gate_closed = true});
    boot(closed);
    EXPECT_EQ(run_pass(closed.game()), pass_done);
    // With the gate closed, the fallback follows each gate check, and the gated start, the gated
    // end and both flow steps are skipped. `gate_report` then gets 1 rather than 0.
    const std::vector<Call> closed_calls{
        {gate_check, 0},  {gate_fallback, 0}, {frame_start, 0},   {frame_start_2, 0},
        {reset_query, 0}, {gate_check, 0},    {gate_fallback, 0}, {gate_fallback, 0},
        {gate_report, 1}, {frame_end, 0},     {frame_end_2, 0},   {sprite_draw_all, 0},
        {gate_check, 0},  {gate_fallback, 0}, {wait_vblank, 0}};
    EXPECT_EQ(calls_of(closed.bus()), closed_calls);
    // The counter was 0 after boot, so a closed pass still advances it by one.
    EXPECT_EQ(bus_read_u32(closed.bus(), test::fixture_frame_counter), 1u);
}

TEST(Pass, WaitsForTheVBlank) {
    FixtureGame f;
    boot(f);
    for (int i = 0; i < 3; ++i) run_pass(f.game());
    // Three passes advance the ticks by exactly three VBlank intervals, and the fixture's own
    // VBlank count reaches 3.
    EXPECT_EQ(f.machine().ticks, 3 * ticks_per_vblank);
    EXPECT_EQ(bus_read_u32(f.bus(), test::fixture_vblank_count), 3u);
    EXPECT_TRUE(f.machine().faults.empty());
}

TEST(Pass, AResetRequestStopsThePass) {
    FixtureGame f({.reset_at = 2});
    boot(f);
    EXPECT_EQ(run_pass(f.game()), pass_done);
    test::clear_fixture_calls(f.bus());
    bus_write_u32(f.bus(), 0x04000064, test::fixture_capture_control);

    // The reset pass ends right after `reset_query`: the frame counter stays at 1 and `passes`
    // does not count it.
    EXPECT_EQ(run_pass(f.game()), pass_reset);
    const std::vector<u32> ids{gate_check, gated_start, frame_start, frame_start_2, reset_query};
    EXPECT_EQ(test::fixture_call_ids(f.bus()), ids);
    EXPECT_EQ(bus_read_u32(f.bus(), test::fixture_frame_counter), 1u);
    EXPECT_EQ(f.machine().passes, 1u);
    EXPECT_EQ(f.machine().capture_flag, 0u);
    EXPECT_EQ(bus_read_u32(f.bus(), 0x04000064), test::fixture_capture_control);
}

TEST(Pass, AnswerThreeRaisesThePassFlagUntilTheGatedEnd) {
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "gate closed" : "gate open");
        FixtureGame f({.gate_closed = closed});
        boot(f);
        bus_write_u32(f.bus(), test::fixture_answer, 3);
        run_pass(f.game());
        bool after_query = false;
        for (const test::FixtureCall& call : test::fixture_calls(f.bus())) {
            // The flag is expected up only for calls after `reset_query`, not for `reset_query`
            // itself, because `after_query` is updated after the check.
            const bool raised = after_query && call.id != wait_vblank;
            // Once the gated end has run the flag is down again.
            EXPECT_EQ(call.pass_flag, raised || (closed && after_query) ? 1u : 0u)
                << std::hex << call.id;
            after_query = after_query || call.id == reset_query;
        }
        // With the gate closed, the gated end never runs, so the flag is still up after the pass,
        // through `wait_vblank` too.
        EXPECT_EQ(bus_read_u32(f.bus(), test::fixture_pass_flag), closed ? 1u : 0u);
    }
}

TEST(Pass, FrameCounterWraps) {
    FixtureGame f;
    boot(f);
    // The counter is 32 bits, so 0xFFFFFFFF plus one wraps to 0.
    bus_write_u32(f.bus(), test::fixture_frame_counter, 0xFFFFFFFF);
    run_pass(f.game());
    EXPECT_EQ(bus_read_u32(f.bus(), test::fixture_frame_counter), 0u);
    EXPECT_EQ(f.machine().passes, 1u);
}

TEST(Pass, DisplayCaptureOnlyWhenRequested) {
    // With `capture_at = 2`, only the second pass requests a capture. The first pass clears a flag
    // set by hand and leaves the control value 5 alone.
    FixtureGame f({.capture_at = 2});
    boot(f);
    f.machine().capture_flag = 1;
    f.machine().capture_control = 5;
    run_pass(f.game());
    EXPECT_EQ(f.machine().capture_flag, 0u);
    EXPECT_EQ(f.machine().capture_control, 5u);

    run_pass(f.game());
    EXPECT_EQ(f.machine().capture_flag, 1u);
    EXPECT_EQ(f.machine().capture_control, test::fixture_capture_control);
    // The register gets the fixture's control value with bit 31 cleared.
    EXPECT_EQ(bus_read_u32(f.bus(), 0x04000064), test::fixture_capture_control & ~(1u << 31));

    run_pass(f.game());
    EXPECT_EQ(f.machine().capture_flag, 0u);
}

// The fixture's 3D frames: every pass swaps in a new list of two triangles whose corners move,
// shown on BG0 of the top screen.
TEST(Pass, FixtureDrawsANewThreeDListEveryPass) {
    FixtureGame f({.draw_3d = true});
    boot(f);
    std::vector<std::vector<GxVertex>> seen;
    for (int pass = 0; pass < 3; ++pass) {
        const std::uint64_t identity = f.bus().gx.list_identity;
        run_pass(f.game());
        // Each pass swaps in exactly one new list, so the identity grows by one.
        EXPECT_EQ(f.bus().gx.list_identity, identity + 1);
        const PolygonList& list = f.bus().gx.list;
        ASSERT_EQ(list.polygons.size(), 2u);
        std::vector<GxVertex> corners;
        for (const GxPolygon& polygon : list.polygons)
            corners.insert(corners.end(), polygon.vertices.begin(), polygon.vertices.end());
        // Each pass's corners must differ from those of every earlier pass.
        for (const std::vector<GxVertex>& earlier : seen) EXPECT_NE(earlier, corners);
        seen.push_back(corners);
    }
    EXPECT_EQ(bus_read_u32(f.bus(), 0x04000000) & 0x108, 0x108u);
}

TEST(Pass, KeysReachTheGame) {
    FixtureGame f;
    boot(f);
    run_pass(f.game());
    EXPECT_FALSE(f.machine().asleep);
    EXPECT_FALSE(f.machine().save_dirty);

    // The fixture writes the frame counter (1 now) into the save while Start is held, and
    // sleeps while the lid is closed.
    f.machine().keys_in = key_a | key_start | lid_closed;
    run_pass(f.game());
    EXPECT_EQ(bus_read_u16(f.bus(), 0x05000000), test::fixture_top_backdrop ^ (0x9 << 5));
    // The key register reads 0x3F6, which is 0x3FF with bits 0 and 3 (A and Start) cleared; the
    // lid bit does not appear in it.
    EXPECT_EQ(bus_read_u16(f.bus(), 0x04000130), 0x3F6u);
    EXPECT_TRUE(f.machine().asleep);
    EXPECT_TRUE(f.machine().save_dirty);
    // The frame counter 1 is stored in the first four bytes, low byte first.
    EXPECT_EQ(f.machine().save_data[0], 1);
    EXPECT_EQ(f.machine().save_data[3], 0);
    EXPECT_EQ(f.machine().save_data[4], 0xFF);
}

TEST(Pass, FixedClockFollowsGuestTime) {
    FixtureGame f;
    boot(f);
    // With `fixed_clock` unset, the pass leaves a clock value set by hand as it was.
    const RtcTime written = split_rtc_time(86400 * 400);
    f.machine().rtc_now = written;
    run_pass(f.game());
    EXPECT_EQ(f.machine().rtc_now, written);

    // 10.5 seconds of guest time on a base of one day.
    f.machine().fixed_clock = 86400;
    // These ticks are 10.5 guest seconds; on the base of 86,400 the clock reads 86,410, so the
    // half second is dropped.
    f.machine().ticks = 5'498'388;
    // `next_vblank` is put one interval past the new tick count so the pass waits a single frame
    // from there.
    f.machine().next_vblank = f.machine().ticks + ticks_per_vblank;
    run_pass(f.game());
    EXPECT_EQ(f.machine().rtc_now, split_rtc_time(86410));
}

TEST(Pass, GateAsksTheFallbackOnlyWhenTheFirstRoutineRefuses) {
    FixtureGame f;
    boot(f);
    // An open gate answers on the first routine, which gets the 7 in r0, and the fallback is never
    // asked.
    EXPECT_TRUE(pass_gate(f.machine(), 7));
    EXPECT_EQ(calls_of(f.bus()), (std::vector<Call>{{gate_check, 7}}));

    test::clear_fixture_calls(f.bus());
    // Setting this fixture word makes the gate check refuse, so the fallback is asked next, with
    // r0 0.
    bus_write_u32(f.bus(), test::fixture_gate_closed, 1);
    EXPECT_FALSE(pass_gate(f.machine(), 7));
    EXPECT_EQ(calls_of(f.bus()), (std::vector<Call>{{gate_check, 7}, {gate_fallback, 0}}));
}

// The outside checks' two damaged folders, whose game code never returns from the pass's first
// call: eight bytes cut from the cartridge at 802,808 before extraction, or from the extracted
// ARM9 code at 382,292. With a small budget for the pass (the program's is 600 frames) the call
// faults once, the game's code stops and the passes after it run none.
TEST(Pass, CodeThatNeverReturnsEndsWithThePassBudget) {
    constexpr std::size_t cut = 8;
    const auto cut_cartridge = [](const std::filesystem::path& content) {
        // The cartridge is built with its own fault and capture points, cut, and extracted afresh
        // into the emptied content folder.
        auto cart = test::fixture_cartridge({.fault_at = 20, .capture_at = 10});
        ASSERT_TRUE(cart) << cart.error().text;
        Bytes rom = cart->rom;
        rom.erase(rom.begin() + 802'808, rom.begin() + 802'808 + cut);
        std::filesystem::remove_all(content);
        auto extracted = extract_game(rom, content, [](std::string_view, u64, u64) {});
        ASSERT_TRUE(extracted) << extracted.error().display();
    };
    const auto cut_code = [](const std::filesystem::path& content) {
        Bytes code = read_file(content / "fs/arm9.bin").value_or(Bytes{});
        // The code must be long enough for the cut to fall inside it.
        ASSERT_GT(code.size(), 382'292 + cut);
        code.erase(code.begin() + 382'292, code.begin() + 382'292 + cut);
        ASSERT_TRUE(write_file_whole(content / "fs/arm9.bin", code));
    };
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> damage;
    } cases[] = {{"the cartridge cut", cut_cartridge}, {"the ARM9 code cut", cut_code}};
    constexpr u64 budget = 200'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureGame f({}, c.damage);
        ASSERT_EQ(f.error(), "");
        GuestMachine& m = f.machine();
        boot_machine(m);
        // The budget is set after boot, so only the pass runs under it.
        m.host_work_budget = budget;

        const u64 start = instructions_run(m);
        run_pass(f.game());
        ASSERT_EQ(m.faults.size(), 1u);
        EXPECT_TRUE(m.faults[0].starts_with("instruction budget exhausted (pc "));
        // The chain ends at the gate check, the first routine the pass calls.
        EXPECT_TRUE(m.faults[0].ends_with("; chain 0x2043030]")) << m.faults[0];
        // Exactly the budget of instructions ran before the fault.
        EXPECT_EQ(instructions_run(m) - start, budget);
        EXPECT_TRUE(m.code_stopped);
        EXPECT_FALSE(m.host_work_end.has_value());

        // The passes after it only let their frames' time go by.
        m.faults.clear();
        // RAM and ticks are kept so the later passes can be shown to run no guest code and to take
        // no more than their frames' time.
        const Bytes ram = m.bus.main_ram;
        const u64 ticks = m.ticks;
        for (int i = 0; i < 3; ++i) run_pass(f.game());
        EXPECT_TRUE(m.faults.empty());
        EXPECT_EQ(m.bus.main_ram, ram);
        EXPECT_LE(m.ticks - ticks, 3 * ticks_per_vblank);
        // `passes` counts the faulting pass as well as the three after it.
        EXPECT_EQ(m.passes, 4u);
    }
}

}  // namespace
}  // namespace km::app
