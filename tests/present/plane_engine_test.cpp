// The plane engine on the software Vulkan driver: stillness, the photo test, replacements and
// dumps, the plane image cache, the log, and what reaches the compositor's pool, read back and
// compared with the enlargement or the resized replacement worked out here.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gpu_setup.hpp"
#include "platform/files.hpp"
#include "ppu_rig.hpp"
#include "present/gpu2d.hpp"
#include "present/layers.hpp"
#include "present/plane_engine.hpp"
#include "present/ppu_scene.hpp"
#include "present/settings.hpp"
#include "present/state.hpp"
#include "render3d/image_png.hpp"
#include "render3d/replace.hpp"
#include "render3d/upscale.hpp"
#include "render3d/worker_pool.hpp"
#include "support/run.hpp"

namespace km {
namespace {

namespace fs = std::filesystem;
using test::PpuRig;

constexpr u32 bg1_slot = 1;  // engine A BG 1
constexpr u32 bg1_pool_slot = first_plane_slot + bg1_slot;

MemoryBus photo_bus(u32 colours, u32 seed, bool wide = false, bool bg0_3d = false) {
    return test::photo_plane_bus(colours, seed, wide, bg0_3d);
}

std::string key_text(u64 key) {
    return fmt::format("{:016x}", key);
}

class PlaneEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("KM_PLANE_LOG");
        state_ = make_state(2);
        ASSERT_TRUE(state_.gpu);
    }
    void TearDown() override {
        unsetenv("KM_PLANE_LOG");
        state_.gpu.reset();
        gpu_.expect_no_messages();
    }

    RendererState make_state(u64 resolution,
                             std::function<void(gpu::DeviceDescriptor&)> adjust = {}) {
        RendererState s = new_renderer_state(resolution, false);
        RenderOptions options;
        options.enhanced_textures = 1;
        apply_view_options(s, resolution, options, false);
        GpuRendererSetup setup = gpu_.setup();
        setup.adjust_device_request = std::move(adjust);
        EXPECT_TRUE(set_gpu_3d(s, true, setup));
        test::ValidatedGpu::keep_libraries();
        return s;
    }

    std::array<PlaneUse, plane_slots> run(const MemoryBus& bus, bool record,
                                          RendererState* state = nullptr) {
        RendererState& s = state ? *state : state_;
        Result<std::array<PlaneUse, plane_slots>> uses;
        run_on_worker_pool([&] {
            const GpuLock::Guard gpu = s.gpu->lock();
            uses = run_plane_engine(s, bus, *gpu, record);
        });
        EXPECT_TRUE(uses) << uses.error().text;
        return uses ? *uses : std::array<PlaneUse, plane_slots>{};
    }

    // What the pool slot of engine A's BG1 holds, as many words as the plane at the resolution.
    std::vector<u32> bg1_pool(const PlaneBitmap& plane, RendererState* state = nullptr) {
        RendererState& s = state ? *state : state_;
        const GpuLock::Guard gpu = s.gpu->lock();
        auto words = read_gpu2d_pool_slot(*gpu, s.resolution, bg1_pool_slot,
                                          plane.width * plane.height * s.resolution * s.resolution);
        EXPECT_TRUE(words) << words.error().text;
        return words ? *words : std::vector<u32>{};
    }

    std::vector<u32> fsr_oracle(const PlaneBitmap& plane, const RendererState& s) {
        std::vector<u32> words;
        run_on_worker_pool([&] {
            words = fsr_upscale_bgr555(
                plane.width, plane.height, plane.pixels, static_cast<u32>(s.resolution),
                s.upscale.background_sharpness, s.upscale.background_denoise);
        });
        return words;
    }

    static PlaneBitmap bg1_of(const MemoryBus& bus) {
        std::optional<PlaneBitmap> plane;
        run_on_worker_pool([&] { plane = extract_bg_plane(bus, 0, 1); });
        return plane.value();
    }

    test::ValidatedGpu gpu_;
    RendererState state_;
};

