#include <gtest/gtest.h>

#include "app/help.hpp"
#include "platform/files.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace km::app {
namespace {

namespace fs = std::filesystem;

// The built-in text names every library the program links, the run-time ones included.
TEST(Notices, BuiltInTextHasASectionPerLinkedLibrary) {
    const std::string_view text = builtin_notices();
    for (const char* section : {"==== libsdl2-2.0-0 ", "==== libfmt9 ", "==== libgtk-3-0 ",
                                "==== zlib1g ", "==== libstdc++6 ", "==== nlohmann-json3-dev "})
        EXPECT_NE(text.find(section), std::string_view::npos) << section;
}

// The packaging script writes the text the build carries, beside the program by default.
TEST(Notices, PackagingWritesTheBuiltInText) {
    test::TempFolder folder;
    const fs::path out = folder / "notices.txt";
    const auto result =
        test::run_program(TEST_SOURCE_DIR "/../tools/package/notices", {GAME_PATH, out.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_text_file(out).value(), builtin_notices());
    EXPECT_EQ(test::run_program(TEST_SOURCE_DIR "/../tools/package/notices", {}).exit_code, 1);
}

TEST(Notices, BesideTheProgramThenResourcesThenTheDataFolder) {
    test::TempFolder folder;
    const fs::path program = folder / "bin";
    const fs::path data = folder / "data";
    fs::create_directories(program);

    // Nothing beside the program: the built-in text goes into the data folder (made if needed).
    const auto written = notices_path(program, data);
    ASSERT_EQ(written, data / "THIRD_PARTY_NOTICES.txt");
    EXPECT_EQ(read_text_file(*written).value(), builtin_notices());
    EXPECT_FALSE(notices_path(program, std::nullopt));
    EXPECT_FALSE(notices_path(std::nullopt, std::nullopt));

    test::write_test_file(folder / "Resources" / "THIRD_PARTY_NOTICES.txt", "resources");
    EXPECT_EQ(notices_path(program, data),
              program / ".." / "Resources" / "THIRD_PARTY_NOTICES.txt");
    test::write_test_file(program / "THIRD_PARTY_NOTICES.txt", "beside");
    EXPECT_EQ(notices_path(program, data), program / "THIRD_PARTY_NOTICES.txt");
    // A folder of that name is no notices file.
    fs::create_directories(folder / "x" / "odd" / "THIRD_PARTY_NOTICES.txt");
    EXPECT_EQ(notices_path(folder / "x" / "odd", data), data / "THIRD_PARTY_NOTICES.txt");
}

TEST(Notices, NoneSaysSo) {
    test::TempFolder folder;
    test::write_test_file(folder / "answers", "ok\n");
    const test::ScopedEnv script("KM_TEST_DIALOGS", (folder / "answers").string());
    // The data folder cannot be made (a file is in its way) and the test program has no
    // notices beside it.
    test::write_test_file(folder / "file", "");
    testing::internal::CaptureStderr();
    show_notices(folder / "file" / "data");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Third-Party Notices: THIRD_PARTY_NOTICES.txt is not beside the program (a "
              "development build: tools/package/notices writes it).\n"
              "dialog error: Third-Party Notices: THIRD_PARTY_NOTICES.txt is not beside the "
              "program (a development build: tools/package/notices writes it).\n");
}

TEST(About, FiveParagraphs) {
    const std::string text = about_text();
    EXPECT_TRUE(text.starts_with("Kalimora+ "));
    std::size_t paragraphs = 1;
    for (std::size_t at = text.find("\n\n"); at != std::string::npos;
         at = text.find("\n\n", at + 2))
        ++paragraphs;
    EXPECT_EQ(paragraphs, 5u);
}

}  // namespace
}  // namespace km::app
