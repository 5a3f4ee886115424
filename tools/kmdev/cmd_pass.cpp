// The front end's first step without the game: the fixture cartridge, whose ARM code stands in
// for the game where the pass and the boot call it, and a run of unpaced passes on a content
// folder.

#include <optional>
#include <string>
#include <vector>

#include "app/pass.hpp"
#include "guest/ram.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"
#include "support/fixture_cartridge.hpp"

namespace {

// Two commands for testing the pass without the game. fixture-rom turns option flags into
// km::test::FixtureOptions, builds the fixture cartridge from them and writes its ROM bytes to a
// file. pass opens a content folder as a game machine, boots it and runs a counted number of
// passes. It then prints the machine's counters followed by the boot faults and then each pass's
// faults, in the order they were collected.
int run_fixture_rom(const kmdev::Args& args);
int run_pass(const kmdev::Args& args);

const kmdev::Command fixture_rom_command{
    "fixture-rom",
    "OUT.nds [--gate-closed] [--reset-at N] [--fault-at N] [--capture-at N] [--draw-3d]",
    run_fixture_rom};
const kmdev::Command pass_command{"pass", "CONTENT --passes N", run_pass};

// The pass number after an option, or nothing when it is missing or not a number.
std::optional<std::uint32_t> pass_number(const kmdev::Args& args, std::size_t at) {
    // Returns nothing both when `at` is past the end, as with "--reset-at" as the last argument,
    // and when the text is not a 32-bit number.
    std::uint32_t value = 0;
    if (at >= args.size() || !kmdev::parse_u32(args[at], value)) return std::nullopt;
    return value;
}

int run_fixture_rom(const kmdev::Args& args) {
    // The first argument is the output path and must not look like an option.
    if (args.empty() || args[0].starts_with("--")) return kmdev::usage(fixture_rom_command);
    km::test::FixtureOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--gate-closed") {
            options.gate_closed = true;
            continue;
        }
        if (args[i] == "--draw-3d") {
            options.draw_3d = true;
            continue;
        }
        // Points at one of the three numbered option fields; any other text leaves it null and
        // gives usage.
        std::optional<std::uint32_t>* target = nullptr;
        if (args[i] == "--reset-at") target = &options.reset_at;
        if (args[i] == "--fault-at") target = &options.fault_at;
        if (args[i] == "--capture-at") target = &options.capture_at;
        if (target == nullptr) return kmdev::usage(fixture_rom_command);
        *target = pass_number(args, ++i);
        if (!*target) return kmdev::usage(fixture_rom_command);
    }
    auto cart = km::test::fixture_cartridge(options);
    if (!cart) return kmdev::fail(cart.error().text);
    auto written = km::write_file_whole(args[0], cart->rom);
    if (!written) return kmdev::fail(written.error().text);
    return 0;
}

int run_pass(const kmdev::Args& args) {
    std::uint64_t count = 0;
    // Exactly CONTENT --passes N, in that order.
    if (args.size() != 3 || args[1] != "--passes" || !kmdev::parse_number(args[2], count))
        return kmdev::usage(pass_command);
    auto opened = km::app::open_game_machine(args[0]);
    if (!opened) return kmdev::fail(opened.error().text);
    km::app::GameMachine& game = **opened;
    km::GuestMachine& m = game.machine;

    std::vector<std::string> lines;
    // Boot faults are collected before any pass runs.
    for (const std::string& fault : km::app::boot_machine(m))
        lines.push_back("boot_fault=" + fault);
    std::uint64_t resets = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Counts the passes whose result is pass_reset.
        if (km::app::run_pass(game) == km::app::pass_reset) ++resets;
        for (const std::string& fault : m.faults) lines.push_back("fault=" + fault);
        // Clearing after each pass keeps a fault from being listed again on later passes.
        m.faults.clear();
    }

    // Reads the guest word at the address km::lit gives for frame_counter_word.
    const std::uint32_t frame_counter =
        km::bus_read_u32(m.bus, km::lit(m, km::app::frame_counter_word));
    fmt::print("chip_id={:#x}\nrom_size={:#x}\npasses={}\nticks={}\nframe_counter={}\nresets={}\n",
               m.boot_chip_id, m.bus.rom_size, m.passes, m.ticks, frame_counter, resets);
    // Fault lines come after the counters: boot faults first, then the faults of each pass in
    // order.
    for (const std::string& line : lines) fmt::print("{}\n", line);
    return 0;
}

const kmdev::Register fixture_rom_registered{fixture_rom_command};
const kmdev::Register pass_registered{pass_command};

}  // namespace
