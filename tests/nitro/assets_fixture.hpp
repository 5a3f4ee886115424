#pragma once
// A content folder with an empty assets folder, fresh for each test.

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/nitro_writer.hpp"
#include "support/temp_folder.hpp"

namespace km::test {

class AssetsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        content_ = folder_.path() / "content";
        fs::create_directories(content_ / "assets");
    }
    // Writes a file below assets/, creating its folders.
    void put(const std::string& relative, const Data& bytes) {
        const fs::path path = content_ / "assets" / relative;
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(write_file_whole(path, bytes));
    }
    TempFolder folder_;
    fs::path content_;
};

}  // namespace km::test
