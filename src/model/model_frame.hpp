#pragma once
// One frame of the model renderer: a draw list seen from a view becomes the outlined image in
// the renderer's offscreen targets (the Globals of the view, the vertices, textures and
// material bind groups made once per key, the main and outline passes); the composite lays it
// with the backdrop, the overlay and the fade into a view of the caller's, or into an image
// read back for a host without a window.
//
// Failures are the GPU layer's texts, passed on unchanged.

#include <cstdint>
#include <optional>
#include <span>

#include "model/draw_list.hpp"
#include "model/model_renderer.hpp"
#include "model/model_view.hpp"

namespace km::model {

// A part of the composite's target, in pixels from its top left.
struct CompositeViewport {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

// The shader's per-frame record for the renderer's look and target size, the draw list's
// colour tables and the view: a camera from the presets wins over a look-at camera, which wins
// over the orbit about the model's centre.
Globals frame_globals(const ModelRenderer& renderer, const DrawList& list, const ModelView& view);

// The vertex buffer made for `needed` bytes: half as large again, and never below 64 KiB, so
// that a growing model does not make a new one every frame.
std::uint64_t vertex_buffer_capacity(std::uint64_t needed);

// The bytes of a row of `width` RGBA8 pixels copied from a texture into a buffer: a multiple
// of 256.
std::uint64_t padded_row_bytes(std::uint32_t width);

// The tightly packed RGBA8 pixels of `height` rows of `width` pixels read back with rows of
// padded_row_bytes(width); rows the data lacks stay transparent black.
Bytes unpad_rows(std::span<const std::uint8_t> padded, std::uint32_t width, std::uint32_t height);

// Draws the list into the renderer's offscreen targets and submits the work: new textures are
// uploaded in the look's way and new materials get their bind groups; Globals and the vertices
// are written every frame. A range naming a material or vertices the list lacks is refused.
Status render_model(ModelRenderer& renderer, const DrawList& list, const ModelView& view);

// Lays the outlined image (over the backdrop when one is set), the overlay and the fade into
// `target`, a view of the renderer's output format, stretched over the viewport or the whole
// target, and submits. Can be called again without a new render_model.
Status composite_frame(ModelRenderer& renderer, const gpu::TextureView& target,
                       const std::optional<CompositeViewport>& viewport = std::nullopt);

// render_model, the composite into a width x height RGBA8 texture, and its pixels read back
// (waiting for the device). A side of 0 gives the empty image at once. A renderer made for
// another output format composites through RGBA8 pipelines of its own, made on first use.
Result<RgbaImage> render_to_image(ModelRenderer& renderer, const DrawList& list,
                                  const ModelView& view, std::uint32_t width, std::uint32_t height);

}  // namespace km::model
