// The program on the fixture as the player drives it: each case is a shell script run under a
// virtual X server of its own, which starts `game` ($GAME), finds its window and presses keys
// or clicks the menu strip with xdotool. The scripts wait on events (a window, a title, a
// dialog), never for a time; the outer limit only stops a run that hangs.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/fixture_cartridge.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"
#include "support/x_display.hpp"

namespace km {
namespace {

namespace fs = std::filesystem;

// Leak checking is off: the Vulkan loader unloads the driver with its instance, and the leak
// checker can then not tell the driver's leftovers from ours.
test::RunResult run_desktop(const std::vector<std::string>& env, const std::string& script) {
    if (const auto problem = test::ensure_x_display()) ADD_FAILURE() << *problem;
    std::vector<std::string> full{"-u",
                                  "HOME",
                                  "-u",
                                  "XDG_DATA_HOME",
                                  "SDL_AUDIODRIVER=dummy",
                                  "ASAN_OPTIONS=detect_leaks=0",
                                  std::string("GAME=") + GAME_PATH};
    full.insert(full.end(), env.begin(), env.end());
    for (const char* word : {"timeout", "300", "sh", "-c"}) full.emplace_back(word);
    full.push_back(script);
    return test::run_program("/usr/bin/env", full);
}

// Shell pieces: the window of the running copy in $id; its title once it shows `part`, printed
// as "title: ..."; Ctrl+Q and the wait for $pid.
const std::string find_window = "id=$(xdotool search --sync --name '^Kalimora' | head -1)\n";
std::string wait_title(const std::string& part) {
    return "while :; do n=$(xdotool getwindowname $id); case \"$n\" in *'" + part +
           "'*) break;; esac; sleep 0.1; done\necho \"title: $n\"\n";
}
const std::string quit =
    "xdotool windowfocus --sync $id\nxdotool key ctrl+q\nwait $pid\n"
    "echo \"exit: $?\"\n";

Json settings_file(const fs::path& path) {
    const auto bytes = read_file(path).value_or(Bytes{});
    return parse_json(std::string(bytes.begin(), bytes.end())).value_or(Json());
}

TEST(Desktop, ResolutionInTheTitleAndFromTheKeys) {
    struct Case {
        std::string res;
        std::string title;
    };
    // A resolution the CPU draws quickly even on a loaded machine: the figures come within
    // the first seconds (the clamp of a larger one is the program tests').
    for (const Case& c : {Case{"3", "Kalimora+  (3x, 3D on CPU)  game "},
                          Case{"0", "Kalimora+  (1x, 3D on CPU)  game "}}) {
        SCOPED_TRACE(c.res);
        const test::TempFolder folder;
        ASSERT_TRUE(test::write_fixture_content(folder / "content"));
        const std::string script = "\"$GAME\" \"$CONTENT\" --cpu --res " + c.res + " & pid=$!\n" +
                                   find_window + wait_title("x,") +
                                   "xdotool windowfocus --sync $id\nxdotool key ctrl+2\n" +
                                   wait_title("(2x,") + quit;
        const auto run = run_desktop(
            {"APPDATA=" + (folder / "A").string(), "CONTENT=" + (folder / "content").string()},
            script);
        std::istringstream out(run.out);
        std::string first, second, exit;
        std::getline(out, first);
        std::getline(out, second);
        std::getline(out, exit);
        EXPECT_TRUE(first.starts_with("title: " + c.title)) << first << "\n" << run.err;
        EXPECT_TRUE(second.starts_with("title: Kalimora+  (2x, 3D on CPU)  game ")) << second;
        EXPECT_EQ(exit, "exit: 0") << run.err;
        EXPECT_EQ(settings_file(folder / "A/Kalimora+/settings.json")["resolution"], 2);
    }
}

// Where `kmdev menu-layout` puts a title or item in a window 1,152 pixels wide (the first
// window at scale 3): the centre of its box.
std::string menu_point(const std::string& open_menu, const std::string& label) {
    const auto run = test::run_program(KMDEV_PATH, {"menu-layout", "1152", open_menu});
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        double x = 0, y = 0, width = 0, height = 0;
        std::string name;
        fields >> x >> y >> width >> height;
        std::getline(fields >> std::ws, name);
        if (name == label)
            return std::to_string(static_cast<int>(x + width / 2)) + " " +
                   std::to_string(static_cast<int>(y + height / 2));
    }
    ADD_FAILURE() << "no \"" << label << "\" in:\n" << run.out << run.err;
    return "0 0";
}

TEST(Desktop, ImportSaveFromTheMenuRestartsOnTheImportedSave) {
    const test::TempFolder folder;
    ASSERT_TRUE(test::write_fixture_content(folder / "content"));
    std::string old_save(524288, 'o');
    old_save[7] = 'x';
    test::write_test_file(folder / "saves/kalimora.sav", old_save);
    const std::string image(8192, 'i');
    test::write_test_file(folder / "IN.dsv", image + std::string(106, '\0') + "|-DESMUME SAVE-|");
    test::write_test_file(folder / "answers", "open " + (folder / "IN.dsv").string() + "\nok\n");

    // The old copy ends by itself; the new one is found by its window and closed with Ctrl+Q.
    // The menu is opened and its item clicked until the import's dialog shows that the click
    // was taken (one that comes before the menu is drawn only closes it); the copies' console
    // goes to $ERR, where the dialog's line is looked for, and is shown at the end.
    const std::string script =
        "\"$GAME\" \"$CONTENT\" --cpu 2>\"$ERR\" & pid=$!\n" + find_window + wait_title("x,") +
        "until grep -q '^dialog open: ' \"$ERR\"; do\n"
        "  xdotool mousemove --window $id " +
        menu_point("Game", "Game") +
        " click 1\n"
        "  sleep 0.3\n"
        "  xdotool mousemove --window $id " +
        menu_point("Game", "Import Save…") +
        " click 1\n"
        "  for i in $(seq 1 20); do grep -q '^dialog open: ' \"$ERR\" && break; sleep 0.1; done\n"
        "done\n"
        "wait $pid\necho \"exit: $?\"\n" +
        find_window + "new=$(xdotool getwindowpid $id)\n" + wait_title("x,") +
        "xdotool windowfocus --sync $id\nxdotool key ctrl+q\n"
        "while kill -0 $new 2>/dev/null; do sleep 0.2; done\n"
        "cat \"$ERR\" >&2\n";
    const auto run = run_desktop(
        {"APPDATA=" + (folder / "A").string(), "CONTENT=" + (folder / "content").string(),
         "KM_TEST_DIALOGS=" + (folder / "answers").string(), "ERR=" + (folder / "err").string()},
        script);
    EXPECT_TRUE(run.out.starts_with("title: Kalimora+  (1x")) << run.out;
    EXPECT_NE(run.out.find("exit: 0\ntitle: Kalimora+  (1x"), std::string::npos) << run.out;

    EXPECT_EQ(read_file(folder / "saves/kalimora.sav").value_or(Bytes{}),
              Bytes(image.begin(), image.end()));
    EXPECT_EQ(read_file(folder / "saves/kalimora.sav.bak").value_or(Bytes{}),
              Bytes(old_save.begin(), old_save.end()));
    // Both copies load the save; the second finds it.
    const std::string battery =
        "battery save: " + (fs::canonical(folder.path()) / "saves/kalimora.sav").string() + "\n";
    const std::size_t first = run.err.find(battery);
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(battery, first + 1), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("no save yet"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("dialog confirm: Import save: Replace the current save with this one? "
                           "The current save is kept as kalimora.sav.bak, and the game restarts."),
              std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace km
