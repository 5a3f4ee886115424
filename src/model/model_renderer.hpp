#pragma once
// The model renderer's GPU objects: on a device and queue of the caller's, it draws a posed
// model with the shader "toon" into offscreen targets of a size the caller chooses (colour,
// object id + 1, depth), marks outlines from the ids and depths in a second full-screen pass,
// and keeps what the composite needs (backdrop, overlay, fade). The renderer starts no threads
// and is used by one thread at a time.
//
// Failures are the GPU layer's: what makes GPU objects returns a Status or Result with its
// reason.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "content/font.hpp"
#include "gpu/gpu.hpp"
#include "model/render_look.hpp"
#include "nitro/nns3d_model.hpp"
#include "platform/error.hpp"

namespace km::model {

// The per-frame uniform record of the shader (std140 layout, 816 bytes).
struct Globals {
    std::array<float, 16> rot{};   // model to view, column-major
    std::array<float, 4> scale{};  // x, y, z (orthographic depth), edge depth tolerance
    std::array<float, 4> mode{};   // shading (0, 1 banded, 2 smooth), bands, rim, edge radius
    std::array<float, 4> persp{};  // distance, near, far, kind (0 ortho, 1 at a distance, 2 camera)
    std::array<std::array<float, 4>, 3> lights{};  // direction x, y, z; intensity
    std::array<std::array<float, 4>, 32> toon{};   // toon ramp (r, g, b, 1)
    std::array<std::array<float, 4>, 8> edge{};    // outline colours (r, g, b, 1)
    std::array<float, 4> bg{};                     // background (r, g, b, 1)
};
static_assert(sizeof(Globals) == 816 && offsetof(Globals, scale) == 64 &&
              offsetof(Globals, mode) == 80 && offsetof(Globals, persp) == 96 &&
              offsetof(Globals, lights) == 112 && offsetof(Globals, toon) == 160 &&
              offsetof(Globals, edge) == 672 && offsetof(Globals, bg) == 800);

// A material's uniform record (32 bytes).
struct Mat {
    // Light mask (bit i enables light i), polygon mode (2 toon), object id, 1 when textured.
    std::array<std::uint32_t, 4> info{};
    // Diffuse factor, ambient factor, texture width and height (the source size).
    std::array<float, 4> da{};
};
static_assert(sizeof(Mat) == 32 && offsetof(Mat, da) == 16);

// The vertex layout of the main pipelines: 11 floats, three vertices a triangle.
inline constexpr std::uint64_t kModelVertexStride = 44;

inline constexpr gpu::TextureFormat kModelColourFormat = gpu::TextureFormat::Rgba8Unorm;
inline constexpr gpu::TextureFormat kModelIdFormat = gpu::TextureFormat::R32Uint;
inline constexpr gpu::TextureFormat kModelDepthFormat = gpu::TextureFormat::Depth32Float;

// An uploaded texture. Its size is the source image's (at least 1 x 1), also when the texture
// was resampled larger: the shader divides texel coordinates by it.
struct ModelTexture {
    gpu::TextureView view;
    gpu::Device device;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
};

// A device and its queue, for a host without one.
struct RenderDevice {
    gpu::Device device;
    gpu::Queue queue;
};

// The offscreen targets of one size, the outline pass's bind group over them and the
// composite's bind group over the outlined image.
struct ModelTargets {
    gpu::Texture colour, ids, depth, edge;
    gpu::TextureView colour_view, ids_view, depth_view, edge_view;
    gpu::BindGroup edge_group;   // colour, ids, depth, Globals
    gpu::BindGroup model_group;  // the outlined image and the composite sampler
};

// The composite's pipelines for one output format.
struct CompositePipelines {
    gpu::RenderPipeline blit;           // opaque
    gpu::RenderPipeline overlay;        // blended by the source's alpha
    gpu::RenderPipeline premultiplied;  // blended, the source premultiplied
};

// Material bind groups are found by the Mat's bytes, the texture's identity (null when
// untextured) and the wrap bits (bits 16-19 of the texture parameter word, shifted down). The
// key holds the image itself, so that its address cannot be another image's while the entry
// lives.
struct MaterialKey {
    std::array<std::uint32_t, 8> mat{};
    DecodedTexture texture;
    std::uint32_t wrap_bits = 0;

