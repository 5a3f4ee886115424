#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/save_file.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"

namespace km::app {
namespace {

namespace fs = std::filesystem;

Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    test::write_test_file(path, std::string(bytes.begin(), bytes.end()));
}

// An emulator save: the image, then 122 bytes whose last 16 are the marker.
Bytes with_footer(std::size_t image_size) {
    Bytes b = pattern(image_size);
    const std::string mark = "|-DESMUME SAVE-|";
    b.resize(image_size + 122 - mark.size(), 0);
    b.insert(b.end(), mark.begin(), mark.end());
    return b;
}

TEST(BatterySave, PathRules) {
    test::TempFolder dir;
    fs::create_directories(dir / "game/content");
    EXPECT_EQ(battery_save_path(std::string("x/y.sav"), std::string("whatever")),
              fs::path("x/y.sav"));
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_EQ(battery_save_path(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(battery_save_path(std::nullopt, (dir / "nowhere").string()), std::nullopt);

    const auto expected = fs::canonical(dir.path()) / "game/saves/kalimora.sav";
    EXPECT_EQ(battery_save_path(std::nullopt, (dir / "game/content/").string()), expected);
    EXPECT_TRUE(fs::is_directory(expected.parent_path()));

    // A relative content folder resolves against the working folder.
    const auto before = fs::current_path();
    fs::current_path(dir / "game");
    const auto relative = battery_save_path(std::nullopt, std::string("content/../content"));
    fs::current_path(before);
    EXPECT_EQ(relative, expected);
}

TEST(BatterySave, LoadingKeepsTheFileOrFallsBackToErased) {
    test::TempFolder dir;
    const Bytes small = pattern(256 * 1024);
    write_bytes(dir / "a.sav", small);
    fs::create_symlink(dir / "a.sav", dir / "link.sav");
    for (const char* name : {"a.sav", "link.sav"}) {
        testing::internal::CaptureStderr();
        const auto loaded = load_battery_save(dir / name);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "battery save: " + (dir / name).string() + "\n");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->image, small);
        ASSERT_TRUE(loaded->file);
        EXPECT_EQ(loaded->file->path, dir / name);
        EXPECT_TRUE(loaded->file->footer.empty());
        EXPECT_FALSE(loaded->unread);
    }

    const auto unsaved = load_battery_save(std::nullopt).value();
    EXPECT_FALSE(unsaved.file);
    const Bytes erased = unsaved.image;
    EXPECT_EQ(erased.size(), 524288u);
    EXPECT_TRUE(std::ranges::all_of(erased, [](std::uint8_t b) { return b == 0xFF; }));

    // No save yet: nothing there, a folder, an empty file (which keeps nothing the game
    // saves), a FIFO (never waited on).
    test::write_test_file(dir / "empty.sav", "");
    ASSERT_EQ(::mkfifo((dir / "fifo.sav").c_str(), 0600), 0);
    for (const fs::path& path : {dir / "missing/a.sav", dir / "empty.sav/a.sav", dir.path(),
                                 dir / "empty.sav", dir / "fifo.sav"}) {
        testing::internal::CaptureStderr();
        const auto loaded = load_battery_save(path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "battery save: " + path.string() + "\n" + path.string() +
                      ": no save yet; starting with an empty one\n");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->image, erased);
        // Written there when it can be: the start's writable check says when it cannot.
        ASSERT_TRUE(loaded->file);
        EXPECT_EQ(loaded->file->path, path);
        EXPECT_FALSE(loaded->unread);
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo.sav"));

    // 16 MiB is taken; one byte more is refused by name and left as it is (sparse files: the
    // sizes cost nothing). The file is read up to the import's limit, a save and its footer.
    for (const std::uint64_t size :
         {largest_save_file, largest_save_file + 1, largest_brought_save + 1}) {
        const fs::path path = dir / "big.sav";
        test::write_test_file(path, "save");
        fs::resize_file(path, size);
        testing::internal::CaptureStderr();
        const auto loaded = load_battery_save(path);
        testing::internal::GetCapturedStderr();
        if (size == largest_save_file) {
            ASSERT_TRUE(loaded);
            EXPECT_EQ(loaded->image.size(), size);
            continue;
        }
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text,
                  path.string() +
                      ": That file is too large to be a Kalimora+ save. It was left as it is.");
        EXPECT_EQ(fs::file_size(path), size);
    }
}

