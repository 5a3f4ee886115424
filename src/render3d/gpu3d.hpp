#pragma once
// The GPU 3D renderer: the 3D layer drawn on a GPU device of its own at any resolution,
// supersampled k x k, with the DS texels decoded in the shader from the raw texture memory,
// then resolved down to the resolution with edge marking into one of two resolve targets
// (0: the displayed layer, which the GPU 2D compositor reads; 1: layers for display captures
// and for reading back to the CPU).
//
// The resolved layer is one u32 a pixel, 256·r x 192·r, row-major from the top left: BGR555 in
// bits 0-14, bit 15 set where anything was drawn, the share of the pixel's samples drawn in
// sixteenths in bits 16-20 (0 where nothing was), the other bits 0.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gpu/gpu.hpp"
#include "platform/error.hpp"
#include "render3d/asset_names.hpp"
#include "render3d/layer3d.hpp"
#include "render3d/polygons.hpp"
#include "render3d/raster3d.hpp"
#include "render3d/texture_key.hpp"
#include "render3d/upscale.hpp"

namespace km {

struct MemoryBus;  // guest/ram.hpp

// ---- The frame's data as the shaders take it ----------------------------------------------

// Uniform U of "gpu3d" (std140).
struct DrawUniforms {
    std::array<float, 2> size{};  // colour target in pixels
    float wscale = 1;             // vertex depth -> stored depth
    float eps = 0;                // depth-equal tolerance in stored depth
    float alpha_test = -1;        // alpha at or below is discarded; -1: no test
    std::uint32_t flags = 0;      // bit 0 blending, 1 highlight, 2 filtering, 3 smooth toon
    std::uint32_t p0 = 0, p1 = 0;
    std::array<std::array<float, 4>, 32> toon{};
};
static_assert(sizeof(DrawUniforms) == 544);

// Uniform R of "gpu3d resolve" (std140).
struct ResolveUniforms {
    std::uint32_t k = 1;
    std::uint32_t radius = 1;  // edge-marking distance in samples
    std::uint32_t edges = 0;
    std::uint32_t p = 0;
    std::array<std::array<float, 4>, 8> edge_color{};
};
static_assert(sizeof(ResolveUniforms) == 144);

// The depth scale: stored depth = vertex depth · wscale, everything below the clear depth 1,
// and a tolerance of 0.001 in vertex depth for the depth-equal test. With w-buffering (swap
// parameter bit 1) the largest vertex depth sets the scale.
DrawUniforms make_draw_uniforms(const Registers3d& registers, const PolygonList& list,
                                std::span<const PreparedPolygon> draw_list,
                                std::uint64_t resolution, std::uint64_t k,
                                const RenderOptions& options);
ResolveUniforms make_resolve_uniforms(const Registers3d& registers, std::uint64_t k,
                                      const RenderOptions& options);

// A vertex of "gpu3d" (52 bytes).
struct Gpu3dVertex {
    std::array<float, 4> pos{};    // x, y in target pixels, depth, w
    std::array<float, 3> color{};  // on 0..1
    std::array<float, 2> uv{};     // in DS texels
    // POLYGON_ATTR, TEXIMAGE_PARAM, PLTT_BASE, atlas entry (0 = none)
    std::array<std::uint32_t, 4> poly{};
};
static_assert(sizeof(Gpu3dVertex) == 52);

// Vertices [first, end) drawn in one step: opaque polygons in a row with the same depth test
// share one; each translucent polygon has its own.
struct DrawRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    bool translucent = false;
    bool depth_equal = false;   // POLYGON_ATTR bit 14
    bool depth_update = false;  // POLYGON_ATTR bit 11

    friend bool operator==(const DrawRange&, const DrawRange&) = default;
};

// (TEXIMAGE_PARAM, PLTT_BASE) -> the frame's atlas entry number of that texture.
using AtlasFrameMap = std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>;

struct DrawBatch {
    std::vector<Gpu3dVertex> vertices;  // three a triangle, each polygon a fan
    std::vector<DrawRange> ranges;
};

// The draw list's vertices and draw steps into `batch` (emptied first). Polygons of alpha 0
// draw nothing and are left out (the shader would still write their depth and stencil, hiding
// what lies behind).
void build_draw_batch(std::span<const PreparedPolygon> draw_list, std::uint32_t disp3dcnt,
                      const AtlasFrameMap& atlas_map, DrawBatch& batch);

// The state the GPU 2D compositor keeps in the renderer between frames. The compositor's own
// record derives from this; the renderer only owns it.
class CompositorState {
  public:
    virtual ~CompositorState() = default;
};

// The targets of one size: 256·r·k x 192·r·k for drawing, 256·r x 192·r for the layer.
struct Gpu3dTargets {
    gpu::Texture colour;                  // rgba16float
    gpu::Texture ids;                     // rgba8unorm: polygon id / 255 in red
    gpu::Texture depth;                   // depth24plus-stencil8
    std::array<gpu::Texture, 2> resolve;  // r32uint, the layer words
    gpu::Buffer readback;                 // 1024·r bytes a row, 192·r rows
    gpu::BindGroup resolve_group;         // R, colour, ids, depth (depth aspect)
    gpu::TextureView colour_view, ids_view, depth_view;
    std::array<gpu::TextureView, 2> resolve_views;
};

