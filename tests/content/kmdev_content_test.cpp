#include <gtest/gtest.h>

#include "content/sha1.hpp"
#include "platform/files.hpp"
#include "support/cartridge.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::CartridgeBuilder;
using test::Data;

TEST(KmdevContent, RomCheckPrintsTheDumpsIdentity) {
    test::TempFolder dir;
    const auto cart = CartridgeBuilder().title("KALIMORA PLS").file("a.bin", Data(10, 1)).build();
    ASSERT_TRUE(write_file_whole(dir / "game.nds", cart.rom));
    const auto run = test::run_program(KMDEV_PATH, {"rom-check", (dir / "game.nds").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The digest must be the one an independent tool computes.
    const auto sum = test::run_program("/usr/bin/sha1sum", {(dir / "game.nds").string()});
    ASSERT_EQ(sum.exit_code, 0);
    const std::string digest = sum.out.substr(0, 40);
    EXPECT_EQ(run.out, "title: KALIMORA PLS\ngame_code: QMRJ\nsha1: " + digest +
                           "\nsize: " + std::to_string(cart.rom.size()) + "\n");

    ASSERT_TRUE(write_file_whole(dir / "small.nds", Data(0x3FFF, 0)));
    const auto small = test::run_program(KMDEV_PATH, {"rom-check", (dir / "small.nds").string()});
    EXPECT_EQ(small.exit_code, 1);
    EXPECT_EQ(small.out, "");
    EXPECT_EQ(small.err, "this is not a Kalimora+ ROM (too small for a DS ROM)\n");
}

TEST(KmdevContent, CodeImagesPackMatchesTheStaticImage) {
    test::TempFolder dir;
    const auto cart = CartridgeBuilder().compressed_arm9(true).build();
    ASSERT_TRUE(write_file_whole(dir / "game.nds", cart.rom));
    const auto run = test::run_program(
        KMDEV_PATH, {"code-images", (dir / "game.nds").string(), (dir / "c").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Data pack = read_file(dir / "c/engine/g7221.pack").value();
    const std::pair<const char*, std::pair<std::size_t, std::size_t>> tables[] = {
        {"20fbc00", {24, 0x80}}, {"0x02112E00", {0x98, 0x3600}}};
    for (const auto& [address, place] : tables) {
        const auto read = test::run_program(KMDEV_PATH, {"static-read", (dir / "c").string(),
                                                         address, std::to_string(place.second)});
        ASSERT_EQ(read.exit_code, 0) << read.err;
        EXPECT_TRUE(read.out == std::string(pack.begin() + place.first,
                                            pack.begin() + place.first + place.second))
            << address;
    }
    const auto outside =
        test::run_program(KMDEV_PATH, {"static-read", (dir / "c").string(), "1fffffc", "4"});
    EXPECT_EQ(outside.exit_code, 1);
    EXPECT_EQ(outside.err, "address 0x1fffffc outside the static image\n");

    ASSERT_TRUE(
        write_file_whole(dir / "short.nds",
                         CartridgeBuilder().module_params(false).static_size(0x1000).build().rom));
    const auto bad = test::run_program(
        KMDEV_PATH, {"code-images", (dir / "short.nds").string(), (dir / "d").string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "the ROM looks damaged (voice tables)\n");
}

}  // namespace
}  // namespace km
