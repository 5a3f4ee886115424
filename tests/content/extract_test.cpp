/*
 * Tests the game extraction end to end: walking the cartridge's name and allocation tables into
 * RomFile entries, rejecting damaged tables and file names that cannot be paths, and extract_game,
 * which fills a content folder with fs/, assets/, engine/ and manifest.json. Dumps come from
 * CartridgeBuilder and are damaged by patching single words or bytes. Extraction first writes to a
 * staging folder beside the destination and only replaces the destination when it succeeds. The
 * tests therefore also check the parent folder's listing before and after, for both successful and
 * failing runs.
 */
#include <gtest/gtest.h>

#include <set>

#include "content/extract.hpp"
#include "content/rom.hpp"
#include "content/sha1.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/archive_writer.hpp"
#include "support/cartridge.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::ArchiveEntry;
using test::CartridgeBuilder;
using test::Data;

// Writes value little-endian into bytes[at] to bytes[at + 3], with no bounds check, so the caller
// keeps at + 4 within the buffer.
void put32(Data& bytes, std::size_t at, u32 value) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<u8>(value >> (8 * k));
}

// Maps each regular file's path, relative to folder and written with forward slashes, to its
// contents. Folders themselves, including empty ones, leave no entry.
std::map<std::string, Data> tree(const fs::path& folder) {
    std::map<std::string, Data> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).generic_string()] =
                read_file(entry.path()).value();
    return files;
}

// value() makes a missing or unparsable file end the test with an exception instead of a silent
// empty result.
Json read_json_file(const fs::path& path) {
    return parse_json(read_text_file(path).value()).value();
}

// The overlay and the empty folder produce no entries, so only the five named files are listed,
// including the zero-length one.
TEST(FileTables, WalkedInTableOrderWithTheirIds) {
    const auto cart = CartridgeBuilder()
                          .overlay({.id = 0, .bytes = Data(16, 1)})
                          .file("top.bin", Data(5, 1))
                          .file("a/one.bin", Data(7, 2))
                          .file("a/b/two.bin", Data(0, 3))
                          .file("a/three.bin", Data(9, 4))
                          .folder("empty")
                          .file("z.bin", Data(3, 5))
                          .build();
    const auto files = walk_file_tables(cart.rom);
    ASSERT_TRUE(files) << files.error().display();
    std::vector<RomFile> expected;
    // The builder's own file list supplies the expected paths, byte ranges and ids, in table
    // order.
    for (const auto& f : cart.files) expected.push_back({f.path, f.start, f.end, f.id});
    EXPECT_EQ(*files, expected);
    ASSERT_EQ(files->size(), 5u);
    EXPECT_EQ((*files)[2].rom_path, "a/b/two.bin");  // a folder's files at the place of its entry
    EXPECT_EQ((*files)[3].rom_path, "a/three.bin");
}

// For example, 2 gives "d/d/f.bin". The folder depth equals levels.
std::string nested_path(int levels) {
    std::string path;
    for (int i = 0; i < levels; ++i) path += "d/";
    return path + "f.bin";
}

