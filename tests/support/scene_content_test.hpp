#pragma once
// A test fixture holding the scene fixture's content folder, written afresh for each test, and
// its static image, checked for the tables the scene layer reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "content/static_image.hpp"
#include "scene/scene_image.hpp"
#include "support/scene_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km::test {

class SceneContentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_scene_fixture(content);
        auto loaded = load_static_image(content);
        ASSERT_TRUE(loaded) << loaded.error().text;
        image = std::move(*loaded);
        ASSERT_TRUE(scene::check_scene_tables(image));
    }

    TempFolder dir;
    std::filesystem::path content = dir / "scene";
    StaticImage image;
};

}  // namespace km::test
