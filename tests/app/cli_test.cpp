/*
 * Checks the command-line helpers: which word is the content folder, flags and help, options with
 * values, whole and float numbers with their error messages, and the game's --help.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "support/run.hpp"

namespace km::app {
namespace {

std::vector<std::string> argv_of(std::initializer_list<const char*> words) {
    // Starts with a program name, so the given words begin at index 1.
    std::vector<std::string> args{"game"};
    for (const char* w : words) args.emplace_back(w);
    return args;
}

TEST(CommandLine, ContentIsArgumentOneUnlessItIsAnOption) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> content;
    };
    // Only the first word after the program name can be content, so "--mute dir" gives none;
    // "-psn_0_123" is skipped too, while "-h" is taken as content even though it also asks for
    // help.
    const Case cases[] = {
        {argv_of({}), std::nullopt},
        {argv_of({"dir", "more", "words"}), "dir"},
        {argv_of({"--mute", "dir"}), std::nullopt},
        {argv_of({"-psn_0_123"}), std::nullopt},
        {argv_of({"-h"}), "-h"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_arg(c.args), c.content);
    EXPECT_TRUE(wants_help(argv_of({"-h"})));
    EXPECT_TRUE(wants_help(argv_of({"x", "--help"})));
    // Flags match whole words only.
    EXPECT_FALSE(has_flag(argv_of({"--mutex"}), "--mute"));
}

TEST(CommandLine, ValueOptions) {
    // A following word with two dashes counts as missing; one dash or a lone dash is a value. The
    // first occurrence wins, and an absent option is no error.
    EXPECT_EQ(value_option(argv_of({"--mods", "--cpu"}), "--mods").error(),
              (CliExit{1, "--mods needs a value"}));
    EXPECT_EQ(value_option(argv_of({"--save"}), "--save").error().message, "--save needs a value");
    EXPECT_EQ(value_option(argv_of({"--save", "a", "--save", "b"}), "--save").value(), "a");
    EXPECT_EQ(value_option(argv_of({"--save", "-x"}), "--save").value(), "-x");
    EXPECT_EQ(value_option(argv_of({"--save", "-"}), "--save").value(), "-");
    EXPECT_EQ(value_option(argv_of({}), "--save").value(), std::nullopt);
    // loose_option takes whatever word follows, options included, and gives none without error
    // when nothing follows.
    EXPECT_EQ(loose_option(argv_of({"--settings"}), "--settings"), std::nullopt);
    EXPECT_EQ(loose_option(argv_of({"--profile", "--mute"}), "--profile"), "--mute");
}

TEST(CommandLine, Numbers) {
    // A leading plus is accepted and a minus refused; 4,294,967,296, one past the largest u32, is
    // refused rather than wrapped.
    EXPECT_EQ(u32_option(argv_of({"--scale", "+4"}), "--scale").value(), 4u);
    EXPECT_EQ(u32_option(argv_of({"--scale", "-4"}), "--scale").error().message,
              "--scale needs a number");
    EXPECT_EQ(u32_option(argv_of({"--scale", "4294967296"}), "--scale").error().message,
              "--scale needs a number");
    EXPECT_EQ(u32_option(argv_of({"--scale", "4294967295"}), "--scale").value(), 4294967295u);
    EXPECT_EQ(u64_option(argv_of({"--res", "0"}), "--res").value(), 0u);
    EXPECT_FALSE(u64_option(argv_of({"--res", "+"}), "--res").has_value());
    EXPECT_FALSE(u64_option(argv_of({"--res", " 1"}), "--res").has_value());

    struct FloatCase {
        const char* text;
        std::optional<float> value;
    };
    // An exponent needs digits, hex and a decimal comma are refused, and infinity words match in
    // any case. 0.0000000001e50 is 1e40, above a float's largest of about 3.4e38, so infinity;
    // 10000000000000000000e-70 is 1e-51, so zero.
    const FloatCase floats[] = {
        {"1e-1", 0.1f},
        {"-2.5", -2.5f},
        {"+.5", 0.5f},
        {"3.", 3.0f},
        {"INF", INFINITY},
        {"-Infinity", -INFINITY},
        {"1e99", INFINITY},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5", std::nullopt},
        {"", std::nullopt},
        // Past a float's range: the size of the number decides, with or without an exponent.
        {"1e-400", 0.0f},
        {"-1e-400", -0.0f},
        {"0.00000000000000000000000000000000000000000000000000000000000001", 0.0f},
        {"0.0000000001e50", INFINITY},
        {"10000000000000000000e-70", 0.0f},
        {"100000000000000000000000000000000000000000000000000", INFINITY},
        {"1e-99999999999999999999999", 0.0f},
    };
    for (const auto& c : floats) EXPECT_EQ(parse_float(c.text), c.value) << c.text;
    // NaN never equals itself, so it is checked with isnan; the case of the word does not matter.
    EXPECT_TRUE(std::isnan(*parse_float("nAn")));
    // The default is returned when the option is absent.
    EXPECT_EQ(float_option(argv_of({}), "--tex-denoise", 0.25f).value(), 0.25f);
    EXPECT_EQ(float_option(argv_of({"--bg-denoise", "x"}), "--bg-denoise", 0).error().message,
              "--bg-denoise needs a number");
}

TEST(CommandLine, GameHelpPrintsTheUsage) {
    // Help goes to the error stream with exit code 0.
    const auto help = test::run_program(GAME_PATH, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.err, std::string(usage_text) + "\n");
    EXPECT_EQ(test::run_program(GAME_PATH, {"-h"}).exit_code, 0);
}

}  // namespace
}  // namespace km::app