TEST(FileTables, DamagedTables) {
    struct Case {
        std::string name;
        std::function<Data()> dump;
        std::string text;
    };
    // The lambda returns a fresh builder each time, so every case patches its own dump.
    const auto with_files = [] {
        return CartridgeBuilder().file("a/x.bin", Data(4, 1)).file("y.bin", Data(4, 2));
    };
    const Case cases[] = {
        {"33 levels",
         [] { return CartridgeBuilder().file(nested_path(33), Data(1, 1)).build().rom; },
         "directory loop"},
        {"a folder entered twice",
         [&] {
             auto cart = with_files().build();
             // The root's first entry is folder "a": length byte, name, then its id.
             const std::size_t id_at = cart.layout.fnt_offset + 8 * 2 + 2;
             // The bytes 0x00, 0xF0 store the folder's id as 0xF000 little-endian, so the walk
             // enters a folder twice.
             cart.rom[id_at] = 0x00;
             cart.rom[id_at + 1] = 0xF0;
             return cart.rom;
         },
         "directory loop"},
        {"end below start",
         [&] {
             auto cart = with_files().build();
             const auto& file = cart.files[0];
             // The record for a file is 8 bytes at fat_offset + 8 * id, with the end in its second
             // word. An end of start - 1 is one below its start.
             put32(cart.rom, cart.layout.fat_offset + 8 * file.id + 4, file.start - 1);
             return cart.rom;
         },
         "a/x.bin outside the image"},
        {"end past the dump",
         [&] {
             auto cart = with_files().build();
             put32(cart.rom, cart.layout.fat_offset + 8 * cart.files[1].id + 4,
                   static_cast<u32>(cart.rom.size() + 1));
             return cart.rom;
         },
         "y.bin outside the image"},
        {"name table at the end",
         [&] {
             auto cart = with_files().build();
             // Header word 0x40 holds the name table's offset. At exactly the dump's size, the
             // table has no bytes at all.
             put32(cart.rom, 0x40, static_cast<u32>(cart.rom.size()));
             return cart.rom;
         },
         "file tables outside the image"},
        {"allocation table past the end",
         [&] {
             auto cart = with_files().build();
             // Header word 0x4C is patched to the dump's size, so that table also starts at the
             // end.
             put32(cart.rom, 0x4C, static_cast<u32>(cart.rom.size()));
             return cart.rom;
         },
         "file tables outside the image"},
        {"entry list past the end",
         [&] {
             auto cart = with_files().build();
             // The root record's first word points its entry list to the dump's end. The table
             // itself is still in range, so the failure is a short name table.
             put32(cart.rom, cart.layout.fnt_offset, static_cast<u32>(cart.rom.size()));
             return cart.rom;
         },
         "name table cut short"},
        {"folder record past the end",
         [&] {
             // A copy of the name table at the dump's very end, with folder "a" renumbered 0xF0FF:
             // its record would lie 0x7F8 bytes into the table, past the end.
             auto cart = with_files().build();
             const u32 moved = static_cast<u32>(cart.rom.size());
             // The appended copy makes the name table the last thing in the dump, so any record
             // past its real size reaches past the end.
             cart.rom.insert(cart.rom.end(), cart.rom.begin() + cart.layout.fnt_offset,
                             cart.rom.begin() + cart.layout.fnt_offset + cart.layout.fnt_size);
             put32(cart.rom, 0x40, moved);
             // Only the id's low byte changes, from the original to 0xFF, giving 0xF0FF.
             cart.rom[moved + 8 * 2 + 2] = 0xFF;
             return cart.rom;
         },
         "name table cut short"},
    };
    for (const Case& c : cases) {
        const auto files = walk_file_tables(c.dump());
        ASSERT_FALSE(files) << c.name;
        EXPECT_EQ(files.error(), ExtractError::damaged(c.text)) << c.name;
    }
    // 32 levels is the deepest nesting accepted, and the full path comes back unchanged.
    const auto deep =
        walk_file_tables(CartridgeBuilder().file(nested_path(32), Data(1, 1)).build().rom);
    ASSERT_TRUE(deep) << deep.error().display();
    EXPECT_EQ(deep->at(0).rom_path, nested_path(32));
}

TEST(FileTables, NamesThatCannotBePaths) {
    // Each name is put inside folder f. The error quotes the path with control and high bytes
    // written as lowercase \x escapes. A long path is cut to 100 characters, here "f/" plus 98
    // a's, followed by "...".
    const std::pair<std::string, std::string> cases[] = {
        {"..", "bad file name f/.."},
        {".", "bad file name f/."},
        {"a/b", "bad file name f/a/b"},
        {"a\\b", "bad file name f/a\\b"},
        {"c:d", "bad file name f/c:d"},
        {"x\x01", "bad file name f/x\\x01"},
        {"x\x7F", "bad file name f/x\\x7f"},
        {"x\x85", "bad file name f/x\\x85"},
        {std::string(120, 'a') + ":", "bad file name f/" + std::string(98, 'a') + "..."},
    };
    for (const auto& [name, text] : cases) {
        const auto cart = CartridgeBuilder().file_named("f", name, Data(4, 1)).build();
        const auto files = walk_file_tables(cart.rom);
        ASSERT_FALSE(files) << text;
        EXPECT_EQ(files.error(), ExtractError::damaged(text));
    }
    // A folder whose name is empty: its length byte says 0 with the folder bit.
    auto cart = CartridgeBuilder().file("a/x.bin", Data(4, 1)).build();
    // The byte at fnt_offset + 16 is the length byte of folder "a"'s entry in the root list, as in
    // the loop case above.
    cart.rom[cart.layout.fnt_offset + 8 * 2] = 0x80;
    EXPECT_EQ(walk_file_tables(cart.rom).error(), ExtractError::damaged("bad file name "));
    // Latin-1 names that are fine.
    const auto fine = CartridgeBuilder().file_named("", "caf\xE9.bin", Data(1, 1)).build();
    // The Latin-1 byte 0xE9 is turned into the UTF-8 pair C3 A9 in the reported path.
    EXPECT_EQ(walk_file_tables(fine.rom).value().at(0).rom_path, "caf\xC3\xA9.bin");
}