// A save that is there but cannot be read is never written over: the session starts with an
// erased save, keeps nothing, and says so once, naming the file and the system's reason.
TEST(BatterySave, ASaveThatCannotBeReadIsNeverWritten) {
    test::TempFolder dir;
    const fs::path path = dir / "kalimora.sav";
    const auto expect_unread = [&](const Result<LoadedSave>& loaded, const std::string& reason) {
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->image, erased_save());
        EXPECT_FALSE(loaded->file);
        ASSERT_TRUE(loaded->unread);
        EXPECT_EQ(*loaded->unread, "The save cannot be read (" + path.string() + ": " + reason +
                                       "). The game runs, but the progress of this session "
                                       "will not be kept.");
    };
    // What the reader can meet on a player's disk, root or not.
    for (const auto error : {std::errc::io_error, std::errc::permission_denied,
                             std::errc::too_many_symbolic_link_levels}) {
        SCOPED_TRACE(static_cast<int>(error));
        testing::internal::CaptureStderr();
        const auto loaded = loaded_battery_save(path, std::unexpected(std::make_error_code(error)));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        expect_unread(loaded, std::make_error_code(error).message());
    }

    // A loop of links fails to open for every user.
    fs::create_symlink(path, path);
    testing::internal::CaptureStderr();
    const auto looped = load_battery_save(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "battery save: " + path.string() + "\n");
    expect_unread(looped, "Too many levels of symbolic links");
    fs::remove(path);

    // Another user's save with no access for the player, in a folder the player can write.
    write_bytes(path, pattern(4096));
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(path, fs::perms::none);
    const std::string text = test::run_unprivileged([&] {
        testing::internal::CaptureStderr();
        const auto loaded = load_battery_save(path);
        testing::internal::GetCapturedStderr();
        return loaded && loaded->unread && !loaded->file ? *loaded->unread : std::string("read");
    });
    EXPECT_EQ(text, "The save cannot be read (" + path.string() +
                        ": Permission denied). The game runs, but the progress of this session "
                        "will not be kept.");
}

// The save to start with is read as an import reads one: sizes no save has are refused by name
// and left as they are, and an emulator save loses its footer, which its writes put back.
TEST(BatterySave, LoadingTakesTheImportsSizesAndFooter) {
    test::TempFolder dir;
    const struct {
        const char* name;
        Bytes file;
        std::size_t image;  // 0: refused as too small
    } cases[] = {
        {"one.sav", pattern(1), 0},          {"short.sav", pattern(4095), 0},
        {"least.sav", pattern(4096), 4096},  {"emulator.dsv", with_footer(4096), 4096},
        {"short.dsv", with_footer(4095), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        write_bytes(path, c.file);
        testing::internal::CaptureStderr();
        const auto loaded = load_battery_save(path);
        testing::internal::GetCapturedStderr();
        if (c.image == 0) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().text,
                      path.string() +
                          ": That file is too small to be a Kalimora+ save. It was left as it is.");
        } else {
            ASSERT_TRUE(loaded) << loaded.error().text;
            EXPECT_EQ(loaded->image, Bytes(c.file.begin(), c.file.begin() + c.image));
            ASSERT_TRUE(loaded->file);
            EXPECT_EQ(loaded->file->footer, Bytes(c.file.begin() + c.image, c.file.end()));
        }
        EXPECT_EQ(read_file(path).value(), c.file);
    }

    // The session's write keeps the file in the emulator's format: the new image, then the
    // same footer.
    const fs::path path = dir / "emulator.dsv";
    write_bytes(path, with_footer(524288));
    testing::internal::CaptureStderr();
    auto loaded = load_battery_save(path);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded && loaded->file);
    std::ranges::fill(loaded->image, 0x5A);
    bool dirty = true;
    flush_battery_save(loaded->file, loaded->image, dirty);
    EXPECT_FALSE(dirty);
    Bytes expected(524288, 0x5A);
    const Bytes footer = with_footer(0);
    expected.insert(expected.end(), footer.begin(), footer.end());
    EXPECT_EQ(read_file(path).value(), expected);
    testing::internal::CaptureStderr();
    const auto reloaded = load_battery_save(path);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->image, Bytes(524288, 0x5A));
}