// One renderer per presenter, used by one thread at a time (the presenter's lock).
class GpuRenderer {
  public:
    gpu::Device device;
    gpu::Queue queue;
    // What the adapter calls itself, such as "llvmpipe (LLVM 15.0.6, 256 bits)".
    std::string adapter_name;

    // Enhanced textures: the atlas entries (x, y, width, height in atlas texels; entry 0 is
    // none), the key -> entry map of everything placed since the last atlas reset, and the
    // shelf packing's state.
    std::vector<std::array<std::uint32_t, 4>> atlas_entries;
    std::unordered_map<TextureKey, std::uint32_t> texture_map;
    std::uint32_t atlas_cursor_x = 0;
    std::uint32_t shelf_y = 0;
    std::uint32_t shelf_height = 0;
    gpu::Texture atlas;          // "texture atlas", 4096 x 4096 rgba8unorm
    gpu::Buffer entries_buffer;  // 4096 entries of four u32
    // Copies of the presenter's settings the texture preparation reads.
    std::optional<std::filesystem::path> mods_folder;
    std::optional<std::filesystem::path> dump_folder;
    std::shared_ptr<const TexturesIndex> textures_index;
    UpscaleParams upscale;
    // Bit b (b = 0..3 for banks A to D): a display capture has written that bank; textures
    // there are never enhanced. Only ever gains bits.
    std::uint8_t captured_banks = 0;
    // Called as each texture's preparation starts, from the worker running it (tests count the
    // preparations with it).
    std::function<void(TextureKey)> prepare_hook;

    // Made by the first frame, remade when the size or k changes.
    std::optional<Gpu3dTargets> targets;
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    std::uint32_t target_k = 0;

    // Made and used by the GPU 2D compositor; none at creation.
    std::unique_ptr<CompositorState> compositor_state;

    gpu::Buffer u_buffer;        // uniform U of "gpu3d", 544 bytes
    gpu::Buffer r_buffer;        // uniform R of "gpu3d resolve", 144 bytes
    gpu::Buffer texture_buffer;  // the texture image space, 512 KiB
    gpu::Buffer palette_buffer;  // the texture palette space, 128 KiB
    gpu::Buffer vertex_buffer;   // reused while the frame's vertices fit
    gpu::BindGroup gpu3d_group;
    gpu::BindGroupLayout resolve_layout;
    std::array<gpu::RenderPipeline, 2> opaque;       // [less, equal]
    std::array<gpu::RenderPipeline, 2> first_layer;  // [less, equal]
    // [depth kept, depth updated][less, equal]
    std::array<std::array<gpu::RenderPipeline, 2>, 2> translucent;
    gpu::RenderPipeline resolve;

    // The last frame's draw list, texture memory copies and vertices, whose memory the next
    // one reuses. The draw list refers to the last frame's polygon list; only the next frame
    // reads it, after preparing it anew.
    std::vector<PreparedPolygon> frame_draw_list;
    TextureVram frame_vram;
    DrawBatch frame_batch;
};

// How the renderer's device is had. The program uses the defaults; tests turn validation on
// and may change the device request (to have it refused, say).
struct GpuRendererSetup {
    gpu::InstanceDescriptor instance;
    std::function<void(gpu::DeviceDescriptor&)> adjust_device_request;
};

// A renderer on the best adapter, or the reason there is none (no adapter, the device request
// refused, or a part of the renderer that could not be made). Blocks while the device is
// requested and the pipelines are built.
Result<std::unique_ptr<GpuRenderer>> new_gpu_renderer(const GpuRendererSetup& setup = {});

// Draws the 3D layer of the snapshot's 3D registers and texture memory and the given polygon
// list at 256·resolution x 192·resolution, each pixel k x k samples, into resolve target
// `target` (0 or 1), and submits the work without waiting for it. With the enhanced-textures
// option the frame's textures are drawn from the atlas, new ones prepared first (see
// render3d/atlas.hpp). Fails on a resolution or k of 0, a target other than 0 or 1, a drawing
// size beyond the device's 2D texture limit (256·resolution·k above 8192) and errors of the
// GPU (a lost device); the caller can then draw the frame on the CPU.
Status render_gpu3d(GpuRenderer& renderer, const MemoryBus& snapshot, const PolygonList& list,
                    std::uint64_t resolution, std::uint64_t k, const RenderOptions& options,
                    std::uint64_t target);

// The same into resolve target 1, read back: the low halves of the layer's words, and their
// coverage when k > 1. Waits for the GPU.
Result<Layer3d> render_gpu3d_readback(GpuRenderer& renderer, const MemoryBus& snapshot,
                                      const PolygonList& list, std::uint64_t resolution,
                                      std::uint64_t k, const RenderOptions& options);

// Writes a given layer into resolve target `target` (0 or 1) as if it had been drawn at
// 256·resolution x 192·resolution: each pixel's halfword with its coverage, when the layer has
// one, in bits 16-20. For tests and developer tools that compose over a known 3D layer.
Status write_gpu3d_layer(GpuRenderer& renderer, const Layer3d& layer, std::uint64_t resolution,
                         std::uint64_t target);

}  // namespace km
