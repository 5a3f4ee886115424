#pragma once
// The GPU renderer set-up of the presenter's GPU tests: the validation layers on, their
// messages gathered so that the test fails on any of them once the renderer is gone.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render3d/gpu3d.hpp"
#include "support/vulkan_libraries.hpp"

namespace km::test {

class ValidatedGpu {
  public:
    GpuRendererSetup setup() const {
        auto messages = messages_;
        return {.instance = {.validation = true, .on_message = [messages](std::string_view text) {
                                 messages->emplace_back(text);
                             }}};
    }

    // Call once a device exists.
    static void keep_libraries() { keep_vulkan_libraries_loaded(); }

    // Call after every renderer made with the set-up is gone.
    void expect_no_messages() const {
        for (const std::string& message : *messages_) ADD_FAILURE() << "validation: " << message;
        messages_->clear();
    }

  private:
    std::shared_ptr<std::vector<std::string>> messages_ =
        std::make_shared<std::vector<std::string>>();
};

}  // namespace km::test
