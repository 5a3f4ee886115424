/*
 * Drives the GPU path for whole frames and for display captures. Each operation holds the
 * renderer's lock and runs inside an isolated task arena. It redraws the 3D layer, refreshes pool
 * planes when enhanced, uploads sprite replacements, builds compositor records and hands them to
 * the compositor. RendererState carries the caches between calls: seen and replaced sprite keys,
 * the key uploaded to each OAM slot, slot widths and capture layers. stop_gpu_drawing clears all
 * of these together with the renderer, so a later renderer starts from empty pools.
 */
#include "present/gpu_frame.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "present/capture.hpp"
#include "present/gpu2d.hpp"
#include "present/plane_engine.hpp"
#include "present/prepare.hpp"
#include "render3d/replace.hpp"

namespace km {
namespace {

// Category name used both for dumped sprite images and for looking up replacements.
constexpr std::string_view sprite_category = "sprites";
// Each engine has this many OAM indices. The upload keys are indexed engine * 128 + OAM index, and
// each engine's flag vector has this length.
constexpr std::size_t sprites_per_engine = 128;

using EngineScreens = std::pair<std::vector<u8>, std::vector<u8>>;
using SpriteFlags = std::array<std::vector<u8>, 2>;

// Anti-aliasing on gives a factor of 2 to the 3D renderer; off gives 1.
u32 supersampling(const RendererState& state) {
    return state.anti_aliasing != 0 ? 2 : 1;
}

// One engine's sprites with their keys, keyed side by side on the pool.
struct KeyedSprites {
    std::vector<SpriteImage> sprites;
    std::vector<TextureKey> keys;
};

// Keys are hashed in parallel; each task writes only keys[i], so keys[i] always belongs to
// sprites[i].
KeyedSprites keyed_sprites(const MemoryBus& snapshot, u32 engine) {
    KeyedSprites keyed{collect_sprites(snapshot, engine), {}};
    keyed.keys.resize(keyed.sprites.size());
    tbb::parallel_for(std::size_t{0}, keyed.sprites.size(),
                      [&](std::size_t i) { keyed.keys[i] = sprite_key(keyed.sprites[i]); });
    return keyed;
}

// Dumps the engine's new sprites, looks up their replacements once per key and uploads those
// whose place in the sprite pool holds another; the flags mark the replaced OAM indices.
Status replace_sprites(RendererState& state, GpuRenderer& gpu, u32 engine,
                       const KeyedSprites& keyed, std::vector<u8>& flags) {
    // The resolution scales the uploaded image; a 16x8 sprite at resolution 3 is uploaded as
    // 48x24.
    const u64 s = state.resolution;
    for (std::size_t n = 0; n < keyed.sprites.size(); ++n) {
        const SpriteImage& sprite = keyed.sprites[n];
        const TextureKey k = keyed.keys[n];
        if (state.seen_sprites.insert(k).second && state.dump_dir) {
            dump_texture_png(*state.dump_dir, sprite_category, k, std::nullopt,
                             bgr555_image(sprite.width, sprite.height, sprite.pixels));
        }
        // The result of the lookup is cached even when no replacement exists. The null image is
        // stored, so the mods folder is searched at most once for each key.
        auto mod = state.sprite_mods.find(k);
        if (mod == state.sprite_mods.end()) {
            std::shared_ptr<const Rgba8Image> image;
            if (state.mods_dir) {
                if (auto loaded =
                        load_replacement_png(*state.mods_dir, sprite_category, k, std::nullopt))
                    image = std::make_shared<const Rgba8Image>(std::move(*loaded));
            }
            mod = state.sprite_mods.emplace(k, std::move(image)).first;
        }
        // Without a replacement the flag stays 0, and the compositor gets no sprite source for
        // this OAM index.
        if (!mod->second) continue;
        // The key last uploaded to this OAM slot lets the same sprite in the same slot skip the
        // upload in later frames. The key is stored only after upload_sprite is called.
        std::optional<u64>& uploaded =
            state.uploaded_sprite_keys[engine * sprites_per_engine + sprite.oam_index];
        if (uploaded != k) {
            const Rgba8Image& image = *mod->second;
            const std::vector<u32> words = resize_rgba_to_bgr555(
                image.width, image.height, image.bytes, static_cast<u32>(sprite.width * s),
                static_cast<u32>(sprite.height * s));
            KM_CHECK(upload_sprite(gpu, s, engine, sprite.oam_index, static_cast<u32>(sprite.width),
                                   words));
            uploaded = k;
        }
        // The flag is set for every replaced sprite, whether its upload happened now or in an
        // earlier frame.
        flags[sprite.oam_index] = 1;
    }
    return {};
}

// The pool's plane slots put engine A's four backgrounds first, so engine 1 takes entries 4-7.
std::array<PlaneUse, 4> engine_planes(const std::array<PlaneUse, plane_slots>& planes, u32 engine) {
    return {planes[engine * 4], planes[engine * 4 + 1], planes[engine * 4 + 2],
            planes[engine * 4 + 3]};
}

// Needs both the enhanced-textures option and a resolution above 1.
bool planes_enhanced(const RendererState& state) {
    return state.options.enhanced_textures != 0 && state.resolution > 1;
}

// The capture layers a capture is composed with: those of other banks, and the bank's own
// while it still stands in the snapshot. Only layers in pool slots serve the GPU.
std::vector<const CaptureLayer*> capture_layers_for(const RendererState& state,
                                                    const MemoryBus& snapshot, u64 bank) {
    std::vector<const CaptureLayer*> layers;
    for (const auto& [b, layer] : state.capture_layers) {
        // A layer with CPU pixels does not sit in a pool slot, so only layers with an empty pixel
        // vector are passed on.
        if (!layer.pixels.empty()) continue;
        if (b != bank || capture_layer_valid(layer, snapshot)) layers.push_back(&layer);
    }
    return layers;
}

}  // namespace

TextureKey sprite_key(const SpriteImage& sprite) {
    const std::array<u8, 2> size = {static_cast<u8>(sprite.width), static_cast<u8>(sprite.height)};
    return fnv1a64_update(fnv1a64(size), std::span<const u16>(sprite.pixels));
}

// A resolution of 0 is checked as 1.
bool gpu_path_available(const RendererState& state) {
    return state.gpu && !state.gpu->failed() &&
           gpu2d_fits(state.gpu->limits(), std::max<u64>(state.resolution, 1));
}

// Besides the renderer, this drops everything that names its pool or its last draw: the cached 3D
// layer, and the list identity so a new renderer draws the list again. It also drops capture
// layers in pool slots, the plane and sprite upload keys so everything is uploaded again, and the
// slot widths.
void stop_gpu_drawing(RendererState& state, const Error& reason) {
    fmt::print(stderr, "GPU drawing stopped: {}\n", reason.text);
    std::fflush(stderr);
    state.gpu.reset();
    state.cpu_3d_cache.layer.reset();
    state.gpu_3d_list_id.reset();
    state.capture_layers.clear();
    state.enhanced_plane_keys.fill(std::nullopt);
    state.uploaded_sprite_keys.fill(std::nullopt);
    state.slot_widths.fill(0);
}

void stop_gpu_drawing_if_failed(RendererState& state) {
    if (!state.gpu || !state.gpu->failed()) return;
    // failure() takes the lock again, so this must not run while the same thread holds it. The
    // std::mutex behind it is not recursive. With no text recorded, the reason is empty.
    const std::optional<std::string> failure = state.gpu->failure();
    stop_gpu_drawing(state, Error{failure.value_or("")});
}

Result<EngineScreens> render_enhanced_gpu(RendererState& state, const MemoryBus& snapshot,
                                          std::span<const CaptureLayer* const> layers) {
    // The local copy keeps the lock object alive while the guard holds it, even if state.gpu is
    // reset meanwhile.
    const SharedGpu shared = state.gpu;
    const GpuLock::Guard gpu = shared->lock();
    // Nothing outside this frame runs on this thread while it holds the lock, so that no
    // stolen task can wait for the lock it holds.
    return tbb::this_task_arena::isolate([&]() -> Result<EngineScreens> {
        const u64 s = state.resolution;
        const u64 identity = snapshot.gx.list_identity;
        // The 3D layer is redrawn only for a list identity not drawn before. The identity is
        // stored only after render_gpu3d has been called.
        if (state.gpu_3d_list_id != identity) {
            KM_CHECK(render_gpu3d(*gpu, snapshot, snapshot.gx.list, s, supersampling(state),
                                  state.options, 0));
            state.gpu_3d_list_id = identity;
        }

        // With planes not enhanced, every PlaneUse stays unused, so no background gets plane
        // sources.
        std::array<PlaneUse, plane_slots> planes{};
        if (planes_enhanced(state)) planes = KM_TRY(run_plane_engine(state, snapshot, *gpu, true));

        SpriteFlags flags;
        // With enhanced textures off, the flag vectors stay empty, and the records give no
        // replaced-sprite sources. Without a mods or dump folder they are all zero.
        if (state.options.enhanced_textures != 0) {
            flags = {std::vector<u8>(sprites_per_engine), std::vector<u8>(sprites_per_engine)};
            if (state.mods_dir || state.dump_dir) {
                std::array<KeyedSprites, 2> keyed;
                tbb::parallel_invoke([&] { keyed[0] = keyed_sprites(snapshot, 0); },
                                     [&] { keyed[1] = keyed_sprites(snapshot, 1); });
                // Replacement runs one engine after the other, since it updates the state's caches
                // and uploads through the one renderer.
                for (u32 engine = 0; engine < 2; ++engine)
                    KM_CHECK(replace_sprites(state, *gpu, engine, keyed[engine], flags[engine]));
            }
        }

        Gpu2dFrame a, b;
        // Both engines' records are built at once; each reads only the snapshot and writes its own
        // frame.
        tbb::parallel_invoke(
            [&] {
                a = build_gpu2d_records(snapshot, 0, layers, false, engine_planes(planes, 0),
                                        flags[0]);
            },
            [&] {
                b = build_gpu2d_records(snapshot, 1, layers, false, engine_planes(planes, 1),
                                        flags[1]);
            });
        return gpu2d_display(*gpu, s, a, b, true, 0, state.slot_widths);
    });
}

// Builds engine A's records with capture set, so the early returns for a blank screen or a VRAM
// display are never taken. It draws the 3D layer for the current list and has the compositor
// capture into the bank's slot. It then keeps or drops that bank's capture layer. With an
// interpolated list it does the same into the interpolated slot.
Status capture_on_gpu(RendererState& state, const MemoryBus& snapshot, u32 capture_control,
                      const PolygonList* interpolated) {
    const SharedGpu shared = state.gpu;
    const GpuLock::Guard gpu = shared->lock();
    return tbb::this_task_arena::isolate([&]() -> Status {
        const CaptureControl control = decode_capture_control(capture_control);
        const u64 s = state.resolution;
        // One bit per captured bank; bank 2 sets 0x04.
        gpu->captured_banks |= static_cast<u8>(1u << control.bank);

        std::array<PlaneUse, plane_slots> planes{};
        if (planes_enhanced(state)) planes = KM_TRY(run_plane_engine(state, snapshot, *gpu, false));

        // Layers are gathered before this capture replaces its bank's layer. So the bank's
        // previous capture can feed the new one while the snapshot still matches it.
        const std::vector<const CaptureLayer*> layers =
            capture_layers_for(state, snapshot, control.bank);
        const Gpu2dFrame records =
            build_gpu2d_records(snapshot, 0, layers, true, engine_planes(planes, 0), {});
        // Widths are stored before the compositor runs, since it receives slot_widths.
        state.slot_widths[control.bank] = control.width;
        state.slot_widths[interpolated_capture_slot] = control.width;

        // The current list is drawn for every capture, without checking or changing
        // gpu_3d_list_id.
        KM_CHECK(render_gpu3d(*gpu, snapshot, snapshot.gx.list, s, supersampling(state),
                              state.options, 1));
        const u32 bank_slot = static_cast<u32>(control.bank);
        if (KM_TRY(gpu2d_capture(*gpu, s, records, capture_control, true, 1, bank_slot,
                                 state.slot_widths))) {
            // The signature covers width times height pixels, for example 256 x 192 = 49152.
            const u64 pixels = u64{control.width} * control.height;
            state.capture_layers[control.bank] = CaptureLayer{
                capture_signature(snapshot, control.bank, control.write_offset, pixels),
                {},
                control.bank,
                control.width,
                bank_slot};
        } else {
            // Declined (a source other than engine A alone): the native capture shows.
            state.capture_layers.erase(control.bank);
        }

        // The CPU's native capture of the interpolated list becomes the capture result even when
        // the compositor declines the GPU one. Only an accepted capture sets interpolated_capture.
        if (interpolated) {
            KM_CHECK(render_gpu3d(*gpu, snapshot, *interpolated, s, supersampling(state),
                                  state.options, 1));
            CaptureWrites native =
                interpolated_native_capture(snapshot, capture_control, *interpolated);
            if (KM_TRY(gpu2d_capture(*gpu, s, records, capture_control, true, 1,
                                     interpolated_capture_slot, state.slot_widths))) {
                state.interpolated_capture = CaptureLayer{
                    native.writes, {}, native.bank, control.width, interpolated_capture_slot};
            }
            state.capture_result = std::move(native);
        }
        return Status{};
    });
}

}  // namespace km
