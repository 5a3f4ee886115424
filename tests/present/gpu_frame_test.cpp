// Enhanced frames and captures on the GPU, on the software Vulkan driver: against the enhanced
// CPU path on a scene with captures shown through a bitmap background, the 3D layer drawn only
// for a new list, replaced and dumped sprites, the plane engine's pictures on screen, the GPU
// capture's declined case, and what happens when the compositor does not fit or the device is
// lost.

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "gpu_setup.hpp"
#include "platform/files.hpp"
#include "ppu_rig.hpp"
#include "present/capture.hpp"
#include "present/enhanced_cpu.hpp"
#include "present/gpu_frame.hpp"
#include "present/layers.hpp"
#include "present/plane_engine.hpp"
#include "present/ppu_scene.hpp"
#include "present/prepare.hpp"
#include "present/present.hpp"
#include "present/settings.hpp"
#include "render3d/image_png.hpp"
#include "render3d/replace.hpp"
#include "render3d/upscale.hpp"
#include "render3d/worker_pool.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

namespace fs = std::filesystem;
using test::PpuRig;

// Enabled, 256 x 192 of source A's composed screen into bank A at offset 0.
constexpr u32 capture_screen = 0x80300000;

ScreenImages frame(RendererState& state, FrameMessage& m) {
    ScreenImages screens;
    run_on_worker_pool([&] {
        prepare_frame(state, m.snapshot, m.capture_flag, m.capture_control);
        screens = render_frame(state, m.snapshot);
    });
    return screens;
}

// A right triangle of one colour across the middle of the screen.
GxPolygon triangle(double dx) {
    GxPolygon polygon;
    polygon.polygon_attr = 0x001F00C0;
    for (const auto& [x, y] : {std::pair{-0.5, -0.5}, {0.25, -0.5}, {-0.5, 0.5}})
        polygon.vertices.push_back({x + dx, y, 0.25, 1.0, 0, 0, 31, 31, 0});
    return polygon;
}

// Engine A's sprites: a 32 x 16 one of colour `colour` at DS (40, 20) with OAM index `index`
// (another copy at `twin` when given), every other entry hidden; engine A on top.
MemoryBus sprite_bus(u32 index, std::optional<u32> twin = {}, u32 colour = 0x03E0) {
    PpuRig rig;
    rig.w16(0x4000304, 0x8003);
    rig.dispcnt(0, 0x11010);  // sprites on, 1D tiles
    rig.obj_colour(0, 1, colour);
    rig.fill8(0x6400000, 0x11, 8 * 32);
    for (u32 i = 0; i < 128; ++i) rig.oam(0, i, 0x200, 0, 0);
    for (const std::optional<u32> at : {std::optional(index), twin}) {
        if (at) rig.oam(0, *at, 1u << 14 | 20, 2u << 14 | 40, 0);
    }
    return rig.bus;
}

// A frame message of the bus as a pass ends.
FrameMessage message_of(MemoryBus bus) {
    return finish_scene_frame(bus);
}

// Mods and dumps in a fresh folder.
struct Folders {
    Folders() { fs::create_directories(mods / "sprites"); }
    test::TempFolder root;
    fs::path mods = root / "mods", dump = root / "dump";
};

// A 4 x 2 opaque gradient as a sprite's replacement.
Rgba8Image replacement_image() {
    Rgba8Image image{4, 2, {}};
    for (u32 i = 0; i < 8; ++i) image.bytes.insert(image.bytes.end(), {u8(30 * i), 90, 200, 255});
    return image;
}

void write_replacement(const fs::path& folder, u64 key, const Rgba8Image& image) {
    ASSERT_TRUE(write_file_whole(folder / "sprites" / (key_hex(key) + ".png"),
                                 encode_png_rgba8(image.width, image.height, image.bytes).value()));
}

u64 sprite_key_of(const MemoryBus& bus) {
    return sprite_key(collect_sprites(bus, 0).at(0));
}

