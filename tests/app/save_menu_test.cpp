/*
 * Tests the save export and import commands through a scripted host that stands in for the
 * dialogs, checking both the exact lines each dialog showed and the files left on disk.
 * ScriptedHost answers the open, save and confirm dialogs from its public fields and appends one
 * text line per dialog to `shown`, while pause and resume only flip a flag. Export is tried with
 * no save, with a good target and with a target folder that does not exist. Import is tried with a
 * backup, without a prior save, and in five refusal cases that must each leave the old save in
 * place and make no backup.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/save_menu.hpp"
#include "platform/files.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

namespace fs = std::filesystem;

// Answers the dialogs from a script and logs what was shown, one line each.
class ScriptedHost final : public app::SaveMenuHost {
  public:
    // Returned as is by open_file; leaving it empty is how a test makes the open dialog look
    // cancelled.
    std::optional<fs::path> open_answer;
    std::optional<fs::path> save_answer;
    // True by default so an import goes ahead unless a case sets it false.
    bool confirm_answer = true;
    std::vector<std::string> shown;
    // After a successful import the tests expect this to stay true; after any refusal it must be
    // false.
    bool paused = false;

    void error_box(std::string_view title, std::string_view text) override {
        shown.push_back(std::string(title) + ": " + std::string(text));
    }
    bool confirm_box(std::string_view title, std::string_view text) override {
        shown.push_back("confirm " + std::string(title) + ": " + std::string(text));
        return confirm_answer;
    }
    std::optional<fs::path> open_file(std::string_view title, std::string_view filter_name,
                                      std::span<const std::string_view> extensions) override {
        // Builds lines such as the one in open_line: the title, then the filter name and every
        // extension inside brackets.
        std::string line = "open " + std::string(title) + " [" + std::string(filter_name);
        for (const auto extension : extensions) line += " " + std::string(extension);
        shown.push_back(line + "]");
        return open_answer;
    }
    std::optional<fs::path> save_file(std::string_view title,
                                      std::string_view suggested_name) override {
        shown.push_back("save " + std::string(title) + " [" + std::string(suggested_name) + "]");
        return save_answer;
    }
    void pause_saves() override { paused = true; }
    void resume_saves() override { paused = false; }
};

// A file that cannot be read gives "(none)", which differs from any content the tests expect, so a
// missing file fails the comparison instead of stopping the test.
std::string text_of(const fs::path& path) {
    const auto bytes = read_file(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
}

// Expected first line of every import; in the cancel case it is also the last line shown.
const std::string open_line = "open Import a Kalimora+ save [DS save sav SAV dsv bin]";

TEST(SaveMenu, ExportCopiesTheSaveOrSaysThereIsNone) {
    const test::TempFolder folder;
    const fs::path save = folder / "saves/kalimora.sav";
    ScriptedHost host;
    host.save_answer = folder / "copy.sav";
    // With no save on disk, export shows one error and never opens the save dialog.
    app::export_save(save, host);
    EXPECT_EQ(host.shown, std::vector<std::string>{"Export: There is no save yet."});

    test::write_test_file(save, "the save");
    host.shown.clear();
    app::export_save(save, host);
    // The dialog suggests the save's own file name.
    EXPECT_EQ(host.shown,
              std::vector<std::string>{"save Export the Kalimora+ save [kalimora.sav]"});
    EXPECT_EQ(text_of(folder / "copy.sav"), "the save");

    host.shown.clear();
    // The parent folders do not exist, so the copy fails after the dialog has been answered.
    host.save_answer = folder / "no/such/folder/copy.sav";
    app::export_save(save, host);
    ASSERT_EQ(host.shown.size(), 2u);
    // Only the prefix is checked because the message ends with a reason from the system.
    EXPECT_TRUE(host.shown[1].starts_with("Export: The save could not be written: "))
        << host.shown[1];
}

TEST(SaveMenu, ImportReplacesTheSaveKeepingTheOldOne) {
    const test::TempFolder folder;
    const fs::path save = folder / "saves/kalimora.sav";
    test::write_test_file(save, "old save");
    const std::string image(4096, 'i');
    // A 4096-byte image followed by 106 filler bytes and a 16-character marker; the save must end
    // up equal to the image alone, so that 122-byte trailer is not kept.
    test::write_test_file(folder / "IN.dsv", image + std::string(106, 'f') + "|-DESMUME SAVE-|");
    ScriptedHost host;
    host.open_answer = folder / "IN.dsv";
    // Returns true only when the save was replaced.
    EXPECT_TRUE(app::import_save(save, host));
    EXPECT_EQ(host.shown,
              (std::vector<std::string>{
                  open_line,
                  "confirm Import save: Replace the current save with this one? The current save "
                  "is kept as kalimora.sav.bak, and the game restarts."}));
    EXPECT_EQ(text_of(save), image);
    EXPECT_EQ(text_of(folder / "saves/kalimora.sav.bak"), "old save");
    EXPECT_TRUE(host.paused);  // until the program restarts
}

TEST(SaveMenu, ImportWithoutASaveYetMakesNoBackup) {
    const test::TempFolder folder;
    const fs::path save = folder / "saves/other.sav";
    // Exactly 4096 bytes is accepted, while the "too small" case below refuses 4095.
    test::write_test_file(folder / "in.sav", std::string(4096, 's'));
    ScriptedHost host;
    host.open_answer = folder / "in.sav";
    EXPECT_TRUE(app::import_save(save, host));
    // The confirmation names the backup this save path would have.
    ASSERT_EQ(host.shown.size(), 2u);
    // The backup name is shown even though no backup is made.
    EXPECT_NE(host.shown[1].find("kept as other.sav.bak,"), std::string::npos) << host.shown[1];
    EXPECT_EQ(text_of(save), std::string(4096, 's'));
    EXPECT_FALSE(fs::exists(folder / "saves/other.sav.bak"));
}

TEST(SaveMenu, RefusalsAndCancelsChangeNothing) {
    struct Case {
        std::string name;
        std::optional<std::string> open;  // relative to the folder
        bool confirm;
        std::string last_shown;
    };
    // Each case gives the outcome, the file to open, the confirm answer and the expected start of
    // the last line shown.
    const std::vector<Case> cases{
        {"open dialog cancelled", std::nullopt, true, open_line},
        {"unreadable file", "missing.sav", true, "Import: That file could not be read."},
        {"too small", "small.sav", true, "Import: That file is too small to be a Kalimora+ save."},
        {"confirmation cancelled", "in.sav", false,
         "confirm Import save: Replace the current save with this one? The current save is "
         "kept as kalimora.sav.bak, and the game restarts."},
        {"write fails", "in.sav", true, "Import: The save could not be written: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder folder;
        // Not const because the "write fails" case points it elsewhere.
        fs::path save = folder / "saves/kalimora.sav";
        test::write_test_file(save, "old save");
        test::write_test_file(folder / "small.sav", std::string(4095, 's'));
        test::write_test_file(folder / "in.sav", std::string(4096, 'n'));
        if (c.name == "write fails") {
            // A folder where the save should be: the backup copy fails too, silently.
            save = folder / "saves/folder.sav";
            // The checks below still read kalimora.sav, so in this case they confirm that the real
            // save was not touched at all.
            fs::create_directories(save);
        }
        ScriptedHost host;
        // An empty `open` leaves open_answer empty, which stands for a cancelled dialog.
        if (c.open) host.open_answer = folder / *c.open;
        host.confirm_answer = c.confirm;
        EXPECT_FALSE(app::import_save(save, host));
        ASSERT_FALSE(host.shown.empty());
        // A prefix match, because the write error ends with a reason from the system.
        EXPECT_TRUE(host.shown.back().starts_with(c.last_shown)) << host.shown.back();
        // A refused import must not leave saves paused.
        EXPECT_FALSE(host.paused);
        EXPECT_EQ(text_of(folder / "saves/kalimora.sav"), "old save");
        EXPECT_FALSE(fs::exists(folder / "saves/kalimora.sav.bak"));
    }
}

}  // namespace
}  // namespace km
