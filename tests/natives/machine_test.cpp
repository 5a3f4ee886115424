/*
 * Checks building a GuestMachine from a synthetic content folder, its boot run up to the first
 * start-up routine, and the kit that natives use: literal words from the static image, writing
 * output arguments, leading argument words and calling guest routines. make_machine builds each
 * machine from the content, so every put to the content comes before it. Writes through the bus
 * afterwards change guest memory but not the image that lit reads. StartupKind swaps in a
 * directory that answers a chosen kind at the first start-up routine, to show which kinds keep
 * that routine's hook after boot. Environment switches are read while the machine is built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "guest/ram.hpp"
#include "natives/machine.hpp"
#include "support/machine_fixture.hpp"
#include "support/scoped_env.hpp"

namespace km {
namespace {

using test::make_machine;
using test::ScopedEnv;
using test::StubCall;
using test::SyntheticContent;

TEST(NewGuestMachine, FreshMachine) {
    SyntheticContent content;
    content.put_word(0x02000FFC, 0xCAFEF00D);
    GuestMachine m = make_machine(content);
    // Save data starts as 524288 bytes of 0xFF and is not marked dirty.
    EXPECT_EQ(m.save_data, Bytes(524288, 0xFF));
    EXPECT_FALSE(m.save_dirty);
    EXPECT_EQ(m.next_vblank, 8753u);
    EXPECT_EQ(m.native_sp, 0x027E3778u);
    EXPECT_EQ(m.instruction_limit, 4'000'000'000u);
    EXPECT_EQ(m.ticks, 0u);
    EXPECT_EQ(m.passes, 0u);
    EXPECT_FALSE(m.fixed_clock.has_value());
    EXPECT_EQ(m.keys_in, 0u);
    EXPECT_FALSE(m.touch_in.has_value());
    EXPECT_EQ(m.rtc_now, (RtcTime{0, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(m.boot_chip_id, 0u);
    EXPECT_TRUE(m.faults.empty());

    // The bus holds the ARM9 image and the game file system; the tables and hooks are in.
    EXPECT_EQ(m.bus.arm9_entry, test::fixture_entry);
    EXPECT_EQ(bus_read_u32(m.bus, 0x02000FFC), 0xCAFEF00Du);
    EXPECT_TRUE(m.bus.game_files);
    EXPECT_EQ(m.natives, &machine_native_tables);
    // Every static hook address is hooked on the bus, but the first start-up routine is not.
    for (u32 address : static_hook_addresses()) ASSERT_TRUE(is_hooked(m.bus, address));
    EXPECT_FALSE(is_hooked(m.bus, first_startup_routine));

    // One copy of the image, read by the core's static words too.
    ASSERT_TRUE(m.static_image);
    // Compared by pointer, so the core's static words use the image's own byte buffer.
    EXPECT_EQ(m.static_words.bytes.get(), &m.static_image->bytes);
    EXPECT_EQ(m.static_image->content_dir, content.path());
    EXPECT_EQ(lit(m, 0x02000FFC), 0xCAFEF00Du);

    ASSERT_TRUE(m.snd.cache);
    EXPECT_EQ(m.snd.output_rate, 32768u);
    EXPECT_FALSE(m.snd.sequencer);
}

TEST(NewGuestMachine, TheBusLoadingErrorComesBack) {
    SyntheticContent content;
    StaticImage image = content.image();
    Bytes header(0x200, 0);
    // The header bytes 0x28 to 0x2B, read little-endian with byte 0x28 left at 0, give 0x023FFF00;
    // a 4096-byte image there runs past main RAM, so new_guest_machine returns that error.
    header[0x2B] = 0x02;
    header[0x2A] = 0x3F;
    header[0x29] = 0xFF;  // the ARM9 image would start 0x100 bytes before the end of main RAM
    test::write_test_file(content.path() / "fs/header.bin",
                          std::string(header.begin(), header.end()));
    // The header is written after image() yet still causes the error, so it is read from the
    // folder when the machine is built.
    const auto m = new_guest_machine(std::move(image));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text,
              "ram: the ARM9 image of 4096 bytes does not fit in main RAM at 0x23fff00");
}

TEST(NewGuestMachine, DiagnosticSwitches) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<u32> check_native;
        bool shadow;
        PcLogSettings pc_log;
    };
    // KM_CHECK_NATIVE takes hex with or without 0x, and a bare 0x or a non-UTF-8 value leaves it
    // unset. KM_SHADOW set to any UTF-8 value, even an empty one, gives an empty shadow table.
    // KM_PCLOG needs a start, a stop and a file name; extra fields are ignored and a leading + is
    // accepted, while -1, an empty file name or non-UTF-8 gives default settings.
    const Case cases[] = {
        {"KM_CHECK_NATIVE", "2001a58", 0x02001A58, false, {}},
        {"KM_CHECK_NATIVE", "0x2001A58", 0x02001A58, false, {}},
        {"KM_CHECK_NATIVE", "0x", std::nullopt, false, {}},
        {"KM_CHECK_NATIVE", "2001a58\xff", std::nullopt, false, {}},
        {"KM_SHADOW", "", std::nullopt, true, {}},
        {"KM_SHADOW", "verbose", std::nullopt, true, {}},
        {"KM_SHADOW", std::nullopt, std::nullopt, false, {}},
        {"KM_SHADOW", "\xc3", std::nullopt, false, {}},  // not UTF-8: unset
        {"KM_PCLOG", "2000800,2000900", std::nullopt, false, {}},
        {"KM_PCLOG",
         "2000800,2000900,log.txt",
         std::nullopt,
         false,
         {0x2000800, 0x2000900, "log.txt"}},
        {"KM_PCLOG",
         "0x2000800,+2000900,log.txt,more",
         std::nullopt,
         false,
         {0x2000800, 0x2000900, "log.txt"}},
        {"KM_PCLOG", "2000800,-1,log.txt", std::nullopt, false, {}},
        {"KM_PCLOG", "2000800,2000900,", std::nullopt, false, {}},  // no file name
        {"KM_PCLOG", "2000800,2000900,l\xf6g", std::nullopt, false, {}},
    };
    SyntheticContent content;
    for (const Case& c : cases) {
        // A nullopt value means the variable is unset for this case; the label prints it as
        // (unset).
        const ScopedEnv env(c.name, c.value);
        const GuestMachine m = make_machine(content);
        const std::string label = std::string(c.name) + "=" + c.value.value_or("(unset)");
        EXPECT_EQ(m.check_native, c.check_native) << label;
        ASSERT_EQ(m.shadow_table.has_value(), c.shadow) << label;
        if (c.shadow) {
            EXPECT_TRUE(m.shadow_table->empty()) << label;
        }
        EXPECT_EQ(m.pc_log.start_pc, c.pc_log.start_pc) << label;
        EXPECT_EQ(m.pc_log.stop_pc, c.pc_log.stop_pc) << label;
        EXPECT_EQ(m.pc_log.file, c.pc_log.file) << label;
    }
}

// A directory that answers one kind for the first start-up routine and the real tables elsewhere.
class StartupKind final : public NativeDirectory {
  public:
    explicit StartupKind(NativeEntry::Kind kind) : kind_(kind) {}
    // Only first_startup_routine answers the chosen kind, with no handler; every other lookup, SDK
    // query and overlay list comes from machine_native_tables.
    NativeEntry lookup_native(u32 address) const override {
        if (address != first_startup_routine) return machine_native_tables.lookup_native(address);
        return {kind_, nullptr, {}, "startup", ResultClass::Value};
    }
    std::optional<NativeEntry> lookup_sdk_native(u32 address) const override {
        return machine_native_tables.lookup_sdk_native(address);
    }
    std::span<const OverlayNative> overlay_natives() const override {
        return machine_native_tables.overlay_natives();
    }

  private:
    NativeEntry::Kind kind_;
};

constexpr u32 branch_to_startup = 0xEA00D080;              // at 0x2000800: b 0x2034A08
constexpr u32 store_to_zero[] = {0xE3A00000, 0xE5800000};  // mov r0, #0; str r0, [r0]

TEST(RunBootCode, StopsAtTheFirstStartupRoutine) {
    SyntheticContent content;
    content.put_word(test::fixture_entry, branch_to_startup);
    // The routine itself would fault if it ran.
    content.put_word(first_startup_routine, store_to_zero[0]);
    content.put_word(first_startup_routine + 4, store_to_zero[1]);
    const struct {
        NativeEntry::Kind kind;
        bool keeps_hook;
    } cases[] = {
        {NativeEntry::Kind::Handler, true},
        {NativeEntry::Kind::Labelled, true},
        {NativeEntry::Kind::NameOnly, false},
        {NativeEntry::Kind::None, false},
    };
    // Boot stops at the routine without running its faulting stores. Afterwards the hook stays
    // only for Handler and Labelled, arm9_entry is cleared and the call stack is empty.
    for (const auto& c : cases) {
        GuestMachine m = make_machine(content);
        const StartupKind directory(c.kind);
        // The machine holds a pointer to this loop-local directory, so the machine is only used
        // within the same iteration.
        m.natives = &directory;
        DecliningHost host;
        run_boot_code(m, host, *m.bus.arm9_entry);
        const int kind = static_cast<int>(c.kind);
        EXPECT_TRUE(m.faults.empty()) << kind << ": " << m.faults.front();
        EXPECT_FALSE(m.stop_at.has_value()) << kind;
        EXPECT_EQ(is_hooked(m.bus, first_startup_routine), c.keeps_hook) << kind;
        EXPECT_FALSE(m.bus.arm9_entry.has_value()) << kind;
        EXPECT_TRUE(m.call_stack.empty()) << kind;
    }

    // The real tables have neither a native nor a labelled routine there.
    GuestMachine m = make_machine(content);
    DecliningHost host;
    run_boot_code(m, host, test::fixture_entry);
    EXPECT_TRUE(m.faults.empty());
    EXPECT_FALSE(is_hooked(m.bus, first_startup_routine));
}

TEST(RunBootCode, AFaultOfTheEntryCodeStaysInTheMachine) {
    SyntheticContent content;
    content.put_word(test::fixture_entry, store_to_zero[0]);
    content.put_word(test::fixture_entry + 4, store_to_zero[1]);
    GuestMachine m = make_machine(content);
    DecliningHost host;
    // The entry code stores to address 0, outside the memory map; the fault is kept in m.faults,
    // no stop is set and the entry is still cleared.
    run_boot_code(m, host, test::fixture_entry);
    ASSERT_EQ(m.faults.size(), 1u);
    EXPECT_TRUE(m.faults[0].starts_with("memory access at 0x0 outside the memory map"))
        << m.faults[0];
    EXPECT_FALSE(m.stop_at.has_value());
    EXPECT_FALSE(is_hooked(m.bus, first_startup_routine));
    EXPECT_FALSE(m.bus.arm9_entry.has_value());
}

TEST(Kit, LiteralWordsOfTheImage) {
    SyntheticContent content(0x100);
    content.put_word(0x020000FC, 0x12345678);
    GuestMachine m = make_machine(content);
    // Overwriting guest memory leaves the answer from lit unchanged.
    bus_write_u32(m.bus, 0x020000FC, 0);  // guest memory is not the image
    EXPECT_EQ(lit(m, 0x020000FC), 0x12345678u);

    // A word the image does not hold (a damaged image) reads as 0 and stops the game's code,
    // once.
    EXPECT_EQ(lit(m, 0x020000FD), 0u);
    // Only the first bad read adds a fault; this second one, below the image, reads 0 without
    // adding another.
    EXPECT_EQ(lit(m, 0x01FFFFFC), 0u);
    EXPECT_EQ(m.faults, std::vector<std::string>{"address 0x20000fd outside the static image"});
    EXPECT_TRUE(m.code_stopped);
}

TEST(Kit, MachineOfAHandlersCore) {
    SyntheticContent content;
    GuestMachine m = make_machine(content);
    GuestCore& core = m;
    // machine_of recovers the GuestMachine from the GuestCore reference that handlers receive.
    EXPECT_EQ(&machine_of(core), &m);
}

TEST(Kit, OutputArgument) {
    SyntheticContent content;
    GuestMachine m = make_machine(content);
    constexpr u32 out = 0x02200000;
    const std::vector<u32> values{11, 22, 33, 44};
    const auto sentinel = [&] {
        for (u32 i = 0; i < 5; ++i) bus_write_u32(m.bus, out + 4 * i, 0xEEEEEEEE);
    };

    sentinel();
    std::vector<GuestArg> args{GuestArg::known(7), GuestArg::known(out)};
    // Index 1 holds the address, so the four values go to consecutive words; the untouched fifth
    // sentinel shows nothing is written past them.
    write_output_words(m, args, 1, values);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(bus_read_u32(m.bus, out + 4 * i), values[i]);
    EXPECT_EQ(bus_read_u32(m.bus, out + 16), 0xEEEEEEEEu);

    // A word-buffer argument with two slots takes only the first two values into its words,
    // replacing the nullopt, instead of writing to memory.
    args = {GuestArg::word_buffer({std::nullopt, 5})};
    write_output_words(m, args, 0, values);
    EXPECT_EQ(args[0].words, (std::vector<std::optional<u32>>{11, 22}));

    // Nothing for 0, an unknown or a missing argument.
    sentinel();
    args = {GuestArg::known(0), GuestArg::unknown()};
    // Index 0 is a known 0, index 1 is unknown and index 2 is past the end; none of them writes,
    // and args[0] stays 0.
    for (std::size_t index = 0; index < 3; ++index) write_output_words(m, args, index, values);
    EXPECT_EQ(args[0].value, 0u);
    EXPECT_EQ(bus_read_u32(m.bus, 0), 0u);
    EXPECT_EQ(bus_read_u32(m.bus, out), 0xEEEEEEEEu);
}

TEST(Kit, LeadingArgumentWords) {
    const std::vector<GuestArg> args{GuestArg::known(1), GuestArg::unknown(),
                                     GuestArg::word_buffer({9}), GuestArg::known(4),
                                     GuestArg::known(5)};
    // Unknown and word-buffer arguments give 0; with only two arguments the result has two words
    // and is not padded to four.
    EXPECT_EQ(leading_arg_words(args, 4), (std::vector<u32>{1, 0, 0, 4}));
    EXPECT_EQ(leading_arg_words(std::span(args).first(2), 4), (std::vector<u32>{1, 0}));
}

TEST(Kit, CallGuestWords) {
    SyntheticContent content;
    GuestMachine m = make_machine(content);
    DecliningHost host;
    constexpr u32 routine = 0x02100000;
    test::put_logging_stub(m.bus, routine, 77);
    const std::vector<u32> words{3, 4, 5};
    // Addresses 0 and 1 both return 0 without calling any stub.
    for (u32 address : {0u, 1u}) EXPECT_EQ(call_guest_words(m, host, address, words), 0u);
    EXPECT_TRUE(test::stub_calls(m.bus).empty());

    // Bit 0 is cleared: the routine runs as ARM code.
    EXPECT_EQ(call_guest_words(m, host, routine | 1, words), 77u);
    EXPECT_EQ(call_guest_words(m, host, routine, {}), 77u);
    // The arguments fill four slots with 0 for the missing ones: {3, 4, 5} arrives as {3, 4, 5,
    // 0}, and no arguments arrive as four zeros.
    EXPECT_EQ(test::stub_calls(m.bus),
              (std::vector<StubCall>{{routine, {3, 4, 5, 0}}, {routine, {0, 0, 0, 0}}}));
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
}

TEST(Fixtures, ReturnStub) {
    SyntheticContent content;
    GuestMachine m = make_machine(content);
    DecliningHost host;
    // The stub returns the given value whatever arguments it receives.
    test::put_return_stub(m.bus, 0x02100100, 0xFEEDBEEF);
    EXPECT_EQ(call_guest_words(m, host, 0x02100100, std::vector<u32>{1, 2}), 0xFEEDBEEFu);
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
}

}  // namespace
}  // namespace km
