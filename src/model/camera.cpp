/*
 * Reads camera presets from folders named "camera_data_*.bin" and turns a preset's 41 words into a
 * view, using entries of the sine table in the static image. load_camera_presets lists the folders
 * and files with sorted_entries, filters them with is_preset_folder and decodes each file with
 * parse_camera_preset. camera_view builds the view basis, projection and light directions from the
 * words. backdrop_scroll needs that view: it reads the view's axes, eye, x_scale and aspect, so it
 * runs after camera_view on the same words.
 */
#include "model/camera.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "model/vector_math.hpp"
#include "nitro/assetindex.hpp"
#include "platform/files.hpp"

namespace km::model {
namespace {

// Positions carry 12 fraction bits, so a word of 8192 becomes 2.0.
constexpr double kFraction = 1.0 / 4096.0;
constexpr u32 kHalfAngleEntry = 113;  // the projection's half angle

// The entries of a folder that can be listed, in byte order of their names; none when the folder
// cannot be listed.
std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    std::error_code ec;
    // A folder that cannot be opened gives no entries; an error while stepping ends the listing
    // but keeps what was read so far.
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    // The order matters: a later preset with the same number replaces an earlier one in
    // load_camera_presets.
    sort_paths(entries);
    return entries;
}

bool is_preset_folder(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // The name and the directory test must both pass, so a plain file named like a preset folder
    // is skipped.
    if (name.size() <= 11 || !name.starts_with("camera_data_") || !name.ends_with(".bin"))
        return false;
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Entry k of the sine table as (sine, cosine).
SinCos table_entry(const StaticImage& image, u32 k) {
    // A 12-bit entry index becomes the 16-bit angle static_sin_cos takes: entry 0x400 gives
    // 0x4000. Bits above entry 0xFFF are lost in the cast, so callers mask first.
    return static_sin_cos(image, static_cast<u16>(k << 4));
}

}  // namespace

std::optional<CameraPreset> parse_camera_preset(ByteSpan bytes) {
    if (bytes.size() != kPresetBytes) return std::nullopt;
    CameraPreset preset;
    for (std::size_t i = 0; i < kPresetWords; ++i)
        preset.words[i] = static_cast<i32>(load_u32(bytes.data() + 4 * i));
    const auto& w = preset.words;
    preset.number = w[0];
    preset.eye = {w[1] * kFraction, w[2] * kFraction, w[3] * kFraction};
    preset.target = {w[4] * kFraction, w[5] * kFraction, w[6] * kFraction};
    for (std::size_t i = 0; i < 3; ++i) preset.light_angles[i] = {w[11 + i], w[8 + i]};
    // 65536 units make a full turn: 0x4000 gives 90 degrees.
    preset.angle = (static_cast<u32>(w[14]) & 0xFFFF) * 360.0 / 65536.0;
    return preset;
}

std::map<i32, CameraPreset> load_camera_presets(const std::filesystem::path& arc) {
    std::map<i32, CameraPreset> presets;
    for (const std::filesystem::path& folder : sorted_entries(arc)) {
        if (!is_preset_folder(folder)) continue;
        for (const std::filesystem::path& file : sorted_entries(folder)) {
            const auto bytes = read_file_or_reason(file);
            if (!bytes) continue;
            if (auto preset = parse_camera_preset(*bytes)) presets[preset->number] = *preset;
        }
    }
    return presets;
}

u32 degree_table_entry(i32 degrees) {
    // For example, 45 gives 8192 and then entry 512. For -45 the shift gives -512, and the mask
    // wraps it to 3584. 360 gives 65536, then 4096, which masks to 0.
    const i64 angle = i64{degrees} * 65536 / 360;  // truncating towards zero
    return static_cast<u32>(static_cast<u64>(angle >> 4) & 0xFFF);
}

Result<CameraView> camera_view(std::span<const i32, kPresetWords> w, const StaticImage& image,
                               double lift) {
    // The table's reads below stop the program outside the image: a short image is no view.
    if (!static_contains(image, sin_cos_table, sin_cos_table_size))
        return fail("address {:#x} outside the static image", sin_cos_table);

    const Vector3 eye = {w[1] * kFraction, w[2] * kFraction, w[3] * kFraction};
    // The target's z is forced to 0, so word 6 plays no part in the view; backdrop_scroll does the
    // same.
    const Vector3 target = {w[4] * kFraction, w[5] * kFraction, 0.0};
    const Vector3 towards = target - eye;
    // An eye equal to the target gives a zero forward vector instead of a division by zero.
    const Vector3 forward = towards / std::max(length(towards), 1e-12);
    // (0, -fz, fy) is perpendicular to forward, and dividing by its y-z length makes it unit
    // length; the max keeps a forward along x finite.
    const Vector3 up =
        Vector3{0.0, -forward[2], forward[1]} /
        std::max(std::sqrt(forward[2] * forward[2] + forward[1] * forward[1]), 1e-12);
    const Vector3 right = cross(forward, up);
    // The rows are right, up and forward, so the basis carries world directions into view axes.
    const Matrix3 basis = {right[0], right[1],   right[2],   up[0],     up[1],
                           up[2],    forward[0], forward[1], forward[2]};

    const SinCos turn = table_entry(image, (static_cast<u32>(w[7]) >> 4) & 0xFFF);
    const Matrix3 turn_y = {turn.cos, 0, turn.sin, 0, 1, 0, -turn.sin, 0, turn.cos};

    CameraView view;
    view.rotation = multiply(basis, turn_y);
    // Lowering the eye by lift has the same effect as raising the model; the negated eye in view
    // axes moves the world to the camera.
    view.translation = -1.0 * transform_direction(basis, eye - Vector3{0.0, lift, 0.0});
    const SinCos half = table_entry(image, kHalfAngleEntry);
    view.x_scale = half.cos / half.sin;
    // This is about 1.3333, written with 12 fraction bits.
    view.aspect = 5461.0 / 4096.0;
    view.near_plane = 1.0;
    view.far_plane = 400.0;
    for (std::size_t i = 0; i < 3; ++i) {
        // a comes from words 8-10 and b from words 11-13, both in whole degrees. The vector has
        // unit length; a = b = 0 gives (0, 0, -1) before the rotation.
        const SinCos a = table_entry(image, degree_table_entry(w[8 + i]));
        const SinCos b = table_entry(image, degree_table_entry(w[11 + i]));
        view.lights[i] = transform_direction(basis, {-a.cos * b.sin, a.sin, -a.cos * b.cos});
    }
    view.up = up;
    view.neg_right = -1.0 * right;
    view.neg_forward = -1.0 * forward;
    view.eye = eye;
    return view;
}

BackdropScroll backdrop_scroll(const CameraView& view, std::span<const i32, kPresetWords> w) {
    const Vector3 q = Vector3{w[4] * kFraction, w[5] * kFraction, 0.0} - view.eye;
    const double a = dot(view.up, q);
    const double b = dot(view.neg_right, q);
    const double d = dot(view.neg_forward, q);
    // A target on the view axis (a = b = 0) gives sx = 128 and sy = 96.
    const i32 sx = round_saturate<i32>(128.0 * (1.0 - a * view.x_scale / view.aspect / d));
    const i32 sy = round_saturate<i32>(96.0 * (1.0 + b * view.x_scale / d));
    // In 64 bits: a saturated sx or sy would overflow 32.
    const i64 p = (128 - i64{sx}) * 20;
    const i64 r = (95 - i64{sy}) * 20;
    BackdropScroll scroll;
    // Division truncates: sx = 128, sy = 96 give p = 0 and x = 64, and r = -20 with -20 / 100 = 0
    // gives y = 32. At p = -6499, -64 + 64 is already 0, so the cut-off avoids negatives.
    scroll.x = p < -6499 ? 0 : static_cast<i32>(std::min<i64>(p / 100 + 64, 128));
    scroll.y = r < -3299 ? 0 : static_cast<i32>(std::min<i64>(r / 100 + 32, 64));
    return scroll;
}

}  // namespace km::model
