#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "model/camera.hpp"
#include "model/vector_math.hpp"
#include "support/camera_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km::model {
namespace {

using test::camera_preset_words;
using test::PresetWordList;

// The fixture's static image: the sine table at its address.
const StaticImage& table_image() {
    static const StaticImage image = [] {
        test::SyntheticContent content;
        test::put_camera_tables(content);
        return content.image();
    }();
    return image;
}

CameraView view_of(const PresetWordList& words, double lift = 0) {
    const auto view = camera_view(words, table_image(), lift);
    EXPECT_TRUE(view.has_value()) << view.error().text;
    return view.value_or(CameraView{});
}

void expect_near(const Vector3& actual, const Vector3& expected, double tolerance) {
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

void expect_rows(const Matrix3& m, const Matrix3& expected) {
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(m[i], expected[i], 5e-5) << "entry " << i;
}

TEST(CameraView, LooksFromTheEyeAtTheTargetAndTurnsTheModel) {
    PresetWordList words = camera_preset_words(0, {0, 0, 5}, {1, 0, 0});
    CameraView view = view_of(words);
    expect_rows(view.rotation, {0.9806, 0, 0.1961, 0, 1, 0, 0.1961, 0, -0.9806});
    expect_near(view.translation, {-0.9806, 0, 4.9029}, 5e-5);
    EXPECT_DOUBLE_EQ(view.aspect, 5461.0 / 4096.0);
    EXPECT_EQ(view.near_plane, 1.0);
    EXPECT_EQ(view.far_plane, 400.0);
    // Entry 113 of the table: 9.93 degrees.
    EXPECT_NEAR(view.x_scale, 1.0 / std::tan(113 * 2 * std::numbers::pi / 4096), 0.01);
    expect_near(view.up, {0, 1, 0}, 1e-12);
    expect_near(view.neg_right, {-0.98058, 0, -0.19612}, 1e-5);
    expect_near(view.neg_forward, {-0.19612, 0, 0.98058}, 1e-5);
    expect_near(view.eye, {0, 0, 5}, 0);

    // A quarter turn of the model (w7 = 16384) turns the rotation, not the translation.
    words[7] = 16384;
    const CameraView turned = view_of(words);
    expect_rows(turned.rotation, {-0.1961, 0, 0.9806, 0, 1, 0, 0.9806, 0, 0.1961});
    EXPECT_EQ(turned.translation, view.translation);
}

TEST(CameraView, LiftRaisesTheModelInTheView) {
    const PresetWordList words = camera_preset_words(0, {0, 0, 5}, {0, 1, 0});
    const CameraView low = view_of(words, 0);
    const CameraView high = view_of(words, 2);
    expect_near(high.translation - low.translation, {0, 1.9612, 0.3922}, 5e-5);
    EXPECT_EQ(high.eye, low.eye);
}

TEST(CameraView, LightsGoThroughTheTable) {
    PresetWordList words = camera_preset_words(0, {0, 0, 5}, {1, 0, 0});
    words[8] = 30;   // a of light 0
    words[11] = 60;  // b of light 0
    words[9] = -30;  // light 1: a = -30, b = 0
    const CameraView view = view_of(words);
    // Back into the model's space: the rotation (no turn) is orthonormal.
    const auto model_space = [&](const Vector3& l) {
        const Matrix3& r = view.rotation;
        return Vector3{r[0] * l[0] + r[3] * l[1] + r[6] * l[2],
                       r[1] * l[0] + r[4] * l[1] + r[7] * l[2],
                       r[2] * l[0] + r[5] * l[1] + r[8] * l[2]};
    };
    expect_near(model_space(view.lights[0]), {-0.75, 0.5, -0.433}, 0.002);
    expect_near(model_space(view.lights[1]), {0, -0.5, -0.866}, 0.002);
    expect_near(model_space(view.lights[2]), {0, 0, -1}, 1e-12);
}

TEST(CameraView, DegreesPickTheGameEntry) {
    // The division truncates towards zero, the shift and mask work on two's complement bits;
    // the product of a 32-bit angle does not fit 32 bits.
    const std::pair<i32, u32> cases[] = {
        {0, 0},
        {1, 11},
        {30, 341},
        {-30, 3754},
        {-1, 4084},
        {90, 1024},
        {360, 0},
        {-360, 0},
        {std::numeric_limits<i32>::min(), 2639},
        {std::numeric_limits<i32>::max(), 1444},
    };
    for (const auto& [degrees, entry] : cases)
        EXPECT_EQ(degree_table_entry(degrees), entry) << degrees << " degrees";
}

TEST(CameraView, AnImageWithoutTheWholeTableGivesNoView) {
    test::SyntheticContent short_image;  // 4 KiB of static image
    const StaticImage image = short_image.image();
    const PresetWordList words = camera_preset_words(0, {0, 0, 5}, {1, 0, 0});
    const auto view = camera_view(words, image, 0);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().text, "address 0x20fc090 outside the static image");

    // The table's last entry is missing: still no view.
    test::SyntheticContent almost;
    test::put_camera_tables(almost);
    StaticImage cut = almost.image();
    cut.bytes.resize(cut.bytes.size() - 1);
    EXPECT_FALSE(camera_view(words, cut, 0).has_value());
}

TEST(BackdropScroll, TheViewOfItsOwnPresetIsCentred) {
    for (const PresetWordList& words : {camera_preset_words(0, {0, 0, 5}, {1, 0, 0}),
                                        camera_preset_words(0, {3, -2, 7}, {0, 1, 0})})
        EXPECT_EQ(backdrop_scroll(view_of(words), words), (BackdropScroll{64, 32}));
}

TEST(BackdropScroll, RoundsSaturatesAndTruncates) {
    // The target at the origin seen from (0, 0, -1): A, B and D are the z of the stored rows.
    const PresetWordList words = camera_preset_words(0, {0, 0, 0}, {0, 0, 0});
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double a, b, d;
        BackdropScroll scroll;
    };
    const Case cases[] = {
        {0, 0, -1, {64, 32}},
        {0.5, -0.25, 1, {76, 36}},            // sx 64, sy 72
        {-1.0 / 128, 1.0 / 96, 1, {64, 32}},  // sx 129, sy 97: -20 / 100 truncates to 0
        {1, 0, 0, {128, 51}},                 // sx saturates low, sy is NaN as 0
        {-1, 1, 0, {0, 0}},                   // both saturate high
        {0, 0, 0, {89, 51}},                  // both NaN
        {inf, inf, 1, {128, 0}},
    };
    for (const Case& c : cases) {
        CameraView view;
        view.eye = {0, 0, -1};
        view.x_scale = 1;
        view.aspect = 1;
        view.up = {0, 0, c.a};
        view.neg_right = {0, 0, c.b};
        view.neg_forward = {0, 0, c.d};
        EXPECT_EQ(backdrop_scroll(view, words), c.scroll) << c.a << " " << c.b << " " << c.d;
    }
}

