/*
 * Tests ScriptMachine::load and ScriptMachine::synthetic. Loading reads the resource map's four
 * slot lists and the master directory script from the event folder. script() then resolves a
 * ScriptRef of slot, script and entry through a slot's file list into a parsed file, caching each
 * file it loads. The helpers write the content folder, and write_map replaces the resource map
 * JSON, so one folder can be reloaded with several maps.
 */
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "scene/script_machine.hpp"
#include "support/event_scripts.hpp"
#include "support/sbin_writer.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

using test::directory_script;
using test::pack_script_ref;
using test::SbinWriter;
using test::TempFolder;
using test::write_event_folder;

// A script with `entries` entries, all at one return.
Bytes script_with_entries(u32 entries) {
    SbinWriter writer;
    writer.label("end").op(test::sbin::ret);
    for (u32 i = 0; i < entries; ++i) writer.entry("end");
    return writer.build();
}

// The event folder relative to the content folder. Script files in it are named with four digits
// and .sbin, as in 0007.sbin.
const std::filesystem::path event_folder = "assets/arc/tmx_event.arc";

void write_map(const TempFolder& content, const std::string& json) {
    test::write_test_file(content / "engine/script_resource_map.json", json);
}

TEST(ScriptMachine, ResourceMapSlots) {
    TempFolder content;
    write_event_folder(content.path(), {{0, directory_script({{1, 0}})}}, {});
    // Slot 0 mixes entries that are not plain 16-bit numbers: -3, 2.5, "7" and null become 0,
    // 65537 keeps its low 16 bits as 1, and the largest u64 gives 0xFFFF.
    write_map(content, R"({"slots": {"0": {"entries": [-3, 2.5, "7", 65537, 12, null]},
                                        "1": {"entries": []}, "2": {"entries": [4]},
                                        "3": {"entries": [18446744073709551615]}}})");
    const auto machine = ScriptMachine::load(content.path());
    ASSERT_TRUE(machine) << machine.error().text;
    EXPECT_EQ(machine->slots()[0], (std::vector<u16>{0, 0, 0, 1, 12, 0}));
    EXPECT_EQ(machine->slots()[2], std::vector<u16>{4});
    EXPECT_EQ(machine->slots()[3], std::vector<u16>{0xFFFF});
    EXPECT_EQ(machine->folder(), content.path() / event_folder);

    // Each of slots 0 to 3 needs an entries array, and slots must be an object. Any gap gives the
    // same text.
    const std::string incomplete[] = {
        R"({"slots": {"0": {"entries": []}, "1": {"entries": []}, "2": {}, "3": {"entries": []}}})",
        R"({"slots": {"0": {"entries": []}, "1": {"entries": []}, "3": {"entries": []}}})",
        R"({"slots": {"0": {"entries": []}, "1": {"entries": {}}, "2": {"entries": []},
            "3": {"entries": []}}})",
        R"({"slots": []})",
        R"([1, 2])",
    };
    for (const auto& json : incomplete) {
        write_map(content, json);
        const auto failed = ScriptMachine::load(content.path());
        ASSERT_FALSE(failed) << json;
        EXPECT_EQ(failed.error().text, "resource map slot") << json;
    }

    write_map(content, "{\"slots\": ");
    const auto bad_json = ScriptMachine::load(content.path());
    ASSERT_FALSE(bad_json);
    // A JSON syntax error carries its line and column.
    EXPECT_TRUE(bad_json.error().text.starts_with("line 1, column ")) << bad_json.error().text;

    std::filesystem::remove(content / "engine/script_resource_map.json");
    const auto missing = ScriptMachine::load(content.path());
    ASSERT_FALSE(missing);
    // A missing map is reported with its file name.
    EXPECT_NE(missing.error().text.find("script_resource_map.json"), std::string::npos);
}

TEST(ScriptMachine, MasterDirectoryScript) {
    const std::array<std::vector<u16>, 4> slots = {};
    // Only the exact, lower-case extension counts, and more than 1,000 pairs.
    {
        TempFolder content;
        write_event_folder(content.path(), {{1, directory_script({{7, 0}})}}, slots);
        // 0001.sbin becomes 0002.SBIN and is skipped, and 0003.sbin holds exactly 1,000 pairs, so
        // no file qualifies.
        std::filesystem::rename(content / "assets/arc/tmx_event.arc/0001.sbin",
                                content / "assets/arc/tmx_event.arc/0002.SBIN");
        write_event_folder(content.path(), {{3, directory_script({{7, 0}}, 1000)}}, slots);
        const auto machine = ScriptMachine::load(content.path());
        ASSERT_FALSE(machine);
        EXPECT_EQ(machine.error().text, "no master directory script found");
    }
    // The first by name is the directory; the files after it are not read (a folder named as a
    // script would fail the read).
    {
        TempFolder content;
        // 0000.sbin is a plain script without enough pairs, so 0001.sbin, the first that
        // qualifies, becomes the directory, and key 10 from 0002.sbin never appears.
        write_event_folder(content.path(),
                           {{1, directory_script({{0xA0001234, 0x0312A00B}, {9, 1}})},
                            {2, directory_script({{9, 2}, {10, 3}})},
                            {0, script_with_entries(1)}},
                           slots);
        std::filesystem::create_directories(content / "assets/arc/tmx_event.arc/0003.sbin");
        const auto machine = ScriptMachine::load(content.path());
        ASSERT_TRUE(machine) << machine.error().text;
        // A reference word splits into slot, script and entry: 0x0312A00B gives slot 0x03 from the
        // top byte, script 0x12A from the next 12 bits and entry 0x00B from the low 12 bits.
        EXPECT_EQ(machine->directory().at(0xA0001234), (ScriptRef{3, 0x12A, 0x00B}));
        EXPECT_EQ(machine->directory().at(9), (ScriptRef{0, 0, 1}));
        EXPECT_FALSE(machine->directory().contains(10));
        EXPECT_EQ(machine->directory().size(), 1001u);
    }
    // A pair count beyond the file: the records that lie wholly inside it, a repeated key
    // keeping the later reference.
    {
        TempFolder content;
        Bytes directory = directory_script({{5, 1}, {5, 2}}, 1003);
        directory.resize(directory.size() - 5);  // the last record cut
        // The pair count at offset 48 is raised to 5,000, far past the shortened file.
        test::put_be32(directory, 48, 5000);
        write_event_folder(content.path(), {{0, directory}}, slots);
        const auto machine = ScriptMachine::load(content.path());
        ASSERT_TRUE(machine) << machine.error().text;
        EXPECT_EQ(machine->directory().size(), 1001u);  // 1,002 records, key 5 twice
        EXPECT_EQ(machine->directory().at(5), (ScriptRef{0, 0, 2}));
    }
    {
        TempFolder content;
        write_event_folder(content.path(), {}, slots);
        // Without the event folder the load fails, and the error names the folder.
        std::filesystem::remove_all(content / event_folder);
        const auto machine = ScriptMachine::load(content.path());
        ASSERT_FALSE(machine);
        EXPECT_NE(machine.error().text.find("tmx_event.arc"), std::string::npos);
    }
}