// Whether the screen shows `words` (BGR555, bit 15 opaque) as a w x h picture at (x, y).
std::string picture_difference(const std::vector<u8>& screen, u64 screen_width,
                               std::span<const u32> words, u64 x0, u64 y0, u64 w, u64 h) {
    for (u64 y = 0; y < h; ++y)
        for (u64 x = 0; x < w; ++x) {
            const auto want = test::rgba_of(words[y * w + x] & 0x7FFF);
            const std::size_t i = ((y0 + y) * screen_width + x0 + x) * 4;
            for (u64 c = 0; c < 4; ++c)
                if (screen[i + c] != want[c]) return fmt::format("pixel ({}, {})", x, y);
        }
    return "";
}

class GpuFrame : public ::testing::Test {
  protected:
    void TearDown() override { gpu_.expect_no_messages(); }

    RendererState state(u64 resolution, RenderOptions options = {}, bool gpu = true,
                        bool aa = false, bool smooth = false,
                        std::function<void(gpu::DeviceDescriptor&)> adjust = {}) {
        RendererState s = new_renderer_state(resolution, smooth);
        apply_view_options(s, resolution, options, aa);
        if (gpu) {
            GpuRendererSetup setup = gpu_.setup();
            setup.adjust_device_request = std::move(adjust);
            EXPECT_TRUE(set_gpu_3d(s, true, setup));
            test::ValidatedGpu::keep_libraries();
        }
        return s;
    }

    static RenderOptions enhanced_textures() {
        RenderOptions options;
        options.enhanced_textures = 1;
        return options;
    }

    test::ValidatedGpu gpu_;
};

TEST_F(GpuFrame, CapturesShownThroughABitmapEqualTheCpuPath) {
    // Random engines, engine A in mode 5 with BG0, BG1 (text), BG3 (a direct-colour bitmap over
    // bank A) and sprites; frames 0 and 2 capture engine A's screen into bank A, which every
    // later frame shows through BG3.
    for (const u64 s : {2u, 3u}) {
        MemoryBus bus = test::random_scene(700 + static_cast<u32>(s));
        test::show_bitmap_over_bank_a(bus, 0x4000);
        bus_write(bus, 0x4000000, 0x10000 | 0x1B00 | 5, 4);
        bus_write(bus, 0x4000304, 0x8003, 2);
        std::vector<FrameMessage> frames;
        for (u32 n = 0; n < 4; ++n) {
            bus_write(bus, 0x4000064, n % 2 == 0 ? capture_screen : 0, 4);
            frames.push_back(finish_scene_frame(bus));
        }
        RendererState on_gpu = state(s), on_cpu = state(s, {}, false);
        for (u32 n = 0; n < frames.size(); ++n) {
            FrameMessage copy = frames[n];
            const ScreenImages gpu_screens = frame(on_gpu, frames[n]);
            const ScreenImages cpu_screens = frame(on_cpu, copy);
            EXPECT_EQ(test::first_difference(gpu_screens.top, cpu_screens.top, 256 * s), "")
                << "s " << s << " frame " << n;
            EXPECT_EQ(test::first_difference(gpu_screens.bottom, cpu_screens.bottom, 256 * s), "")
                << "s " << s << " frame " << n;
        }
        // The bank's capture lives in its pool slot, and the GPU path held it.
        ASSERT_TRUE(on_gpu.capture_layers.contains(0));
        EXPECT_TRUE(on_gpu.capture_layers.at(0).pixels.empty());
        EXPECT_EQ(on_gpu.slot_widths[0], 256u);
        EXPECT_TRUE(on_gpu.gpu);
    }
}

TEST_F(GpuFrame, TheThreeDLayerIsDrawnOnlyForANewList) {
    // Engine A shows the 3D layer as BG0 over a blue backdrop; the list is empty. After the
    // first frame the displayed 3D target is painted red by hand: a frame of the same list shows
    // the red, one after set_gpu_3d or apply_view_options draws the list again.
    PpuRig rig;
    rig.w16(0x4000304, 0x8003);
    rig.dispcnt(0, 0x10108);
    rig.bg_colour(0, 0, 0x7C00);
    rig.bus.gx.list_identity = 5;
    FrameMessage m = finish_scene_frame(rig.bus);
    RendererState s = state(2);
    const Layer3d red{std::vector<u16>(screen_pixels * 4, 0x801F), std::nullopt};
    const auto paint_red = [&] {
        const GpuLock::Guard gpu = s.gpu->lock();
        ASSERT_TRUE(write_gpu3d_layer(*gpu, red, 2, 0));
    };
    const auto top_left = [&] { return test::rgba_at(frame(s, m).top, 0, 0); };

    EXPECT_EQ(top_left(), test::rgba_of(0x7C00));
    EXPECT_EQ(s.gpu_3d_list_id, 5u);
    paint_red();
    EXPECT_EQ(top_left(), test::rgba_of(0x001F));
    set_gpu_3d(s, true);
    EXPECT_EQ(top_left(), test::rgba_of(0x7C00));
    paint_red();
    apply_view_options(s, 2, {}, false);
    EXPECT_EQ(top_left(), test::rgba_of(0x7C00));
    paint_red();
    m.snapshot.gx.list_identity = 6;
    EXPECT_EQ(top_left(), test::rgba_of(0x7C00));
}

