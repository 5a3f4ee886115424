/*
 * Finds, writes and reads replacement pictures on disk, and turns a loaded RGBA8 picture into
 * BGR555 words of a target size. replacement_paths is the one place candidate paths come from. A
 * dump writes only to its first entry, while the existence check and the loader walk every entry
 * in order, so a named file wins over the key file. usable_name filters names before they are
 * joined to the folder.
 */
#include "render3d/replace.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace km {
namespace {

namespace fs = std::filesystem;

// A name is used as a path only when it stays inside the category folder.
bool usable_name(std::string_view name) {
    if (name.empty()) return false;
    const fs::path path(name);
    // Joining with operator/ lets an absolute path or one with a root name replace the base, so
    // both are refused.
    if (path.has_root_name() || path.has_root_directory()) return false;
    // Every component is checked, so "a/../../x" is refused even though it starts inside the
    // folder.
    for (const fs::path& part : path)
        if (part == "..") return false;
    return true;
}

std::uint32_t pack_bgr555(float r, float g, float b) {
    const auto channel = [](float x) {
        // Clamps to 0..1 before scaling, so 0.5 becomes round(15.5) = 16 and out-of-range values
        // stick at 0 or 31.
        return static_cast<std::uint32_t>(std::round(std::fmin(std::fmax(x, 0.0f), 1.0f) * 31.0f));
    };
    return channel(r) | channel(g) << 5 | channel(b) << 10;
}

}  // namespace

std::vector<fs::path> replacement_paths(const fs::path& folder, std::string_view category,
                                        TextureKey key, std::optional<std::string_view> name) {
    std::vector<fs::path> paths;
    const fs::path base = folder / fs::path(category);
    if (name && usable_name(*name)) paths.push_back(base / fs::path(std::string(*name) + ".png"));
    // The key path is always appended, so the list is never empty; dump_texture_png relies on this
    // when it takes front().
    paths.push_back(base / (key_hex(key) + ".png"));
    return paths;
}

void dump_texture_png(const fs::path& folder, std::string_view category, TextureKey key,
                      std::optional<std::string_view> name, const FloatImage& image) {
    const fs::path path = replacement_paths(folder, category, key, name).front();
    std::error_code ec;
    // symlink_status looks at a link itself, so even a symbolic link pointing nowhere counts as
    // taken and stops the dump.
    if (fs::exists(fs::symlink_status(path, ec))) return;  // a dump never overwrites
    // Skips empty pictures, sizes that don't narrow to the 32-bit PNG dimensions, and pixel lists
    // shorter than width * height.
    if (image.width == 0 || image.height == 0 || image.width > 0xFFFFFFFFu ||
        image.height > 0xFFFFFFFFu || image.pixels.size() < image.width * image.height)
        return;
    fs::create_directories(path.parent_path(), ec);

    const std::vector<std::uint8_t> rgba = collect_rgba8_bytes(image);
    const auto png = encode_png_rgba8(static_cast<std::uint32_t>(image.width),
                                      static_cast<std::uint32_t>(image.height), rgba);
    if (!png) return;

    // Put in place whole and only if the place is still free, so a failed write leaves no
    // broken file and two writers never share one file.
    (void)write_new_file(path, *png);
}

bool replacement_exists(const fs::path& folder, std::string_view category, TextureKey key,
                        std::optional<std::string_view> name) {
    // Stops at the first regular file without checking that it decodes, so this can be true while
    // load_replacement_png returns nothing.
    for (const fs::path& path : replacement_paths(folder, category, key, name)) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return true;
    }
    return false;
}

std::optional<Rgba8Image> load_replacement_png(const fs::path& folder, std::string_view category,
                                               TextureKey key,
                                               std::optional<std::string_view> name) {
    for (const fs::path& path : replacement_paths(folder, category, key, name)) {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        auto image = read_png(path);
        // A file that doesn't read as PNG falls through to the next candidate, so a broken named
        // file still lets the key file load.
        if (image) return std::move(*image);
    }
    return std::nullopt;
}

std::vector<std::uint32_t> resize_rgba_to_bgr555(std::uint32_t source_width,
                                                 std::uint32_t source_height,
                                                 std::span<const std::uint8_t> rgba,
                                                 std::uint32_t target_width,
                                                 std::uint32_t target_height) {
    if (target_width == 0 || target_height == 0) return {};
    std::vector<std::uint32_t> words(std::size_t{target_width} * target_height, 0);
    // The size check runs in 64 bits so that width * height * 4 can't wrap and let a short buffer
    // through.
    if (source_width == 0 || source_height == 0 ||
        rgba.size() < std::uint64_t{source_width} * source_height * 4)
        return words;

    struct Sample {
        std::uint32_t a, b;
        float f;
    };
    const auto axis = [](std::uint32_t target, std::uint32_t source_size,
                         std::uint32_t target_size) {
        // Maps the centre of target pixel `target` into source coordinates. Example, 4 to 2:
        // target 0 gives 0.5 * 4 / 2 - 0.5 = 0.5, halfway between sources 0 and 1. For 2 to 4,
        // target 0 gives -0.25, which is clamped to 0.
        const float s =
            std::max((static_cast<float>(target) + 0.5f) * static_cast<float>(source_size) /
                             static_cast<float>(target_size) -
                         0.5f,
                     0.0f);
        const auto i = static_cast<std::uint32_t>(s);
        // Both neighbours are clamped to the last source pixel. Example, 2 to 4, target 3: s =
        // 1.25, so a = b = 1 and the edge repeats instead of reading past the row.
        return Sample{std::min(i, source_size - 1), std::min(i + 1, source_size - 1),
                      s - static_cast<float>(i)};
    };
    std::vector<Sample> columns(target_width);
    for (std::uint32_t x = 0; x < target_width; ++x)
        columns[x] = axis(x, source_width, target_width);

    for (std::uint32_t y = 0; y < target_height; ++y) {
        const Sample row = axis(y, source_height, target_height);
        for (std::uint32_t x = 0; x < target_width; ++x) {
            const Sample& column = columns[x];
            const auto at = [&](std::uint32_t cx, std::uint32_t cy, int channel) {
                return static_cast<float>(
                           rgba[(std::size_t{cy} * source_width + cx) * 4 + channel]) /
                       255.0f;
            };
            float value[4];
            for (int ch = 0; ch < 4; ++ch) {
                const float top =
                    at(column.a, row.a, ch) * (1 - column.f) + at(column.b, row.a, ch) * column.f;
                const float bottom =
                    at(column.a, row.b, ch) * (1 - column.f) + at(column.b, row.b, ch) * column.f;
                value[ch] = top * (1 - row.f) + bottom * row.f;
            }
            std::uint32_t word = pack_bgr555(value[0], value[1], value[2]);
            // Bit 15 marks the word opaque once the blended alpha reaches one half; colour is
            // packed for transparent words too.
            if (value[3] >= 0.5f) word |= 0x8000;
            words[std::size_t{y} * target_width + x] = word;
        }
    }
    return words;
}

}  // namespace km
