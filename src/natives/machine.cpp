/*
 * Builds GuestMachine records and provides the kit the natives use. new_guest_machine reads the
 * widths, speakers, bus and game files from the image's content folder before moving the image
 * into shared ownership, so the core's static words alias the machine's own copy. Both builders
 * set `natives` before they install the static hooks. run_boot_code marks the first start-up
 * routine as a stopping point for one run. Afterwards it keeps that routine's hook only when the
 * lookup holds a handler or a labelled routine there. The other helpers turn arguments and literal
 * words into plain guest calls.
 */
#include "natives/machine.hpp"

#include "content/game_fs.hpp"
#include "guest/irq.hpp"
#include "guest/profile.hpp"
#include "guest/ram.hpp"
#include "guest/runner.hpp"

namespace km {

const NativeTables machine_native_tables;

Result<GuestMachine> new_guest_machine(StaticImage image) {
    GuestMachine m;
    m.widths = load_proportional_widths(image.content_dir);
    m.speakers = load_speaker_map(image.content_dir);
    m.bus = KM_TRY(new_memory_bus(image));
    m.bus.game_files = std::make_shared<GameFs>(open_game_fs(image.content_dir));

    // The image's content_dir has already been read above, so it can be moved now; the aliasing
    // pointer below keeps the whole image alive while exposing only its bytes.
    auto shared = std::make_shared<const StaticImage>(std::move(image));
    m.static_words = {std::shared_ptr<const Bytes>(shared, &shared->bytes), shared->base};
    m.static_image = std::move(shared);

    read_diagnostic_switches(m);
    m.snd = new_snd7_state();
    m.save_data.assign(save_memory_size, 0xFF);
    m.pc_log = read_pc_log_switch();

    // machine_of tells a GuestMachine from a bare core by this pointer.
    m.natives = &machine_native_tables;
    install_hooks(m, static_hook_addresses());
    return m;
}

GuestMachine new_bare_guest_machine() {
    GuestMachine m;
    m.bus = new_bare_bus();
    m.snd = new_snd7_state();
    m.natives = &machine_native_tables;
    install_hooks(m, static_hook_addresses());
    return m;
}

void run_boot_code(GuestMachine& m, GuestHost& host, u32 entry) {
    // The hook and stop_at together make the run halt when control reaches the routine.
    m.stop_at = first_startup_routine;
    rehook(m.bus, first_startup_routine);
    std::vector<GuestArg> none;
    run_guest_code(m, host, entry, none);
    m.stop_at.reset();
    // Any kind other than a handler or a labelled routine, such as a name alone, loses the hook
    // added for the run.
    const NativeEntry::Kind kind = m.natives->lookup_native(first_startup_routine).kind;
    if (kind != NativeEntry::Kind::Handler && kind != NativeEntry::Kind::Labelled)
        unhook(m.bus, first_startup_routine);
    m.bus.arm9_entry.reset();
}

u32 lit(GuestCore& core, u32 address) {
    const std::optional<u32> word = read_static_word(core, address);
    if (!word) [[unlikely]] {
        static_image_fault(core, address);
        return 0;
    }
    return *word;
}

void write_output_words(GuestCore& core, std::span<GuestArg> args, std::size_t index,
                        std::span<const u32> values) {
    if (index >= args.size()) return;
    GuestArg& arg = args[index];
    switch (arg.tag) {
        case GuestArg::Tag::Known:
            // A known 0 is a null pointer: nothing is written.
            if (arg.value == 0) return;
            for (std::size_t i = 0; i < values.size(); ++i)
                bus_write_u32(core.bus, arg.value + static_cast<u32>(4 * i), values[i]);
            return;
        case GuestArg::Tag::WordBuffer:
            // Values beyond the buffer's slots are dropped.
            for (std::size_t i = 0; i < values.size() && i < arg.words.size(); ++i)
                arg.words[i] = values[i];
            return;
        case GuestArg::Tag::Unknown:
            return;
    }
}

std::vector<u32> leading_arg_words(std::span<const GuestArg> args, std::size_t count) {
    std::vector<u32> words;
    for (std::size_t i = 0; i < count && i < args.size(); ++i) words.push_back(arg_value(args, i));
    return words;
}

u32 call_guest_words(GuestCore& core, GuestHost& host, u32 address, std::span<const u32> words) {
    // Addresses 0 and 1 make no call; any other address has its Thumb bit cleared before the call.
    if (address < 2) return 0;
    return call_guest_known(core, host, address & ~1u, words);
}

u32 forward_arguments(GuestCore& core, GuestHost& host, std::span<const GuestArg> args,
                      u32 literal) {
    // With two arguments passed, only those two words go to the routine.
    const std::vector<u32> words = leading_arg_words(args, 4);
    return call_guest_words(core, host, lit(core, literal), words);
}

}  // namespace km
