#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/fixture_cartridge.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"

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

// Another user's save that the player may not read, in a folder the player can write: the
// session says so once, plays on an erased save and leaves the file as it is, though the game
// saves (Start held) at every check and at the end.
TEST_F(KmdevPlay, ASaveThatCannotBeReadIsLeftAsItIs) {
    const fs::path save = dir_ / "game" / "saves" / "kalimora.sav";
    const std::string theirs(524288, 't');
    test::write_test_file(save, theirs);
    for (const fs::path& folder : {dir_.path(), dir_ / "game", save.parent_path()})
        fs::permissions(folder, fs::perms::all);
    fs::permissions(save, fs::perms::none);
    const fs::path input = script("0 keys 8\n");
    const std::string ran = test::run_unprivileged([&] {
        const auto run =
            kmdev({"play", content(), "--simulated", "--seconds", "5", "--input", input.string()});
        return fmt::format("{}\n{}", run.exit_code, run.err);
    });
    const std::string saved = (fs::canonical(dir_.path()) / "game/saves/kalimora.sav").string();
    EXPECT_TRUE(ran.starts_with(
        fmt::format("0\nbattery save: {0}\nThe save cannot be read ({0}: Permission denied). The "
                    "game runs, but the progress of this session will not be kept.\n",
                    saved)))
        << ran;
    EXPECT_EQ(ran.find("no save yet"), std::string::npos) << ran;
    EXPECT_EQ(ran.find("could not write the save"), std::string::npos) << ran;
    fs::permissions(save, fs::perms::owner_read);
    EXPECT_EQ(read_text_file(save).value_or(""), theirs);
    EXPECT_EQ(std::distance(fs::directory_iterator(save.parent_path()), {}), 1);
}

// A save in the emulator's format ("dsv", the image and a 122-byte footer) stays in it through a
// session in which the game saved: the new image, then the same footer.
TEST_F(KmdevPlay, AnEmulatorSaveKeepsItsFooter) {
    const fs::path save = dir_ / "mine.dsv";
    const std::string footer = std::string(90, '\0') + "0123456789abcdef|-DESMUME SAVE-|";
    test::write_test_file(save, std::string(524288, '\xFF') + footer);
    const fs::path input = script("0 keys 8\n");
    const auto run = kmdev({"play", content(), "--simulated", "--seconds", "3", "--save",
                            save.string(), "--input", input.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto written = read_file(save);
    ASSERT_TRUE(written);
    ASSERT_EQ(written->size(), 524288u + 122u);
    EXPECT_NE((*written)[0], 0xFF);  // the frame counter
    EXPECT_EQ(std::string(written->end() - 122, written->end()), footer);
}

// The calls that put a file whole in place, as strace sees them. Every rename onto `target` must
// be preceded, in its thread, by a flush of the staged file, and followed by a flush of the
// folder; the number of such renames, or what was missing.
::testing::AssertionResult flushed_renames(const fs::path& log, const fs::path& target,
                                           int& renames) {
    const auto text = read_text_file(log);
    if (!text) return ::testing::AssertionFailure() << text.error().text;
    // Each thread's calls in order, without the resumption lines of interrupted ones.
    std::map<std::string, std::vector<std::string>> calls;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || line.find("resumed>") != std::string::npos) continue;
        calls[line.substr(0, space)].push_back(line.substr(line.find_first_not_of(' ', space)));
    }
    const std::string name = "\"" + target.string() + "\"";
    const std::string folder = "<" + fs::canonical(target.parent_path()).string() + ">)";
    renames = 0;
    for (const auto& [thread, list] : calls) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            // rename(old, new) or renameat2(dir, old, dir, new, flags)
            const bool onto =
                list[i].starts_with("rename") && (list[i].find(name + ")") != std::string::npos ||
                                                  list[i].find(name + ",") != std::string::npos);
            if (!onto) continue;
            ++renames;
            const bool staged_before =
                i > 0 &&
                (list[i - 1].starts_with("fsync(") || list[i - 1].starts_with("fdatasync(")) &&
                list[i - 1].find(".partial>") != std::string::npos;
            const bool folder_after = i + 1 < list.size() && list[i + 1].starts_with("fsync(") &&
                                      list[i + 1].find(folder) != std::string::npos;
            if (!staged_before || !folder_after)
                return ::testing::AssertionFailure() << "not flushed around: " << list[i] << "\n"
                                                     << *text;
        }
    }
    return ::testing::AssertionSuccess();
}

// The player's own files reach the disk before they take their names: the battery save, written
// every few seconds while the game saves and at the end, and the settings.
TEST_F(KmdevPlay, SavesAndSettingsReachTheDiskBeforeTheyTakeTheirNames) {
    if (test::run_program("/bin/sh", {"-c", "strace -o /dev/null true"}).exit_code != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const fs::path folder = fs::canonical(dir_.path());
    const fs::path log = folder / "calls.txt";
    const fs::path input = script("0 keys 8\n");
    test::write_test_file(folder / "in.json", R"({"volume": 50})");
    const struct {
        std::vector<std::string> args;
        fs::path target;
        int renames;  // at least
    } cases[] = {
        {{"play", content(), "--simulated", "--seconds", "5", "--input", input.string()},
         folder / "game/saves/kalimora.sav",
         3},
        {{"settings", (folder / "in.json").string(), (folder / "out/settings.json").string()},
         folder / "out/settings.json",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // The leak checker cannot run under a tracer.
        std::vector<std::string> args{"ASAN_OPTIONS=detect_leaks=0",
                                      "strace",
                                      "-f",
                                      "-y",
                                      "-o",
                                      log.string(),
                                      "-e",
                                      "trace=fsync,fdatasync,rename,renameat,renameat2",
                                      KMDEV_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = test::run_program("/usr/bin/env", args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        int renames = 0;
        EXPECT_TRUE(flushed_renames(log, c.target, renames));
        EXPECT_GE(renames, c.renames);
    }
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
