#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/run.hpp"

namespace km {
namespace {

test::RunResult kmdev(std::vector<std::string> args) {
    args.insert(args.begin(), "natives");
    return test::run_program(KMDEV_PATH, args);
}

TEST(KmdevNatives, HooksOneAddressALine) {
    const auto run = kmdev({"hooks"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(std::ranges::count(run.out, '\n'), 234);
    EXPECT_TRUE(run.out.starts_with("0x01ff8000\n0x02000950\n")) << run.out.substr(0, 40);
    EXPECT_NE(run.out.find("\n0x020ef9ec\n"), std::string::npos);
}

TEST(KmdevNatives, PlaceholdersOneAddressALine) {
    const auto run = kmdev({"placeholders"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Every handler entry (169) and both overlay natives still run the game's own routine.
    EXPECT_EQ(std::ranges::count(run.out, '\n'), 171);
    EXPECT_TRUE(run.out.starts_with("0x02013de8\n")) << run.out.substr(0, 40);
    EXPECT_TRUE(run.out.ends_with("\n0x0217ca80\n0x0217cba8\n"));
}

TEST(KmdevNatives, LookupPrintsKindNameAndClass) {
    const struct {
        const char* address;
        const char* out;
    } cases[] = {
        {"0x02053EC4", "kind=2\nname=GameFlags_SetField0xc\nclass=none\n"},
        {"0x0209F4CC", "kind=3\nname=\nclass=\n"},
        {"0x02022a50", "kind=0\nname=PXI_InitFifo\nclass=none\n"},
        {"0x0202CB10", "kind=0\nname=memset\nclass=address\n"},
        {"0x02049994", "kind=1\ngroup=scene\nname=scene machine helper\nclass=none\n"},
        {"33554432", "kind=2\nname=?\nclass=value\n"},
    };
    for (const auto& c : cases) {
        const auto run = kmdev({"lookup", c.address});
        EXPECT_EQ(run.exit_code, 0) << c.address;
        EXPECT_EQ(run.out, c.out) << c.address;
    }
}

TEST(KmdevNatives, RefusesWhatIsNotAnAddress) {
    for (const char* text : {"0x100000000", "x12", "-1"}) {
        const auto run = kmdev({"lookup", text});
        EXPECT_EQ(run.exit_code, 1) << text;
        EXPECT_EQ(run.err, std::string("not a guest address: ") + text + "\n");
        EXPECT_EQ(run.out, "");
    }
    const auto run = kmdev({"lookup"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "usage: kmdev natives lookup ADDRESS | hooks | placeholders\n");
}

}  // namespace
}  // namespace km
