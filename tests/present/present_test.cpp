// The presenter's state and view options, and rendering a frame: the screen order, the capture
// result laid over VRAM for the call, and kmdev present on a scene of two frames.

#include <filesystem>

#include <gtest/gtest.h>

#include "guest/gx_script.hpp"
#include "platform/files.hpp"
#include "ppu_rig.hpp"
#include "present/capture.hpp"
#include "present/ppu_scene.hpp"
#include "present/prepare.hpp"
#include "present/present.hpp"
#include "present/state.hpp"
#include "render3d/image_png.hpp"
#include "render3d/worker_pool.hpp"
#include "support/run.hpp"

namespace km {
namespace {

namespace fs = std::filesystem;

// The state only holds the GPU renderer and hands it on; a lock around no renderer is enough
// here.
SharedGpu stand_in_gpu() {
    return std::make_shared<GpuLock>(nullptr);
}

TEST(RendererState, ResolutionZeroCountsAsOne) {
    EXPECT_EQ(new_renderer_state(0, false).resolution, 1u);
    EXPECT_EQ(new_renderer_state(7, false).resolution, 7u);
    RendererState state = new_renderer_state(3, false);
    apply_view_options(state, 0, {}, false);
    EXPECT_EQ(state.resolution, 1u);
    apply_view_options(state, 7, {}, false);
    EXPECT_EQ(state.resolution, 7u);
}

TEST(RendererState, InitialValues) {
    const RendererState s = new_renderer_state(2, true);
    EXPECT_EQ(s.resolution, 2u);
    EXPECT_EQ(s.smooth_motion, 1);
    EXPECT_EQ(s.anti_aliasing, 0);
    EXPECT_EQ(s.options.outline_width, 1u);
    EXPECT_EQ(
        s.options.texture_filtering + s.options.smooth_toon_shading + s.options.enhanced_textures,
        0);
    EXPECT_EQ(s.upscale, (UpscaleParams{1.0f, 0.5f, 1.0f, 0.5f}));
    ASSERT_TRUE(s.textures_index && s.planes_index);
    EXPECT_TRUE(s.textures_index->empty() && s.planes_index->empty());
    // Freshly shared: two states never share their empty indexes.
    EXPECT_NE(new_renderer_state(1, false).textures_index, s.textures_index);
    EXPECT_FALSE(s.gpu);
    EXPECT_FALSE(s.mods_dir || s.dump_dir);
}

// Every cache and per-slot record as a new state has it.
void expect_caches_empty(const RendererState& s) {
    EXPECT_FALSE(s.gpu_3d_list_id);
    for (std::size_t i = 0; i < plane_slots; ++i) {
        EXPECT_FALSE(s.enhanced_plane_keys[i] || s.previous_plane_keys[i]) << i;
        EXPECT_EQ(s.plane_log_lines[i], "") << i;
    }
    for (const auto& key : s.uploaded_sprite_keys) EXPECT_FALSE(key);
    EXPECT_FALSE(s.interpolated_capture);
    EXPECT_FALSE(s.capture_result);
    EXPECT_EQ(s.cpu_3d_cache.list_identity, 0u);
    EXPECT_FALSE(s.cpu_3d_cache.layer);
    EXPECT_TRUE(s.motion_history.empty());
    EXPECT_TRUE(s.capture_layers.empty());
    EXPECT_TRUE(s.plane_images.empty());
    EXPECT_TRUE(s.seen_planes.empty());
    EXPECT_TRUE(s.plane_mod_exists.empty());
    EXPECT_TRUE(s.seen_sprites.empty());
    EXPECT_TRUE(s.sprite_mods.empty());
    for (u32 width : s.slot_widths) EXPECT_EQ(width, 0u);
}

TEST(RendererState, ViewOptionsKeepSettingsAndEmptyCaches) {
    RendererState s = new_renderer_state(1, true);
    expect_caches_empty(s);

    s.gpu_3d_list_id = 5;
    s.enhanced_plane_keys[3] = 1;
    s.previous_plane_keys[7] = 2;
    s.plane_log_lines[0] = "BG0";
    s.uploaded_sprite_keys[255] = 9;
    s.interpolated_capture = CaptureLayer{{{0, 1}}, {1, 2}, 1, 128, 4};
    s.mods_dir = "/mods";
    s.dump_dir = "/dump";
    s.capture_result = CaptureWrites{2, {{4, 0x1234}}};
    s.cpu_3d_cache = {7, Layer3d{{0x8000}, std::vector<u8>{16}}};
    s.options.outline_width = 3;
    s.motion_history[0x10] = PolygonList{};
    s.capture_layers[1] = CaptureLayer{};
    s.plane_images[{1, 2}] = std::make_shared<const PlaneImage>(4, 0u);
    s.seen_planes.insert(1);
    s.plane_mod_exists[1] = true;
    s.textures_index = std::make_shared<const TexturesIndex>(TexturesIndex{{1, "tex"}});
    s.planes_index = std::make_shared<const PlanesIndex>(PlanesIndex{{2, {{3, "plane"}}}});
    s.seen_sprites.insert(4);
    s.sprite_mods[5] = nullptr;
    s.resolution = 4;
    s.gpu = stand_in_gpu();
    s.upscale = {2, 3, 4, 5};
    s.slot_widths[12] = 256;
    s.anti_aliasing = 1;

    const auto textures = s.textures_index;
    const auto planes = s.planes_index;
    const auto gpu = s.gpu;
    RenderOptions options;
    options.texture_filtering = 1;
    apply_view_options(s, 2, options, false);

    EXPECT_EQ(s.mods_dir, fs::path("/mods"));
    EXPECT_EQ(s.dump_dir, fs::path("/dump"));
    EXPECT_EQ(s.upscale, (UpscaleParams{2, 3, 4, 5}));
    EXPECT_EQ(s.textures_index, textures);
    EXPECT_EQ(s.planes_index, planes);
    EXPECT_EQ(s.gpu, gpu);
    EXPECT_EQ(s.smooth_motion, 1);
    EXPECT_EQ(s.resolution, 2u);
    EXPECT_EQ(s.options.outline_width, 1u);
    EXPECT_EQ(s.options.texture_filtering, 1);
    EXPECT_EQ(s.anti_aliasing, 0);
    expect_caches_empty(s);
}

TEST(RendererState, PlainOrEnhanced) {
    const struct {
        const char* name;
        u64 resolution;
        RenderOptions options;
        bool anti_aliasing;
        bool gpu;
        FramePath path;
    } cases[] = {
        {"nothing on", 1, {1, 0, 0, 0}, false, false, FramePath::Plain},
        {"nothing on, GPU there", 1, {1, 0, 0, 0}, false, true, FramePath::Plain},
        {"texture filtering", 1, {1, 1, 0, 0}, false, false, FramePath::Cpu},
        {"smooth toon shading", 1, {1, 0, 1, 0}, false, false, FramePath::Cpu},
        {"enhanced textures", 1, {1, 0, 0, 1}, false, false, FramePath::Cpu},
        {"outline width 2", 1, {2, 0, 0, 0}, false, false, FramePath::Cpu},
        {"anti-aliasing", 1, {1, 0, 0, 0}, true, false, FramePath::Cpu},
        {"resolution 2", 2, {1, 0, 0, 0}, false, false, FramePath::Cpu},
        {"resolution 2, GPU there", 2, {1, 0, 0, 0}, false, true, FramePath::Gpu},
    };
    for (const auto& c : cases) {
        RendererState state = new_renderer_state(c.resolution, false);
        if (c.gpu) state.gpu = stand_in_gpu();
        apply_view_options(state, c.resolution, c.options, c.anti_aliasing);
        EXPECT_EQ(frame_is_enhanced(state), c.path != FramePath::Plain) << c.name;
        EXPECT_EQ(choose_frame_path(state), c.path) << c.name;
    }
}

TEST(RendererState, CaptureLayerValidWhileItsSignatureStands) {
    MemoryBus bus = new_bare_bus();
    Bytes& bank = bus.vram.banks[2];
    bank[0x100] = 0x34;
    bank[0x101] = 0x12;
    bank[0x1FFFE] = 0xFF;
    bank[0x1FFFF] = 0x7F;
    CaptureLayer layer;
    layer.bank = 2;
    EXPECT_TRUE(capture_layer_valid(layer, bus));  // empty signature
    layer.signature = {{0x100, 0x1234}, {0x1FFFE, 0x7FFF}};
    EXPECT_TRUE(capture_layer_valid(layer, bus));
    bank[0x101] = 0x13;  // the high byte of one entry
    EXPECT_FALSE(capture_layer_valid(layer, bus));
    bank[0x101] = 0x12;
    layer.bank = 3;  // the same writes do not stand in another bank
    EXPECT_FALSE(capture_layer_valid(layer, bus));
}

ScreenImages render(RendererState& state, MemoryBus& snapshot) {
    ScreenImages screens;
    run_on_worker_pool([&] { screens = render_frame(state, snapshot); });
    return screens;
}

// Backdrop red on engine A, blue on engine B, both in display mode 1.
test::PpuRig backdrops() {
    test::PpuRig rig(false);
    rig.dispcnt(0, 0x10000);
    rig.dispcnt(1, 0x10000);
    rig.bg_colour(0, 0, 0x001F);
    rig.bg_colour(1, 0, 0x7C00);
    return rig;
}

TEST(RenderFrame, PowerControlChoosesTheTopScreen) {
    for (const bool a_on_top : {true, false}) {
        test::PpuRig rig = backdrops();
        rig.w16(0x4000304, a_on_top ? 0x8003 : 0x0003);
        MemoryBus snapshot = snapshot_bus(rig.bus);
        RendererState state = new_renderer_state(1, false);
        const ScreenImages screens = render(state, snapshot);
        ASSERT_EQ(screens.top.size(), 256u * 192 * 4);
        ASSERT_EQ(screens.bottom.size(), 256u * 192 * 4);
        const auto red = test::rgba_of(0x001F), blue = test::rgba_of(0x7C00);
        EXPECT_EQ(test::rgba_at(screens.top, 10, 10), a_on_top ? red : blue);
        EXPECT_EQ(test::rgba_at(screens.bottom, 10, 10), a_on_top ? blue : red);
    }
}

TEST(RenderFrame, CaptureResultShowsForTheCallOnly) {
    // Engine A shows bank B (display mode 2), which holds 0x1234 everywhere.
    test::PpuRig rig(false);
    rig.w8(0x4000241, 0x80);
    for (u32 i = 0; i < 0x20000; i += 2) rig.w16(0x6820000 + i, 0x1234);
    rig.dispcnt(0, 0x20000 | 1 << 18);
    rig.w16(0x4000304, 0x8000);
    MemoryBus snapshot = snapshot_bus(rig.bus);
    const BusClone before = clone_bus(snapshot);

    RendererState state = new_renderer_state(1, false);
    // Pixel (1, 0) is written twice: the second value shows, the first old value comes back.
    state.capture_result = CaptureWrites{1, {{0, 0x001F}, {2, 0x03E0}, {2, 0x7C00}, {1024, 0}}};
    const ScreenImages first = render(state, snapshot);
    EXPECT_EQ(test::rgba_at(first.top, 0, 0), test::rgba_of(0x001F));
    EXPECT_EQ(test::rgba_at(first.top, 1, 0), test::rgba_of(0x7C00));
    EXPECT_EQ(test::rgba_at(first.top, 0, 2), test::rgba_of(0));
    EXPECT_EQ(test::rgba_at(first.top, 2, 0), test::rgba_of(0x1234));
    EXPECT_TRUE(diff_bus(snapshot, before, 0, 0).empty());
    ASSERT_TRUE(state.capture_result);  // not consumed

    const ScreenImages second = render(state, snapshot);
    EXPECT_EQ(second.top, first.top);
    EXPECT_EQ(second.bottom, first.bottom);
    EXPECT_TRUE(diff_bus(snapshot, before, 0, 0).empty());
}

TEST(RenderFrame, PatchReturnsWhatItReplaced) {
    MemoryBus bus = new_bare_bus();
    bus.vram.banks[3][10] = 0xCD;
    bus.vram.banks[3][11] = 0xAB;
    const std::vector<CaptureWrite> writes = {{10, 0x0102}, {10, 0x0304}};
    const std::vector<CaptureWrite> old = patch_bank(bus, 3, writes);
    EXPECT_EQ(old, (std::vector<CaptureWrite>{{10, 0xABCD}, {10, 0x0102}}));
    EXPECT_EQ(bus.vram.banks[3][10], 0x04);
    EXPECT_EQ(bus.vram.banks[3][11], 0x03);
}

// kmdev present on tests/present/scenes/frames.json: engine A's backdrop is red with a white
// triangle of the geometry engine as BG0, engine B's is blue; POWCNT1 bit 15 is set in the
// first frame and clear in the second.
TEST(KmdevPresent, TwoFramesSwapTheScreens) {
    const fs::path scene_file = fs::path(TEST_SOURCE_DIR) / "present" / "scenes" / "frames.json";
    const fs::path out = fs::path(TEST_BINARY_DIR) / "present_frames";
    fs::remove_all(out);
    const auto run = test::run_program(KMDEV_PATH, {"present", scene_file.string(), out.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "3D beyond the DS on the CPU\n"
              "frame 0: plain 256x192 top=A layers []\nframe 1: plain 256x192 top=B layers []\n");

    auto scene = parse_scene_2d(read_text_file(scene_file).value());
    ASSERT_TRUE(scene) << scene.error().text;
    ASSERT_EQ(scene->frames.size(), 2u);
    for (u32 n = 0; n < 2; ++n) {
        const MemoryBus& snapshot = scene->frames[n].snapshot;
        std::vector<u8> a, b;
        run_on_worker_pool([&] {
            Framebuffer framebuffer = new_framebuffer(256, 0, 192, {});
            rasterise_polygons(framebuffer, snapshot, snapshot.gx.list);
            const std::vector<u16> plane = framebuffer_to_bgr555(framebuffer);
            a = compose_screen_native(snapshot, 0, Plane3d(plane));
            b = compose_screen_native(snapshot, 1);
        });
        const auto top = read_png(out / fmt::format("{:04}-top.png", n));
        const auto bottom = read_png(out / fmt::format("{:04}-bottom.png", n));
        ASSERT_TRUE(top && bottom);
        ASSERT_EQ(top->width, 256u);
        ASSERT_EQ(top->height, 192u);
        EXPECT_EQ(top->bytes, n == 0 ? a : b) << n;
        EXPECT_EQ(bottom->bytes, n == 0 ? b : a) << n;
        // The triangle covers the screen's upper right quarter's lower left half.
        const std::vector<u8>& engine_a = n == 0 ? top->bytes : bottom->bytes;
        EXPECT_EQ(test::rgba_at(engine_a, 140, 80), test::rgba_of(0x7FFF)) << n;
        EXPECT_EQ(test::rgba_at(engine_a, 60, 150), test::rgba_of(0x001F)) << n;
    }
}

// kmdev present on tests/present/scenes/capture.json: the first frame asks for a capture of
// engine A's screen (the triangle over a red backdrop) into bank A, which engine A shows in the
// second frame as a direct-colour bitmap background.
TEST(KmdevPresent, CaptureShowsInTheNextFrame) {
    const fs::path scene_file = fs::path(TEST_SOURCE_DIR) / "present" / "scenes" / "capture.json";
    const fs::path out = fs::path(TEST_BINARY_DIR) / "present_capture";
    fs::remove_all(out);
    const auto run = test::run_program(KMDEV_PATH, {"present", scene_file.string(), out.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "3D beyond the DS on the CPU\n"
              "frame 0: plain 256x192 top=A capture 0x80300000 layers []\n"
              "frame 1: plain 256x192 top=A layers []\n");

    const auto scene = parse_scene_2d(read_text_file(scene_file).value());
    ASSERT_TRUE(scene) << scene.error().text;
    ASSERT_EQ(scene->frames.size(), 2u);
    EXPECT_EQ(scene->frames[0].capture_flag, 1u);
    EXPECT_EQ(scene->frames[0].capture_control, 0x80300000u);
    EXPECT_EQ(scene->frames[1].capture_flag, 0u);
    EXPECT_EQ(bus_read(scene->frames[1].snapshot, 0x4000064, 4), 0x00300000u);

    const auto first = read_png(out / "0000-top.png");
    const auto second = read_png(out / "0001-top.png");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(test::rgba_at(second->bytes, 140, 80), test::rgba_of(0x7FFF));
    EXPECT_EQ(test::rgba_at(second->bytes, 60, 150), test::rgba_of(0x001F));
    EXPECT_EQ(first->bytes, second->bytes);
}

// Step k of the triangle of tests/present/scenes/motion.json: corner at (64 + 8k, 144), 96
// pixels wide and high, colour (31 - 2k, 4k, 10). Every number moves by the same amount a
// step, so step k - 1 lies halfway between steps k - 2 and k.
PolygonList motion_step(u32 k) {
    const auto vertex = [&](u32 x, u32 y) {
        return fmt::format("23 {:08X} 0000\n", (y & 0xFFFF) << 16 | ((x + 0x100 * k) & 0xFFFF));
    };
    const std::string script =
        fmt::format("20 {:04X}\n29 001F00C0\n40 0\n", test::bgr(31 - 2 * k, 4 * k, 10)) +
        vertex(-0x800u, -0x800u) + vertex(0x400, -0x800u) + vertex(-0x800u, 0x800) + "50 0\n";
    GeometryEngine engine = new_geometry_engine();
    run_gx_script(engine, parse_gx_script(script).value());
    return engine.list;
}

// kmdev present on tests/present/scenes/motion.json at resolution 2 with anti-aliasing and
// smoothed motion: a triangle moving and changing colour by one step a frame is captured (3D
// alone) into bank A on every second frame from frame 0, and engine A shows bank A as a
// direct-colour bitmap background. From the second capture on, a capture frame shows the step
// halfway between its capture and the one before; the frames between show the machine's own.
TEST(KmdevPresent, SmoothedMotionInCaptures) {
    const fs::path scene_file = fs::path(TEST_SOURCE_DIR) / "present" / "scenes" / "motion.json";
    const fs::path out = fs::path(TEST_BINARY_DIR) / "present_motion";
    fs::remove_all(out);
    const auto run = test::run_program(KMDEV_PATH, {"present", scene_file.string(), out.string(),
                                                    "--res", "2", "--aa", "--smooth"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "3D beyond the DS on the CPU\n"
              "frame 0: cpu 512x384 top=A capture 0x81300000 layers [0]\n"
              "frame 1: cpu 512x384 top=A layers [0]\n"
              "frame 2: cpu 512x384 top=A capture 0x81300000 layers [4]\n"
              "frame 3: cpu 512x384 top=A layers [0]\n"
              "frame 4: cpu 512x384 top=A capture 0x81300000 layers [4]\n"
              "frame 5: cpu 512x384 top=A layers [0]\n");

    // The capture results: the capture of each snapshot with the halfway step as its 3D layer.
    auto scene = parse_scene_2d(read_text_file(scene_file).value());
    ASSERT_TRUE(scene) << scene.error().text;
    ASSERT_EQ(scene->frames.size(), 6u);
    RendererState state = new_renderer_state(2, true);
    apply_view_options(state, 2, {}, true);
    for (u32 n = 0; n < 6; ++n) {
        const FrameMessage& m = scene->frames[n];
        ASSERT_EQ(m.snapshot.gx.list, motion_step(n)) << n;
        run_on_worker_pool(
            [&] { prepare_frame(state, m.snapshot, m.capture_flag, m.capture_control); });
        if (n < 2 || n % 2 != 0) {
            EXPECT_FALSE(state.capture_result) << n;
            continue;
        }
        ASSERT_TRUE(state.capture_result) << n;
        CaptureWrites oracle;
        run_on_worker_pool([&] {
            Framebuffer framebuffer = new_framebuffer(256, 0, 192, {});
            rasterise_polygons(framebuffer, m.snapshot, motion_step(n - 1));
            const std::vector<u16> plane = framebuffer_to_bgr555(framebuffer);
            oracle = compose_capture(m.snapshot, m.capture_control, Plane3d(plane));
        });
        EXPECT_EQ(*state.capture_result, oracle) << n;
    }

    // Inside all three steps: frame 2 shows step 1's colour, frame 3 step 2's.
    const auto colour = [](u32 k) { return test::rgba_of(test::bgr(31 - 2 * k, 4 * k, 10)); };
    for (const auto& [frame, step] : {std::pair{2u, 1u}, {3u, 2u}}) {
        const auto top = read_png(out / fmt::format("{:04}-top.png", frame));
        ASSERT_TRUE(top);
        ASSERT_EQ(top->width, 512u);
        for (const u32 sub : {0u, 1u}) {
            const std::size_t i = ((260 + sub) * 512 + 200 + sub) * 4;
            const std::array<u8, 4> rgba{top->bytes[i], top->bytes[i + 1], top->bytes[i + 2],
                                         top->bytes[i + 3]};
            EXPECT_EQ(rgba, colour(step)) << frame;
        }
    }
}

TEST(KmdevPresent, Errors) {
    const fs::path dir = fs::path(TEST_BINARY_DIR) / "present_errors";
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(write_file_whole(dir / "bad.json", std::string_view(R"({"frames": [3]})")));
    auto run = test::run_program(KMDEV_PATH,
                                 {"present", (dir / "bad.json").string(), (dir / "out").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, (dir / "bad.json").string() + ": scene: frame 0 is not an object\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
    run = test::run_program(KMDEV_PATH, {"present", (dir / "bad.json").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("usage: kmdev present SCENE.json OUTDIR"), std::string::npos);
    for (const char* n : {"0", "17", "x"}) {
        run = test::run_program(KMDEV_PATH, {"present", (dir / "bad.json").string(),
                                             (dir / "out").string(), "--res", n});
        EXPECT_EQ(run.exit_code, 1) << n;
        EXPECT_EQ(run.err, fmt::format("invalid resolution: {}\n", n));
    }
}

}  // namespace
}  // namespace km
