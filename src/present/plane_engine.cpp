/*
 * Picks, each frame, which backgrounds of both engines the GPU compositor shows from its own pool
 * instead of from VRAM. The eight backgrounds (engine·4 + BG) are extracted and keyed in parallel,
 * then walked in slot order. A slot counts as still when its key equals the one the last recorded
 * frame stored. A still picture is named through the planes index and dumped once. It is then
 * checked against the mods folder, and that answer is cached per key. If it has a replacement or
 * looks photo-like, it is enlarged (or the replacement resized), cached by key and scale, and
 * uploaded to pool slot first_plane_slot + slot. All memory between frames lives in RendererState.
 */
#include "present/plane_engine.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "platform/env.hpp"
#include "render3d/asset_names.hpp"
#include "render3d/replace.hpp"
#include "render3d/upscale.hpp"

namespace km {
namespace {

// The one category passed to dump_texture_png, replacement_exists and load_replacement_png, so
// dumps and mods for planes share one naming space.
constexpr std::string_view category = "planes";
// The plane images cache is emptied before a lookup once it holds more than this many.
constexpr std::size_t plane_images_limit = 32;

// The newline is appended first so that the whole line goes out in a single fwrite call.
void print_line(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Prints the background's description when it changed and is worth telling.
void log_plane(RendererState& state, const MemoryBus& snapshot, u32 engine, u32 bg,
               const std::optional<PlaneBitmap>& plane) {
    std::string description = plane_log_description(snapshot, engine, bg, plane);
    // One remembered line per slot, indexed engine·4 + bg: engine B's BG 2 is entry 6.
    std::string& last = state.plane_log_lines[engine * 4 + bg];
    // "off" and "3D (not enhanced)" return before `last` is updated. A background that goes off
    // and comes back with the same description is therefore not printed again.
    if (description == last || description == "off" || description == "3D (not enhanced)") return;
    print_line(fmt::format("engine {} BG {}: {}", engine == 0 ? 'A' : 'B', bg, description));
    last = std::move(description);
}

std::shared_ptr<const PlaneImage> make_plane_image(const RendererState& state,
                                                   const PlaneBitmap& plane,
                                                   const std::optional<Rgba8Image>& replacement) {
    // The replacement is resized to exactly the plane's size times the resolution factor, whatever
    // the PNG's own size: a 256x256 plane at factor 4 gives 1024x1024. Without one, the DS pixels
    // are FSR-upscaled by that factor with the background sharpness and denoise settings.
    const u64 s = state.resolution;
    if (replacement) {
        return std::make_shared<const PlaneImage>(resize_rgba_to_bgr555(
            replacement->width, replacement->height, replacement->bytes,
            static_cast<u32>(plane.width * s), static_cast<u32>(plane.height * s)));
    }
    return std::make_shared<const PlaneImage>(
        fsr_upscale_bgr555(plane.width, plane.height, plane.pixels, static_cast<u32>(s),
                           state.upscale.background_sharpness, state.upscale.background_denoise));
}

}  // namespace

// The width goes into the hash before the pixels, so that pictures with the same pixels but
// different shapes get different keys (512x256 against 256x512).
TextureKey plane_key(const PlaneBitmap& plane) {
    const u32 width = static_cast<u32>(plane.width);
    const std::array<u8, 4> width_bytes = {static_cast<u8>(width), static_cast<u8>(width >> 8),
                                           static_cast<u8>(width >> 16),
                                           static_cast<u8>(width >> 24)};
    return fnv1a64_update(fnv1a64(width_bytes), std::span<const u16>(plane.pixels));
}

// A 32768-bit set in 512 words: colour 0x1234 (4660) is bit 52 of word 72. With limit 0 the count,
// already at least 1 after the increment, never equals it, so counting never stops early.
u32 count_opaque_colours(std::span<const u16> pixels, u32 limit) {
    std::array<u64, 0x8000 / 64> seen{};
    u32 count = 0;
    for (const u16 v : pixels) {
        if ((v & 0x8000) == 0) continue;
        const u32 colour = v & 0x7FFF;
        u64& word = seen[colour >> 6];
        const u64 bit = u64{1} << (colour & 63);
        if (word & bit) continue;
        word |= bit;
        if (++count == limit) break;
    }
    return count;
}

bool plane_is_photo_like(const PlaneBitmap& plane) {
    // Passing the threshold as the limit lets counting stop as soon as 48 distinct colours have
    // been seen.
    return count_opaque_colours(plane.pixels, photo_colour_count) >= photo_colour_count;
}

bool plane_log_on() {
    // Not cached, so setting or clearing the variable takes effect on the next frame.
    return env_text("KM_PLANE_LOG").has_value();
}

std::string plane_log_description(const MemoryBus& snapshot, u32 engine, u32 bg,
                                  const std::optional<PlaneBitmap>& plane) {
    std::string description = describe_plane(snapshot, engine, bg);
    // No bitmap means extract_bg_plane gave none (off, 3D, affine or extended), so anything but
    // "off" is marked as not enhanced.
    if (!plane) {
        if (description != "off") description += " (not enhanced)";
        return description;
    }
    // The size test comes first. 512x512 (0x40000) is not too large, but 1024x512 is. This limit
    // is the log's own; run_plane_engine tests against the pool capacity instead.
    const char* verdict = plane->width * plane->height > plane_log_size_limit
                              ? " (too large: not enhanced)"
                          : plane_is_photo_like(*plane) ? " (photo-like: enhanced)"
                                                        : " (not photo-like: mods only)";
    return description +
           fmt::format(", {} colours{}", count_opaque_colours(plane->pixels), verdict);
}

Result<std::array<PlaneUse, plane_slots>> run_plane_engine(RendererState& state,
                                                           const MemoryBus& snapshot,
                                                           GpuRenderer& gpu, bool record) {
    // Slots left at their default PlaneUse are taken from VRAM by the compositor.
    std::array<PlaneUse, plane_slots> uses{};
    const u64 s = state.resolution;
    // The GPU 2D resources must exist at this scale before the pool capacity for it can be asked.
    KM_CHECK(ensure_gpu2d(gpu, s));
    const u32 capacity = gpu2d_plane_capacity(gpu, s);

    // The eight planes and their keys side by side on the pool; what follows is cheap unless a
    // slot's picture changes, and runs slot by slot so that the log keeps its order.
    std::array<std::optional<PlaneBitmap>, plane_slots> planes;
    std::array<TextureKey, plane_slots> keys{};
    // Each task writes only its own slot of `planes` and `keys`, so the arrays need no lock.
    tbb::parallel_for(std::size_t{0}, plane_slots, [&](std::size_t slot) {
        const u32 engine = static_cast<u32>(slot / 4), bg = static_cast<u32>(slot % 4);
        planes[slot] = extract_bg_plane(snapshot, engine, bg);
        if (planes[slot]) keys[slot] = plane_key(*planes[slot]);
    });

    const bool log = plane_log_on();
    for (u32 slot = 0; slot < plane_slots; ++slot) {
        const u32 engine = slot / 4, bg = slot % 4;
        // Only rendered frames log, so a capture's preparation neither prints nor updates the
        // remembered descriptions.
        if (record && log) log_plane(state, snapshot, engine, bg, planes[slot]);

        const std::optional<PlaneBitmap>& plane = planes[slot];
        // A missing or oversized plane forgets the stored key. Stillness then has to be seen again
        // over two frames before the slot is enhanced.
        if (!plane || plane->width * plane->height > capacity) {
            if (record) state.previous_plane_keys[slot].reset();
            continue;
        }
        const TextureKey k = keys[slot];
        const std::optional<u64> previous = state.previous_plane_keys[slot];
        // Only rendered frames store the key. A capture compares against the last rendered frame
        // without changing it.
        if (record) state.previous_plane_keys[slot] = k;
        // A picture must match the previous rendered frame's key: a new picture is shown from VRAM
        // on its first frame and qualifies on the next one if unchanged.
        if (previous != k) continue;

        std::optional<std::string> name;
        // The planes index is keyed by the screen and character bytes rather than the picture, so
        // the name survives scrolling or palette changes.
        if (const auto index_key = plane_index_key(snapshot, engine, bg))
            name = lookup_plane_name(*state.planes_index, index_key->screen, index_key->characters);
        // insert reports true only the first time a key is seen, so each picture is dumped at most
        // once per run. The key is recorded even when no dump folder is set.
        if (state.seen_planes.insert(k).second && state.dump_dir) {
            dump_texture_png(*state.dump_dir, category, k, name,
                             bgr555_image(plane->width, plane->height, plane->pixels));
        }
        // The mods folder is asked once per picture key; later frames use the cached answer.
        auto mod = state.plane_mod_exists.find(k);
        if (mod == state.plane_mod_exists.end()) {
            const bool exists =
                state.mods_dir && replacement_exists(*state.mods_dir, category, k, name);
            mod = state.plane_mod_exists.emplace(k, exists).first;
        }
        // Without a replacement, only photo-like pictures are worth enlarging; the rest stay on
        // the VRAM path.
        if (!mod->second && !plane_is_photo_like(*plane)) continue;

        // Uploading happens only when this slot's picture changes; otherwise the image already in
        // the pool slot is reused.
        if (state.enhanced_plane_keys[slot] != k) {
            if (log) {
                const std::optional<u64> was = state.enhanced_plane_keys[slot];
                print_line(fmt::format("plane engine {} BG {}: {}x{} key {:016x} (was {})", engine,
                                       bg, plane->width, plane->height, k,
                                       was ? fmt::format("Some(\"{:016x}\")", *was) : "None"));
            }
            // Cleared wholesale rather than trimmed, before the lookup. The cache can reach 33
            // entries before the next clear.
            if (state.plane_images.size() > plane_images_limit) state.plane_images.clear();
            // Keyed by picture and scale, so a resolution change builds new images instead of
            // reusing smaller ones.
            std::shared_ptr<const PlaneImage>& image = state.plane_images[{k, s}];
            if (!image) {
                // Loaded only on a miss: a cached image stands for the replacement already.
                std::optional<Rgba8Image> replacement;
                if (mod->second && state.mods_dir)
                    replacement = load_replacement_png(*state.mods_dir, category, k, name);
                image = make_plane_image(state, *plane, replacement);
            }
            // On failure the function returns before the enhanced key is stored, so the upload is
            // tried again next frame.
            KM_CHECK(upload_plane(gpu, s, first_plane_slot + slot, *image));
            state.enhanced_plane_keys[slot] = k;
            // The pool slot's width is recorded in DS pixels, not enlarged ones.
            state.slot_widths[first_plane_slot + slot] = static_cast<u32>(plane->width);
        }
        uses[slot] = {1, first_plane_slot + slot};
    }
    return uses;
}

}  // namespace km