TEST_F(PlaneEngine, StillPlanesAreUsedFromTheirSecondFrame) {
    setenv("KM_PLANE_LOG", "1", 1);
    const MemoryBus first = photo_bus(60, 1), second = photo_bus(60, 2), third = photo_bus(60, 3);
    const u64 k1 = plane_key(bg1_of(first)), k2 = plane_key(bg1_of(second));

    testing::internal::CaptureStderr();
    // first, first, first: used from the second frame on, uploaded once. Then a picture that
    // changes every frame is never used, until it stays.
    const MemoryBus* frames[] = {&first, &first, &first, &third, &second, &second};
    const u32 expected_used[] = {0, 1, 1, 0, 0, 1};
    for (std::size_t n = 0; n < std::size(frames); ++n) {
        const auto uses = run(*frames[n], true);
        EXPECT_EQ(uses[bg1_slot].used, expected_used[n]) << "frame " << n;
        EXPECT_EQ(uses[bg1_slot].slot, expected_used[n] ? bg1_pool_slot : 0u) << "frame " << n;
        for (u32 s = 0; s < plane_slots; ++s)
            if (s != bg1_slot) {
                EXPECT_EQ(uses[s].used, 0u) << "frame " << n << " slot " << s;
            }
        if (n == 2) {
            EXPECT_EQ(bg1_pool(bg1_of(first)), fsr_oracle(bg1_of(first), state_));
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // The description is printed when it first shows and not again while it stays the same;
    // each upload names the slot's previous picture.
    const std::string description =
        "engine A BG 1: text 256x256, 256 colours, 60 colours (photo-like: enhanced)\n";
    EXPECT_EQ(log, description + "plane engine 0 BG 1: 256x256 key " + key_text(k1) +
                       " (was None)\n" + "plane engine 0 BG 1: 256x256 key " + key_text(k2) +
                       " (was Some(\"" + key_text(k1) + "\"))\n");
    EXPECT_EQ(state_.enhanced_plane_keys[bg1_slot], k2);
    EXPECT_EQ(state_.slot_widths[bg1_pool_slot], 256u);
    EXPECT_EQ(bg1_pool(bg1_of(second)), fsr_oracle(bg1_of(second), state_));
}

TEST_F(PlaneEngine, CapturesJudgeStillnessWithoutRecordingIt) {
    const MemoryBus first = photo_bus(60, 1), second = photo_bus(60, 2);
    const u64 k1 = plane_key(bg1_of(first));
    EXPECT_EQ(run(first, false)[bg1_slot].used, 0u);  // nothing recorded yet
    EXPECT_FALSE(state_.previous_plane_keys[bg1_slot]);
    run(first, true);
    EXPECT_EQ(run(first, false)[bg1_slot].used, 1u);
    EXPECT_EQ(run(second, false)[bg1_slot].used, 0u);
    EXPECT_EQ(state_.previous_plane_keys[bg1_slot], k1);
    // The capture's upload stays: the next rendered frame uses it without another.
    EXPECT_EQ(run(first, true)[bg1_slot].used, 1u);
    EXPECT_EQ(state_.enhanced_plane_keys[bg1_slot], k1);
}

TEST_F(PlaneEngine, PhotoLikeFromFortyEightOpaqueColours) {
    for (const auto& [colours, used] : {std::pair{47u, 0u}, {48u, 1u}}) {
        RendererState& s = state_;
        apply_view_options(s, 2, s.options, false);
        const MemoryBus bus = photo_bus(colours, 5);
        run(bus, true);
        EXPECT_EQ(run(bus, true)[bg1_slot].used, used) << colours;
        EXPECT_EQ(s.enhanced_plane_keys[bg1_slot].has_value(), used == 1) << colours;
        if (used) {
            EXPECT_EQ(bg1_pool(bg1_of(bus)), fsr_oracle(bg1_of(bus), s));
        }
    }
    EXPECT_EQ(count_opaque_colours(std::vector<u16>{0x8001, 0x0002, 0x8001, 0xFFFF, 0x7FFF}), 2u);
    EXPECT_EQ(count_opaque_colours(std::vector<u16>{0x8001, 0x8002, 0x8003}, 2), 2u);
}

TEST_F(PlaneEngine, PlanesBeyondTheCapacityStayOffTheGpu) {
    // A device whose storage bindings cannot hold the full pool at resolution 2 holds planes of
    // up to 256 x 256 DS pixels.
    RendererState small = make_state(2, [](gpu::DeviceDescriptor& d) {
        d.required_limits.max_storage_buffer_binding_size = 0x2000000;
    });
    {
        const GpuLock::Guard gpu = small.gpu->lock();
        ASSERT_EQ(gpu2d_plane_capacity(*gpu, 2), gpu2d_small_capacity);
    }
    const MemoryBus wide = photo_bus(60, 1, true);
    small.previous_plane_keys[bg1_slot] = plane_key(bg1_of(wide));
    EXPECT_EQ(run(wide, true, &small)[bg1_slot].used, 0u);
    EXPECT_FALSE(small.previous_plane_keys[bg1_slot]);
    EXPECT_EQ(run(wide, true, &small)[bg1_slot].used, 0u);
    // The same map 256 x 256 fits.
    const MemoryBus narrow = photo_bus(60, 1);
    run(narrow, true, &small);
    EXPECT_EQ(run(narrow, true, &small)[bg1_slot].used, 1u);
}

TEST_F(PlaneEngine, AFullImageCacheIsEmptiedBeforeTheLookup) {
    const MemoryBus bus = photo_bus(60, 1);
    const PlaneBitmap plane = bg1_of(bus);
    const u64 k = plane_key(plane);
    // 33 entries, one of them a wrong picture under the plane's own key.
    const auto wrong = std::make_shared<const PlaneImage>(plane.pixels.size() * 4, 0x801Fu);
    state_.plane_images[{k, 2}] = wrong;
    for (u64 i = 0; i < 32; ++i) state_.plane_images[{i, 2}] = wrong;
    ASSERT_EQ(state_.plane_images.size(), 33u);
    run(bus, true);
    EXPECT_EQ(run(bus, true)[bg1_slot].used, 1u);
    EXPECT_EQ(state_.plane_images.size(), 1u);
    EXPECT_EQ(bg1_pool(plane), fsr_oracle(plane, state_));

    // With 32 entries the cached picture is taken as it is.
    state_.enhanced_plane_keys[bg1_slot].reset();
    for (u64 i = 0; i < 31; ++i) state_.plane_images[{i, 2}] = wrong;
    state_.plane_images[{k, 2}] = wrong;
    run(bus, true);
    EXPECT_EQ(bg1_pool(plane), *wrong);
}

TEST_F(PlaneEngine, ReplacementsDumpsAndNames) {
    const fs::path root = fs::path(testing::TempDir()) / "plane_engine_mods";
    fs::remove_all(root);
    const fs::path mods = root / "mods", dump = root / "dump", dump2 = root / "dump2";
    // A picture of few colours: used only because the mods folder replaces it, by its name in
    // the planes index.
    const MemoryBus bus = photo_bus(3, 1);
    const PlaneBitmap plane = bg1_of(bus);
    const u64 k = plane_key(plane);
    const PlaneIndexKey index_key = plane_index_key(bus, 0, 1).value();
    set_planes_index(state_, PlanesIndex{{index_key.screen, {{index_key.characters, "bg/title"}}}});
    Rgba8Image mod{3, 2, {}};
    for (u32 i = 0; i < 6; ++i) mod.bytes.insert(mod.bytes.end(), {u8(40 * i), 200, 10, 255});
    fs::create_directories(mods / "planes" / "bg");
    ASSERT_TRUE(write_file_whole(mods / "planes" / "bg" / "title.png",
                                 encode_png_rgba8(3, 2, mod.bytes).value()));
    set_texture_folders(state_, mods, dump);

    run(bus, true);
    EXPECT_FALSE(fs::exists(dump / "planes" / "bg" / "title.png"));  // not still yet
    EXPECT_EQ(run(bus, true)[bg1_slot].used, 1u);
    EXPECT_EQ(bg1_pool(plane), resize_rgba_to_bgr555(3, 2, mod.bytes, 512, 512));
    const auto dumped = read_png(dump / "planes" / "bg" / "title.png");
    ASSERT_TRUE(dumped) << dumped.error().text;
    EXPECT_EQ(dumped->width, 256u);
    EXPECT_EQ(state_.plane_mod_exists.at(k), true);

    // A new dump folder: the plane was seen, so it is not dumped again there.
    set_texture_folders(state_, mods, dump2);
    state_.enhanced_plane_keys[bg1_slot].reset();
    EXPECT_EQ(run(bus, true)[bg1_slot].used, 1u);
    EXPECT_TRUE(fs::is_directory(dump2));
    EXPECT_FALSE(fs::exists(dump2 / "planes"));

    // Without the index the key names the files.
    const MemoryBus other = photo_bus(60, 9);
    set_planes_index(state_, {});
    run(other, true);
    run(other, true);
    EXPECT_TRUE(fs::exists(dump2 / "planes" / (key_text(plane_key(bg1_of(other))) + ".png")));
    fs::remove_all(root);
}

TEST_F(PlaneEngine, GpuTurnedOffAndOnUploadsAgain) {
    const MemoryBus bus = photo_bus(60, 1);
    const PlaneBitmap plane = bg1_of(bus);
    run(bus, true);
    run(bus, true);
    ASSERT_TRUE(state_.enhanced_plane_keys[bg1_slot]);
    set_gpu_3d(state_, false);
    ASSERT_TRUE(set_gpu_3d(state_, true, gpu_.setup()));
    EXPECT_FALSE(state_.enhanced_plane_keys[bg1_slot]);
    EXPECT_EQ(state_.slot_widths[bg1_pool_slot], 0u);
    // Still since the last frame, so used at once, from the new renderer's pool.
    EXPECT_EQ(run(bus, true)[bg1_slot].used, 1u);
    EXPECT_EQ(bg1_pool(plane), fsr_oracle(plane, state_));
}

TEST_F(PlaneEngine, TheLogSaysWhatEachBackgroundIs) {
    // BG0 shows 3D, BG1 is a photo, BG2 and BG3 are off; engine B is off.
    setenv("KM_PLANE_LOG", "", 1);  // an empty value counts
    MemoryBus bus = photo_bus(60, 1, false, true);
    testing::internal::CaptureStderr();
    run(bus, true);
    run(bus, false);                       // captures write no description
    run(bus, true);                        // unchanged: nothing printed again
    bus_write(bus, 0x400000A, 0x0100, 2);  // BG1 now 16 colours
    run(bus, true);
    const std::string log = testing::internal::GetCapturedStderr();
    // The capture's upload is logged too; BG0 (3D) and the backgrounds that are off never are.
    const u64 k = plane_key(bg1_of(photo_bus(60, 1)));
    EXPECT_EQ(
        log,
        "engine A BG 1: text 256x256, 256 colours, 60 colours (photo-like: enhanced)\n"
        "plane engine 0 BG 1: 256x256 key " +
            key_text(k) +
            " (was None)\n"
            "engine A BG 1: text 256x256, 16 colours, 15 colours (not photo-like: mods only)\n");
    EXPECT_EQ(state_.plane_log_lines[0], "");

    // A value that is not UTF-8 counts as unset.
    setenv("KM_PLANE_LOG", "\xff", 1);
    EXPECT_FALSE(plane_log_on());
    setenv("KM_PLANE_LOG", "", 1);
    EXPECT_TRUE(plane_log_on());
}

TEST_F(PlaneEngine, ThePhotoSceneFillsItsSlot) {
    // The scene kmdev plane-engine is shown with: its BG1 is used from the second frame, and
    // the pool slot then holds the plane's enlargement.
    auto scene = parse_scene_2d(
        read_text_file(fs::path(TEST_SOURCE_DIR) / "present" / "scenes" / "photo_plane.json")
            .value());
    ASSERT_TRUE(scene) << scene.error().text;
    ASSERT_EQ(scene->frames.size(), 2u);
    const std::array<u32, 2> used = {run(scene->frames[0].snapshot, true)[bg1_slot].used,
                                     run(scene->frames[1].snapshot, true)[bg1_slot].used};
    EXPECT_EQ(used, (std::array<u32, 2>{0, 1}));
    const PlaneBitmap plane = bg1_of(scene->frames[1].snapshot);
    EXPECT_EQ(bg1_pool(plane), fsr_oracle(plane, state_));
}

TEST(PlaneLog, Descriptions) {
    const MemoryBus photo = photo_bus(60, 1), few = photo_bus(3, 1);
    run_on_worker_pool([&] {
        EXPECT_EQ(plane_log_description(few, 0, 1, extract_bg_plane(few, 0, 1)),
                  "text 256x256, 256 colours, 3 colours (not photo-like: mods only)");
        EXPECT_EQ(plane_log_description(photo, 0, 2, std::nullopt), "off");
        EXPECT_EQ(plane_log_description(photo_bus(3, 1, false, true), 0, 0, std::nullopt),
                  "3D (not enhanced)");
        PlaneBitmap huge{1024, 512, std::vector<u16>(1024 * 512, 0x8001)};
        EXPECT_EQ(plane_log_description(photo, 0, 1, huge),
                  "text 256x256, 256 colours, 1 colours (too large: not enhanced)");
    });
}

TEST(PlaneKey, WidthThenPixelsLowBytesFirst) {
    const PlaneBitmap plane{2, 1, {0x1234, 0x8001}};
    const std::vector<u8> bytes = {2, 0, 0, 0, 0x34, 0x12, 0x01, 0x80};
    EXPECT_EQ(plane_key(plane), fnv1a64(bytes));
    // The height is not hashed: the same pixels in another shape differ only by the width.
    EXPECT_EQ(plane_key(PlaneBitmap{2, 7, {0x1234, 0x8001}}), fnv1a64(bytes));
    EXPECT_NE(plane_key(PlaneBitmap{1, 2, {0x1234, 0x8001}}), fnv1a64(bytes));
}

TEST(KmdevPlaneEngine, PhotoSceneUsedFromItsSecondFrame) {
    const std::string scene = std::string(TEST_SOURCE_DIR) + "/present/scenes/photo_plane.json";
    setenv("KM_PLANE_LOG", "1", 1);
    const test::RunResult result =
        test::run_program(KMDEV_PATH, {"plane-engine", scene, "--res", "2"});
    unsetenv("KM_PLANE_LOG");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("3D beyond the DS on the GPU: ")) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nframe 0: used []\nframe 1: used [6]\n")) << result.out;

    // The key of the scene's plane, worked out from the scene itself.
    auto parsed = parse_scene_2d(read_text_file(scene).value());
    ASSERT_TRUE(parsed) << parsed.error().text;
    u64 key = 0;
    run_on_worker_pool(
        [&] { key = plane_key(extract_bg_plane(parsed->frames[1].snapshot, 0, 1).value()); });
    // The leak checker of sanitised builds may report the driver's suppressed leftovers after
    // the log.
    const std::size_t report = result.err.find("\n-----");
    const std::string log =
        report == std::string::npos ? result.err : result.err.substr(0, report + 1);
    EXPECT_EQ(log,
              "engine A BG 1: text 256x256, 256 colours, 64 colours (photo-like: enhanced)\n"
              "plane engine 0 BG 1: 256x256 key " +
                  key_text(key) + " (was None)\n");
}

}  // namespace
}  // namespace km
