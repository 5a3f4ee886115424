#pragma once
// A test fixture holding the scene fixture's content folder, written afresh for each test, its
// static image, checked for the tables the scene layer reads, and its event scripts.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "content/static_image.hpp"
#include "scene/scene_image.hpp"
#include "scene/script_machine.hpp"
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
        auto scripts = scene::ScriptMachine::load(content);
        ASSERT_TRUE(scripts) << scripts.error().text;
        machine = std::make_shared<const scene::ScriptMachine>(std::move(*scripts));
    }

    TempFolder dir;
    std::filesystem::path content = dir / "scene";
    StaticImage image;
    std::shared_ptr<const scene::ScriptMachine> machine;
};

}  // namespace km::test