TEST_F(GpuFrame, ReplacedSpritesAtTheResolution) {
    // A 32 x 16 sprite at resolution 3 is uploaded as 96 x 48, and the screen shows it there.
    Folders folders;
    FrameMessage m = message_of(sprite_bus(0));
    const u64 k = sprite_key_of(m.snapshot);
    const Rgba8Image image = replacement_image();
    write_replacement(folders.mods, k, image);
    RendererState s = state(3, enhanced_textures());
    set_texture_folders(s, folders.mods, std::nullopt);

    const ScreenImages screens = frame(s, m);
    const std::vector<u32> oracle =
        resize_rgba_to_bgr555(image.width, image.height, image.bytes, 96, 48);
    EXPECT_EQ(picture_difference(screens.top, 768, oracle, 120, 60, 96, 48), "");
    EXPECT_EQ(s.uploaded_sprite_keys[0], k);
    EXPECT_EQ(s.sprite_mods.size(), 1u);

    // Moved to another OAM index, the same sprite is uploaded there again without loading its
    // picture again (the file is gone by then).
    fs::remove(folders.mods / "sprites" / (key_hex(k) + ".png"));
    FrameMessage moved = message_of(sprite_bus(5));
    const ScreenImages after = frame(s, moved);
    EXPECT_EQ(picture_difference(after.top, 768, oracle, 120, 60, 96, 48), "");
    EXPECT_EQ(s.uploaded_sprite_keys[5], k);

    // Turned off and on, the GPU's new sprite pool gets the sprite again.
    write_replacement(folders.mods, k, image);
    set_gpu_3d(s, false);
    ASSERT_TRUE(set_gpu_3d(s, true, gpu_.setup()));
    EXPECT_FALSE(s.uploaded_sprite_keys[5]);
    const ScreenImages again = frame(s, moved);
    EXPECT_EQ(picture_difference(again.top, 768, oracle, 120, 60, 96, 48), "");
    EXPECT_EQ(s.uploaded_sprite_keys[5], k);
}

TEST_F(GpuFrame, SpritesAreDumpedOnceAndKeyedOnlyWithAFolder) {
    Folders folders;
    // Two equal sprites in one frame: one key, one dump. Resolution 1: no plane engine, but the
    // sprites are still dumped and replaced.
    FrameMessage twins = message_of(sprite_bus(0, 1));
    const u64 k = sprite_key_of(twins.snapshot);
    const Rgba8Image image = replacement_image();
    write_replacement(folders.mods, k, image);
    MemoryBus plane_bus = test::photo_plane_bus(60, 1);
    RendererState s = state(1, enhanced_textures());
    set_texture_folders(s, folders.mods, folders.dump);
    const ScreenImages screens = frame(s, twins);
    frame(s, twins);
    EXPECT_EQ(s.seen_sprites, (std::set<u64>{k}));
    u32 dumps = 0;
    for (const auto& entry : fs::directory_iterator(folders.dump / "sprites")) {
        EXPECT_EQ(entry.path().filename(), key_hex(k) + ".png");
        ++dumps;
    }
    EXPECT_EQ(dumps, 1u);
    EXPECT_EQ(s.uploaded_sprite_keys[0], k);
    EXPECT_EQ(s.uploaded_sprite_keys[1], k);
    const std::vector<u32> oracle = resize_rgba_to_bgr555(4, 2, image.bytes, 32, 16);
    EXPECT_EQ(picture_difference(screens.top, 256, oracle, 40, 20, 32, 16), "");
    FrameMessage plane = message_of(plane_bus);
    frame(s, plane);
    frame(s, plane);
    EXPECT_FALSE(s.previous_plane_keys[1] || s.enhanced_plane_keys[1]);

    // Enhanced textures without folders: no sprite is keyed, none replaced.
    RendererState bare = state(1, enhanced_textures());
    const ScreenImages plain = frame(bare, twins);
    EXPECT_TRUE(bare.seen_sprites.empty() && bare.sprite_mods.empty());
    EXPECT_EQ(test::rgba_at(plain.top, 40, 20), test::rgba_of(0x03E0));
}

