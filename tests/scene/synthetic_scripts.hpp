#pragma once
// A script machine over scripts written in the test: script i is slot 0's script i, and each
// directory record names one of its entries.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "scene/script_machine.hpp"
#include "support/sbin_writer.hpp"

namespace km::scene {

inline std::shared_ptr<const ScriptMachine> synthetic(
    const std::vector<test::SbinWriter>& scripts,
    const std::vector<ScriptMachine::DirectoryRecord>& records) {
    std::vector<Bytes> files;
    for (const auto& script : scripts) files.push_back(script.build());
    auto machine = ScriptMachine::synthetic(std::move(files), records);
    EXPECT_TRUE(machine) << machine.error().text;
    return std::make_shared<const ScriptMachine>(std::move(*machine));
}

}  // namespace km::scene
