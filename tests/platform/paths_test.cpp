/*
 * Checks data_folder's order: APPDATA, then XDG_DATA_HOME, then HOME with .local/share, each only
 * if non-empty, with Kalimora+ appended.
 */
#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/scoped_env.hpp"

namespace km {
namespace {

using test::ScopedEnv;

TEST(DataFolder, FirstSetVariableWins) {
    struct Case {
        std::optional<std::string> appdata, xdg, home;
        std::optional<std::string> expect;
    };
    const Case cases[] = {
        {"/a", "/x", "/h", "/a/Kalimora+"},
        {std::nullopt, "/x", "/h", "/x/Kalimora+"},
        {"", "/x", "/h", "/x/Kalimora+"},  // an empty value counts as unset
        {std::nullopt, std::nullopt, "/h", "/h/.local/share/Kalimora+"},
        {std::nullopt, "", "/h", "/h/.local/share/Kalimora+"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", "", "", std::nullopt},
    };
    // Each case sets all three variables, so no value is left over from the previous case.
    for (const Case& c : cases) {
        const ScopedEnv appdata("APPDATA", c.appdata);
        const ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        const ScopedEnv home("HOME", c.home);
        const auto folder = data_folder();
        // No folder maps to nullopt so that the unset cases compare by value; on failure, the
        // message lists the case, with - for unset.
        EXPECT_EQ(folder ? std::optional(folder->string()) : std::nullopt, c.expect)
            << c.appdata.value_or("-") << " " << c.xdg.value_or("-") << " " << c.home.value_or("-");
    }
}

}  // namespace
}  // namespace km
