#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

std::string read_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

test::RunResult kmdev(const std::vector<std::string>& args) {
    return test::run_program(KMDEV_PATH, args);
}

// The fixture cartridge built with `options` and extracted into `content`.
void make_content(const test::TempFolder& folder, const std::string& content,
                  std::vector<std::string> options = {}) {
    const std::string rom = (folder / (content + ".nds")).string();
    options.insert(options.begin(), {"fixture-rom", rom});
    const auto built = kmdev(options);
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const auto extracted = kmdev({"extract", rom, (folder / content).string()});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
}

TEST(KmdevPass, SixHundredPassesOfTheFixture) {
    const test::TempFolder folder;
    make_content(folder, "plain");
    const auto run = kmdev({"pass", (folder / "plain").string(), "--passes", "600"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // 600 VBlanks of 8,753 ticks, nothing of the last pass after its VBlank wait.
    EXPECT_EQ(run.out,
              "chip_id=0x3fc2\nrom_size=0x4000000\npasses=600\nticks=5251800\n"
              "frame_counter=600\nresets=0\n");
}

TEST(KmdevPass, FaultsAndResetsAreCounted) {
    const test::TempFolder folder;
    make_content(folder, "faults", {"--fault-at", "10", "--reset-at", "3"});
    make_content(folder, "boot", {"--fault-at", "0"});

    const auto run = kmdev({"pass", (folder / "faults").string(), "--passes", "20"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "chip_id=0x3fc2\nrom_size=0x4000000\npasses=19\nticks=166307\nframe_counter=19\n"
              "resets=1\nfault=unhandled ARM instruction 0xe7f000f0 at 0x20c02b4 [lr 0xfffffff0; "
              "chain 0x2045a68]\n");

    const auto boot = kmdev({"pass", (folder / "boot").string(), "--passes", "2"});
    ASSERT_EQ(boot.exit_code, 0) << boot.err;
    EXPECT_TRUE(
        boot.out.ends_with("resets=0\nboot_fault=unhandled ARM instruction 0xe7f000f0 at "
                           "0x2000838 [lr 0xfffffff0; chain 0x2000800]\n"))
        << boot.out;
}

// The lines of a run's output that report a fault, of the boot or of a pass.
std::vector<std::string> fault_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        if (line.starts_with("fault=") || line.starts_with("boot_fault=")) lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Overwrites the bytes at `offset` of a file of the content folder.
void patch_file(const std::filesystem::path& path, std::size_t offset, const std::string& bytes) {
    std::string text = read_file_text(path);
    ASSERT_LE(offset + bytes.size(), text.size()) << path;
    text.replace(offset, bytes.size(), bytes);
    test::write_test_file(path, text);
}

// Game code that would run without end or nest without end: each folder gives one fault, the
// game's code stops there, and the remaining passes end at once.
TEST(KmdevPass, DamagedCodeFaultsOnce) {
    const test::TempFolder folder;
    make_content(folder, "empty");
    // No ARM9 code at all: the zeroed RAM slides into the sprite native's hooked address, whose
    // guest calls slide into it again.
    test::write_test_file(folder / "empty/fs/arm9.bin", "");
    make_content(folder, "looping");
    // The routine after every interrupt handler branches to itself.
    patch_file(folder / "looping/fs/arm9.bin", 0x20858, std::string("\xfe\xff\xff\xea", 4));

    const struct {
        const char* content;
        const char* fault;
    } cases[] = {
        {"empty", "guest calls nested past 256 at 0x"},
        {"looping", "instruction budget exhausted (pc 0x2020858) [lr "},
    };
    for (const auto& c : cases) {
        const auto run = kmdev({"pass", (folder / c.content).string(), "--passes", "60"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::vector<std::string> faults = fault_lines(run.out);
        ASSERT_EQ(faults.size(), 1u) << c.content << "\n" << run.out;
        EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
        // The later passes still let their frames' time go by, as the front end paces on it.
        EXPECT_NE(run.out.find("passes=60\n"), std::string::npos) << run.out;
        const std::size_t ticks = run.out.find("ticks=");
        ASSERT_NE(ticks, std::string::npos);
        EXPECT_GE(std::stoull(run.out.substr(ticks + 6)), 59u * 8753) << run.out;
    }
}

// Cuts `count` bytes at `offset` out of a file.
void cut_file(const std::filesystem::path& path, std::size_t offset, std::size_t count) {
    std::string text = read_file_text(path);
    ASSERT_LE(offset + count, text.size()) << path;
    text.erase(offset, count);
    test::write_test_file(path, text);
}

// The outside checks' two damaged folders: eight bytes cut from the cartridge before extraction,
// or from the extracted ARM9 code. The entry code faults at power-on; the pass's first call then
// runs into code that never returns, and the interrupt handler the first VBlank calls faults.
// The game's code stops there, once, and the 60 passes end at once.
TEST(KmdevPass, CutCodeFaultsOnce) {
    const test::TempFolder folder;
    const std::string rom = (folder / "cut.nds").string();
    const auto built = kmdev({"fixture-rom", rom, "--fault-at", "20", "--capture-at", "10"});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    cut_file(rom, 802'808, 8);
    const auto extracted = kmdev({"extract", rom, (folder / "cut").string()});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    make_content(folder, "plain");
    cut_file(folder / "plain/fs/arm9.bin", 382'292, 8);

    for (const char* content : {"cut", "plain"}) {
        const auto run = kmdev({"pass", (folder / content).string(), "--passes", "60"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(fault_lines(run.out),
                  (std::vector<std::string>{
                      "boot_fault=unhandled ARM instruction 0xe7f000f0 at 0x2000838 [lr "
                      "0xfffffff0; chain 0x2000800]",
                      "fault=memory access at 0x18 outside the memory map (pc 0x20c0038) [lr "
                      "0xfffffff0; chain 0x2043030 > 0x20c0030]"}))
            << content;
        EXPECT_NE(run.out.find("passes=60\nticks=525180\n"), std::string::npos) << run.out;
    }
}

// A memory map that puts the static image anywhere but the ARM9 load address is refused before
// any game code runs.
TEST(KmdevPass, MovedStaticImageIsRefused) {
    const test::TempFolder folder;
    make_content(folder, "moved");
    const std::filesystem::path map = folder / "moved/engine/memory_map.json";
    std::string text = read_file_text(map);
    const std::size_t at = text.find("33554432");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 8, "33558528");
    test::write_test_file(map, text);
    const auto run = kmdev({"pass", (folder / "moved").string(), "--passes", "60"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "engine/memory_map.json: static.base 0x2001000 is not the ARM9 load address "
              "0x2000000\n");
}

TEST(KmdevPass, Refusals) {
    const test::TempFolder folder;
    const std::string rom_usage =
        "usage: kmdev fixture-rom OUT.nds [--gate-closed] [--reset-at N] [--fault-at N] "
        "[--capture-at N] [--draw-3d]\n";
    const std::string out = (folder / "x.nds").string();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"--gate-closed"},
                                               {out, "--reset-at"},
                                               {out, "--fault-at", "x"},
                                               {out, "--capture-at", "0x100000000"},
                                               {out, "--other"}}) {
        std::vector<std::string> full{"fixture-rom"};
        full.insert(full.end(), args.begin(), args.end());
        const auto run = kmdev(full);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, rom_usage);
    }

    const std::string pass_usage = "usage: kmdev pass CONTENT --passes N\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"pass"},
                                               {"pass", "c"},
                                               {"pass", "c", "--passes"},
                                               {"pass", "c", "--passes", "-1"},
                                               {"pass", "c", "--frames", "1"}}) {
        const auto run = kmdev(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, pass_usage);
    }

    const auto missing = kmdev({"pass", (folder / "none").string(), "--passes", "1"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.err.starts_with("memory_map.json: ")) << missing.err;
}

}  // namespace
}  // namespace km
