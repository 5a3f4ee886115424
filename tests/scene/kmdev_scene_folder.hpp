#pragma once
// Tests of the developer tool's scene commands on a scene fixture folder that `kmdev
// fixture-scene` writes afresh for each test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {

inline test::RunResult kmdev(const std::vector<std::string>& args) {
    return test::run_program(KMDEV_PATH, args);
}

class KmdevSceneFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto fixture = kmdev({"fixture-scene", content});
        ASSERT_EQ(fixture.exit_code, 0) << fixture.err;
    }

    test::TempFolder dir;
    std::string content = (dir / "scene").string();
};

}  // namespace km