    friend bool operator==(const MaterialKey&, const MaterialKey&) = default;
};

struct SamplerKey {
    bool filtered = false;
    std::uint32_t wrap_bits = 0;

    friend bool operator==(const SamplerKey&, const SamplerKey&) = default;
};

struct MaterialKeyHash {
    std::size_t operator()(const MaterialKey& key) const;
};
struct SamplerKeyHash {
    std::size_t operator()(const SamplerKey& key) const;
};

struct ModelRenderer {
    ModelRenderer() = default;
    ModelRenderer(ModelRenderer&&) = default;
    ModelRenderer& operator=(ModelRenderer&&) = default;
    ModelRenderer(const ModelRenderer&) = delete;
    ModelRenderer& operator=(const ModelRenderer&) = delete;

    // The look's settings (the tessellation level is not the renderer's).
    Projection projection;
    Shading shading;
    std::uint32_t texture_mode = 0;
    std::uint32_t texture_factor = 0;
    float edge_radius = 1.0f;
    float rim = 0.0f;

    gpu::Device device;
    gpu::Queue queue;
    gpu::TextureFormat output_format = gpu::TextureFormat::Undefined;

    gpu::ShaderModule shader;  // "toon"
    // [0] no culling, [1] front faces culled, [2] back faces culled.
    std::array<gpu::RenderPipeline, 3> main_pipelines;
    gpu::RenderPipeline edge_pipeline;
    gpu::BindGroupLayout globals_layout, material_layout, edge_layout, blit_layout;
    gpu::PipelineLayout composite_layout;  // of blit_layout
    CompositePipelines composite;          // into views of output_format
    // Into the RGBA8 images that render_to_image reads back when the output format is another;
    // made on first use.
    CompositePipelines image_composite;

    gpu::Buffer globals_buffer;
    gpu::BindGroup globals_group;
    gpu::Texture fade_texture;
    gpu::TextureView fade_view;
    gpu::BindGroup fade_group;
    gpu::Sampler composite_sampler;
    ModelTexture white_texture;  // for materials without a texture

    ModelTargets targets;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Grown as new textures, materials and wrap modes are seen; emptied only by a change of
    // texture handling (set_render_look). Textures are found by the image's identity; the key
    // keeps the image alive, so that its address is never another image's meanwhile.
    std::unordered_map<DecodedTexture, ModelTexture> textures;
    std::unordered_map<MaterialKey, gpu::BindGroup, MaterialKeyHash> material_groups;
    std::unordered_map<SamplerKey, gpu::Sampler, SamplerKeyHash> samplers;

    gpu::Buffer vertex_buffer;  // none until the first frame
    std::uint64_t vertex_capacity = 0;

