// The enhanced-texture atlas: the frame's textures, their preparation on the worker pool,
// shelf packing and upload, the log line and the atlas reset.

#include "render3d/atlas.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "guest/ram.hpp"
#include "platform/env.hpp"
#include "render3d/replace.hpp"
#include "render3d/upscale.hpp"

namespace km {
namespace {

// The used height or entry count past which the next frame starts with an empty atlas, so that
// every frame has at least 1024 free rows below the current shelf.
constexpr std::uint32_t kResetLimit = 3072;
// Passed both to the dump and to the replacement lookup in prepare_texture, so both use the same
// category for a texture.
constexpr std::string_view kCategory = "textures";

// Nothing for a null index or an unknown key; the view points into the index, which must outlive
// its use.
std::optional<std::string_view> texture_name(const TexturesIndex* index, TextureKey key) {
    if (index == nullptr) return std::nullopt;
    const auto found = index->find(key);
    if (found == index->end()) return std::nullopt;
    return found->second;
}

// The texture image slots whose textures can be enhanced: served by at least one of banks A
// to D and by none that a display capture has written.
std::array<bool, 4> enhanceable_slots(const VramState& vram, std::uint8_t captured) {
    // A slot is served when any of banks A to D is mapped to it as texture image, and spoilt when
    // any such bank is marked in `captured`. For example, banks A and B both on slot 1 with
    // captured 0b10 leave slot 1 out, although bank A is untouched.
    std::array<bool, 4> served{}, spoilt{};
    for (std::uint32_t b = 0; b < 4; ++b) {
        const BankOwner owner = vram.owners[b];
        // The payload check keeps the slot index inside the four-element arrays.
        if (owner.kind != BankKind::TexImage || owner.payload > 3) continue;
        served[owner.payload] = true;
        if ((captured >> b) & 1) spoilt[owner.payload] = true;
    }
    std::array<bool, 4> slots{};
    for (std::size_t s = 0; s < 4; ++s) slots[s] = served[s] && !spoilt[s];
    return slots;
}

// Places a prepared texture on the shelves, uploads it and records its entry; leaves a texture
// that does not fit unplaced.
Status place_texture(GpuRenderer& r, const PreparedTexture& texture) {
    const std::uint32_t w = texture.width, h = texture.height;
    // A size that does not match width · height · 4 is left unplaced but counts as success; the
    // key stays out of texture_map, so the frame maps it to entry 0 and the next frame prepares it
    // again.
    if (texture.rgba.size() != std::size_t{w} * h * 4) return {};
    // Example: a cursor at 4000 and a width of 128 give 4128, past 4096, so the texture opens a
    // new shelf at shelf_y + shelf_height, from x 0.
    const bool fits = std::uint64_t{r.atlas_cursor_x} + w <= kAtlasSize;
    const std::uint64_t y = fits ? r.shelf_y : std::uint64_t{r.shelf_y} + r.shelf_height;
    // Every rejection comes before any state changes, so an unfitting texture leaves the shelves
    // as they were; the entry cap keeps index n, and its record at n · 16, within the
    // kAtlasEntryRoom records of the entries buffer.
    if (y + h > kAtlasSize || r.atlas_entries.size() >= kAtlasEntryRoom - 1 || w > kAtlasSize)
        return {};
    const std::uint32_t x = fits ? r.atlas_cursor_x : 0;
    r.atlas_cursor_x = x + w;
    r.shelf_y = static_cast<std::uint32_t>(y);
    r.shelf_height = fits ? std::max(r.shelf_height, h) : h;
    // Index 0 is a zero placeholder, so that 0 in the frame map can stand for no enhanced texture.
    if (r.atlas_entries.empty()) r.atlas_entries.push_back({0, 0, 0, 0});

    const auto gpu = [](Status status) -> Status {
        if (!status) return fail("3D on the GPU: {}", status.error().text);
        return status;
    };
    // An empty texture gets an entry but no texel upload; rows are 4 · w bytes.
    if (w > 0 && h > 0) {
        KM_CHECK(gpu(r.queue.write_texture({.texture = r.atlas, .origin = {x, r.shelf_y, 0}},
                                           texture.rgba, {0, 4 * w, h}, {w, h, 1})));
    }
    // The new entry's index is the list size before the push: the first texture after a reset gets
    // 1, and its four words go at byte 16.
    const auto n = static_cast<std::uint32_t>(r.atlas_entries.size());
    const std::array<std::uint32_t, 4> entry = {x, r.shelf_y, w, h};
    r.atlas_entries.push_back(entry);
    KM_CHECK(gpu(r.queue.write_buffer(
        r.entries_buffer, std::uint64_t{n} * 16,
        {reinterpret_cast<const std::uint8_t*>(entry.data()), sizeof(entry)})));
    r.texture_map[texture.key] = n;
    return {};
}

}  // namespace

// Runs on the worker threads and reads only the context and its argument. The dump is written from
// the decoded texels before the mods folder is checked, so a replaced texture is still dumped; the
// measured time covers the hook, dump, load and upscale.
PreparedTexture prepare_texture(const TextureJobContext& context, const MissingTexture& missing) {
    const auto start = std::chrono::steady_clock::now();
    // The hook pointer may be null or point to an empty function; both skip the call.
    if (context.hook != nullptr && *context.hook) (*context.hook)(missing.key);
    const FloatImage texels = decode_texture_rgba(context.memory, missing.param, missing.pltt);
    const auto name = texture_name(context.textures_index.get(), missing.key);
    if (context.dump_folder)
        dump_texture_png(*context.dump_folder, kCategory, missing.key, name, texels);

    PreparedTexture prepared;
    prepared.key = missing.key;
    std::optional<Rgba8Image> replacement;
    if (context.mods_folder)
        replacement = load_replacement_png(*context.mods_folder, kCategory, missing.key, name);
    if (replacement) {
        prepared.width = replacement->width;
        prepared.height = replacement->height;
        prepared.rgba = std::move(replacement->bytes);
    } else {
        const FloatImage upscaled =
            fsr_upscale_rgba(texels, missing.param, context.sharpness, context.denoise);
        prepared.width = static_cast<std::uint32_t>(upscaled.width);
        prepared.height = static_cast<std::uint32_t>(upscaled.height);
        prepared.rgba = collect_rgba8_bytes(upscaled);
    }
    prepared.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return prepared;
}

void reset_atlas(GpuRenderer& renderer) {
    // Clearing the entries also drops the placeholder at index 0, which place_texture pushes again
    // with the next texture.
    renderer.texture_map.clear();
    renderer.atlas_entries.clear();
    renderer.atlas_cursor_x = 0;
    renderer.shelf_y = 0;
    renderer.shelf_height = 0;
}

std::string texture_log_line(const PreparedTexture& texture, std::optional<std::string_view> name,
                             std::uint32_t param, std::span<const BankOwner, 4> banks,
                             std::uint8_t captured) {
    // Bits 0 to 15 of the parameter count 8-byte units; the slot is the address over 128 KiB, so
    // low bits 0x4000 give 0x20000 and slot 1.
    const std::uint32_t address = (param & 0xFFFF) * 8;
    std::string owners = "[";
    for (std::size_t b = 0; b < banks.size(); ++b) {
        if (b > 0) owners += ", ";
        owners += bank_owner_text(banks[b]);
    }
    owners += "]";
    return fmt::format(
        "texture {:016x} ({}): -> {}x{} in {:.2f} ms; at {:#x} (slot {}), banks {}, captured "
        "{:#b}",
        texture.key, name.value_or("unnamed"), texture.width, texture.height, texture.milliseconds,
        address, address >> 17, owners, unsigned{captured});
}

Result<AtlasFrameMap> update_texture_atlas(GpuRenderer& r, const MemoryBus& snapshot,
                                           std::span<const PreparedPolygon> draw_list,
                                           const TextureVram& vram) {
    // Checked before this frame's placements: a shelf at row 3000 that is 100 rows high ends at
    // 3100, past 3072, so the atlas starts empty.
    if (std::uint64_t{r.shelf_y} + r.shelf_height > kResetLimit ||
        r.atlas_entries.size() > kResetLimit) {
        reset_atlas(r);
    }

    // The frame's textures, each (TEXIMAGE_PARAM, PLTT_BASE) once, in ascending order.
    const std::array<bool, 4> slots = enhanceable_slots(snapshot.vram, r.captured_banks);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> textures;
    textures.reserve(draw_list.size());
    for (const PreparedPolygon& p : draw_list) {
        const GxPolygon& polygon = *p.polygon;
        // Bits 14 and 15 select the texture slot; pairs in other slots get no place in the map.
        if (slots[(polygon.teximage_param >> 14) & 3])
            textures.emplace_back(polygon.teximage_param, polygon.pltt_base);
    }
    std::sort(textures.begin(), textures.end());
    textures.erase(std::unique(textures.begin(), textures.end()), textures.end());

    std::vector<std::optional<TextureKey>> keys(textures.size());
    std::vector<MissingTexture> missing;
    std::unordered_set<TextureKey> wanted;
    for (std::size_t i = 0; i < textures.size(); ++i) {
        const auto [param, pltt] = textures[i];
        // A pair without a key gets entry 0; `wanted` keeps two pairs with the same content key
        // from being prepared twice.
        keys[i] = texture_bytes(vram.image, vram.palette, param, pltt);
        if (keys[i] && !r.texture_map.contains(*keys[i]) && wanted.insert(*keys[i]).second)
            missing.push_back({*keys[i], param, pltt});
    }

    if (!missing.empty()) {
        const TextureJobContext context{
            .memory = vram.view(),
            .dump_folder = r.dump_folder,
            .mods_folder = r.mods_folder,
            .textures_index = r.textures_index,
            .sharpness = r.upscale.texture_sharpness,
            .denoise = r.upscale.texture_denoise,
            .hook = &r.prepare_hook,
        };
        std::vector<PreparedTexture> prepared(missing.size());
        // Each job writes only its own element, so the jobs need no lock; placement then runs on
        // this thread in the pairs' order, so the layout does not depend on which job finishes
        // first.
        tbb::parallel_for(std::size_t{0}, missing.size(), [&](std::size_t i) {
            prepared[i] = prepare_texture(context, missing[i]);
        });

        const std::array<BankOwner, 4> banks = {snapshot.vram.owners[0], snapshot.vram.owners[1],
                                                snapshot.vram.owners[2], snapshot.vram.owners[3]};
        for (std::size_t i = 0; i < prepared.size(); ++i) {
            if (env_text("KM_TEX_LOG")) {
                const std::string line =
                    texture_log_line(prepared[i],
                                     texture_name(r.textures_index.get(), missing[i].key),
                                     missing[i].param, banks, r.captured_banks) +
                    "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
            }
            // A failed upload ends the frame's atlas work with the error; textures placed before
            // it stay in the map.
            KM_CHECK(place_texture(r, prepared[i]));
        }
    }

    AtlasFrameMap map;
    for (std::size_t i = 0; i < textures.size(); ++i) {
        // Entry 0 for a pair with no key or a texture left unplaced; the ascending, unique pairs
        // let each insert go at the map's end.
        std::uint32_t entry = 0;
        if (keys[i]) {
            const auto found = r.texture_map.find(*keys[i]);
            if (found != r.texture_map.end()) entry = found->second;
        }
        map.emplace_hint(map.end(), textures[i], entry);
    }
    return map;
}

}  // namespace km
