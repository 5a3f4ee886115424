#pragma once
// Checks the kind of a step of the script VM or the event run and hands out its data.

#include <gtest/gtest.h>

#include <variant>

namespace km::scene {

// The step's data when it is of kind `Kind`; otherwise a failure and a default value.
template <class Kind, class Step>
Kind expect_kind(const Step& step) {
    const Kind* kind = std::get_if<Kind>(&step.kind);
    EXPECT_TRUE(kind) << "a step of kind " << step.kind.index();
    return kind ? *kind : Kind{};
}

}  // namespace km::scene