TEST_F(GpuFrame, StillPlanesShowTheEnginesPicture) {
    MemoryBus bus = test::photo_plane_bus(60, 1);
    bus_write(bus, 0x4000304, 0x8003, 2);
    FrameMessage m = finish_scene_frame(bus);
    RendererState s = state(2, enhanced_textures());
    const ScreenImages first = frame(s, m);
    const ScreenImages second = frame(s, m);
    std::optional<PlaneBitmap> plane;
    std::vector<u32> oracle;
    run_on_worker_pool([&] {
        plane = extract_bg_plane(m.snapshot, 0, 1);
        oracle = fsr_upscale_bgr555(plane->width, plane->height, plane->pixels, 2,
                                    s.upscale.background_sharpness, s.upscale.background_denoise);
    });
    // The screen shows the picture's top left 512 x 384 where the plane is opaque at the
    // console's resolution, and the black backdrop elsewhere.
    std::vector<u32> visible;
    for (u64 y = 0; y < 384; ++y)
        for (u64 x = 0; x < 512; ++x)
            visible.push_back(plane->pixels[(y / 2) * 256 + x / 2] & 0x8000 ? oracle[y * 512 + x]
                                                                            : 0x8000);
    EXPECT_NE(picture_difference(first.top, 512, visible, 0, 0, 512, 384), "");
    EXPECT_EQ(picture_difference(second.top, 512, visible, 0, 0, 512, 384), "");
}

TEST_F(GpuFrame, DeclinedCaptureKeepsTheNativeOne) {
    // Source select 1 (source B), with smoothed motion: the bank's layer goes, the interpolated
    // native capture is still the capture result, and no interpolated layer is made.
    const u32 control = 0x20300000 | 0x80000000;
    RendererState s = state(2, {}, true, false, true);
    s.capture_layers[0] = CaptureLayer{{}, {}, 0, 256, 0};
    for (const double dx : {0.0, 0.25}) {
        MemoryBus bus = new_bare_bus();
        bus.gx.list.polygons = {triangle(dx)};
        bus.gx.list_identity = dx == 0 ? 1 : 2;
        bus_write(bus, 0x4000064, control, 4);
        FrameMessage m = finish_scene_frame(bus);
        run_on_worker_pool(
            [&] { prepare_frame(s, m.snapshot, m.capture_flag, m.capture_control); });
    }
    EXPECT_FALSE(s.capture_layers.contains(0));
    EXPECT_TRUE(s.capture_result);
    EXPECT_FALSE(s.interpolated_capture);
    EXPECT_TRUE(s.gpu);
}

