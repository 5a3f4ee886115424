/*
 * Builds the scene fixture's event scripts with SbinWriter and writes them, with a per-slot
 * resource map, into a content folder. write_event_scripts assembles the directory script 0000 and
 * scripts 1 to 8, and write_event_folder writes them and the map. A directory reference packs
 * slot, script and entry, and its script number indexes that slot's list in the map. So the order
 * of the lists in the final call fixes what every directory entry resolves to.
 */
#include "support/event_scripts.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/sbin_writer.hpp"
#include "support/scene_resource_fixture.hpp"

namespace km::test {

namespace {

using namespace sbin;

// The events that run in step with a scene: each ends with 0 in the accumulator.
Bytes scene_events_script() {
    // Each labelled block ends with zero then ret, so the accumulator holds 0 on return.
    SbinWriter events;
    events.label("plain").host_command(104, {5, 30});
    events.host_command(52, {2});
    events.show_text("Mio", "Good\nmorning.");
    events.host_command(85, {0x10E6}).op(zero).op(ret);

    events.label("wait").host_command(68, {3});
    events.host_command(1);
    events.host_command(52, {1}).op(zero).op(ret);

    events.label("fade").host_command(14, {10});
    events.host_command(1);
    events.host_command(52, {1}).op(zero).op(ret);

    events.label("voice").host_command(92, {7});
    events.show_text("Mio", "Hello.");
    events.host_command(52, {1}).op(zero).op(ret);

    // Each answer becomes the mood of the face that follows.
    const auto answer_as_mood = [&] {
        // Reads the accumulator, pushes it and then the count 1, runs command 52 and drops those
        // two stack words.
        events.op(get_a, {0}).op(push).op(one).op(push).op32(command, 52).op(drop, {2});
    };
    events.label("choice").show_text("Mio", "Tea or coffee?", 2);
    answer_as_mood();
    events.show_text("Mio", "Milk?", 3);
    answer_as_mood();
    events.op(zero).op(ret);

    // Entries are numbered in declaration order, so plain is entry 0 and choice entry 4, matching
    // pack_script_ref(0, 2, 0) to (0, 2, 4) in the directory.
    events.entry("plain").entry("wait").entry("fade").entry("voice").entry("choice");
    return events.build();
}

// A scene of the first heroine and the event before it, which sets the camera preset twice.
Bytes heroine_scene_script() {
    SbinWriter events;
    events.label("before").host_command(6, {0});
    // Preset 0 and then scene_previous_preset, 1, leave the camera on preset 1 when the scene
    // starts.
    events.host_command(6, {scene_previous_preset}).op(zero).op(ret);

    events.label("scene").host_command(104, {scene_bgm, 30});
    events.host_command(14, {10});
    events.host_command(2);
    events.host_command(52, {2});
    events.host_command(435, {500, 0});
    events.host_command(92, {scene_voice_clip});
    events.host_command(1);
    events.host_command(7, {scene_camera_move_preset, scene_camera_move_frames});
    // The block id is a u32 constant while the command arguments are i32, hence the cast.
    events.host_command(302, {10, static_cast<i32>(scene_prop_block), 0});
    events.host_command(15, {0, 4});
    events.show_text("Mio", "Hello.");
    events.op(zero).op(ret);

    events.entry("before").entry("scene");
    return events.build();
}

// Entry 0 lies in the header, where the string-base word begins with opcode 5; the script has
// no strings.
Bytes bad_opcode_script() {
    SbinWriter writer;
    writer.label("end").op(ret).entry("end");
    Bytes bytes = writer.build();
    // Big-endian 0x05000000 puts the byte 5 at offset 12 and zeros at 13 to 15; the word at 64 is
    // then set to 12.
    put_be32(bytes, 12, 0x05000000);
    put_be32(bytes, 64, 12);
    return bytes;
}

}  // namespace

void write_event_folder(const std::filesystem::path& content, const std::map<u16, Bytes>& files,
                        const std::array<std::vector<u16>, 4>& slots) {
    const auto folder = content / "assets/arc/tmx_event.arc";
    std::filesystem::create_directories(folder);
    // Number 7 becomes 0007.sbin; the write results are discarded.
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
    // calling_event's (0, 1, 0) resolves to slot 0's second file, 2, entry 0. broken_key's entry 5
    // exceeds the single entry of file 5. Two ids share (0, 4, 1).
    files[0] = directory_script({
        {arithmetic_event, pack_script_ref(0, 0, 0)},
        {calling_event, pack_script_ref(0, 1, 0)},
        {faulting_event, pack_script_ref(0, 1, 1)},
        {helper_key, pack_script_ref(2, 0, 0)},
        {after_key, pack_script_ref(2, 1, 0)},
        {broken_key, pack_script_ref(3, 0, 5)},
        {plain_event, pack_script_ref(0, 2, 0)},
        {wait_event, pack_script_ref(0, 2, 1)},
        {fade_event, pack_script_ref(0, 2, 2)},
        {voice_text_event, pack_script_ref(0, 2, 3)},
        {choice_event, pack_script_ref(0, 2, 4)},
        {bad_opcode_event, pack_script_ref(0, 3, 0)},
        {scene_before_event, pack_script_ref(0, 4, 0)},
        {heroine_scene_event, pack_script_ref(0, 4, 1)},
        {fixture_event_in_second, pack_script_ref(0, 4, 1)},
    });

    // -7 / 2, rounded toward zero.
    SbinWriter arithmetic;
    // Leaves -3 in the accumulator, not -4.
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
    // Sets the accumulator to helper_value just before the call, so the called store writes that
    // value out.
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
    // Stores the accumulator through reference 0, the shared one, then returns to after_key's
    // entry.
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
    // After showing the stored value, loads handover_reference into the accumulator before ret.
    show_memory(after).op32(set32, handover_reference).op(ret);
    files[4] = after.build();
    // Slot 3's own memory, which holds 0.
    SbinWriter handover;
    show_memory(handover).op(zero).op(ret);
    files[5] = handover.build();

    files[6] = scene_events_script();
    files[7] = bad_opcode_script();
    files[8] = heroine_scene_script();
    // Slot 0 lists files 1, 2, 6, 7 and 8, slot 1 none, slot 2 files 3 and 4, and slot 3 file 5;
    // file 0 is in no slot.
    write_event_folder(content, files, {{{1, 2, 6, 7, 8}, {}, {3, 4}, {5}}});
}

}  // namespace km::test
