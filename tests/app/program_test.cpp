// The program from its command line, on the fixture cartridge: each run goes under a virtual X
// server with SDL's silent audio driver and is asked to close (SIGINT) once its window is
// there, or once it has run passes for two title seconds: on the event, never after a time.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/fixture_cartridge.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"
#include "support/x_display.hpp"

namespace km {
namespace {

namespace fs = std::filesystem;

// When a run is asked to close: once its window is there, or once the title has shown the
// timing figures of two seconds (passes have then run across a change of the clock's second).
enum class CloseWhen { WindowShown, TwoTitles };

// The variables that decide the data folder are removed; `env` sets what a case needs. The
// Vulkan loader unloads the driver with its instance, after which the leak checker cannot tell
// the driver's leftovers from ours: the program's own leaks are the unit tests' to find. A
// run that ends by itself (a refused start) ends the script with it; the outer time limit
// only stops a run that hangs.
test::RunResult run_game(const std::vector<std::string>& env, const std::vector<std::string>& args,
                         CloseWhen when = CloseWhen::WindowShown) {
    if (const auto problem = test::ensure_x_display()) ADD_FAILURE() << *problem;
    std::vector<std::string> full{
        "-u",
        "HOME",
        "-u",
        "APPDATA",
        "-u",
        "XDG_DATA_HOME",
        "SDL_AUDIODRIVER=dummy",
        "ASAN_OPTIONS=detect_leaks=0",
        std::string("GAME=") + GAME_PATH,
        std::string("TITLES=") + (when == CloseWhen::TwoTitles ? "2" : "0")};
    full.insert(full.end(), env.begin(), env.end());
    const std::string script =
        // A shell starts its background commands with SIGINT ignored: the program gets it back.
        "env --default-signal=INT \"$GAME\" \"$@\" & pid=$!\n"
        "seen=0; last=\n"
        "while kill -0 $pid 2>/dev/null && ! grep -qs '^State:.*Z' /proc/$pid/status; do\n"
        "  id=$(xdotool search --all --pid $pid --name '^Kalimora' 2>/dev/null | head -1)\n"
        "  if [ -n \"$id\" ]; then\n"
        "    title=$(xdotool getwindowname $id 2>/dev/null)\n"
        "    case \"$title\" in *frames/s*) [ \"$title\" != \"$last\" ] && seen=$((seen+1)); "
        "last=$title;; esac\n"
        "    if [ $seen -ge $TITLES ]; then kill -INT $pid; break; fi\n"
        "  fi\n"
        "  sleep 0.1\n"
        "done\n"
        "wait $pid\n";
    for (const char* word : {"timeout", "300", "sh", "-c"}) full.emplace_back(word);
    full.push_back(script);
    full.emplace_back("sh");
    full.insert(full.end(), args.begin(), args.end());
    return test::run_program("/usr/bin/env", full);
}

// Whether each text starts a line of `err`, in the order given (other lines may lie between).
::testing::AssertionResult lines_in_order(const std::string& err,
                                          const std::vector<std::string>& starts) {
    std::size_t at = 0;
    for (const std::string& start : starts) {
        const std::size_t found = err.find("\n" + start, at == 0 ? 0 : at - 1);
        const bool first = at == 0 && err.starts_with(start);
        if (!first && found == std::string::npos)
            return ::testing::AssertionFailure() << "no line \"" << start << "\" in order in:\n"
                                                 << err;
        at = first ? start.size() + 1 : found + 1 + start.size() + 1;
    }
    return ::testing::AssertionSuccess();
}

const std::string no_index_line =
    "no asset index (content/index/textures.json): dumps and mods use keys; `asset_index "
    "CONTENT` builds it";
const std::string cpu_line = "3D beyond the DS on the CPU";

// The fixture extracted into FOLDER/content, with one game file "data/a.bin" that a patch
// folder can replace.
fs::path make_content(const test::TempFolder& folder, const test::FixtureOptions& options = {}) {
    const fs::path content = folder / "content";
    EXPECT_TRUE(test::write_fixture_content(content, options));
    fs::create_directories(content / "fs/data");
    EXPECT_TRUE(write_file_whole(content / "fs/data/a.bin", Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(write_file_whole(content / "fs/fat.bin", Bytes(8, 0)));
    const std::string index = R"([[0, "data/a.bin", 0, 4]])";
    EXPECT_TRUE(write_file_whole(content / "fs/index.json", Bytes(index.begin(), index.end())));
    return content;
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_whole(path, Bytes(text.begin(), text.end())));
}

TEST(Program, WithoutAUserFolderItRefusesToStart) {
    const auto run = test::run_program(
        "/usr/bin/env", {"-u", "HOME", "-u", "APPDATA", "-u", "XDG_DATA_HOME", GAME_PATH});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "Kalimora+: There is no user folder to keep the game in (HOME / APPDATA is not "
              "set).\n");
}

TEST(Program, CancellingTheFirstRunEndsSilently) {
    const test::TempFolder folder;
    test::write_test_file(folder / "answers", "cancel\n");
    const auto run = test::run_program(
        "/usr/bin/env", {"-u", "HOME", "-u", "XDG_DATA_HOME", "APPDATA=" + (folder / "A").string(),
                         "KM_TEST_DIALOGS=" + (folder / "answers").string(), GAME_PATH});
    EXPECT_EQ(run.exit_code, 1);
    // The dialog's own log line, and no error box after it.
    EXPECT_TRUE(run.err.starts_with("dialog confirm: Kalimora+: Welcome!")) << run.err;
    EXPECT_EQ(run.err.find("\nKalimora+: "), std::string::npos) << run.err;
}

TEST(Program, StartsOnTheFixtureAndClosesOnInterrupt) {
    const test::TempFolder folder;
    const fs::path content = make_content(folder);
    const fs::path data = folder / "A";
    const auto run = run_game({"APPDATA=" + data.string()}, {content.string(), "--cpu"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const fs::path recordings = data / "Kalimora+/recordings";
    EXPECT_TRUE(lines_in_order(
        run.err,
        {"battery save: " + (fs::canonical(folder.path()) / "saves/kalimora.sav").string(),
         "recording this session: " + recordings.string() + "/", no_index_line, cpu_line}));
    EXPECT_EQ(run.err.find("patch overlay"), std::string::npos) << run.err;
    // A run without a fault leaves no recording behind.
    EXPECT_TRUE(fs::is_directory(recordings));
    EXPECT_TRUE(fs::is_empty(recordings));
}

TEST(Program, SettingsAndTranslationSwitch) {
    struct Case {
        std::string settings;
        bool overlay;
    };
    for (const Case& c : {Case{"[1, 2, 3]", true}, Case{R"({"english": "false"})", true},
                          Case{R"({"english": false})", false}}) {
        SCOPED_TRACE(c.settings);
        const test::TempFolder folder;
        const fs::path content = make_content(folder);
        write_text(folder / "patch/fs/data/a.bin", "new!");
        write_text(folder / "A/Kalimora+/settings.json", c.settings);
        const auto run =
            run_game({"APPDATA=" + (folder / "A").string()}, {content.string(), "--cpu"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const std::string overlay = "patch overlay: 1 file(s) replaced: [\"data/a.bin\"]";
        if (c.overlay)
            EXPECT_TRUE(lines_in_order(run.err, {overlay, "battery save: ", cpu_line}));
        else
            EXPECT_EQ(run.err.find("patch overlay"), std::string::npos) << run.err;
        // The close writes the settings whole: an object, with the translation as it ran.
        const auto bytes = read_file(folder / "A/Kalimora+/settings.json").value_or(Bytes{});
        const auto stored = parse_json(std::string(bytes.begin(), bytes.end()));
        ASSERT_TRUE(stored && stored->is_object()) << std::string(bytes.begin(), bytes.end());
        EXPECT_EQ((*stored)["english"], c.overlay);
    }
}

TEST(Program, WithoutADataFolderTheContentFolderServes) {
    const test::TempFolder folder;
    const fs::path content = make_content(folder);
    const auto run = run_game({}, {content.string(), "--cpu"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(lines_in_order(
        run.err, {"battery save: " + (fs::canonical(folder.path()) / "saves/kalimora.sav").string(),
                  no_index_line, cpu_line}));
    EXPECT_EQ(run.err.find("recording"), std::string::npos) << run.err;
}

TEST(Program, LinesFollowTheStartUpOrder) {
    // A fault in the entry code, a translated file and a resolution beyond the window's.
    const test::TempFolder folder;
    const fs::path content = make_content(folder, {.fault_at = 0});
    write_text(folder / "patch/fs/data/a.bin", "new!");
    write_text(folder / "A/Kalimora+/settings.json", R"({"keep_recordings": true})");
    const auto run = run_game({"APPDATA=" + (folder / "A").string()},
                              {content.string(), "--res", "40", "--mute", "--audio-ms", "x"},
                              CloseWhen::TwoTitles);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(lines_in_order(
        run.err,
        {"patch overlay: 1 file(s) replaced: ", "battery save: ", "recording this session: ",
         "power on stopped: unhandled ARM instruction 0xe7f000f0 at 0x2000838",
         "--res 40: drawing at 21, the largest resolution the window can show", no_index_line,
         "3D beyond the DS on the GPU: "}));

    // The kept recording: the machine's own rate without an output stream, and passes run on
    // the faulted machine (the clock line of a later pass).
    const fs::path recordings = folder / "A/Kalimora+/recordings";
    ASSERT_TRUE(fs::is_directory(recordings));
    const fs::path recording = fs::directory_iterator(recordings)->path();
    const auto events = read_file(recording / "events.txt").value_or(Bytes{});
    const std::string text(events.begin(), events.end());
    EXPECT_TRUE(text.starts_with("rate 32768\nrtc ")) << text;
    EXPECT_NE(text.find(" rtc "), std::string::npos) << text;
}

// A file past 16 MiB is no save of this game: a box names it, the start ends, and the file is
// left as it was (a sparse file: its size costs nothing).
TEST(Program, ASaveFileTooLargeEndsTheStart) {
    const test::TempFolder folder;
    const fs::path content = make_content(folder);
    const fs::path save = folder / "huge.sav";
    test::write_test_file(save, "mine");
    fs::resize_file(save, std::uintmax_t{600} << 20);
    const auto written = fs::last_write_time(save);
    test::write_test_file(folder / "answers", "ok\n");
    const auto run = run_game({"KM_TEST_DIALOGS=" + (folder / "answers").string()},
                              {content.string(), "--cpu", "--save", save.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(lines_in_order(
        run.err, {"battery save: " + save.string(),
                  "Kalimora+: " + save.string() +
                      ": That file is too large to be a Kalimora+ save. It was left as it is."}));
    EXPECT_EQ(fs::file_size(save), std::uintmax_t{600} << 20);
    EXPECT_EQ(fs::last_write_time(save), written);
}

// A save that cannot be written where it is kept (here a folder) is told once, in a box at the
// start, and the game runs on without it.
TEST(Program, ASaveThatCannotBeWrittenIsToldAtTheStart) {
    const test::TempFolder folder;
    const fs::path content = make_content(folder);
    const fs::path save = folder / "folder.sav";
    fs::create_directories(save);
    test::write_test_file(folder / "answers", "ok\n");
    const auto run = run_game({"KM_TEST_DIALOGS=" + (folder / "answers").string()},
                              {content.string(), "--cpu", "--save", save.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(lines_in_order(
        run.err, {"battery save: " + save.string(),
                  "Kalimora+: The save cannot be written (" + save.string() +
                      ": Is a directory). The game runs, but the progress of this session will "
                      "not be kept."}))
        << run.err;
    EXPECT_TRUE(fs::is_directory(save));
}

// Another user's save that the player may not read, in a folder the player can write: one box
// names it and says why, the game runs, and the file is left as it is.
TEST(Program, ASaveThatCannotBeReadIsToldAndLeftAsItIs) {
    const test::TempFolder folder;
    const fs::path content = make_content(folder);
    const fs::path save = folder / "theirs.sav";
    const std::string theirs(4096, 't');
    test::write_test_file(save, theirs);
    test::write_test_file(folder / "answers", "ok\n");
    fs::permissions(folder.path(), fs::perms::all);
    fs::permissions(save, fs::perms::none);
    // The display is the test's own, started before the run gives up its privileges.
    ASSERT_FALSE(test::ensure_x_display());
    const std::string ran = test::run_unprivileged([&] {
        const auto run = run_game({"KM_TEST_DIALOGS=" + (folder / "answers").string()},
                                  {content.string(), "--cpu", "--save", save.string()});
        return std::to_string(run.exit_code) + "\n" + run.err;
    });
    EXPECT_TRUE(ran.starts_with("0\n")) << ran;
    EXPECT_TRUE(lines_in_order(
        ran, {"battery save: " + save.string(),
              "Kalimora+: The save cannot be read (" + save.string() +
                  ": Permission denied). The game runs, but the progress of this session will "
                  "not be kept.",
              cpu_line}));
    EXPECT_EQ(ran.find("Kalimora+: The save cannot be written"), std::string::npos) << ran;
    EXPECT_EQ(ran.find("no save yet"), std::string::npos) << ran;
    fs::permissions(save, fs::perms::owner_read);
    EXPECT_EQ(read_file(save).value_or(Bytes{}), Bytes(theirs.begin(), theirs.end()));
}

TEST(Program, CommandLineErrorsEndTheStart) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const test::TempFolder folder;
    const fs::path content = make_content(folder);
    for (const Case& c : {Case{{"--scale", "-4"}, "--scale needs a number"},
                          Case{{"--res", "x"}, "--res needs a number"},
                          Case{{"--mods", "--cpu"}, "--mods needs a value"},
                          Case{{"--bg-denoise", "much"}, "--bg-denoise needs a number"}}) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args{content.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_game({}, args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_TRUE(run.err.ends_with("\n" + c.line + "\n")) << run.err;
    }
}

TEST(Program, PatchOverlayLine) {
    EXPECT_EQ(app::patch_overlay_line({}), std::nullopt);
    const std::vector<std::string> two{"data/a.bin", "b.narc"};
    EXPECT_EQ(app::patch_overlay_line(two),
              "patch overlay: 2 file(s) replaced: [\"data/a.bin\", \"b.narc\"]");
}

TEST(Program, DrawingResolution) {
    EXPECT_EQ(app::drawing_resolution(0), 1u);
    EXPECT_EQ(app::drawing_resolution(6), 6u);
    EXPECT_EQ(app::drawing_resolution(21), 21u);
    EXPECT_EQ(app::drawing_resolution(22), 21u);
    EXPECT_EQ(app::drawing_resolution(~0ull), 21u);
}

}  // namespace
}  // namespace km