// A place the save cannot be written to is told with the file and the system's reason; a place
// it can is only tried, and nothing is left there.
TEST(BatterySave, WritableCheckNamesTheFileAndTheReason) {
    test::TempFolder dir;
    fs::create_directories(dir / "folder.sav");
    fs::create_symlink(dir / "gone/a.sav", dir / "dangling.sav");
    const struct {
        fs::path path;
        const char* reason;
    } cases[] = {
        {dir / "folder.sav", "Is a directory"},
        {dir / "missing/a.sav", "No such file or directory"},
        {dir / "dangling.sav", "No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto checked = check_save_writable(c.path);
        ASSERT_FALSE(checked) << c.path;
        EXPECT_EQ(checked.error().text,
                  "The save cannot be written (" + c.path.string() + ": " + c.reason +
                      "). The game runs, but the progress of this session will not be kept.");
    }

    write_bytes(dir / "kept.sav", pattern(16));
    const auto entries = [&] {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path());
        std::ranges::sort(names);
        return names;
    };
    const std::vector<fs::path> before = entries();
    EXPECT_TRUE(check_save_writable(dir / "kept.sav"));
    EXPECT_TRUE(check_save_writable(dir / "new.sav"));
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(read_file(dir / "kept.sav").value(), pattern(16));
}

// A write failure names the file the player named and the system's reason; a save reached
// through a link is written where the link leads, and the link stays.
TEST(BatterySave, WriteFailuresNameTheFileAndTheReason) {
    test::TempFolder dir;
    fs::create_directories(dir / "saves");
    fs::create_directories(dir / "elsewhere");
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir / "elsewhere", fs::perms::all);
    write_bytes(dir / "elsewhere/real.sav", pattern(16));
    fs::permissions(dir / "elsewhere/real.sav", fs::perms::all);
    fs::create_symlink(dir / "elsewhere/real.sav", dir / "saves/linked.sav");
    const std::string err = test::run_unprivileged([&] {
        testing::internal::CaptureStderr();
        for (const char* name : {"kalimora.sav", "linked.sav"}) {
            bool dirty = true;
            flush_battery_save(SaveFile{dir / "saves" / name, {}}, pattern(32), dirty);
        }
        return testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(err, "could not write the save: " + (dir / "saves/kalimora.sav").string() +
                       ": Permission denied\n");
    EXPECT_TRUE(fs::is_symlink(dir / "saves/linked.sav"));
    EXPECT_EQ(read_file(dir / "elsewhere/real.sav").value(), pattern(32));
}

TEST(BatterySave, FlushWritesOnceAndKeepsDirtyOnFailure) {
    test::TempFolder dir;
    const Bytes data = pattern(5000);
    bool dirty = true;
    flush_battery_save(SaveFile{dir / "k.sav", {}}, data, dirty);
    EXPECT_FALSE(dirty);
    EXPECT_EQ(*read_file(dir / "k.sav"), data);

    flush_battery_save(std::nullopt, data, dirty = true);
    EXPECT_TRUE(dirty);

    testing::internal::CaptureStderr();
    flush_battery_save(SaveFile{dir / "no/such/folder/k.sav", {}}, data, dirty);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dirty);
    EXPECT_EQ(err.rfind("could not write the save: ", 0), 0u) << err;
}

TEST(BatterySave, DebounceWaitsMoreThanTwoSeconds) {
    using namespace std::chrono_literals;
    const auto t0 = SaveDebounce::Clock::time_point{} + 100s;
    SaveDebounce d(t0);
    EXPECT_FALSE(d.due(true, t0 + 1s));
    EXPECT_FALSE(d.due(true, t0 + 2s));   // not strictly more
    EXPECT_FALSE(d.due(false, t0 + 3s));  // nothing changed
    EXPECT_TRUE(d.due(true, t0 + 3s));
    EXPECT_FALSE(d.due(true, t0 + 4s));  // the check instant was renewed
    EXPECT_TRUE(d.due(true, t0 + 5s + 1ms));
}

