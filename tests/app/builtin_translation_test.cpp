#include <gtest/gtest.h>

#include "app/builtin_translation.hpp"

namespace km::app {
namespace {

// The test build names no translation file, so nothing is built in.
TEST(BuiltinTranslation, EmptyWithoutATranslationFile) {
    EXPECT_TRUE(builtin_translation().empty());
}

}  // namespace
}  // namespace km::app
