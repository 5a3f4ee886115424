#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

struct Output {
    std::string out;
    int status = -1;
};

Output kmdev(const std::string& arguments) {
    const std::string command = std::string(KMDEV_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    Output run;
    if (!pipe) return run;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        run.out.append(buffer, n);
    run.status = pclose(pipe);
    return run;
}

TEST(KmdevNatives, HooksOneAddressALine) {
    const Output run = kmdev("natives hooks");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 234);
    EXPECT_TRUE(run.out.starts_with("0x01ff8000\n0x02000950\n")) << run.out.substr(0, 40);
    EXPECT_NE(run.out.find("\n0x020ef9ec\n"), std::string::npos);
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
        const Output run = kmdev(std::string("natives lookup ") + c.address);
        EXPECT_EQ(run.status, 0) << c.address;
        EXPECT_EQ(run.out, c.out) << c.address;
    }
}

TEST(KmdevNatives, RefusesWhatIsNotAnAddress) {
    for (const char* arguments : {"natives lookup 0x100000000", "natives lookup x12"}) {
        const Output run = kmdev(arguments);
        EXPECT_NE(run.status, 0) << arguments;
        EXPECT_TRUE(run.out.starts_with("not a guest address: ")) << run.out;
    }
    const Output run = kmdev("natives lookup");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "usage: kmdev natives lookup ADDRESS | hooks\n");
}

}  // namespace
