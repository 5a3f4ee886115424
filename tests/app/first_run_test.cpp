/*
 * Tests prepare_content, which on a first start asks for the player's dump through dialogs,
 * extracts it into the content folder and applies a translation into the patch folder. The dialog
 * answers come from a script named by KM_TEST_DIALOGS, one answer per line: "ok" or "cancel" for a
 * confirm or error dialog, "open <path>" for the file dialog. Standard error is captured, so each
 * test can check the dialog lines and the progress lines. Dumps are built in memory with
 * CartridgeBuilder and translations with write_translation; the last test runs the same flow
 * through kmdev.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/first_run.hpp"
#include "content/rom.hpp"
#include "content/sha1.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/cartridge.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "support/translation_writer.hpp"

namespace km::app {
namespace {

namespace fs = std::filesystem;
using test::Data;

// The bytes of data/msg.bin in the fixture dump; the translation below copies ranges of them, so a
// dump with other bytes makes its result check fail.
const Data original{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};

// A dump with one file, so that every stage of the extraction shows.
Data dump_with(const Data& file, std::string_view game_code = "QMRJ") {
    // QMRJ is the code the check asks for; WrongFilesAskAgain gives other codes and expects them
    // named in the refusal.
    return test::CartridgeBuilder().game_code(game_code).file("data/msg.bin", file).build().rom;
}

// A translation made for dump_with(original): it rewrites data/msg.bin from the player's copy.
Data translation() {
    // Traced through the ops: copy_op(0, 5) takes "hello", the literal adds ",", copy_op(5, 6)
    // takes " world", the literal adds "!", giving these 13 bytes. Their SHA-1 goes into the
    // entry, so the result of the ops is checked against it.
    const Data translated{'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!'};
    return test::write_translation({{"fs/data/msg.bin",
                                     "fs/data/msg.bin",
                                     {test::copy_op(0, 5), test::literal_op({','}),
                                      test::copy_op(5, 6), test::literal_op({'!'})},
                                     sha1_hex(translated)}});
}

// Each test gets a fresh TempFolder; the data folder is Kalimora+ inside it, with content and
// patch below.
class FirstRun : public ::testing::Test {
  protected:
    fs::path data() const { return folder_ / "Kalimora+"; }
    fs::path content() const { return data() / "content"; }
    fs::path patch() const { return data() / "patch"; }

    fs::path write_dump(const std::string& name, const Data& bytes) {
        const fs::path path = folder_ / name;
        EXPECT_TRUE(write_file_whole(path, bytes));
        return path;
    }

    // Runs prepare_content with the dialogs answered by `answers`; what it printed is in log_.
    Result<fs::path> prepare(const std::string& answers, const Data& translation_bytes) {
        // A new answer file per call, numbered by runs_, so a later prepare never reads an earlier
        // script.
        const fs::path script = folder_ / ("answers" + std::to_string(++runs_));
        test::write_test_file(script, answers);
        const test::ScopedEnv env("KM_TEST_DIALOGS", script.string());
        // Capture starts before prepare_content, so dialog lines and progress lines both land in
        // log_, which each call replaces.
        testing::internal::CaptureStderr();
        auto result = prepare_content(data(), translation_bytes);
        log_ = testing::internal::GetCapturedStderr();
        return result;
    }

    bool has(std::string_view text) const { return log_.find(text) != std::string::npos; }

    test::TempFolder folder_;
    std::string log_;
    int runs_ = 0;
};

TEST_F(FirstRun, CancelledWritesNothing) {
    const fs::path dump = write_dump("fx.nds", dump_with(original));
    // Cancelling at the welcome, cancelling the file dialog after confirming, and a script with no
    // answers at all end the same way.
    for (const std::string answers : {"cancel\n", "ok\ncancel\n", ""}) {
        const auto result = prepare(answers, translation());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "no game file chosen");
        // Newlines inside a dialog's text are printed as backslash-n, so the whole dialog stays on
        // one line ended by a real newline.
        EXPECT_TRUE(
            has("dialog confirm: Kalimora+: Welcome! Kalimora+ needs the game's files "
                "before it can start.\\n\\nChoose your Kalimora+ game file (the .nds dump "
                "of your own cartridge). It is read once into the game's folder; nothing "
                "is changed in it.\n"))
            << log_;
        EXPECT_FALSE(fs::exists(content()));
        EXPECT_FALSE(fs::exists(patch()));
    }
}

// A first run prints its steps; the next run asks nothing and prints nothing.
TEST_F(FirstRun, BuildsTheContentIndexAndTranslation) {
    const fs::path dump = write_dump("fx.nds", dump_with(original));
    const Data file = translation();
    // "ok" confirms the welcome and "open" chooses the dump; the result is the content folder.
    ASSERT_EQ(prepare("ok\nopen " + dump.string() + "\n", file), content());
    // The dialog lines come first, so everything from "reading" on is compared whole: the stages
    // in order, then the translation line.
    const auto dialogs_end = log_.find("reading ");
    ASSERT_NE(dialogs_end, std::string::npos) << log_;
    EXPECT_EQ(log_.substr(dialogs_end),
              fmt::format("reading {} into {}\n"
                          "  Copying game files\n"
                          "  Unpacking archives\n"
                          "  Reading the game's code\n"
                          "  Done\n"
                          "applying the translation (the built-in translation)\n",
                          dump.string(), content().string()));
    EXPECT_TRUE(
        has("dialog open: Choose your Kalimora+ game file: Nintendo DS ROM (*.nds "
            "*.NDS)\n"));
    EXPECT_TRUE(fs::is_regular_file(content() / "index" / "textures.json"));
    EXPECT_TRUE(fs::is_regular_file(content() / "index" / "planes.json"));
    // The patch folder holds the translated file under fs/, and .source records the SHA-1 of the
    // translation bytes.
    EXPECT_EQ(read_text_file(patch() / "fs" / "data" / "msg.bin").value(), "hello, world!");
    EXPECT_EQ(read_text_file(patch() / ".source").value(), sha1_hex(file));

    // An empty script gives no answer to any dialog; an empty log shows that this run asked and
    // printed nothing.
    ASSERT_EQ(prepare("", file), content());
    EXPECT_EQ(log_, "");
}

// A wrong file is shown with the check's text and the dialog opens again. A large one is
// refused from its header, without being read whole.
TEST_F(FirstRun, WrongFilesAskAgain) {
    const fs::path good = write_dump("fx.nds", dump_with(original));
    const fs::path other = write_dump("other.nds", dump_with(original, "ABCD"));
    const fs::path tiny = write_dump("tiny.nds", Data(100, 0x41));
    const fs::path huge = write_dump("huge.nds", dump_with(original, "WXYZ"));
    // 2^40 bytes; only a refusal made from the header can finish in test time.
    fs::resize_file(huge, std::uintmax_t{1} << 40);  // sparse: a terabyte nobody could read

    // The hint that follows each refusal in the error dialog, escaped as above.
    const std::string hint =
        ".\\n\\nChoose the file of Kalimora+ (the Japanese release, game "
        "code QMRJ).\n";
    // The first "ok" answers the welcome; each later "ok" answers the error dialog shown for a
    // refused file before the file dialog opens again. No translation is given, so no translation
    // step runs.
    const auto result =
        prepare("ok\nopen " + other.string() + "\nok\nopen " + tiny.string() + "\nok\nopen " +
                    huge.string() + "\nok\nopen " + good.string() + "\n",
                {});
    ASSERT_EQ(result, content()) << log_;
    // Each refusal appears twice: as a plain line followed by a blank line, and as the error
    // dialog with the hint.
    for (const std::string text : {"game code ABCD", "too small for a DS ROM", "game code WXYZ"}) {
        EXPECT_TRUE(has("Not Kalimora+: this is not a Kalimora+ ROM (" + text + ").\n\n"));
        EXPECT_TRUE(
            has("dialog error: Not Kalimora+: this is not a Kalimora+ ROM (" + text + ")" + hint))
            << text << "\n"
            << log_;
    }
    EXPECT_TRUE(has("reading " + good.string()));
    EXPECT_TRUE(has_extracted_files(content()));
}

TEST_F(FirstRun, ReadFailureEndsTheRun) {
    // Unlike a refused file, a file that cannot be read ends the run at once; the error is the
    // path followed by the system's message.
    const auto result = prepare("ok\nopen " + (folder_ / "missing.nds").string() + "\n", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text,
              (folder_ / "missing.nds").string() + ": No such file or directory");
}

TEST_F(FirstRun, OutdatedContentIsReadAgain) {
    const fs::path dump = write_dump("fx.nds", dump_with(original));
    ASSERT_TRUE(prepare("ok\nopen " + dump.string() + "\n", {}));
    Json manifest = parse_json(read_text_file(content() / "manifest.json").value()).value();
    // A manifest version other than extractor_version, while every file is still present, must be
    // enough to start a new extraction.
    manifest["extractor_version"] = 5;
    ASSERT_TRUE(write_file_whole(content() / "manifest.json", manifest.dump(2)));
    ASSERT_TRUE(has_extracted_files(content()));

    ASSERT_EQ(prepare("ok\nopen " + dump.string() + "\n", {}), content());
    EXPECT_TRUE(
        has("dialog confirm: Kalimora+: This version of Kalimora+ reads the game's "
            "files differently, so they need to be read again.\\n\\n"))
        << log_;
    EXPECT_TRUE(has("reading "));
    EXPECT_EQ(read_manifest(content())->extractor_version, extractor_version);

    // A required file missing counts the same.
    fs::remove(content() / "fs" / "fat.bin");
    ASSERT_EQ(prepare("ok\nopen " + dump.string() + "\n", {}), content());
    EXPECT_TRUE(has("dialog confirm: Kalimora+: This version of Kalimora+ reads"));
    EXPECT_TRUE(has_extracted_files(content()));
}

// The record must equal the digest byte for byte, and the translated files must be there.
TEST_F(FirstRun, TranslationAppliedAgainWhenTheRecordDiffers) {
    const fs::path dump = write_dump("fx.nds", dump_with(original));
    const Data file = translation();
    const std::string digest = sha1_hex(file);
    ASSERT_TRUE(prepare("ok\nopen " + dump.string() + "\n", file));

    // Upper-casing the digest must count as a different record, as must a trailing newline, a
    // missing fs folder or a missing .source.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::function<void()> changes[] = {
        [&] { ASSERT_TRUE(write_file_whole(patch() / ".source", upper)); },
        [&] { ASSERT_TRUE(write_file_whole(patch() / ".source", digest + "\n")); },
        [&] { fs::remove_all(patch() / "fs"); },
        [&] { fs::remove(patch() / ".source"); },
    };
    for (const auto& change : changes) {
        change();
        // The content is current, so no dialog is needed; only the translation line is printed,
        // and .source is rewritten with the exact digest.
        ASSERT_EQ(prepare("", file), content());
        EXPECT_EQ(log_, "applying the translation (the built-in translation)\n");
        EXPECT_EQ(read_text_file(patch() / ".source").value(), digest);
        EXPECT_TRUE(fs::exists(patch() / "fs" / "data" / "msg.bin"));
    }
}

TEST_F(FirstRun, TranslationForAnotherDump) {
    // Eleven bytes like the original, so the copy ranges still fit; only the SHA-1 check of the
    // result fails.
    const fs::path dump =
        write_dump("fx.nds", dump_with({'o', 't', 'h', 'e', 'r', ' ', 'b', 'y', 't', 'e', 's'}));
    const auto result = prepare("ok\nopen " + dump.string() + "\n", translation());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.starts_with(
        "The translation could not be applied: fs/data/msg.bin: the result does not match"))
        << result.error().text;
    // No .source is written on failure, so the next start tries the translation again.
    EXPECT_FALSE(fs::exists(patch() / ".source"));
    EXPECT_TRUE(has_extracted_files(content()));  // the content folder stays
}

TEST_F(FirstRun, NoTranslationMakesNoPatchFolder) {
    const fs::path dump = write_dump("fx.nds", dump_with(original));
    // Empty translation bytes: no "applying" line and no patch folder.
    ASSERT_EQ(prepare("ok\nopen " + dump.string() + "\n", {}), content());
    EXPECT_FALSE(has("applying"));
    EXPECT_FALSE(fs::exists(patch()));
}

TEST_F(FirstRun, DataFolderCannotBeMade) {
    // A regular file where the data folder should be, so the folder below it cannot be made.
    test::write_test_file(folder_ / "Kalimora+", "a file in the way");
    testing::internal::CaptureStderr();
    // Called directly with no answer script; the error's text starts with the path that could not
    // be made, and the captured output is dropped.
    const auto result = prepare_content(data() / "below", {});
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.starts_with((data() / "below").string() + ": "));
}

// kmdev prepare as the player's first start, then a second start.
TEST_F(FirstRun, KmdevPrepare) {
    const fs::path dump = write_dump("FX.nds", dump_with(original));
    const fs::path file = folder_ / "T";
    ASSERT_TRUE(write_file_whole(file, translation()));
    test::write_test_file(folder_ / "answers", "ok\nopen " + dump.string() + "\n");
    // The variable is set in this process, so the kmdev child processes inherit it.
    const test::ScopedEnv env("KM_TEST_DIALOGS", (folder_ / "answers").string());
    // kmdev prints the content folder on standard output and the progress on standard error.
    const auto first =
        test::run_program(KMDEV_PATH, {"prepare", data().string(), "--translation", file.string()});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, content().string() + "\n");
    EXPECT_TRUE(first.err.ends_with(
        fmt::format("reading {} into {}\n  Copying game files\n  Unpacking archives\n  Reading "
                    "the game's code\n  Done\napplying the translation (the built-in "
                    "translation)\n",
                    dump.string(), content().string())))
        << first.err;
    // sha1sum prints 40 hex digits before the file name; .source must equal them, so the record is
    // the plain SHA-1 of the translation file.
    const auto digest = test::run_program("/usr/bin/sha1sum", {file.string()});
    EXPECT_EQ(read_text_file(patch() / ".source").value(), digest.out.substr(0, 40));

    const auto second =
        test::run_program(KMDEV_PATH, {"prepare", data().string(), "--translation", file.string()});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, content().string() + "\n");
    EXPECT_EQ(second.err, "");

    test::write_test_file(folder_ / "cancel", "cancel\n");
    // A new answer file for a fresh data folder; cancelling there exits with 1 and prints the same
    // text as prepare_content's error.
    const test::ScopedEnv cancel("KM_TEST_DIALOGS", (folder_ / "cancel").string());
    const auto cancelled = test::run_program(KMDEV_PATH, {"prepare", (folder_ / "new").string()});
    EXPECT_EQ(cancelled.exit_code, 1);
    EXPECT_TRUE(cancelled.err.ends_with("no game file chosen\n")) << cancelled.err;
    EXPECT_EQ(cancelled.out, "");
}

}  // namespace
}  // namespace km::app
