#include <gtest/gtest.h>

#include "platform/dialogs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::ScopedEnv;

const std::vector<FileFilter> rom_filter = {{"Nintendo DS ROM", {"nds", "NDS"}}};

// Every kind of box and dialog takes the next line; a line of the wrong kind is Cancel, and so
// is everything after the last line.
TEST(TestDialogs, AnswersFromTheFileInOrder) {
    test::TempFolder folder;
    test::write_test_file(folder / "answers",
                          "ok\ncancel\nopen /games/a b.nds\nsave /saves/x.sav\nok\nok\nok\n"
                          "cancel\n");
    const ScopedEnv script("KM_TEST_DIALOGS", (folder / "answers").string());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(confirm_box("Kalimora+", "first\nsecond"));
    EXPECT_FALSE(confirm_box("Kalimora+", "again"));
    EXPECT_EQ(open_file_dialog("Choose", rom_filter), "/games/a b.nds");
    EXPECT_EQ(save_file_dialog("Export", {}, "kalimora.sav"), "/saves/x.sav");
    message_box("About", "text", BoxLevel::Information);
    error_box("Not Kalimora+", "game code ABCD");
    EXPECT_FALSE(open_file_dialog("Choose", rom_filter));  // "ok" is no file
    EXPECT_FALSE(save_file_dialog("Export", {}, "kalimora.sav"));
    EXPECT_FALSE(confirm_box("Kalimora+", "after the end"));
    EXPECT_FALSE(open_file_dialog("Choose", rom_filter));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "dialog confirm: Kalimora+: first\\nsecond\n"
              "dialog confirm: Kalimora+: again\n"
              "dialog open: Choose: Nintendo DS ROM (*.nds *.NDS)\n"
              "dialog save: Export: kalimora.sav\n"
              "dialog information: About: text\n"
              "Not Kalimora+: game code ABCD\n"
              "dialog error: Not Kalimora+: game code ABCD\n"
              "dialog open: Choose: Nintendo DS ROM (*.nds *.NDS)\n"
              "dialog save: Export: kalimora.sav\n"
              "dialog confirm: Kalimora+: after the end\n"
              "dialog open: Choose: Nintendo DS ROM (*.nds *.NDS)\n");
}

// Without a display the boxes print their title and text and count as closed.
TEST(Dialogs, WithoutADisplayCountAsClosed) {
    const ScopedEnv no_script("KM_TEST_DIALOGS", std::nullopt);
    const ScopedEnv no_x("DISPLAY", std::nullopt);
    const ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    testing::internal::CaptureStderr();
    message_box("Kalimora+", "a message", BoxLevel::Warning);
    EXPECT_FALSE(confirm_box("Kalimora+", "go on?"));
    error_box("Kalimora+", "broken");
    EXPECT_FALSE(open_file_dialog("Choose your Kalimora+ game file", rom_filter));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Kalimora+: a message\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Kalimora+: go on?\n"), std::string::npos) << log;
    // The error box's line once: it was printed before the box was tried.
    EXPECT_EQ(log.find("Kalimora+: broken\n"), log.rfind("Kalimora+: broken\n")) << log;
    EXPECT_NE(log.find("Choose your Kalimora+ game file\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace km
