/*
 * Checks the game file system opened over an extracted cartridge, where read_rom_bytes serves ROM
 * addresses from the extracted files and header pieces and fills with zeros, recording a gap,
 * wherever nothing backs the range. Each test builds the sample cartridge, extracts it into a
 * temporary folder, opens it with open_game_fs and compares reads against slices of the original
 * dump. Files under patch/fs beside the content folder are placed after the cartridge on 0x200
 * boundaries and the file allocation table is rewritten to point at them, unless KM_NO_PATCH is
 * set. NoPatchUnset guards that variable so each test starts without it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "content/extract.hpp"
#include "content/game_fs.hpp"
#include "platform/files.hpp"
#include "support/cartridge.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::CartridgeBuilder;
using test::Data;

// KM_NO_PATCH unset for the test, and as it was afterwards.
class NoPatchUnset {
  public:
    // The existing value is saved before clearing so the destructor can put it back.
    NoPatchUnset() {
        if (const char* value = std::getenv("KM_NO_PATCH")) saved_ = value;
        ::unsetenv("KM_NO_PATCH");
    }
    // Restores the saved value, or leaves the variable unset if it was unset at construction.
    ~NoPatchUnset() {
        if (saved_)
            ::setenv("KM_NO_PATCH", saved_->c_str(), 1);
        else
            ::unsetenv("KM_NO_PATCH");
    }

  private:
    // Empty only when KM_NO_PATCH was unset; a set but empty value is still saved.
    std::optional<std::string> saved_;
};

// No bound is checked, so from + length must lie within bytes.
Data slice(const Data& bytes, u64 from, u64 length) {
    return Data(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// Little-endian; the top byte is widened to u32 first so shifting it by 24 cannot overflow a
// promoted int.
u32 le32(const Data& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<u32>(bytes[at + 3]) << 24;
}

// dir is declared first because content is built from it in the initializer list; keeping all
// three together keeps the folder alive while the test reads it.
struct Extracted {
    test::TempFolder dir;
    test::Cartridge cart;
    fs::path content;
    explicit Extracted(test::Cartridge c) : cart(std::move(c)), content(dir / "content") {
        // EXPECT rather than ASSERT: a failed extraction is reported and the test goes on.
        const auto extracted = extract_game(cart.rom, content, nullptr);
        EXPECT_TRUE(extracted) << extracted.error().display();
    }
};

// Tests index these files by position: 0 one, 1 tiny, 2 empty, 3 after, 4 two.
test::Cartridge sample_cart() {
    return CartridgeBuilder()
        .file("a/one.bin", test::pattern_bytes(0x300, 1))
        .file("a/tiny.bin", Data(1, 9))
        .file("empty.bin", {})
        .file("after.bin", test::pattern_bytes(0x250, 2))
        .file("b/two.bin", test::pattern_bytes(0x1234, 3))
        .build();
}

TEST(GameFs, ServesTheCartridgeFromTheContentFolder) {
    NoPatchUnset no_patch;
    Extracted x(sample_cart());
    GameFs game_fs = open_game_fs(x.content);
    // 0xFFFFFFFF means no patch area, as there is no patch folder here.
    EXPECT_EQ(game_fs.patch_start, 0xFFFFFFFFu);
    EXPECT_TRUE(game_fs.patched.empty());
    for (const auto& file : x.cart.files)
        EXPECT_EQ(read_rom_bytes(game_fs, file.start, file.end - file.start),
                  slice(x.cart.rom, file.start, file.end - file.start))
            << file.path;
    const auto& layout = x.cart.layout;
    EXPECT_EQ(read_rom_bytes(game_fs, 0, 0x4000), slice(x.cart.rom, 0, 0x4000));
    EXPECT_EQ(read_rom_bytes(game_fs, 0x4000, layout.arm9_size),
              slice(x.cart.rom, 0x4000, layout.arm9_size));
    EXPECT_EQ(read_rom_bytes(game_fs, layout.fat_offset, layout.fat_size),
              slice(x.cart.rom, layout.fat_offset, layout.fat_size));
    EXPECT_EQ(read_rom_bytes(game_fs, layout.used_size, 0x88),
              slice(x.cart.rom, layout.used_size, 0x88));
    // Reads that lie wholly inside backed regions record no gap.
    EXPECT_TRUE(game_fs.gaps.empty());

    // Across the end of one file into the next: both parts, zeros between, and a gap noted.
    const auto& one = x.cart.files[0];
    const auto& tiny = x.cart.files[1];
    // The read starts 4 bytes before one ends and stops after tiny's first byte, so it covers the
    // unbacked space between them.
    const u64 from = one.end - 4, length = tiny.start + 1 - from;
    Data expected(length, 0);
    std::copy_n(x.cart.rom.begin() + from, 4, expected.begin());
    expected[length - 1] = 9;
    EXPECT_EQ(read_rom_bytes(game_fs, from, length), expected);
    // The whole read is recorded as one (start, length) gap, not just the zero-filled hole.
    ASSERT_EQ(game_fs.gaps.size(), 1u);
    EXPECT_EQ(game_fs.gaps[0], (std::pair<u64, u64>{from, length}));
    // The ARM7 area has no region; a read far past everything neither.
    EXPECT_EQ(read_rom_bytes(game_fs, layout.arm7_offset, 16), Data(16, 0));
    EXPECT_EQ(read_rom_bytes(game_fs, 0xFFFFFFF0, 0x20), Data(0x20, 0));
    // Each of the two unbacked reads above adds one gap.
    EXPECT_EQ(game_fs.gaps.size(), 3u);
    EXPECT_TRUE(read_rom_bytes(game_fs, 5, 0).empty());

    // A file that went missing (or is cut short) reads as zeros and is noted as a gap.
    fs::remove(x.content / "fs/b/two.bin");
    const auto& two = x.cart.files[4];
    // Cleared so the counts below reflect only the reads of the missing file.
    game_fs.gaps.clear();
    EXPECT_EQ(read_rom_bytes(game_fs, two.start, 16), Data(16, 0));
    EXPECT_EQ(game_fs.gaps.size(), 1u);
    test::write_test_file(x.content / "fs/b/two.bin", "ab");
    // The shortened file supplies its two bytes and the rest is zero-filled, which also counts as
    // a gap.
    EXPECT_EQ(read_rom_bytes(game_fs, two.start, 4), (Data{'a', 'b', 0, 0}));
    EXPECT_EQ(game_fs.gaps.size(), 2u);
}

TEST(GameFs, PlacesTranslatedFilesAfterTheCartridge) {
    NoPatchUnset no_patch;
    Extracted x(sample_cart());
    const auto& files = x.cart.files;  // one, tiny, empty, after, two
    test::write_test_file(x.dir / "patch/fs/a/tiny.bin", "T");
    test::write_test_file(x.dir / "patch/fs/empty.bin", std::string(0x201, 'E'));
    test::write_test_file(x.dir / "patch/fs/b/two.bin", "second");
    GameFs game_fs = open_game_fs(x.content);
    u64 highest = 0;
    for (const auto& f : files) highest = std::max<u64>(highest, f.end);
    highest = std::max<u64>(highest, x.cart.layout.used_size + 0x88);
    // Patch area starts at the highest end of any file or of used_size + 0x88, rounded up to a
    // multiple of 0x200.
    const u32 start = static_cast<u32>((highest + 0x1FF) & ~u64{0x1FF});
    EXPECT_EQ(game_fs.patch_start, start);
    EXPECT_EQ(game_fs.patched, (std::vector<std::string>{"a/tiny.bin", "empty.bin", "b/two.bin"}));
    EXPECT_EQ(read_rom_bytes(game_fs, start, 1), Data{'T'});
    // tiny takes 1 byte at start, so empty's copy goes to the next boundary, start + 0x200; its
    // 0x201 bytes end at start + 0x401, which rounds up to start + 0x600 for two.
    EXPECT_EQ(read_rom_bytes(game_fs, start + 0x200, 0x201), Data(0x201, 'E'));
    EXPECT_EQ(read_rom_bytes(game_fs, start + 0x600, 6), (Data{'s', 'e', 'c', 'o', 'n', 'd'}));

    // The file allocation table as the game reads it points at the new places.
    const Data fat = read_rom_bytes(game_fs, x.cart.layout.fat_offset, x.cart.layout.fat_size);
    // FAT entries are 8 bytes per file id: a start offset then an end offset.
    EXPECT_EQ(le32(fat, 8 * files[1].id), start);
    EXPECT_EQ(le32(fat, 8 * files[1].id + 4), start + 1);
    EXPECT_EQ(le32(fat, 8 * files[2].id), start + 0x200);
    EXPECT_EQ(le32(fat, 8 * files[2].id + 4), start + 0x401);
    EXPECT_EQ(le32(fat, 8 * files[4].id), start + 0x600);
    EXPECT_EQ(le32(fat, 8 * files[0].id), files[0].start);  // untranslated: unchanged

    // The old places of translated files read zeros; the empty file's neighbour, which starts
    // where it did, is still there.
    game_fs.gaps.clear();
    // tiny's original place is no longer backed by any region.
    EXPECT_EQ(read_rom_bytes(game_fs, files[1].start, 1), Data(1, 0));
    EXPECT_EQ(game_fs.gaps.size(), 1u);
    // empty moved away, so after.bin, which shares its start, must still be served.
    ASSERT_EQ(files[2].start, files[3].start);
    EXPECT_EQ(read_rom_bytes(game_fs, files[3].start, 0x250),
              slice(x.cart.rom, files[3].start, 0x250));
}

TEST(GameFs, WhenTranslatedFilesStayOut) {
    NoPatchUnset no_patch;
    Extracted x(sample_cart());
    // A patch folder without any file of the index: the area is set, nothing placed.
    fs::create_directories(x.dir / "patch/fs/other");
    test::write_test_file(x.dir / "patch/fs/other/x.bin", "x");
    GameFs none = open_game_fs(x.content);
    // The patch area is set whenever a patch folder exists, even when no file in it matches the
    // index.
    EXPECT_NE(none.patch_start, 0xFFFFFFFFu);
    EXPECT_TRUE(none.patched.empty());
    EXPECT_EQ(read_rom_bytes(none, x.cart.layout.fat_offset, x.cart.layout.fat_size),
              slice(x.cart.rom, x.cart.layout.fat_offset, x.cart.layout.fat_size));

    // KM_NO_PATCH, even empty, switches the translated files off.
    test::write_test_file(x.dir / "patch/fs/a/tiny.bin", "T");
    ::setenv("KM_NO_PATCH", "", 1);
    GameFs off = open_game_fs(x.content);
    EXPECT_EQ(off.patch_start, 0xFFFFFFFFu);
    EXPECT_TRUE(off.patched.empty());
    ::unsetenv("KM_NO_PATCH");
    // With the variable unset again the same folders yield tiny.bin as patched.
    EXPECT_EQ(open_game_fs(x.content).patched, std::vector<std::string>{"a/tiny.bin"});
}

// index.json entries are [id, path, start, end] and rom.json maps a path to [start, length]; paths
// that climb out of the fs folder read as zeros even though the file exists outside it.
TEST(GameFs, IndexFilesFromOutside) {
    NoPatchUnset no_patch;
    test::TempFolder dir;
    const fs::path content = dir / "content";
    test::write_test_file(content / "fs/ok.bin", "okay");
    test::write_test_file(dir / "secret.bin", "secret");
    test::write_test_file(
        content / "fs/index.json",
        R"([[0, "ok.bin", 16, 20], [1, "../../secret.bin", 32, 38], [2, "a//b", 40, 44],)"
        R"( [3, "x:y", 50, 51], ["z", 5, -1]])");
    test::write_test_file(content / "fs/rom.json",
                          R"({"../secret.bin": [64, 6], "ok.bin": [100, 4, 9]})");
    GameFs game_fs = open_game_fs(content);
    EXPECT_EQ(read_rom_bytes(game_fs, 16, 4), (Data{'o', 'k', 'a', 'y'}));
    // The third element of ok.bin's rom.json entry does not stop it being served at 100.
    EXPECT_EQ(read_rom_bytes(game_fs, 100, 4), (Data{'o', 'k', 'a', 'y'}));
    EXPECT_EQ(read_rom_bytes(game_fs, 32, 6), Data(6, 0));
    EXPECT_EQ(read_rom_bytes(game_fs, 64, 6), Data(6, 0));
    EXPECT_EQ(game_fs.regions.size(), 2u);  // the element without a path names no file
    // Unreadable index files give no regions at all.
    test::write_test_file(content / "fs/index.json", "[");
    fs::remove(content / "fs/rom.json");
    EXPECT_TRUE(open_game_fs(content).regions.empty());
}

}  // namespace
}  // namespace km
