#pragma once
// The game's camera presets: read from the unpacked "camera_data_*.bin" archives of a content
// folder, turned into complete views by the game's own camera arithmetic on its sine table, and
// the scroll of the background layer that goes with a view.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <span>

#include "content/bytes.hpp"
#include "content/static_image.hpp"
#include "nitro/nns3d_structure.hpp"

namespace km::model {

inline constexpr std::size_t kPresetWords = 41;
inline constexpr std::size_t kPresetBytes = 4 * kPresetWords;

// One preset file: 41 little-endian i32 words.
struct CameraPreset {
    std::array<i32, kPresetWords> words{};
    Vector3 eye{};     // words 1-3, 12 fraction bits
    Vector3 target{};  // words 4-6, 12 fraction bits
    // (b, a) of lights 0, 1, 2 in whole degrees: a from words 8-10, b from words 11-13.
    std::array<std::array<i32, 2>, 3> light_angles{};
    double angle = 0;  // the low 16 bits of word 14 in degrees
    i32 number = 0;    // word 0, the preset's number
};

// A complete camera for the model renderer: 37 f64 in this order, of which the renderer reads
// the first 25.
struct CameraView {
    Matrix3 rotation{};  // by rows
    Vector3 translation{};
    double x_scale = 0;  // the cotangent of the projection's half angle
    double aspect = 0;
    double near_plane = 0;
    double far_plane = 0;
    std::array<Vector3, 3> lights{};  // directions in view space
    Vector3 up{};
    Vector3 neg_right{};
    Vector3 neg_forward{};
    Vector3 eye{};
};
static_assert(sizeof(CameraView) == 37 * sizeof(double));

struct BackdropScroll {
    i32 x = 0;  // 0 to 128
    i32 y = 0;  // 0 to 64

    friend bool operator==(const BackdropScroll&, const BackdropScroll&) = default;
};

// The preset in exactly 164 bytes; none for any other length.
std::optional<CameraPreset> parse_camera_preset(ByteSpan bytes);

// Every preset below the archive folder (CONTENT/assets/arc): the folders whose names begin
// "camera_data_" and end ".bin", in byte order of their names, and their files in byte order; a
// later preset of a number replaces an earlier one. Files that cannot be read or are not
// presets, and folders that cannot be listed, are left out.
std::map<i32, CameraPreset> load_camera_presets(const std::filesystem::path& arc);

// The sine-table entry of an angle in whole degrees, as the game computes it.
u32 degree_table_entry(i32 degrees);

// The view of a preset's words (or words blended from presets), the model raised by `lift`.
// Fails with the static image's text when the image does not hold the sine table.
Result<CameraView> camera_view(std::span<const i32, kPresetWords> words, const StaticImage& image,
                               double lift);

// Where the game scrolls its background layer for the view of these words.
BackdropScroll backdrop_scroll(const CameraView& view, std::span<const i32, kPresetWords> words);

}  // namespace km::model
