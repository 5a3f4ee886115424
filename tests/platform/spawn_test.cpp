#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/spawn.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/wait.hpp"

namespace km {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Children of this process that have ended but were never collected.
int zombie_children() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (name) state ppid ...": the name may hold blanks, so read after its ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
        if (parent == getpid() && state == 'Z') ++count;
    }
    return count;
}

// The file's text once it ends a line (see wait_until).
std::string wait_for_text(const fs::path& path) {
    std::string text;
    test::wait_until(
        [&] {
            text = read_text_file(path).value_or("");
            return text.ends_with('\n');
        },
        20ms);
    return text;
}

// A fake "xdg-open" first on PATH that logs its arguments and then runs until the test
// releases it, and says when it ends: whoever waited for it would wait for the release.
class FakeOpener : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path script = folder_ / "bin" / "xdg-open";
        test::write_test_file(
            script, "#!/bin/sh\nexec >/dev/null 2>&1\nprintf '%s|' \"$@\" >> '" + log().string() +
                        "'\necho >> '" + log().string() + "'\nwhile [ ! -e '" + release().string() +
                        "' ]; do sleep 0.02; done\ntouch '" + ended().string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        path_.emplace("PATH", (folder_ / "bin").string() + ":" + std::getenv("PATH"));
    }
    void TearDown() override {
        test::write_test_file(release(), "");
        test::wait_until([&] { return fs::exists(ended()); }, 20ms);
    }
    fs::path log() const { return folder_ / "log"; }
    fs::path release() const { return folder_ / "release"; }
    fs::path ended() const { return folder_ / "ended"; }

    test::TempFolder folder_;
    std::optional<test::ScopedEnv> path_;
};

TEST_F(FakeOpener, OpenReturnsAtOnceAndLeavesNoZombie) {
    ASSERT_TRUE(open_path("/some folder/with 'quotes' ; and $(signs)"));
    // One argument, passed as it is: no shell saw it.
    EXPECT_EQ(wait_for_text(log()), "/some folder/with 'quotes' ; and $(signs)|\n");
    // Returned while the opener still runs.
    EXPECT_FALSE(fs::exists(ended()));
    // It ends once released and is collected without the caller waiting for it.
    test::write_test_file(release(), "");
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(ended()); }, 20ms));
    EXPECT_TRUE(test::wait_until([] { return zombie_children() == 0; }, 20ms));
}

TEST_F(FakeOpener, LeadingDashIsNoOption) {
    ASSERT_TRUE(open_path("--help"));
    EXPECT_EQ(wait_for_text(log()), "./--help|\n");
}

TEST_F(FakeOpener, KmdevOpen) {
    const auto result = test::run_program(KMDEV_PATH, {"open", "X"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(fs::exists(ended()));  // kmdev did not wait for it either
    EXPECT_EQ(wait_for_text(log()), "X|\n");
}

TEST(Spawn, Failures) {
    const std::string argument = "x";
    const auto missing = start_program("km-no-such-program", std::span(&argument, 1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "km-no-such-program: No such file or directory");
    EXPECT_FALSE(start_program("/nonexistent/program", {}));
}

TEST(Spawn, OwnExecutableAndEnvironment) {
    const auto self = own_executable();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->filename(), "test_platform");

    const test::ScopedEnv a("KM_SPAWN_TEST_A", "1");
    const test::ScopedEnv b("KM_SPAWN_TEST_B", "x=y");
    const std::string drop[] = {"KM_SPAWN_TEST_A"};
    const auto entries = environment_without(drop);
    EXPECT_EQ(std::ranges::count(entries, "KM_SPAWN_TEST_B=x=y"), 1);
    EXPECT_EQ(std::ranges::count_if(
                  entries, [](const std::string& e) { return e.starts_with("KM_SPAWN_TEST_A"); }),
              0);
}

}  // namespace
}  // namespace km