TEST(CameraPresets, ParseExactly164Bytes) {
    PresetWordList words = camera_preset_words(7, {1, -2, 3}, {4, 5, -6});
    words[8] = 10, words[9] = 20, words[10] = 30;
    words[11] = -40, words[12] = 50, words[13] = 60;
    words[14] = 0x12344000;  // the low 16 bits: a quarter turn
    words[40] = -1;
    const Bytes file = test::camera_preset_file(words);
    const auto preset = parse_camera_preset(file);
    ASSERT_TRUE(preset.has_value());
    EXPECT_EQ(preset->number, 7);
    EXPECT_EQ(preset->words, words);
    EXPECT_EQ(preset->eye, (Vector3{1, -2, 3}));
    EXPECT_EQ(preset->target, (Vector3{4, 5, -6}));
    using Pair = std::array<i32, 2>;
    EXPECT_EQ(preset->light_angles, (std::array<Pair, 3>{Pair{-40, 10}, {50, 20}, {60, 30}}));
    EXPECT_EQ(preset->angle, 90.0);

    for (std::size_t size : {std::size_t{0}, std::size_t{163}, std::size_t{165}}) {
        Bytes other = file;
        other.resize(size);
        EXPECT_FALSE(parse_camera_preset(other).has_value()) << size;
    }
}

TEST(CameraPresets, LoadTheArchiveFoldersInOrder) {
    test::TempFolder folder;
    test::write_camera_presets(folder.path());
    const std::filesystem::path arc = folder / "assets/arc";
    // A preset file beside the folders, under a folder's name, is no folder.
    test::write_test_file(arc / "camera_data_02.bin", [] {
        const Bytes b = test::camera_preset_file(camera_preset_words(5, {0, 0, 5}, {1, 0, 0}));
        return std::string(b.begin(), b.end());
    }());

    const auto presets = load_camera_presets(arc);
    // Presets 2 and 3 have the wrong length; preset 9 lies in "camera_data_x.dat".
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(presets.at(0).eye, (Vector3{0, 0, 5}));
    // The later folder's preset 1 replaced the first one's.
    EXPECT_EQ(presets.at(1).words[7], 16384);
    EXPECT_EQ(presets.at(1).light_angles[0], (std::array<i32, 2>{60, 30}));

    EXPECT_TRUE(load_camera_presets(folder / "no such folder").empty());
}

}  // namespace
}  // namespace km::model
