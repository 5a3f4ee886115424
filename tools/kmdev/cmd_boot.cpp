// Builds the whole machine from a content folder and runs the game's entry code up to its first
// start-up routine, as the program's boot does.

#include <optional>

#include "content/static_image.hpp"
#include "guest/ram.hpp"
#include "kmdev.hpp"
#include "natives/machine.hpp"

namespace {

int run_boot(const kmdev::Args& args);

const kmdev::Command boot_command{"boot", "CONTENT [--entry ADDRESS]", run_boot};

// Only two forms are accepted: `CONTENT` or `CONTENT --entry ADDRESS`. Any other order or count
// shows the usage.
int run_boot(const kmdev::Args& args) {
    std::optional<std::uint32_t> entry;
    if (args.size() == 3 && args[1] == "--entry") {
        std::uint32_t address = 0;
        if (!kmdev::parse_u32(args[2], address)) return kmdev::usage(boot_command);
        entry = address;
    } else if (args.size() != 1) {
        return kmdev::usage(boot_command);
    }
    auto image = km::load_static_image(args[0]);
    if (!image) return kmdev::fail(image.error().text);
    // The loaded image is moved into the machine.
    auto machine = km::new_guest_machine(std::move(*image));
    if (!machine) return kmdev::fail(machine.error().text);
    // An explicit `--entry` wins; otherwise the machine's ARM9 entry is used, and without either
    // the command fails.
    if (!entry) entry = machine->bus.arm9_entry;
    if (!entry)
        return kmdev::fail(
            "the content folder has no ARM9 entry point (fs/header.bin and fs/arm9.bin): give "
            "--entry ADDRESS");

    km::DecliningHost host;
    km::run_boot_code(*machine, host, *entry);
    // Prints the tick count, then 1 or 0 for whether the first start-up routine is hooked, then
    // one line per recorded fault.
    fmt::print("ticks={}\n", machine->ticks);
    fmt::print("hook={}\n", km::is_hooked(machine->bus, km::first_startup_routine) ? 1 : 0);
    for (const std::string& fault : machine->faults) fmt::print("fault={}\n", fault);
    return 0;
}

const kmdev::Register registered_boot{boot_command};

}  // namespace
