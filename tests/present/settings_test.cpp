// The presenter's settings: what each setter stores, which caches it empties and which it keeps,
// the GPU renderer made, kept and dropped on the software Vulkan driver, and the renderer's
// lock.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "gpu_setup.hpp"
#include "present/gpu_lock.hpp"
#include "present/settings.hpp"
#include "present/state.hpp"

namespace km {
namespace {

namespace fs = std::filesystem;

// A state whose every cache holds something.
RendererState filled_state() {
    RendererState s = new_renderer_state(2, false);
    s.gpu_3d_list_id = 5;
    s.enhanced_plane_keys.fill(7);
    s.previous_plane_keys.fill(8);
    s.uploaded_sprite_keys.fill(9);
    s.slot_widths.fill(256);
    s.plane_images[{1, 2}] = std::make_shared<const PlaneImage>(4, 0u);
    s.seen_planes.insert(1);
    s.plane_mod_exists[1] = true;
    s.seen_sprites.insert(2);
    s.sprite_mods[2] = nullptr;
    s.cpu_3d_cache = {3, Layer3d{{0x8000}, std::nullopt}};
    s.capture_layers[1] = CaptureLayer{{}, {1}, 1, 128, 1};
    s.interpolated_capture = CaptureLayer{{}, {1}, 1, 128, 4};
    s.capture_result = CaptureWrites{1, {{0, 1}}};
    return s;
}

TEST(PresenterSettings, UpscaleParamsEmptyThePlanesOnlyWhenTheyChange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        UpscaleParams params;
        bool emptied;
    } cases[] = {
        {"the stored values", {1.0f, 0.5f, 1.0f, 0.5f}, false},
        {"texture sharpness", {2.0f, 0.5f, 1.0f, 0.5f}, true},
        {"texture denoise", {1.0f, 0.0f, 1.0f, 0.5f}, true},
        {"background sharpness", {1.0f, 0.5f, 0.0f, 0.5f}, true},
        {"background denoise", {1.0f, 0.5f, 1.0f, 0.25f}, true},
        {"a NaN", {1.0f, 0.5f, nan, 0.5f}, true},
    };
    for (const auto& c : cases) {
        RendererState s = filled_state();
        set_upscale_params(s, c.params);
        EXPECT_EQ(!s.enhanced_plane_keys[0], c.emptied) << c.name;
        EXPECT_EQ(s.plane_images.empty(), c.emptied) << c.name;
        EXPECT_EQ(s.upscale.texture_denoise, c.params.texture_denoise) << c.name;
        // Nothing else is touched.
        EXPECT_TRUE(s.previous_plane_keys[0] && s.uploaded_sprite_keys[0]) << c.name;
        EXPECT_EQ(s.seen_planes.size(), 1u) << c.name;
    }
    // A NaN stored is never equal to itself: the same numbers again still empty the caches.
    RendererState s = filled_state();
    set_upscale_params(s, {nan, 0.5f, 1.0f, 0.5f});
    s.enhanced_plane_keys[2] = 1;
    set_upscale_params(s, {nan, 0.5f, 1.0f, 0.5f});
    EXPECT_FALSE(s.enhanced_plane_keys[2]);
}

TEST(PresenterSettings, FoldersAndIndexesKeepEveryCache) {
    const fs::path dump = fs::path(testing::TempDir()) / "settings_dump" / "deeper";
    fs::remove_all(dump.parent_path());
    RendererState s = filled_state();
    const auto planes_before = s.planes_index;
    set_texture_folders(s, fs::path("/nowhere/mods"), dump);
    set_planes_index(s, PlanesIndex{{1, {{2, "bg/title"}}}});
    set_textures_index(s, TexturesIndex{{3, "tex/wood"}});

    EXPECT_TRUE(fs::is_directory(dump));
    EXPECT_EQ(s.mods_dir, fs::path("/nowhere/mods"));
    EXPECT_EQ(s.dump_dir, dump);
    EXPECT_NE(s.planes_index, planes_before);
    EXPECT_EQ(s.planes_index->at(1).front().second, "bg/title");
    EXPECT_EQ(s.textures_index->at(3), "tex/wood");
    // Pictures seen stay seen, and cached replacement answers stay.
    EXPECT_EQ(s.seen_planes.size(), 1u);
    EXPECT_EQ(s.seen_sprites.size(), 1u);
    EXPECT_EQ(s.plane_mod_exists.size(), 1u);
    EXPECT_EQ(s.sprite_mods.size(), 1u);
    EXPECT_TRUE(s.enhanced_plane_keys[0] && s.uploaded_sprite_keys[0]);

    // A dump folder that cannot be made is stored all the same; no folder at all is stored too.
    const fs::path blocked = dump / "file";
    { std::ofstream(blocked) << "x"; }
    set_texture_folders(s, std::nullopt, blocked / "below");
    EXPECT_EQ(s.dump_dir, blocked / "below");
    set_texture_folders(s, std::nullopt, std::nullopt);
    EXPECT_FALSE(s.mods_dir || s.dump_dir);
    fs::remove_all(dump.parent_path());
}

TEST(PresenterSettings, GpuResultLine) {
    EXPECT_EQ(gpu_3d_line(std::string("llvmpipe (LLVM 15.0.6, 256 bits)")),
              "3D beyond the DS on the GPU: llvmpipe (LLVM 15.0.6, 256 bits)");
    EXPECT_EQ(gpu_3d_line(std::nullopt), "3D beyond the DS on the CPU");
}

class GpuSettings : public ::testing::Test {
  protected:
    void TearDown() override { gpu_.expect_no_messages(); }
    test::ValidatedGpu gpu_;
};

TEST_F(GpuSettings, TurnedOnTwiceKeepsTheRenderer) {
    RendererState s = filled_state();
    set_texture_folders(s, fs::path("/m"), std::nullopt);
    set_textures_index(s, TexturesIndex{{3, "tex/wood"}});
    set_upscale_params(s, {2, 0.25f, 3, 0.125f});
    s.enhanced_plane_keys.fill(7);  // emptied by the upscaling change; filled again

    const auto first = set_gpu_3d(s, true, gpu_.setup());
    ASSERT_TRUE(first);
    test::ValidatedGpu::keep_libraries();
    EXPECT_FALSE(first->empty());
    ASSERT_TRUE(s.gpu);
    {
        const GpuLock::Guard r = s.gpu->lock();
        EXPECT_EQ(r->adapter_name, *first);
        EXPECT_EQ(r->mods_folder, fs::path("/m"));
        EXPECT_FALSE(r->dump_folder);
        EXPECT_EQ(r->textures_index, s.textures_index);
        EXPECT_EQ(r->upscale, (UpscaleParams{2, 0.25f, 3, 0.125f}));
    }
    // The 3D caches and the capture layers go; captures of the last message stay. A new
    // renderer's pools are empty, so what the state thought they held goes too.
    EXPECT_FALSE(s.gpu_3d_list_id || s.cpu_3d_cache.layer);
    EXPECT_TRUE(s.capture_layers.empty());
    EXPECT_TRUE(s.interpolated_capture && s.capture_result);
    EXPECT_FALSE(s.enhanced_plane_keys[0] || s.uploaded_sprite_keys[255]);
    EXPECT_EQ(s.slot_widths[12], 0u);

    const SharedGpu kept = s.gpu;
    s.gpu_3d_list_id = 9;
    s.cpu_3d_cache.layer = Layer3d{};
    s.capture_layers[0] = CaptureLayer{};
    s.enhanced_plane_keys[1] = 4;
    s.uploaded_sprite_keys[3] = 5;
    s.slot_widths[5] = 256;
    EXPECT_EQ(set_gpu_3d(s, true, gpu_.setup()), first);
    EXPECT_EQ(s.gpu, kept);
    EXPECT_FALSE(s.gpu_3d_list_id || s.cpu_3d_cache.layer);
    EXPECT_TRUE(s.capture_layers.empty());
    // The same renderer keeps its pools.
    EXPECT_EQ(s.enhanced_plane_keys[1], 4u);
    EXPECT_EQ(s.uploaded_sprite_keys[3], 5u);
    EXPECT_EQ(s.slot_widths[5], 256u);

    // Later settings reach the renderer.
    {
        const GpuLock::Guard r = s.gpu->lock();
        r->texture_map[1] = 1;
        r->atlas_entries = {{0, 0, 0, 0}, {0, 0, 4, 4}};
        r->atlas_cursor_x = 4;
    }
    set_upscale_params(s, {2, 0.25f, 3, 0.125f});  // unchanged: the atlas stays
    EXPECT_EQ(s.gpu->lock()->texture_map.size(), 1u);
    set_upscale_params(s, {1, 0.25f, 3, 0.125f});
    set_texture_folders(s, std::nullopt, fs::path(testing::TempDir()) / "settings_gpu_dump");
    set_textures_index(s, TexturesIndex{{4, "tex/stone"}});
    {
        const GpuLock::Guard r = s.gpu->lock();
        EXPECT_TRUE(r->texture_map.empty() && r->atlas_entries.empty());
        EXPECT_EQ(r->atlas_cursor_x, 0u);
        EXPECT_EQ(r->upscale.texture_sharpness, 1.0f);
        EXPECT_FALSE(r->mods_folder);
        EXPECT_EQ(r->dump_folder, s.dump_dir);
        EXPECT_EQ(r->textures_index, s.textures_index);
    }

    // Off: the renderer goes, and with it the 3D caches, the capture layers and the pool keys.
    s.capture_layers[2] = CaptureLayer{};
    s.cpu_3d_cache.layer = Layer3d{};
    EXPECT_EQ(set_gpu_3d(s, false), std::nullopt);
    EXPECT_FALSE(s.gpu);
    EXPECT_TRUE(s.capture_layers.empty());
    EXPECT_FALSE(s.cpu_3d_cache.layer);
    EXPECT_FALSE(s.enhanced_plane_keys[1] || s.uploaded_sprite_keys[3]);
    EXPECT_EQ(s.slot_widths[5], 0u);
    EXPECT_TRUE(s.interpolated_capture && s.capture_result);
}

TEST(GpuSettingsNoDriver, NoDriverLeavesTheCpu) {
    // With the driver files hidden the loader finds no adapter (the validation layers, which
    // would say so, stay off).
    setenv("VK_DRIVER_FILES", "/nonexistent/none.json", 1);
    setenv("VK_ICD_FILENAMES", "/nonexistent/none.json", 1);
    RendererState s = filled_state();
    const auto result = set_gpu_3d(s, true);
    unsetenv("VK_DRIVER_FILES");
    unsetenv("VK_ICD_FILENAMES");
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(s.gpu);
    EXPECT_TRUE(s.capture_layers.empty());
    EXPECT_FALSE(s.gpu_3d_list_id);
    // Nothing was made or dropped: the pool keys stay as they were.
    EXPECT_TRUE(s.enhanced_plane_keys[0]);
}

TEST(GpuLockTest, AHolderThatUnwindsPoisonsTheLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RendererState s = new_renderer_state(1, false);
    s.gpu = std::make_shared<GpuLock>(nullptr);
    { const GpuLock::Guard g = s.gpu->lock(); }
    EXPECT_FALSE(s.gpu->poisoned());
    try {
        const GpuLock::Guard g = s.gpu->lock();
        throw std::runtime_error("a failing holder");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(s.gpu->poisoned());
    EXPECT_DEATH(set_textures_index(s, {}), "lock is poisoned");
    EXPECT_DEATH(set_upscale_params(s, {0, 0, 0, 0}), "lock is poisoned");
    EXPECT_DEATH(set_gpu_3d(s, true), "lock is poisoned");
}

}  // namespace
}  // namespace km
