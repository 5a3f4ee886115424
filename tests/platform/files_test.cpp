#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"

namespace km {
namespace {

fs::path scratch(const char* name) {
    fs::path dir = fs::path(TEST_BINARY_DIR) / "scratch" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Files, WholeWritesLeaveNoStagingFile) {
    const fs::path dir = scratch("whole");
    ASSERT_TRUE(write_file_whole(dir / "a.txt", "first"));
    ASSERT_TRUE(write_file_whole(dir / "a.txt", "second"));
    EXPECT_EQ(read_text_file(dir / "a.txt").value(), "second");
    EXPECT_EQ(entries_in(dir), 1u);
    // A folder in the way of the file: the write fails, naming the file, and the folder stays.
    fs::create_directories(dir / "b.txt");
    const auto refused = write_file_whole(dir / "b.txt", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, (dir / "b.txt").string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(dir / "b.txt"));
    // A missing folder: the system's reason, under the name the caller gave.
    const auto missing = write_file_whole(dir / "none" / "c.txt", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text,
              (dir / "none" / "c.txt").string() + ": No such file or directory");
    EXPECT_FALSE(read_file(dir / "missing").has_value());
}

// A file given in pieces takes the place of the old one only once the last piece is in.
TEST(Files, WholeWritesInPieces) {
    const fs::path dir = scratch("pieces");
    ASSERT_TRUE(write_file_whole(dir / "log.txt", "old"));
    const auto piece = [](std::string_view text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    ASSERT_TRUE(write_file_whole(dir / "log.txt", [&](const FilePieceWriter& write) {
        for (const char* text : {"one ", "two ", "three"}) {
            EXPECT_TRUE(write(piece(text)));
            EXPECT_EQ(read_text_file(dir / "log.txt").value(), "old");
        }
    }));
    EXPECT_EQ(read_text_file(dir / "log.txt").value(), "one two three");
    EXPECT_EQ(entries_in(dir), 1u);
    const auto missing = write_file_whole(dir / "none" / "log.txt", [](const FilePieceWriter&) {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text,
              (dir / "none" / "log.txt").string() + ": No such file or directory");
}

// Whatever stands beside the file under a name a staging file might have (the player's own
// file, a link to someone else's) is neither written nor followed nor moved.
TEST(Files, WholeWritesStageUnderANameOfTheirOwn) {
    const fs::path dir = scratch("stage");
    ASSERT_TRUE(write_file_whole(dir / "victim", "victim"));
    ASSERT_TRUE(write_file_whole(dir / "kalimora.sav.partial", "the player's"));
    fs::create_symlink(dir / "victim", dir / "OUT.partial");
    ASSERT_TRUE(write_file_whole(dir / "kalimora.sav", "save"));
    ASSERT_TRUE(write_file_whole(dir / "OUT", "out"));
    EXPECT_EQ(read_text_file(dir / "kalimora.sav.partial").value(), "the player's");
    EXPECT_EQ(read_text_file(dir / "victim").value(), "victim");
    EXPECT_TRUE(fs::is_symlink(dir / "OUT.partial"));
    EXPECT_EQ(read_text_file(dir / "OUT").value(), "out");
    EXPECT_EQ(entries_in(dir), 5u);
}

// A file reached through links is replaced where it is, beside itself; the links stay, and a
// replaced file keeps its permissions.
TEST(Files, WholeWritesGoThroughLinks) {
    const fs::path dir = scratch("links");
    fs::create_directories(dir / "real");
    ASSERT_TRUE(write_file_whole(dir / "real" / "save", "old"));
    fs::permissions(dir / "real" / "save", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("real/save", dir / "relative");           // relative to the link's folder
    fs::create_symlink(dir / "relative", dir / "chain");         // a link to a link
    fs::create_symlink(dir / "real" / "new", dir / "dangling");  // leads to no file yet
    for (const char* link : {"relative", "chain"}) {
        ASSERT_TRUE(write_file_whole(dir / link, link));
        EXPECT_TRUE(fs::is_symlink(dir / link));
        EXPECT_EQ(read_text_file(dir / "real" / "save").value(), link);
    }
    EXPECT_EQ(fs::status(dir / "real" / "save").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_file_whole(dir / "dangling", "made"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(read_text_file(dir / "real" / "new").value(), "made");
    EXPECT_EQ(entries_in(dir / "real"), 2u);
    // A loop of links is refused with the system's reason.
    fs::create_symlink(dir / "loop", dir / "loop");
    const auto looped = write_file_whole(dir / "loop", "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().text, (dir / "loop").string() + ": Too many levels of symbolic links");
}

TEST(Files, WholeWritesReplaceOnlyRegularFiles) {
    const fs::path dir = scratch("special");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto refused = write_file_whole(dir / "fifo", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, (dir / "fifo").string() + ": not a regular file");
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(entries_in(dir), 1u);
}

// A folder the player may not write to: the reason names the file the player named. The
// save reached through a link is written where the link leads, in a folder open to the
// player.
TEST(Files, WholeWriteFailuresGiveTheSystemsReason) {
    test::TempFolder dir;
    fs::create_directories(dir / "closed");
    fs::create_directories(dir / "open");
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir / "closed", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    fs::permissions(dir / "open", fs::perms::all);
    ASSERT_TRUE(write_file_whole(dir / "open" / "real.sav", "old"));
    fs::permissions(dir / "open" / "real.sav", fs::perms::all);
    fs::create_symlink(dir / "open" / "real.sav", dir / "closed" / "link.sav");
    const std::string texts = test::run_unprivileged([&] {
        std::string text;
        if (auto written = write_file_whole(dir / "closed" / "kalimora.sav", "new"); !written)
            text += written.error().text;
        if (auto written = write_file_whole(dir / "closed" / "link.sav", "new"); !written)
            text += written.error().text;
        return text;
    });
    EXPECT_EQ(texts, (dir / "closed" / "kalimora.sav").string() + ": Permission denied");
    EXPECT_TRUE(fs::is_symlink(dir / "closed" / "link.sav"));
    EXPECT_EQ(read_text_file(dir / "open" / "real.sav").value(), "new");
}

TEST(Files, NewFilesNeverReplace) {
    const fs::path dir = scratch("new");
    const Bytes bytes{1, 2, 3};
    ASSERT_TRUE(write_new_file(dir / "a.png", bytes));
    EXPECT_EQ(read_file(dir / "a.png").value(), bytes);
    ASSERT_TRUE(write_file_whole(dir / "b.png", "mine"));
    fs::create_symlink(dir / "b.png", dir / "c.png");
    for (const char* name : {"b.png", "c.png"}) {
        const auto refused = write_new_file(dir / name, bytes);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().text, (dir / name).string() + ": File exists");
    }
    EXPECT_EQ(read_text_file(dir / "b.png").value(), "mine");
    EXPECT_TRUE(fs::is_symlink(dir / "c.png"));
    EXPECT_EQ(entries_in(dir), 3u);
}

TEST(Files, RegularFileReads) {
    const fs::path dir = scratch("regular");
    ASSERT_TRUE(write_file_whole(dir / "four", "1234"));
    fs::create_symlink(dir / "four", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // nobody writes: a read would wait
    fs::create_directories(dir / "folder");
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::error_code error;  // none: read
    };
    const Case cases[] = {
        {"four", 4, {}},
        {"link", 4, {}},
        {"four", 3, make_error_code(FileRefusal::too_large)},
        {"fifo", 4, make_error_code(FileRefusal::not_regular)},
        {"folder", 4, make_error_code(FileRefusal::not_regular)},
        {"none", 4, std::make_error_code(std::errc::no_such_file_or_directory)},
    };
    for (const Case& c : cases) {
        const auto read = read_regular_file(dir / c.name, c.limit);
        if (!c.error) {
            ASSERT_TRUE(read) << c.name;
            EXPECT_EQ(*read, (Bytes{'1', '2', '3', '4'})) << c.name;
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), c.error) << c.name;
        }
    }
    EXPECT_EQ(error_text(make_error_code(FileRefusal::not_regular)), "not a regular file");
}

TEST(Files, ReplaceFolderKeepsOneWholeFolder) {
    const fs::path dir = scratch("replace");
    const fs::path target = dir / "content";
    fs::create_directories(target);
    ASSERT_TRUE(write_file_whole(target / "old", "old"));
    ASSERT_TRUE(write_file_whole(target / "mark", ""));
    const fs::path staged = dir / "staged";
    fs::create_directories(staged);
    ASSERT_TRUE(write_file_whole(staged / "new", "new"));
    ASSERT_TRUE(write_file_whole(staged / "mark", ""));
    ASSERT_TRUE(replace_folder(staged, target, "mark"));
    EXPECT_TRUE(fs::exists(target / "new"));
    EXPECT_FALSE(fs::exists(target / "old"));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(dir / "content.old"));
    // Nothing staged: the old folder stays where it is.
    EXPECT_FALSE(replace_folder(staged, target, "mark"));
    EXPECT_TRUE(fs::exists(target / "new"));
    // A folder of the player's beside it is never taken for the set-aside copy.
    fs::create_directories(dir / "content.old");
    ASSERT_TRUE(write_file_whole(dir / "content.old" / "backup", "mine"));
    fs::create_directories(staged);
    ASSERT_TRUE(replace_folder(staged, target, "mark"));
    EXPECT_EQ(read_text_file(dir / "content.old" / "backup").value(), "mine");
    EXPECT_EQ(entries_in(dir), 2u);
}

TEST(Files, StagingFolders) {
    const fs::path dir = scratch("staging");
    const fs::path target = dir / "out";
    {
        // Dropped before it is committed: removed, with what was written into it.
        auto staged = StagingFolder::create(target, "mark");
        ASSERT_TRUE(staged) << staged.error().text;
        EXPECT_EQ(staged->path().parent_path(), dir);
        auto other = StagingFolder::create(target / "", "mark");
        ASSERT_TRUE(other);
        EXPECT_NE(other->path(), staged->path());
        EXPECT_EQ(other->target(), target);
        ASSERT_TRUE(write_file_whole(staged->path() / "a", "a"));
    }
    EXPECT_TRUE(fs::is_empty(dir));
    for (const char* text : {"first", "second"}) {
        auto staged = StagingFolder::create(target, "mark");
        ASSERT_TRUE(staged);
        ASSERT_TRUE(write_file_whole(staged->path() / "a", text));
        ASSERT_TRUE(staged->commit());
        EXPECT_EQ(read_text_file(target / "a").value(), text);
        EXPECT_TRUE(fs::is_regular_file(target / "mark"));  // left for the next writer
        EXPECT_EQ(entries_in(dir), 1u);
    }
    for (const fs::path& bad : {fs::path("/"), fs::path("."), fs::path("..")})
        EXPECT_FALSE(StagingFolder::create(bad, "mark")) << bad;
}

// Only what the writer made itself is replaced: a file, or a folder of the player's, is
// refused by name and stays as it was; an empty folder holds nothing to lose.
TEST(Files, StagingFoldersReplaceOnlyTheirOwn) {
    const fs::path dir = scratch("own");
    test::write_test_file(dir / "game.nds", "dump");
    test::write_test_file(dir / "docs" / "letter.txt", "letter");
    test::write_test_file(dir / "other" / "manifest", "another writer's");
    fs::create_directories(dir / "empty");
    test::write_test_file(dir / "made" / "mark", "");
    test::write_test_file(dir / "elsewhere" / "kept" / "mark", "");
    fs::create_symlink(dir / "elsewhere" / "kept", dir / "linked");
    struct Case {
        const char* target;
        std::string error;  // empty: replaced
    };
    const Case cases[] = {
        {"game.nds", (dir / "game.nds").string() + ": not a folder"},
        {"docs", (dir / "docs").string() + ": not a folder this program made"},
        {"other", (dir / "other").string() + ": not a folder this program made"},
        {"empty", ""},
        {"made", ""},
        {"linked", ""},
        {"new", ""},
    };
    for (const Case& c : cases) {
        auto staged = StagingFolder::create(dir / c.target, "mark");
        if (!c.error.empty()) {
            ASSERT_FALSE(staged) << c.target;
            EXPECT_EQ(staged.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(staged) << c.target << ": " << staged.error().text;
        ASSERT_TRUE(write_file_whole(staged->path() / "result", c.target));
        ASSERT_TRUE(staged->commit()) << c.target;
    }
    EXPECT_EQ(read_text_file(dir / "game.nds").value(), "dump");
    EXPECT_EQ(read_text_file(dir / "docs" / "letter.txt").value(), "letter");
    EXPECT_EQ(read_text_file(dir / "other" / "manifest").value(), "another writer's");
    for (const char* replaced : {"empty", "made", "new"})
        EXPECT_EQ(read_text_file(dir / replaced / "result").value(), replaced);
    // Through the link: the folder it leads to is replaced, and the link stays.
    EXPECT_TRUE(fs::is_symlink(dir / "linked"));
    EXPECT_EQ(read_text_file(dir / "elsewhere" / "kept" / "result").value(), "linked");
    EXPECT_EQ(entries_in(dir / "elsewhere"), 1u);
    // A folder that became the player's after the staging began is not replaced either.
    auto staged = StagingFolder::create(dir / "late", "mark");
    ASSERT_TRUE(staged);
    test::write_test_file(dir / "late" / "letter.txt", "late");
    const auto late = staged->commit();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, (dir / "late").string() + ": not a folder this program made");
    EXPECT_EQ(read_text_file(dir / "late" / "letter.txt").value(), "late");
}

TEST(Json, SortedKeysAndStyles) {
    Json value = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", "x"}}}};
    EXPECT_EQ(json_text(value, JsonStyle::Compact), R"({"alpha":{"a":"x","b":true},"zeta":1})");
    EXPECT_EQ(json_text(value, JsonStyle::Indented),
              "{\n  \"alpha\": {\n    \"a\": \"x\",\n    \"b\": true\n  },\n  \"zeta\": 1\n}");
    // Text that is not UTF-8 is written with a replacement character instead of failing.
    EXPECT_EQ(json_text(Json(std::string("\xE9")), JsonStyle::Compact), "\"\xEF\xBF\xBD\"");
    EXPECT_EQ(parse_json("[1]").value(), Json::array({1}));
}

TEST(Json, ErrorsNameThePlaceAndTheReason) {
    const std::string deep =
        std::string(json_depth_limit, '[') + std::string(json_depth_limit, ']');
    ASSERT_TRUE(parse_json(deep));
    const std::pair<std::string, std::string> cases[] = {
        {"{\n  \"a\": ,\n}", "line 2, column 8: unexpected ','; expected '[', '{', or a literal"},
        {"", "line 1, column 1: unexpected end of input; expected '[', '{', or a literal"},
        {"{} {", "line 1, column 4: unexpected '{'; expected end of input"},
        {"[1e999]", "line 1, column 6: number overflow parsing '1e999'"},
        // The library's reasons for a token in plain words, without the bytes it last read.
        {"{\"ass\xff\": 1}", "line 1, column 6: a byte that is not UTF-8 in a text"},
        {"[\"open", "line 1, column 7: a text without its closing quote"},
        {"[\"a\nb\"]", "line 1, column 4: a control character in a text (it must be escaped)"},
        {"[tru]", "line 1, column 5: not a JSON value"},
        {"[-x]", "line 1, column 3: a malformed number"},
        {"[\"x\"] [" + deep, "line 1, column 7: unexpected '['; expected end of input"},
        // A million levels would overflow the stack of whatever copies or writes the value.
        {"{\"a\": " + std::string(1000000, '['), "line 1, column " +
                                                     std::to_string(6 + json_depth_limit) +
                                                     ": nested more than 256 levels deep"},
    };
    for (const auto& [text, error] : cases) {
        const auto parsed = parse_json(text);
        ASSERT_FALSE(parsed) << text.substr(0, 20);
        EXPECT_EQ(parsed.error().text, error) << text.substr(0, 20);
    }
}

}  // namespace
}  // namespace km

#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "support/run.hpp"

namespace km {
namespace {

TEST(Numbers, SaturatingCasts) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(saturating_cast<std::uint64_t>(nan), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(-1.0), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(-0.5), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(42.9), 42u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(0x1p64), UINT64_MAX);
    EXPECT_EQ(saturating_cast<std::uint64_t>(0x1p63), std::uint64_t{1} << 63);
    EXPECT_EQ(saturating_cast<std::int64_t>(nan), 0);
    EXPECT_EQ(saturating_cast<std::int64_t>(-2.9), -2);
    EXPECT_EQ(saturating_cast<std::int64_t>(0x1p63), INT64_MAX);
    EXPECT_EQ(saturating_cast<std::int64_t>(-0x1p63), INT64_MIN);
    EXPECT_EQ(saturating_cast<std::int64_t>(-inf), INT64_MIN);
    EXPECT_EQ(saturating_cast<std::uint32_t>(4294967295.5), UINT32_MAX);
    EXPECT_EQ(saturating_cast<std::uint32_t>(inf), UINT32_MAX);
}

TEST(Text, Utf8LossyAndLatin1) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE9t\xE9", "\xEF\xBF\xBDt\xEF\xBF\xBD"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // cut short
        {"\xE3\x81", "\xEF\xBF\xBD"},                              // cut short at the end
        {"\xE3\x81x", "\xEF\xBF\xBDx"},                            // broken off by a letter
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // a real U+FFFD is valid
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(valid_utf8(c.in), c.in == c.out) << c.in;
    }
    EXPECT_EQ(latin1_to_utf8("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
}

// Python's decoder replaces each maximal invalid part with one U+FFFD, the rule utf8_lossy
// follows; it judges a set of damaged texts independently.
TEST(Text, Utf8LossyAgreesWithPython) {
    const std::string inputs[] = {
        "\xF0\x9F\x98",
        "\xF0\x9F\x98\x80\x80",
        "\xF4\x90\x80\x80",
        "\xF5\x80",
        "\xE0\x80\x80",
        "\xE0\xA0",
        "\xED\x9F\xBF",
        "\xED\xA0",
        "\xC1\xBF",
        "\xC2",
        "\x80\xBF\xC2\x80",
        "a\xF1\x80\x80"
        "b",
        "\xF0\x90\x80\xE3",
        "\xFE\xFF",
        "\xEF\xBF\xBD\xE3\x81\x82",
    };
    std::string hex_lines;
    for (const std::string& input : inputs) {
        for (unsigned char c : input) hex_lines += fmt::format("{:02x}", c);
        hex_lines += ' ';
    }
    const auto python = test::run_program(
        "/usr/bin/python3",
        {"-c",
         "import sys\n"
         "for h in sys.argv[1].split():\n"
         "    print(bytes.fromhex(h).decode('utf-8', 'replace').encode('utf-8').hex())",
         hex_lines});
    ASSERT_EQ(python.exit_code, 0) << python.err;
    std::string ours;
    for (const std::string& input : inputs) {
        for (unsigned char c : utf8_lossy(input)) ours += fmt::format("{:02x}", c);
        ours += '\n';
    }
    EXPECT_EQ(ours, python.out);
}

// The font's text drawing reads code points by the same rule.
TEST(Text, NextCodePointSkipsAMaximalPart) {
    const std::string text = "\xE3\x81\xE3\x81\x82\xF0";
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(text, i), 0xFFFDu);
    EXPECT_EQ(i, 2u);
    EXPECT_EQ(next_code_point(text, i), 0x3042u);
    EXPECT_EQ(i, 5u);
    EXPECT_EQ(next_code_point(text, i), 0xFFFDu);
    EXPECT_EQ(i, 6u);
}

}  // namespace
}  // namespace km