TEST_F(GpuFrame, WithoutTheCompositorOrTheDeviceFramesGoToTheCpu) {
    // A device whose bindings cannot hold the compositor at resolution 6: CPU images, renderer
    // kept.
    FrameMessage m = message_of(sprite_bus(0));
    {
        RendererState big = state(6, {}, true, false, false, [](gpu::DeviceDescriptor& d) {
            d.required_limits.max_storage_buffer_binding_size = 128u << 20;
        });
        RendererState cpu = state(6, {}, false);
        EXPECT_EQ(choose_frame_path(big), FramePath::Cpu);
        FrameMessage copy = m;
        EXPECT_EQ(frame(big, m).top, frame(cpu, copy).top);
        EXPECT_TRUE(big.gpu);
    }

    // A lost device: one line, the renderer dropped, and the frame drawn on the CPU.
    RendererState s = state(2), cpu = state(2, {}, false);
    FrameMessage copy = m;
    frame(s, m);
    s.gpu->lock()->device.destroy();
    testing::internal::CaptureStderr();
    const ScreenImages after = frame(s, m);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("GPU drawing stopped: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(s.gpu);
    EXPECT_EQ(after.top, frame(cpu, copy).top);
}

TEST_F(GpuFrame, TheThreeDLayerReadBackFromTheGpu) {
    // render_3d_layer with a renderer draws on the GPU: a yellow triangle, the same pixels the
    // renderer reads back itself, with a coverage plane under anti-aliasing. On a lost device it
    // rasterises in software and records the failure for the operation to drop the renderer.
    MemoryBus bus = new_bare_bus();
    bus.gx.list.polygons = {triangle(0)};
    for (const bool aa : {false, true}) {
        RendererState s = state(2, {}, true, aa);
        Layer3d layer;
        run_on_worker_pool([&] { layer = render_3d_layer(s, bus, bus.gx.list); });
        ASSERT_EQ(layer.pixels.size(), screen_pixels * 4);
        EXPECT_EQ(layer.coverage.has_value(), aa);
        EXPECT_EQ(layer.pixels[(192 * 2 - 150) * 512 + 200], 0x83FF);  // inside
        EXPECT_EQ(layer.pixels[10], 0u);                               // outside
        Result<Layer3d> direct = fail("none");
        {
            const GpuLock::Guard gpu = s.gpu->lock();
            run_on_worker_pool([&] {
                direct = render_gpu3d_readback(*gpu, bus, bus.gx.list, 2, aa ? 2 : 1, s.options);
            });
        }
        ASSERT_TRUE(direct);
        EXPECT_EQ(layer.pixels, direct->pixels);

        s.gpu->lock()->device.destroy();
        RendererState soft = state(2, {}, false, aa);
        Layer3d software;
        run_on_worker_pool([&] {
            layer = render_3d_layer(s, bus, bus.gx.list);
            software = render_3d_layer(soft, bus, bus.gx.list);
        });
        EXPECT_EQ(layer.pixels, software.pixels);
        EXPECT_TRUE(s.gpu->failed());
        testing::internal::CaptureStderr();
        stop_gpu_drawing_if_failed(s);
        EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("GPU drawing stopped: "));
        EXPECT_FALSE(s.gpu);
    }
}

TEST(KmdevPresentGpu, ReplacedSpriteOnTheGpu) {
    const fs::path root = fs::path(testing::TempDir()) / "kmdev_present_gpu";
    fs::remove_all(root);
    const fs::path mods = root / "mods", out = root / "out";
    fs::create_directories(mods / "sprites");
    const u64 k = sprite_key_of(sprite_bus(0));
    const Rgba8Image image = replacement_image();
    write_replacement(mods, k, image);
    // The scene: sprite_bus(0) as a scene file.
    const std::string json = R"({"writes": [
    {"address": "0x4000240", "u8": ["0x81", "0x82"]},
    {"address": "0x4000304", "u16": ["0x8003"]},
    {"address": "0x4000000", "u32": ["0x11010"]},
    {"address": "0x5000202", "u16": ["0x3E0"]},
    {"address": "0x6400000", "u8": ["0x11"], "repeat": 256},
    {"address": "0x7000000", "u16": ["0x200", "0", "0", "0"], "repeat": 128},
    {"address": "0x7000000", "u16": ["0x4014", "0x8028", "0"]}
  ]})";
    const fs::path scene = root / "sprite.json";
    ASSERT_TRUE(
        write_file_whole(scene, std::span(reinterpret_cast<const u8*>(json.data()), json.size())));
    const test::RunResult result =
        test::run_program(KMDEV_PATH, {"present", scene.string(), out.string(), "--gpu", "--res",
                                       "3", "--enhanced-textures", "--mods", mods.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("3D beyond the DS on the GPU: ")) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nframe 0: gpu 768x576 top=A layers []\n")) << result.out;
    const auto top = read_png(out / "0000-top.png");
    ASSERT_TRUE(top) << top.error().text;
    const std::vector<u32> oracle = resize_rgba_to_bgr555(4, 2, image.bytes, 96, 48);
    EXPECT_EQ(picture_difference(top->bytes, 768, oracle, 120, 60, 96, 48), "");
    fs::remove_all(root);
}

}  // namespace
}  // namespace km
