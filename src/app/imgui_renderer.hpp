#pragma once
// Draws Dear ImGui's draw lists with the project's GPU layer: one pipeline with blending, the
// font atlas as an RGBA8 texture, the vertices and indices of a frame in two buffers that grow
// as needed, and one indexed draw per draw command inside its scissor rectangle.

#include <cstdint>
#include <span>
#include <vector>

#include "gpu/gpu.hpp"
#include "platform/error.hpp"

struct ImDrawData;

namespace km::app {

// RGBA8 pixels, rows from the top.
struct AtlasPixels {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class ImGuiRenderer {
  public:
    ImGuiRenderer() = default;

    // The pipeline for colour targets of `target_format`, and the atlas texture.
    static Result<ImGuiRenderer> create(const gpu::Device& device, gpu::TextureFormat target_format,
                                        const AtlasPixels& atlas);

    // Records the frame's draws into the pass, whose attachments are target_width by
    // target_height pixels. Sets the viewport to the whole target and a scissor rectangle per
    // draw. The vertex, index and uniform data are written through the queue, so they land
    // before the pass's command buffer runs when it is submitted after this call.
    Status draw(gpu::RenderPassEncoder& pass, const ImDrawData& data, std::uint32_t target_width,
                std::uint32_t target_height);

  private:
    Status reserve(std::uint64_t vertex_bytes, std::uint64_t index_bytes);

    gpu::Device device_;
    gpu::Queue queue_;
    gpu::RenderPipeline pipeline_;
    gpu::BindGroup bind_group_;
    gpu::Buffer uniforms_;
    gpu::Buffer vertices_;
    gpu::Buffer indices_;
    bool srgb_target_ = false;
    // The frame's vertices and indices on their way to the buffers, kept between frames.
    std::vector<std::uint8_t> vertex_bytes_;
    std::vector<std::uint8_t> index_bytes_;
};

}  // namespace km::app