TEST(SaveImport, ImageRules) {
    struct Case {
        Bytes file;
        const char* name;
        std::size_t image;  // 0: refused as too small, 1: as too large
    };
    const Case cases[] = {
        {pattern(4096), "a.sav", 4096},
        {pattern(4095), "a.sav", 0},
        {with_footer(4096), "a.DSV", 4096},
        {with_footer(4095), "a.dsv", 0},
        {pattern(100), "a.dsv", 0},
        {pattern(122), "a.dsv", 0},
        {pattern(5000), "a.dsv", 5000},            // no footer: whole
        {with_footer(8192 - 122), "a.bin", 8192},  // footer kept for other names
        {pattern(largest_save_file + 1), "a.sav", 1},
        {with_footer(largest_save_file), "a.dsv", largest_save_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.file.size());
        const auto image = imported_save_image(c.file, c.name);
        if (c.image == 0) {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().text, "That file is too small to be a Kalimora+ save.");
        } else if (c.image == 1) {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().text, "That file is too large to be a Kalimora+ save.");
        } else {
            ASSERT_TRUE(image);
            EXPECT_EQ(*image, Bytes(c.file.begin(), c.file.begin() + c.image));
        }
    }
}

TEST(SaveImport, InstallKeepsBackupOnlyWhenThereIsASave) {
    test::TempFolder dir;
    const auto save = dir / "saves/kalimora.sav";
    EXPECT_EQ(save_backup_path(save), dir / "saves/kalimora.sav.bak");

    ASSERT_TRUE(install_imported_save(save, pattern(4096)));
    EXPECT_FALSE(fs::exists(save_backup_path(save)));
    EXPECT_EQ(*read_file(save), pattern(4096));

    ASSERT_TRUE(install_imported_save(save, pattern(8192)));
    EXPECT_EQ(*read_file(save_backup_path(save)), pattern(4096));
    EXPECT_EQ(*read_file(save), pattern(8192));

    test::write_test_file(dir / "file", "x");
    const auto failed = install_imported_save(dir / "file/kalimora.sav", pattern(4096));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text.rfind("The save could not be written: ", 0), 0u);

    // A backup that cannot be made (a folder in its way): the save is not replaced.
    fs::remove(save_backup_path(save));
    fs::create_directories(save_backup_path(save));
    const auto unkept = install_imported_save(save, pattern(4096));
    ASSERT_FALSE(unkept);
    EXPECT_EQ(unkept.error().text, "The save could not be written: " +
                                       save_backup_path(save).string() + ": Is a directory");
    EXPECT_EQ(*read_file(save), pattern(8192));
}

TEST(SaveImport, BroughtFilesAreReadOnlyWhenTheyCanBeASave) {
    test::TempFolder dir;
    test::write_test_file(dir / "a.sav", "four");
    test::write_test_file(dir / "huge.sav", "");
    fs::resize_file(dir / "huge.sav", largest_save_file + 123);
    ASSERT_EQ(::mkfifo((dir / "fifo.sav").c_str(), 0600), 0);
    EXPECT_EQ(read_brought_save(dir / "a.sav").value(), (Bytes{'f', 'o', 'u', 'r'}));
    EXPECT_EQ(read_brought_save(dir / "huge.sav").error().text,
              "That file is too large to be a Kalimora+ save.");
    for (const char* name : {"fifo.sav", "none.sav"})
        EXPECT_EQ(read_brought_save(dir / name).error().text, "That file could not be read.");
}

TEST(SaveExport, CopiesOrSaysThereIsNone) {
    test::TempFolder dir;
    const auto missing = export_save_copy(dir / "kalimora.sav", dir / "out.sav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "There is no save yet.");
    EXPECT_FALSE(fs::exists(dir / "out.sav"));

    write_bytes(dir / "kalimora.sav", pattern(4096));
    test::write_test_file(dir / "out.sav", "old");
    ASSERT_TRUE(export_save_copy(dir / "kalimora.sav", dir / "out.sav"));
    EXPECT_EQ(*read_file(dir / "out.sav"), pattern(4096));

    const auto failed = export_save_copy(dir / "kalimora.sav", dir / "none/out.sav");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text.rfind("The save could not be written: ", 0), 0u);
}

}  // namespace
}  // namespace km::app