TEST(ScriptMachine, LoadsScriptsOnceByReference) {
    TempFolder content;
    // Slot 0 lists files 7, 8 and 9, and slot 3 lists file 7. 0008.sbin is 63 bytes, one short of
    // a header, and 0009.sbin is never written.
    write_event_folder(
        content.path(),
        {{0, directory_script({{1, 0}})}, {7, script_with_entries(3)}, {8, Bytes(63, 0)}},
        {{{7, 8, 9}, {}, {}, {7}}});
    const auto machine = ScriptMachine::load(content.path());
    ASSERT_TRUE(machine) << machine.error().text;

    struct Failure {
        ScriptRef ref;
        std::string text;
    };
    // Slot 4 is past the four slots, slot 1 is empty, script 3 is past slot 0's three files, and
    // entry 3 is past the three entries of 0007.sbin.
    const Failure failures[] = {
        {{4, 0, 0}, "invalid slot"},
        {{1, 0, 0}, "invalid script reference slot/script 1/0"},
        {{0, 3, 0}, "invalid script reference slot/script 0/3"},
        {{0, 1, 0}, "bad SBIN header"},
        {{0, 0, 3}, "0007.sbin entry 3 is out of range"},
    };
    for (const auto& f : failures) {
        const auto script = machine->script(f.ref);
        ASSERT_FALSE(script) << f.text;
        EXPECT_EQ(script.error().text, f.text);
    }
    const auto missing = machine->script({0, 2, 0});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find("0009.sbin"), std::string::npos) << missing.error().text;

    // Loaded once: the range failure above already cached 0007.sbin for slot 0, so its file is
    // no longer needed; slot 3 lists the same file but is a script of its own.
    std::filesystem::remove(content / event_folder / "0007.sbin");
    const auto cached = machine->script({0, 0, 2});
    ASSERT_TRUE(cached) << cached.error().text;
    EXPECT_EQ((*cached)->slot, 0u);
    EXPECT_EQ((*cached)->index, 0u);
    EXPECT_EQ((*cached)->file, 7u);
    EXPECT_EQ((*cached)->script.entries.size(), 3u);
    // Another entry of the same script returns the very object already cached.
    EXPECT_EQ(machine->script({0, 0, 0}).value(), *cached);
    // Slot 3 has its own cache entry, so it needs 0007.sbin from disk, which has been removed.
    EXPECT_FALSE(machine->script({3, 0, 0}));

    // A script that failed to load is tried again.
    ASSERT_TRUE(write_file_whole(content / event_folder / "0008.sbin", script_with_entries(1)));
    EXPECT_TRUE(machine->script({0, 1, 0}));
}

TEST(ScriptMachine, SyntheticMachine) {
    // Scripts are listed in slot 0 by position. Each directory triple is event id, script and
    // entry, and a repeated id keeps the later one, so 0x10 ends at {0, 0, 0}.
    const auto machine = ScriptMachine::synthetic({script_with_entries(1), script_with_entries(2)},
                                                  {{0x10, 1, 1}, {0x20, 0, 0}, {0x10, 0, 0}});
    ASSERT_TRUE(machine) << machine.error().text;
    EXPECT_EQ(machine->slots()[0], (std::vector<u16>{0, 1}));
    EXPECT_TRUE(machine->slots()[1].empty());
    EXPECT_TRUE(machine->folder().empty());
    EXPECT_EQ(machine->directory(),
              (std::map<u32, ScriptRef>{{0x10, {0, 0, 0}}, {0x20, {0, 0, 0}}}));
    const auto second = machine->script({0, 1, 1});
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ((*second)->file, 1u);
    // Script 1 was built with two entries, so it has none at index 2.
    EXPECT_EQ(machine->script({0, 1, 2}).error().text, "0001.sbin entry 2 is out of range");

    // Ten bytes are shorter than a header, so the whole synthetic machine fails.
    const auto bad = ScriptMachine::synthetic({script_with_entries(1), Bytes(10, 0)}, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "synthetic script");
}

}  // namespace
}  // namespace km::scene
