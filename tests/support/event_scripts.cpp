#include "support/event_scripts.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/sbin_writer.hpp"

namespace km::test {

void write_event_folder(const std::filesystem::path& content, const std::map<u16, Bytes>& files,
                        const std::array<std::vector<u16>, 4>& slots) {
    const auto folder = content / "assets/arc/tmx_event.arc";
    std::filesystem::create_directories(folder);
    for (const auto& [number, bytes] : files)
        (void)write_file_whole(folder / fmt::format("{:04}.sbin", number), bytes);
    Json map = Json::object();
    for (std::size_t slot = 0; slot < slots.size(); ++slot)
        map["slots"][std::to_string(slot)]["entries"] = slots[slot];
    std::filesystem::create_directories(content / "engine");
    (void)write_file_whole(content / "engine/script_resource_map.json",
                           json_text(map, JsonStyle::Indented));
}

void write_event_scripts(const std::filesystem::path& content) {
    using namespace sbin;
    std::map<u16, Bytes> files;
    files[0] = directory_script({
        {arithmetic_event, pack_script_ref(0, 0, 0)},
        {calling_event, pack_script_ref(0, 1, 0)},
        {faulting_event, pack_script_ref(0, 1, 1)},
        {helper_key, pack_script_ref(2, 0, 0)},
        {after_key, pack_script_ref(2, 1, 0)},
        {broken_key, pack_script_ref(3, 0, 5)},
    });

    // -7 / 2, rounded toward zero.
    SbinWriter arithmetic;
    arithmetic.label("divide")
        .op(set16, {7})
        .op(negate)
        .op(push)
        .op(set16, {2})
        .op(push)
        .op(div)
        .op(ret);
    arithmetic.label("bad").op(21);
    arithmetic.entry("divide").entry("bad");
    files[1] = arithmetic.build();

    SbinWriter event;
    event.label("calling")
        .op(clear_text, {0})
        .text(0, "Good morning.")
        .op(show)
        .op(set16, {helper_value})
        .op32(call, helper_key)
        .op(ret);
    event.label("faulting").op32(call, broken_key).op(ret);
    event.entry("calling").entry("faulting");
    files[2] = event.build();

    // The memory of slot 2, written here and read by the next script of the slot.
    const u32 shared = value_ref(2, 16);
    SbinWriter helper;
    helper.label("store").op(store, {0}).op32(ret_key, after_key);
    helper.entry("store").reference(shared);
    files[3] = helper.build();

    // Shows the value at the reference in the slot's memory as the command's one argument.
    const auto show_memory = [&](SbinWriter& writer) -> SbinWriter& {
        return writer.label("show")
            .op(load, {0})
            .op(push)
            .op(one)
            .op(push)
            .op32(command, shown_command)
            .op(drop, {2})
            .entry("show")
            .reference(shared);
    };
    // Slot 2's memory, then the hand-over to slot 3.
    SbinWriter after;
    show_memory(after).op32(set32, handover_reference).op(ret);
    files[4] = after.build();
    // Slot 3's own memory, which holds 0.
    SbinWriter handover;
    show_memory(handover).op(zero).op(ret);
    files[5] = handover.build();

    write_event_folder(content, files, {{{1, 2}, {}, {3, 4}, {5}}});
}

}  // namespace km::test
