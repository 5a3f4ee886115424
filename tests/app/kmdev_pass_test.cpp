#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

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

TEST(KmdevPass, Refusals) {
    const test::TempFolder folder;
    const std::string rom_usage =
        "usage: kmdev fixture-rom OUT.nds [--gate-closed] [--reset-at N] [--fault-at N] "
        "[--capture-at N]\n";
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