    gpu::BindGroup backdrop_group;  // empty: no backdrop
    gpu::BindGroup overlay_group;   // empty: no overlay
    float fade = 0;                 // 0 clear .. 1 black
};

// A high-performance adapter without a surface and a device with the layer's default limits,
// on an instance made as `instance` says; none when the adapter or the device is refused.
std::optional<RenderDevice> create_render_device(const gpu::InstanceDescriptor& instance = {});

// A renderer drawing width x height (a side of 0 counts as 1) whose composite draws into
// views of `output_format`; the look is orthographic, per-vertex, textures as stored.
Result<ModelRenderer> new_model_renderer(const gpu::Device& device, const gpu::Queue& queue,
                                         std::uint32_t width, std::uint32_t height,
                                         gpu::TextureFormat output_format);

// The widest outline drawn, in pixels: four times the widest look's (2.2 pixels, drawn at 4x),
// with room to spare. Each outline pixel then looks at no more than 33 x 33 neighbours.
inline constexpr float kMostEdgeRadius = 16.0f;

// Takes the look's projection, shading, texture handling, edge radius and rim. A change of
// texture mode (or of the factor in mode 2) empties the texture, material and sampler caches,
// so that every texture is uploaded again in the new way. The edge radius is clamped to 0 ..
// kMostEdgeRadius; not-a-number counts as 1.
void set_render_look(ModelRenderer& renderer, const RenderLook& look);

// New offscreen targets when the size changes (a side of 0 counts as 1: a minimised window);
// an equal size keeps them. On failure the renderer keeps its old targets and size.
Status resize_renderer(ModelRenderer& renderer, std::uint32_t width, std::uint32_t height);

// The composite's backdrop and overlay images (a side of 0 counts as 1, read as transparent).
Status set_backdrop_image(ModelRenderer& renderer, const RgbaImage& image);
Status set_overlay_image(ModelRenderer& renderer, const RgbaImage& image);
void clear_backdrop_image(ModelRenderer& renderer);
void clear_overlay_image(ModelRenderer& renderer);

// The black fade over the composite, clamped to 0..1; NaN counts as 0.
void set_fade(ModelRenderer& renderer, float level);

// A texture of the image on the device: mode 1 its mip chain, mode 2 its mip chain after
// resampling by `factor` (0 counts as 1) with clamped edges, any other mode the image alone.
// An image with a side of 0 is uploaded as transparent rows 1 wide or high. Fails when the
// image's bytes are short of its size or the GPU refuses the texture.
Result<ModelTexture> upload_model_texture(const gpu::Device& device, const gpu::Queue& queue,
                                          const RgbaImage& image, std::uint32_t mode,
                                          std::uint32_t factor);

// The sampler of a material: filtered (linear, anisotropy 16) or nearest, and per axis repeat
// (wrap bit 0 / 1 for s / t), mirrored repeat (with bit 2 / 3 as well) or clamp to edge.
gpu::SamplerDescriptor material_sampler_descriptor(bool filtered, std::uint32_t wrap_bits);

// A material's bind group: a uniform buffer holding `mat`, the texture and the sampler.
Result<gpu::BindGroup> make_material_group(const ModelRenderer& renderer, const Mat& mat,
                                           const gpu::TextureView& texture,
                                           const gpu::Sampler& sampler);

// The composite's pipelines drawing into views of `format`.
Result<CompositePipelines> composite_pipelines(const ModelRenderer& renderer,
                                               gpu::TextureFormat format);

// The main pipeline for a material's cull kind: kind 1 (back faces only) culls front faces,
// kind 2 (front faces only) culls back faces, any other kind culls nothing. A camera view
// exchanges kinds 1 and 2.
std::uint32_t main_pipeline_index(std::uint32_t cull_kind, bool camera);

// One material's run of vertices.
struct ModelDraw {
    gpu::BindGroup material;  // of `material_layout`
    std::uint32_t cull_kind = 0;
    std::uint32_t first_vertex = 0;
    std::uint32_t vertex_count = 0;
};

// Draws one frame into the offscreen targets and submits it: writes `globals`, then the main
// pass (colour cleared to transparent black when a backdrop is set, else to `globals.bg`; ids
// to 0; depth to 1) drawing each run in order from `vertices` (kModelVertexStride bytes a
// vertex) with its material and the pipeline of its cull kind (`camera`, a view from the
// game's camera presets, exchanges kinds 1 and 2), then the outline pass into the edge target.
// With no runs the targets are still cleared and the outline pass drawn.
Status draw_model_passes(ModelRenderer& renderer, const Globals& globals,
                         const gpu::Buffer& vertices, std::span<const ModelDraw> draws,
                         bool camera);

}  // namespace km::model
