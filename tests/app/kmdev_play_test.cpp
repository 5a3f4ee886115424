#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/fixture_cartridge.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

namespace fs = std::filesystem;

constexpr double frames_per_second = 523'655.96875 / 8753;

test::RunResult kmdev(const std::vector<std::string>& args) {
    return test::run_program(KMDEV_PATH, args);
}

// The number after `key=` on the standard output.
double printed(const std::string& out, const std::string& key) {
    const std::size_t at = out.find(key + "=");
    if (at == std::string::npos) return -1;
    double value = -1;
    std::from_chars(out.data() + at + key.size() + 1, out.data() + out.size(), value);
    return value;
}

class KmdevPlay : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto written = test::write_fixture_content(content_, {});
        if (!written) GTEST_SKIP() << written.error().text;
    }

    std::string content() const { return content_.string(); }
    fs::path script(const std::string& text) const {
        const fs::path path = dir_ / "input.txt";
        test::write_test_file(path, text);
        return path;
    }

    test::TempFolder dir_;
    fs::path content_ = dir_ / "game" / "content";
};

// The clock bounds the passes from above whatever the machine's load: five seconds hold 299.1
// frames, with a pass at the start and some slack for the run's end. A starved machine forgives
// what it could not catch up, so below only a second's worth is asked.
TEST_F(KmdevPlay, PacedByTheWallClock) {
    const auto run = kmdev({"play", content(), "--seconds", "5"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const double passes = printed(run.out, "passes");
    EXPECT_GE(passes, 60) << run.out << run.err;
    EXPECT_LE(passes, 302) << run.out << run.err;
    EXPECT_EQ(printed(run.out, "ticks"), passes * 8753);
}

// Two seconds with the lid closed are skipped, not caught up; the same run twice gives the same
// numbers.
TEST_F(KmdevPlay, SimulatedRunsAreRepeatable) {
    const fs::path input = script("5 lid 1\n7 lid 0\n");
    const std::vector<std::string> args{"play", content(), "--simulated", "--seconds",
                                        "10",   "--input", input.string()};
    const auto run = kmdev(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // A pass runs as soon as a tick is owed: 300 passes in the first 5 s, the pass that puts
    // the console to sleep, and 180 passes in the 3 s after opening; 8 s are 478.6 frames.
    EXPECT_EQ(printed(run.out, "passes"), 481) << run.out;
    EXPECT_EQ(kmdev(args).out, run.out);
}

// Start held from 1 s to 3 s: the fixture writes its frame counter into the save each pass.
TEST_F(KmdevPlay, RecordingAndSave) {
    const fs::path settings = dir_ / "s" / "settings.json";
    test::write_test_file(settings, R"({"keep_recordings": true})");
    const fs::path input = script("1 keys 8\n3 keys 0\n");
    const auto run = kmdev({"play", content(), "--simulated", "--seconds", "4", "--settings",
                            settings.string(), "--input", input.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    std::vector<fs::path> recordings;
    for (const auto& entry : fs::directory_iterator(dir_ / "s" / "recordings"))
        recordings.push_back(entry.path());
    ASSERT_EQ(recordings.size(), 1u);
    const std::string name = recordings[0].filename().string();
    EXPECT_TRUE(name.find_first_not_of("0123456789") == std::string::npos) << name;
    EXPECT_NE(run.err.find("recording this session: " + recordings[0].string() + "\n"),
              std::string::npos)
        << run.err;
    const auto events = read_text_file(recordings[0] / "events.txt");
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->starts_with("rate 32768\nrtc ")) << *events;
    // Pass k runs once k frames of time have passed: pass 60 is the first after 1 s, pass 180
    // the first after 3 s.
    EXPECT_NE(events->find("\n60 keys 8\n"), std::string::npos) << *events;
    EXPECT_NE(events->find("\n180 keys 0\n"), std::string::npos) << *events;
    EXPECT_EQ(read_file(recordings[0] / "start.sav"), Bytes(524288, 0xFF));

    const auto save = read_file(dir_ / "game" / "saves" / "kalimora.sav");
    ASSERT_TRUE(save);
    ASSERT_EQ(save->size(), 524288u);
    const u32 first_word =
        static_cast<u32>((*save)[0] | (*save)[1] << 8 | (*save)[2] << 16 | (*save)[3] << 24);
    EXPECT_EQ(first_word, 179u);  // the frame counter in pass 179, the last with Start held
}

TEST_F(KmdevPlay, RecordingRemovedAtTheEndAndSkippedWhenAsked) {
    const fs::path settings = dir_ / "s" / "settings.json";
    const auto run = kmdev(
        {"play", content(), "--simulated", "--seconds", "1", "--settings", settings.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("recording this session: "), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir_ / "s" / "recordings"));

    const auto skipped = kmdev({"play", content(), "--simulated", "--seconds", "1", "--settings",
                                settings.string(), "--no-record"});
    ASSERT_EQ(skipped.exit_code, 0) << skipped.err;
    EXPECT_EQ(skipped.err.find("recording"), std::string::npos) << skipped.err;
}

TEST_F(KmdevPlay, SaveInAMissingFolder) {
    const fs::path save = dir_ / "missing" / "kalimora.sav";
    const fs::path input = script("0 keys 8\n");
    const auto run = kmdev({"play", content(), "--simulated", "--seconds", "5", "--save",
                            save.string(), "--input", input.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with(fmt::format(
        "battery save: {0}\n{0}: no save yet; starting with an empty one\n", save.string())))
        << run.err;
    // After 2 and 4 s, and at the end.
    std::size_t failures = 0;
    for (std::size_t at = 0;
         (at = run.err.find("could not write the save: ", at)) != std::string::npos; ++at)
        ++failures;
    EXPECT_EQ(failures, 3u) << run.err;
}

TEST(KmdevPlayArgs, Refusals) {
    const test::TempFolder dir;
    const std::string usage =
        "usage: kmdev play CONTENT --seconds S [--simulated] [--input SCRIPT] [--save PATH] "
        "[--settings PATH] [--no-record]\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"play"},
                                               {"play", "c"},
                                               {"play", "c", "--seconds"},
                                               {"play", "c", "--seconds", "x"},
                                               {"play", "--seconds", "1"},
                                               {"play", "c", "--seconds", "1", "--other"}}) {
        const auto run = kmdev(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, usage);
    }
    test::write_test_file(dir / "bad.txt", "1 keys 8\n2 jump\n");
    const auto bad = kmdev({"play", "c", "--seconds", "1", "--input", (dir / "bad.txt").string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err,
              fmt::format("{}: line 2: not an input line: 2 jump\n", (dir / "bad.txt").string()));
}

// --- kmdev settings

// The text python3 writes for the same JSON object.
std::string python_text(const fs::path& file) {
    const auto run = test::run_program(
        "/usr/bin/python3", {"-c",
                             "import json, sys\n"
                             "obj = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                             "sys.stdout.buffer.write(json.dumps(obj, sort_keys=True, indent=2, "
                             "ensure_ascii=False).encode('utf-8'))\n",
                             file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

TEST(KmdevSettings, WritesAsPythonDoes) {
    struct Case {
        const char* in;
        const char* key;      // a key to look at in the output
        const char* written;  // its value, compact
    };
    const Case cases[] = {
        {R"({"volume": -5})", "volume", "0"},
        {R"({"volume": 250})", "volume", "100"},
        {R"({"volume": 42.9})", "volume", "42"},
        {R"({"resolution": 0})", "resolution", "1"},
        {R"({"resolution": 7})", "resolution", "4"},
        {R"({"resolution": 2.5})", "resolution", "2"},
        {R"({"clock_hours": -9})", "clock_hours", "-9"},
        {R"({"english": "no"})", "english", "true"},
        {R"({"keys": {"A": "", "Start": "Enter", "Fly": "f"}})", "keys",
         R"({"A":"","B":"z","Down":"ArrowDown","L":"q","Left":"ArrowLeft","R":"w",)"
         R"("Right":"ArrowRight","Select":"Backspace","Start":"Enter","Up":"ArrowUp","X":"s",)"
         R"("Y":"a"})"},
        {R"({"keys": {"A": 5}})", "keys",
         R"({"A":"x","B":"z","Down":"ArrowDown","L":"q","Left":"ArrowLeft","R":"w",)"
         R"("Right":"ArrowRight","Select":"Backspace","Start":"Enter","Up":"ArrowUp","X":"s",)"
         R"("Y":"a"})"},
        {R"({"zeta unknown": {"list": [1, -2, 2.5, 1e-07, "é ✓", null, [], {}], "t": "a\u0001\"\\/"}})",
         "zeta unknown", R"({"list":[1,-2,2.5,1e-07,"é ✓",null,[],{}],"t":"a\u0001\"\\/"})"},
        {R"({"window_width": 60, "window_height": 400})", "window_width", "60"},
        {R"({"window_width": 1152.0, "window_height": 864})", "window_width", "1152.0"},
        {R"([1, 2])", "mic", "true"},
        {"not json", "gpu", "true"},
    };
    const test::TempFolder dir;
    for (const Case& c : cases) {
        const fs::path in = dir / "in.json", out = dir / "out" / "settings.json";
        test::write_test_file(in, c.in);
        fs::remove_all(dir / "out");
        const auto run = kmdev({"settings", in.string(), out.string()});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const auto text = read_text_file(out);
        ASSERT_TRUE(text) << c.in;
        EXPECT_EQ(*text, python_text(out)) << c.in;
        auto parsed = parse_json(*text);
        ASSERT_TRUE(parsed) << c.in;
        EXPECT_TRUE(parsed->contains("volume") && parsed->contains("gamepad")) << c.in;
        EXPECT_EQ(json_text(parsed->value(c.key, Json()), JsonStyle::Compact), c.written) << c.in;
    }
    EXPECT_EQ(kmdev({"settings"}).err, "usage: kmdev settings IN OUT\n");
}

// A file that is not settings gives the defaults, with the line the program prints for it.
TEST(KmdevSettings, ADamagedFileIsNamedWithTheReason) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"volume": 30,})", "line 1, column 15: unexpected '}'; expected string literal"},
        {"[1, 2]", "not a JSON object"},
    };
    const test::TempFolder dir;
    const fs::path in = dir / "in.json", out = dir / "out.json";
    for (const auto& [text, problem] : cases) {
        test::write_test_file(in, text);
        const auto run = kmdev({"settings", in.string(), out.string()});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.err, in.string() + " could not be read as settings (" + problem + ")\n");
        EXPECT_EQ(parse_json(read_text_file(out).value()).value()["volume"], 100) << text;
    }
    test::write_test_file(in, R"({"volume": 30})");
    EXPECT_EQ(kmdev({"settings", in.string(), out.string()}).err, "");
}

}  // namespace
}  // namespace km
