/*
 * Runs kmdev's natives subcommand in its three modes (hooks, placeholders, lookup) and the
 * guest-call command with --natives, comparing exact output and exit codes. hooks prints one
 * zero-padded address per line, placeholders prints nothing, and lookup prints a kind number
 * followed by the entry's fields. Invalid or missing lookup arguments exit with 1 and an error
 * line. guest-call runs a native by address with word arguments, optionally after loading a file
 * into guest memory, and prints r0, r1_result, the executed count and ticks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "natives/lookup.hpp"
#include "platform/files.hpp"
#include "support/run.hpp"

namespace km {
namespace {

// Prepends "natives", so each test lists only the subcommand's own arguments.
test::RunResult kmdev(std::vector<std::string> args) {
    args.insert(args.begin(), "natives");
    return test::run_program(KMDEV_PATH, args);
}

TEST(KmdevNatives, HooksOneAddressALine) {
    const auto run = kmdev({"hooks"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // 234 lines, the same count of static hook addresses that lookup_test asserts.
    EXPECT_EQ(std::ranges::count(run.out, '\n'), 234);
    // The first lines show each address printed as eight zero-padded lowercase hex digits.
    EXPECT_TRUE(run.out.starts_with("0x01ff8000\n0x02000950\n")) << run.out.substr(0, 40);
    EXPECT_NE(run.out.find("\n0x020ef9ec\n"), std::string::npos);
}

TEST(KmdevNatives, PlaceholdersOneAddressALine) {
    const auto run = kmdev({"placeholders"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Every handler entry has its native.
    EXPECT_EQ(run.out, "");
}

// Each answer is the kind as a number, then a group line for labelled entries only, then the name
// and class; a None entry prints an empty name and class, and an address with no entry prints name
// ?. The decimal 33554432 equals 0x02000000 and is accepted like hex.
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
    // 0x100000000 needs more than 32 bits, x12 has no valid number form and -1 is negative; each
    // text is echoed back in the error.
    for (const char* text : {"0x100000000", "x12", "-1"}) {
        const auto run = kmdev({"lookup", text});
        EXPECT_EQ(run.exit_code, 1) << text;
        EXPECT_EQ(run.err, std::string("not a guest address: ") + text + "\n");
        EXPECT_EQ(run.out, "");
    }
    // lookup without an address prints the usage line for the whole natives command.
    const auto run = kmdev({"lookup"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "usage: kmdev natives lookup ADDRESS | hooks | placeholders\n");
}

TEST(KmdevGuestCall, NativesAnswerTheirAddresses) {
    // The arguments are -7 and 2 as 32-bit words; read as signed, the result is r0 = -3 and
    // r1_result = -1.
    const auto run = test::run_program(
        KMDEV_PATH,
        {"guest-call", "--natives", "--call", "0x020333c8", "--arg", "0xfffffff9", "--arg", "2"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "r0=0xfffffffd\nr1_result=0xffffffff\nexecuted=40\nticks=0\n");

    // With memory loaded: strncmp of "abc" and "abd".
    const fs::path dir = fs::path(TEST_BINARY_DIR) / "scratch" / "guest_call_natives";
    // The file is written under the build's scratch directory; create_directories does nothing
    // when the directory already exists.
    fs::create_directories(dir);
    ASSERT_TRUE(write_file_whole(dir / "strings.bin", Bytes{'a', 'b', 'c', 0, 'a', 'b', 'd', 0}));
    const auto compare = test::run_program(
        KMDEV_PATH,
        {"guest-call", "--natives", "--load", "0x2100000:" + (dir / "strings.bin").string(),
         "--call", "0x0202f3fc", "--arg", "0x2100000", "--arg", "0x2100004", "--arg", "3"});
    EXPECT_EQ(compare.exit_code, 0) << compare.err;
    EXPECT_EQ(compare.out, "r0=0xffffffff\nr1_result=none\nexecuted=25\nticks=0\n");
}

}  // namespace
}  // namespace km