// A cartridge with a bit of everything the extraction handles.
struct Sample {
    Data inner_script_body = test::pattern_bytes(40, 3);
    Data raw_script_body = test::pattern_bytes(30, 4);
    // Both scripts are scrambled from a body with the given header values. Descrambling is
    // expected to keep the first 8 bytes and restore the body after them.
    Data scrambled_inner = test::scramble_script("SBIN", 1, 2, 3, 4, inner_script_body);
    Data scrambled_raw = test::scramble_script("TXRC", 9, 8, 7, 6, raw_script_body);
    // This file has a script name but not a script magic, so it must be copied unchanged.
    Data not_a_script = {'X', 'B', 'I', 'N', 1, 2, 3, 4, 5, 6};
    // A real script under an upper-case .SBIN name, expected to be left scrambled.
    Data upper = test::scramble_script("SBIN", 1, 1, 1, 1, Data(20, 0));
    // The archive holds a script, an entry identified only by its magic, and a nested archive
    // whose single entry has an empty name.
    Data archive =
        test::write_archive({{"ev.sbin", scrambled_inner},
                             {"pic", Data{'R', 'G', 'C', 'N', 0, 0}},
                             {"sub", test::write_archive({{"", Data{'R', 'L', 'C', 'N'}}})}});
    test::Cartridge cart = CartridgeBuilder()
                               .compressed_arm9(true)
                               .overlay({.id = 1, .bytes = Data(32, 1)})
                               .file("data/arc.bin", archive)
                               .file("data/text/msg.txrc", scrambled_raw)
                               .file("data/fake.sbin", not_a_script)
                               .file("data/UP.SBIN", upper)
                               .file("readme.txt", Data{'h', 'i'})
                               .file("empty.bin", {})
                               .build();
};

