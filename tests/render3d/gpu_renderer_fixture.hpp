#pragma once
// A GPU 3D renderer on the machine's Vulkan driver (Mesa's software one on the test machines)
// with the validation layers on: any message of theirs fails the test.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render3d/gpu3d.hpp"
#include "support/scene3d_gen.hpp"
#include "support/vulkan_libraries.hpp"

namespace km::test {

// TEXIMAGE_PARAM of a texture at a byte offset, 8 << w_log x 8 << h_log texels.
inline std::uint32_t teximage(std::uint32_t offset, std::uint32_t w_log, std::uint32_t h_log,
                              std::uint32_t format, std::uint32_t flags = 0) {
    return offset / 8 | w_log << 20 | h_log << 23 | format << 26 | flags;
}

// A rectangle whose texture coordinates are its pixel offsets from (x0, y0) plus (u0, v0).
inline GxPolygon rect(std::uint32_t attribute, double x0, double y0, double x1, double y1, double d,
                      std::array<double, 3> rgb = {31, 31, 31}, std::uint32_t param = 0,
                      std::uint32_t pltt = 0, double u0 = 0, double v0 = 0) {
    const double u1 = u0 + x1 - x0, v1 = v0 + y1 - y0;
    return polygon(attribute,
                   {at(x0, y0, d, rgb[0], rgb[1], rgb[2], u0, v0),
                    at(x1, y0, d, rgb[0], rgb[1], rgb[2], u1, v0),
                    at(x1, y1, d, rgb[0], rgb[1], rgb[2], u1, v1),
                    at(x0, y1, d, rgb[0], rgb[1], rgb[2], u0, v1)},
                   param, pltt);
}

class GpuRendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto messages = messages_;
        auto made = new_gpu_renderer(
            {.instance = {.validation = true, .on_message = [messages](std::string_view text) {
                              messages->emplace_back(text);
                          }}});
        ASSERT_TRUE(made) << made.error().text;
        renderer_ = std::move(*made);
        keep_vulkan_libraries_loaded();
    }

    void TearDown() override {
        renderer_.reset();
        for (const std::string& message : *messages_) ADD_FAILURE() << "validation: " << message;
    }

    Layer3d draw_bus(const MemoryBus& bus, const PolygonList& list, std::uint64_t resolution = 1,
                     std::uint64_t k = 1, const RenderOptions& options = {}) {
        auto layer = render_gpu3d_readback(*renderer_, bus, list, resolution, k, options);
        EXPECT_TRUE(layer) << layer.error().text;
        return layer ? std::move(*layer) : Layer3d{};
    }

    std::shared_ptr<std::vector<std::string>> messages_ =
        std::make_shared<std::vector<std::string>>();
    std::unique_ptr<GpuRenderer> renderer_;
};

}  // namespace km::test
