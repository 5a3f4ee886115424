/*
 * Tests the settings layer: text is parsed into a JSON object (Settings), turned into typed
 * SettingsValues, written back with put_settings_values, and saved as sorted, indented text.
 * Unusable text or files give an empty object and defaults. A file that does not parse is copied
 * to "<path>.bad" with a message on stderr before the first save overwrites it. Numbers are
 * clamped and truncated, and a value of the wrong type falls back to its default. Unknown keys
 * survive a round trip. sys/stat.h provides mkfifo for the named-pipe case.
 */
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "support/temp_folder.hpp"

namespace km::app {
namespace {

// Goes from JSON text to typed values through the parsed object, the same path the program uses.
SettingsValues values_of(const std::string& text) {
    return settings_values(parse_settings(text));
}

std::string file_text(const std::filesystem::path& path) {
    // Binary mode, so the written text is compared byte for byte with settings_text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Settings, UnusableTextGivesEmptyObjectAndDefaults) {
    // Broken JSON, arrays, numbers and strings all count as unusable: the result is an empty
    // object whose values equal a default SettingsValues.
    for (const char* text : {"", "not json", "[1,2]", "42", "\"x\"", "{\"a\":"}) {
        SCOPED_TRACE(text);
        const Settings s = parse_settings(text);
        EXPECT_TRUE(s.is_object());
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(settings_values(s), SettingsValues{});
    }
    test::TempFolder dir;
    EXPECT_TRUE(read_settings(dir / "missing.json").empty());
    EXPECT_TRUE(read_settings(dir.path()).empty());  // a folder
    // Opening a FIFO for reading normally blocks until a writer appears, so this shows that
    // read_settings returns empty without waiting for one.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(read_settings(dir / "fifo").empty());  // not waited on
}

// A file that is not settings is kept before the first save writes over it; later saves, over
// a file that now parses, keep nothing more.
TEST(Settings, AFileThatIsNotSettingsIsKeptBeforeTheFirstSave) {
    struct Case {
        std::string before;
        const char* problem;  // none: the file is kept as it is
    };
    // The first three texts are not a JSON object and come with the expected problem text; the
    // last parses and must be kept with no message.
    const Case cases[] = {
        {"{\n  \"volume\": 30,\n  \"mine\": [1, 2],\n}",  // a stray comma
         "line 4, column 1: unexpected '}'; expected string literal"},
        {"[1, 2]", "not a JSON object"},
        {"", "line 1, column 1: unexpected end of input; expected '[', '{', or a literal"},
        {"{\"volume\": 30}", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        test::TempFolder dir;
        const auto path = dir / "settings.json";
        const auto bad = dir / "settings.json.bad";
        test::write_test_file(path, c.before);
        // A .bad file already there shows that it is replaced only when the settings file is bad,
        // and left alone otherwise.
        test::write_test_file(bad, "an older one");
        Settings s = read_settings(path);
        testing::internal::CaptureStderr();
        // Saving twice: after the first save the file parses, so the second keeps nothing and
        // stderr holds at most one report.
        save_settings(path, s, SettingsValues{});
        save_settings(path, s, SettingsValues{});
        const std::string err = testing::internal::GetCapturedStderr();
        // Whatever the case, the file ends up as the text of `s`, which the save has filled with
        // the values.
        EXPECT_EQ(file_text(path), settings_text(s));
        if (c.problem) {
            EXPECT_EQ(file_text(bad), c.before);
            // Report format: the path, the parse problem in parentheses, then where the old text
            // was kept.
            EXPECT_EQ(err, fmt::format("{} could not be read as settings ({}): kept as {}\n",
                                       path.string(), c.problem, bad.string()));
        } else {
            EXPECT_EQ(file_text(bad), "an older one");
            EXPECT_EQ(err, "");
        }
    }
}

TEST(Settings, Defaults) {
    const SettingsValues v = values_of("{}");
    EXPECT_FALSE(v.anti_aliasing);
    EXPECT_EQ(v.background_upscaling, 1u);
    EXPECT_EQ(v.texture_upscaling, 1u);
    EXPECT_EQ(v.clock_hours, 0);
    EXPECT_TRUE(v.english);
    EXPECT_TRUE(v.gamepad);
    EXPECT_TRUE(v.gpu);
    EXPECT_TRUE(v.mic);
    EXPECT_FALSE(v.keep_recordings);
    EXPECT_FALSE(v.smooth_motion);
    EXPECT_EQ(v.output, std::nullopt);
    EXPECT_EQ(v.resolution, 1u);
    EXPECT_EQ(v.volume, 100u);
    EXPECT_EQ(v.window_size, std::nullopt);
    // Expected defaults in binding order; the KeyBindings test maps "A" to index 0, "B" to 1 and
    // "Start" to 3.
    const std::vector<std::string> keys = {"x",          "z",         "Backspace", "Enter",
                                           "ArrowRight", "ArrowLeft", "ArrowUp",   "ArrowDown",
                                           "w",          "q",         "s",         "a"};
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(v.keys.keys[i], keys[i]) << i;
}

TEST(Settings, NumberRules) {
    struct Case {
        const char* text;
        std::uint32_t volume, resolution, background, texture;
    };
    // Volume is clamped to 0–100, resolution to 1–4, and both upscaling levels to 0–2. Fractions
    // are truncated (42.9 gives 42, 0.7 gives 0), and non-numbers fall back to the defaults 100,
    // 1, 1, 1. The texture level missing from the fourth case keeps its default of 1.
    const Case cases[] = {
        {R"({"volume":-5,"resolution":0,"background_upscaling":-1,"texture_upscaling":0})", 0, 1, 0,
         0},
        {R"({"volume":250,"resolution":7,"background_upscaling":9,"texture_upscaling":2})", 100, 4,
         2, 2},
        {R"({"volume":42.9,"resolution":2.5,"background_upscaling":0.7,"texture_upscaling":1.9})",
         42, 2, 0, 1},
        {R"({"volume":1e300,"resolution":1e300,"background_upscaling":18446744073709551615})", 100,
         4, 2, 1},
        {R"({"volume":"50","resolution":true,"background_upscaling":null,"texture_upscaling":[]})",
         100, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SettingsValues v = values_of(c.text);
        EXPECT_EQ(v.volume, c.volume);
        EXPECT_EQ(v.resolution, c.resolution);
        EXPECT_EQ(v.background_upscaling, c.background);
        EXPECT_EQ(v.texture_upscaling, c.texture);
    }
}

TEST(Settings, ClockHoursAreSignedAndRoundTrip) {
    // Unlike the clamped settings, hours may be negative: -9 hours gives an offset of -9 × 3600 =
    // -32400 seconds.
    SettingsValues v = values_of(R"({"clock_hours":-9})");
    EXPECT_EQ(v.clock_hours, -9);
    EXPECT_EQ(v.clock_offset_seconds(), -32400);
    EXPECT_EQ(values_of(R"({"clock_hours":2.9})").clock_hours, 2);
    // Truncation applies here too (2.9 gives 2), and a far negative value saturates at INT64_MIN.
    EXPECT_EQ(values_of(R"({"clock_hours":-1e30})").clock_hours, INT64_MIN);
    Settings s = Json::object();
    put_settings_values(s, v);
    // Written back as an integer, not as -9.0.
    EXPECT_NE(settings_text(s).find("\"clock_hours\": -9,"), std::string::npos);
}

TEST(Settings, OnlyAJsonFalseTurnsTheTranslationOff) {
    // Any value other than a JSON false, including the string "no" and the number 0, keeps the
    // translation on.
    EXPECT_TRUE(values_of(R"({"english":"no"})").english);
    EXPECT_TRUE(values_of(R"({"english":0})").english);
    EXPECT_FALSE(values_of(R"({"english":false})").english);
}

TEST(Settings, KeyBindings) {
    // An empty string is kept as unbound, a non-string falls back to that binding's default, and
    // "Turbo" is not a binding name so it is ignored.
    const SettingsValues v = values_of(R"({"keys":{"A":"","B":5,"Start":"k","Turbo":"t"}})");
    EXPECT_EQ(v.keys.keys[0], "");   // unbound
    EXPECT_EQ(v.keys.keys[1], "z");  // not a string: default
    EXPECT_EQ(v.keys.keys[3], "k");
    // A keys value that is not an object gives every default.
    EXPECT_EQ(values_of(R"({"keys":["x"]})").keys, default_key_bindings());

    // Writing rebuilds the object from the twelve bindings.
    Settings s = parse_settings(R"({"keys":{"Turbo":"t"}})");
    put_settings_values(s, v);
    EXPECT_EQ(s["keys"].size(), 12u);
    EXPECT_FALSE(s["keys"].contains("Turbo"));
    EXPECT_EQ(s["keys"]["A"], "");
}

TEST(Settings, KeyDisplayNames) {
    // Space becomes "Space", arrow names become arrow characters, and single letters are
    // uppercased, including non-ASCII ones. Longer names such as "Enter" or "ab" stay as they are,
    // as does a byte that is not UTF-8.
    const std::pair<const char*, const char*> cases[] = {
        {" ", "Space"},
        {"Space", "Space"},
        {"ArrowUp", "\u2191"},
        {"ArrowDown", "\u2193"},
        {"ArrowLeft", "\u2190"},
        {"ArrowRight", "\u2192"},
        {"x", "X"},
        {"1", "1"},
        {"Enter", "Enter"},
        {"", ""},
        {"a", "A"},
        {"\u00e9", "\u00c9"},  // é
        {"\u0436", "\u0416"},  // ж
        {"\u03c9", "\u03a9"},  // ω
        {"ab", "ab"},
        {"\xff", "\xff"},  // not UTF-8: as it is
    };
    for (const auto& [key, shown] : cases) EXPECT_EQ(key_display_name(key), shown) << key;
}

TEST(Settings, OutputAndWindowSize) {
    EXPECT_EQ(values_of(R"({"output":"Speakers"})").output, "Speakers");
    // An output that is not a string counts as unset.
    EXPECT_EQ(values_of(R"({"output":3})").output, std::nullopt);
    // A width of 60 is refused while 64 is accepted, and a window size needs both keys; a
    // fractional height is kept.
    EXPECT_EQ(values_of(R"({"window_width":60,"window_height":400})").window_size, std::nullopt);
    EXPECT_EQ(values_of(R"({"window_width":800})").window_size, std::nullopt);
    EXPECT_EQ(values_of(R"({"window_width":64,"window_height":480.5})").window_size,
              (WindowSize{64, 480.5}));
}

TEST(Settings, WrittenTextIsSortedIndentedAndKeepsUnknownKeys) {
    EXPECT_EQ(settings_text(Json::object()), "{}");
    // Keys are sorted and nested values indented two spaces per level; an empty object stays on
    // one line.
    EXPECT_EQ(settings_text(parse_settings(R"({"b":1,"a":[true]})")),
              "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");

    Settings s = parse_settings(R"({"zz_custom":{"n":[1,2]},"volume":7})");
    SettingsValues v = settings_values(s);
    v.window_size = WindowSize{1152, 864};
    put_settings_values(s, v);
    EXPECT_EQ(s.size(), 22u);  // 21 known keys and the custom one
    EXPECT_EQ(s["zz_custom"], Json::parse(R"({"n":[1,2]})"));
    // The known "output" key is written as null when no output is chosen.
    EXPECT_EQ(s["output"], nullptr);
    const std::string text = settings_text(s);
    // Window sizes are written as floating-point numbers, so 1152 appears as 1152.0.
    EXPECT_NE(text.find("\"window_width\": 1152.0"), std::string::npos);
    EXPECT_NE(text.find("\"volume\": 7,"), std::string::npos);
    EXPECT_LT(text.find("\"anti_aliasing\""), text.find("\"background_upscaling\""));
    EXPECT_EQ(text.back(), '}');

    // Without a window size the saved keys stay as they were.
    Settings kept = parse_settings(R"({"window_width":"odd"})");
    put_settings_values(kept, SettingsValues{});
    EXPECT_EQ(kept["window_width"], "odd");
    EXPECT_FALSE(kept.contains("window_height"));
    // Without a window size, 19 known keys are written and both window keys are left as found: the
    // "odd" width plus those 19 gives 20.
    EXPECT_EQ(kept.size(), 20u);
}

TEST(Settings, SaveWritesTheFileAndReportsFailure) {
    test::TempFolder dir;
    // The parent folders do not exist yet; the save creates them.
    const auto path = dir / "deep/er/settings.json";
    Settings s = parse_settings(R"({"mine":1})");
    SettingsValues v;
    v.volume = 30;
    save_settings(path, s, v);
    EXPECT_EQ(settings_values(read_settings(path)).volume, 30u);
    EXPECT_EQ(read_settings(path)["mine"], 1);
    EXPECT_EQ(file_text(path), settings_text(s));
    // Saving leaves no ".partial" file behind.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".partial"));

    save_settings(std::nullopt, s, v);  // no path: nothing to do

    // A regular file where a folder is needed makes the save fail.
    test::write_test_file(dir / "blocker", "x");
    testing::internal::CaptureStderr();
    save_settings(dir / "blocker/settings.json", s, v);
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind at position 0 tests for a prefix; the failure is reported on stderr, not thrown.
    EXPECT_EQ(err.rfind("could not keep the settings: ", 0), 0u) << err;
}

TEST(Settings, PathFromCommandLine) {
    const std::vector<std::string> args = {"game", "--settings", "/tmp/s.json"};
    // The path is the argument that follows "--settings".
    EXPECT_EQ(settings_path(args), std::filesystem::path("/tmp/s.json"));
}

}  // namespace
}  // namespace km::app