TEST(Extract, BuildsTheContentFolder) {
    const Sample sample;
    const auto& cart = sample.cart;
    test::TempFolder dir;
    const fs::path content = dir / "content";
    std::vector<std::string> texts;
    // The progress callback fires many times per stage. Only changes of text are kept, so each
    // stage is recorded once.
    const auto extracted = extract_game(cart.rom, content, [&](std::string_view text, u64, u64) {
        if (texts.empty() || texts.back() != text) texts.emplace_back(text);
    });
    ASSERT_TRUE(extracted) << extracted.error().display();
    EXPECT_EQ(texts, (std::vector<std::string>{"Copying game files", "Unpacking archives",
                                               "Reading the game's code", "Done"}));
    // The staging folder beside the destination must be gone after success.
    EXPECT_FALSE(fs::exists(dir / "content.partial"));
    EXPECT_TRUE(has_extracted_files(content));

    // fs/: every file as on the cartridge, the index and the header pieces.
    auto fs_files = tree(content / "fs");
    test::TempFolder expected_dir;
    // The builder writes the cartridge files where the test can compare them with fs/.
    cart.write_files(expected_dir.path());
    auto expected = tree(expected_dir.path());
    // Each header piece is an offset and length in the dump: the 0x4000-byte header, the three
    // tables, 0x88 bytes of signature at the used size, and the ARM9 area right after the header.
    const std::pair<const char*, std::pair<u32, u32>> pieces[] = {
        {"header.bin", {0, 0x4000}},
        {"fnt.bin", {cart.layout.fnt_offset, cart.layout.fnt_size}},
        {"fat.bin", {cart.layout.fat_offset, cart.layout.fat_size}},
        {"ovt9.bin", {cart.layout.ovt_offset, cart.layout.ovt_size}},
        {"signature.bin", {cart.layout.used_size, 0x88}},
        {"arm9.bin", {0x4000, cart.layout.arm9_size}},
    };
    Json rom_json = Json::object();
    for (const auto& [name, place] : pieces) {
        expected[name] =
            Data(cart.rom.begin() + place.first, cart.rom.begin() + place.first + place.second);
        // rom.json records each piece as [offset, length].
        rom_json[name] = {place.first, place.second};
    }
    // The two generated files are checked separately, so they are removed before the tree
    // comparison.
    ASSERT_TRUE(fs_files.contains("index.json") && fs_files.contains("rom.json"));
    fs_files.erase("index.json");
    fs_files.erase("rom.json");
    EXPECT_TRUE(fs_files == expected);
    EXPECT_EQ(read_json_file(content / "fs/rom.json"), rom_json);
    Json index = Json::array();
    // index.json is a compact array of [id, path, start, end], in table order.
    for (const auto& file : cart.files) index.push_back({file.id, file.path, file.start, file.end});
    EXPECT_EQ(read_text_file(content / "fs/index.json").value(),
              json_text(index, JsonStyle::Compact));

    // assets/: archives unpacked, scripts descrambled where name and magic say so.
    const auto assets = tree(content / "assets");
    Data clear_inner = sample.scrambled_inner;
    std::copy(sample.inner_script_body.begin(), sample.inner_script_body.end(),
              clear_inner.begin() + 8);
    Data clear_raw = sample.scrambled_raw;
    std::copy(sample.raw_script_body.begin(), sample.raw_script_body.end(), clear_raw.begin() + 8);
    // Archive entries become NNNN_name files with an extension chosen from their magic: RGCN gives
    // .ncgr and RLCN gives .nclr. A nested archive becomes a folder, and an empty name leaves only
    // the number.
    const std::map<std::string, Data> expected_assets = {
        {"data/arc.bin/0000_ev.sbin", clear_inner},
        {"data/arc.bin/0001_pic.ncgr", Data{'R', 'G', 'C', 'N', 0, 0}},
        {"data/arc.bin/0002_sub/0000.nclr", Data{'R', 'L', 'C', 'N'}},
        {"data/text/msg.txrc", clear_raw},
        {"data/fake.sbin", sample.not_a_script},
        {"data/UP.SBIN", sample.upper},
        {"readme.txt", Data{'h', 'i'}},
        {"empty.bin", {}},
    };
    EXPECT_TRUE(assets == expected_assets);

    // engine/ and the manifest.
    EXPECT_EQ(read_file(content / "engine/static.bin").value(), cart.static_image);
    EXPECT_TRUE(fs::exists(content / "engine/ov01.bin"));
    const Json manifest = read_json_file(content / "manifest.json");
    EXPECT_EQ(manifest["rom"]["sha1"], sha1_hex(cart.rom));
    EXPECT_EQ(manifest["rom"]["size"], cart.rom.size());
    EXPECT_EQ(manifest["stages"]["fs"]["files"], cart.files.size());
    // The three entries of arc.bin's top level.
    EXPECT_EQ(manifest["stages"]["archive_entries"], 3);
    EXPECT_EQ(read_manifest(content)->rom_sha1, sha1_hex(cart.rom));
}

