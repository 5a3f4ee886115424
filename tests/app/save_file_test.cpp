#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/save_file.hpp"
#include "support/temp_folder.hpp"

namespace km::app {
namespace {

namespace fs = std::filesystem;

Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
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

TEST(BatterySave, LoadingKeepsAnyLengthAndFallsBackToErased) {
    test::TempFolder dir;
    const Bytes small = pattern(256 * 1024);
    ASSERT_TRUE(write_battery_save(dir / "a.sav", small));
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_battery_save(dir / "a.sav"), small);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "battery save: " + (dir / "a.sav").string() + "\n");

    const Bytes erased = load_battery_save(std::nullopt);
    EXPECT_EQ(erased.size(), 524288u);
    EXPECT_TRUE(std::ranges::all_of(erased, [](std::uint8_t b) { return b == 0xFF; }));

    for (const fs::path& path : {dir / "missing/a.sav", dir.path()}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_battery_save(path), erased);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "battery save: " + path.string() + "\n" + path.string() +
                      ": no save yet; starting with an empty one\n");
    }
}

TEST(BatterySave, FlushWritesOnceAndKeepsDirtyOnFailure) {
    test::TempFolder dir;
    const Bytes data = pattern(5000);
    bool dirty = true;
    flush_battery_save(dir / "k.sav", data, dirty);
    EXPECT_FALSE(dirty);
    EXPECT_EQ(*read_file(dir / "k.sav"), data);

    flush_battery_save(std::nullopt, data, dirty = true);
    EXPECT_TRUE(dirty);

    testing::internal::CaptureStderr();
    flush_battery_save(dir / "no/such/folder/k.sav", data, dirty);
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
        std::size_t image;  // 0: refused as too small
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.file.size());
        const auto image = imported_save_image(c.file, c.name);
        if (c.image == 0) {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().text, "That file is too small to be a Kalimora+ save.");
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
}

TEST(SaveExport, CopiesOrSaysThereIsNone) {
    test::TempFolder dir;
    const auto missing = export_save_copy(dir / "kalimora.sav", dir / "out.sav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "There is no save yet.");
    EXPECT_FALSE(fs::exists(dir / "out.sav"));

    ASSERT_TRUE(write_battery_save(dir / "kalimora.sav", pattern(4096)));
    test::write_test_file(dir / "out.sav", "old");
    ASSERT_TRUE(export_save_copy(dir / "kalimora.sav", dir / "out.sav"));
    EXPECT_EQ(*read_file(dir / "out.sav"), pattern(4096));

    const auto failed = export_save_copy(dir / "kalimora.sav", dir / "none/out.sav");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text.rfind("The save could not be written: ", 0), 0u);
}

}  // namespace
}  // namespace km::app