// The names in a folder, sorted.
std::set<std::string> names_in(const fs::path& folder) {
    // Only the direct entries of folder, by name.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Checks that staging and set-aside folders never take names already used beside the destination,
// that they are removed afterwards, and that failures leave everything untouched.
TEST(Extract, StagingAndReplacement) {
    const Sample sample;
    test::TempFolder dir;
    const fs::path content = dir / "content";
    // The player's own folders with names a staging or set-aside folder might have, and an old
    // content folder.
    for (const char* own : {"content.partial", "content.old", "game.partial"})
        test::write_test_file(dir / own / "mine", own);
    test::write_test_file(content / "old.txt", "old");
    // Like game.v2 further down, the old destination holds a manifest.json, and it is replaced.
    test::write_test_file(content / "manifest.json", "{}");
    // The listing beside the destination, taken before any run, is what every later check compares
    // against.
    const std::set<std::string> before = names_in(dir.path());
    ASSERT_TRUE(extract_game(sample.cart.rom, content, nullptr));
    EXPECT_FALSE(fs::exists(content / "old.txt"));
    EXPECT_TRUE(has_extracted_files(content));
    // The same names as before: no staging or set-aside folder was left behind, and none of the
    // player's folders was reused.
    EXPECT_EQ(names_in(dir.path()), before);
    for (const char* own : {"content.partial", "content.old", "game.partial"})
        EXPECT_EQ(read_text_file(dir / own / "mine").value(), own);

    // A failing extraction leaves the destination as it was and nothing beside it, also when the
    // destination's name is one a staging folder might have.
    const Data short_static =
        CartridgeBuilder().module_params(false).static_size(0x1000).build().rom;
    // game.v2 is an existing destination with a manifest.json. Because the static image is too
    // short, extraction fails and the folder must stay as it was.
    test::write_test_file(dir / "game.v2/keep.txt", "keep");
    test::write_test_file(dir / "game.v2/manifest.json", "{}");
    // 0x1000 bytes of static image is far short of the voice tables.
    EXPECT_EQ(extract_game(short_static, dir / "game.v2", nullptr).error(),
              ExtractError::damaged("voice tables"));
    // A folder of the player's is not replaced, whatever its name.
    EXPECT_EQ(
        extract_game(sample.cart.rom, dir / "game.partial", nullptr).error(),
        ExtractError::io((dir / "game.partial").string() + ": not a folder this program made"));
    // Unlike content and game.v2, game.partial holds no manifest.json, and extraction into it is
    // refused.
    EXPECT_EQ(read_text_file(dir / "game.v2/keep.txt").value(), "keep");
    EXPECT_EQ(read_text_file(dir / "game.partial/mine").value(), "game.partial");
    // The only new name in the parent folder is game.v2, which was created by the test itself.
    std::set<std::string> expected = before;
    expected.insert("game.v2");
    EXPECT_EQ(names_in(dir.path()), expected);

    // A refused dump: nothing is written at all.
    EXPECT_EQ(extract_game(Data(0x3FFF, 0), dir / "none", nullptr).error().kind,
              ExtractError::Kind::NotOurRom);
    // The 0x3FFF-byte dump is one byte short of the 0x4000-byte header. It is refused as
    // NotOurRom, and not even the destination folder "none" appears.
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(Extract, NamesLeadingOutsideAreRefused) {
    test::TempFolder dir;
    // The path contains "..", which would lead two levels above the name table's root.
    const auto cart = CartridgeBuilder().file("../../evil.bin", Data(4, 1)).build();
    const fs::path content = dir / "a/b/content";
    const auto extracted = extract_game(cart.rom, content, nullptr);
    ASSERT_FALSE(extracted);
    // The error names the first bad component, "..", not the whole path.
    EXPECT_EQ(extracted.error().display(), "the ROM looks damaged (bad file name ..)");
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename(), "evil.bin") << entry.path();
    // Even the destination and its parents a/b were prepared only for staging, and the destination
    // was never created.
    EXPECT_FALSE(fs::exists(content));
}

TEST(Extract, HeaderPiecePastTheDump) {
    auto cart = CartridgeBuilder().build();
    // Header word 0x80 is the used size, where signature.bin starts.
    put32(cart.rom, 0x80, static_cast<u32>(cart.rom.size() + 1));
    test::TempFolder dir;
    EXPECT_EQ(extract_game(cart.rom, dir / "c", nullptr).error(),
              ExtractError::damaged("signature.bin outside the image"));
    // At the very end, the piece is cut to nothing but recorded with its length.
    put32(cart.rom, 0x80, static_cast<u32>(cart.rom.size()));
    // Starting exactly at the dump's end is allowed. The piece is clipped to zero bytes.
    ASSERT_TRUE(extract_game(cart.rom, dir / "c", nullptr));
    EXPECT_EQ(fs::file_size(dir / "c/fs/signature.bin"), 0u);
    // rom.json still records the header's offset and the full 0x88 length, not the clipped size.
    EXPECT_EQ(read_json_file(dir / "c/fs/rom.json")["signature.bin"],
              (Json{cart.rom.size(), 0x88}));
}

// A file that cannot be written ends the extraction with its path in the staging folder and
// the system's reason: here a folder of the cartridge's stands where a header piece goes.
TEST(Extract, WriteFailuresNameTheFileAndTheReason) {
    // This cartridge folder named fnt.bin occupies the path where the header piece fnt.bin must be
    // written.
    const auto cart = CartridgeBuilder().file("fnt.bin/x.bin", Data(4, 1)).build();
    test::TempFolder dir;
    const auto extracted = extract_game(cart.rom, dir / "content", nullptr);
    ASSERT_FALSE(extracted);
    const std::string& text = extracted.error().text;
    EXPECT_EQ(extracted.error().kind, ExtractError::Kind::Io);
    // The reported path lies in a staging folder named content.<something>.partial, not in the
    // destination.
    EXPECT_TRUE(text.starts_with((dir / "content.").string())) << text;
    // The system's reason is appended after a colon.
    EXPECT_TRUE(text.ends_with(".partial/fs/fnt.bin: Is a directory")) << text;
    // The failed run leaves neither the destination nor its staging folder in the parent.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
}

}  // namespace
}  // namespace km
