/*
 * Tests the GPU renderer's enhanced-texture atlas on the machine's Vulkan driver: which textures
 * are prepared, where each lands on the atlas's shelves, and how it is later sampled. Each test
 * builds a Scene3d, runs the frame's atlas step through the fixture's frame(), then checks the
 * returned map of (TEXIMAGE_PARAM, palette base) pairs to entry indexes against the renderer's
 * atlas_entries, texture_map, shelf cursor and prepare count. Entry 0 is the placeholder {0, 0, 0,
 * 0} and also what a pair without an entry gets. reset_atlas between rounds drops every placed
 * texture, so the next frame prepares them all again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>

#include <tbb/task_arena.h>

#include "gpu_renderer_fixture.hpp"
#include "guest/vram.hpp"
#include "platform/files.hpp"
#include "render3d/atlas.hpp"
#include "render3d/image_png.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

// The enhanced-texture atlas of the GPU renderer, on the machine's Vulkan driver.

namespace km {
namespace {

using test::attr;
using test::rect;
using test::Scene3d;
using test::teximage;

using Pair = std::pair<std::uint32_t, std::uint32_t>;
using Entry = std::array<std::uint32_t, 4>;

// A direct-colour texture of opaque texels from the seed at a byte offset; its TEXIMAGE_PARAM.
std::uint32_t direct_texture(Scene3d& scene, std::uint32_t offset, std::uint32_t w_log,
                             std::uint32_t h_log, std::uint32_t seed) {
    // The seed goes into a linear congruential generator, so equal seeds give equal texels and
    // therefore equal content keys at any offset.
    std::uint32_t state = seed * 2654435761u + 1;
    // With w_log = h_log = 3 this is 64 x 64 = 4096 texels, or 0x2000 bytes, which is the stride
    // the shelf test places textures at.
    const std::uint32_t texels = (8u << w_log) * (8u << h_log);
    for (std::uint32_t i = 0; i < texels; ++i) {
        state = state * 1664525u + 1013904223u;
        // state >> 17 leaves 15 bits, so v runs from 0x8000 to 0xFFFF with the top bit always set,
        // as the opaque texels above require.
        const std::uint32_t v = 0x8000 | (state >> 17);
        // Each texel is stored low byte first.
        scene.tex_image[offset + 2 * i] = static_cast<std::uint8_t>(v);
        scene.tex_image[offset + 2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return teximage(offset, w_log, h_log, 7);
}

// A small opaque square at (x, y) drawing the texture.
void draw_square(Scene3d& scene, std::uint32_t param, std::uint32_t pltt = 0, double x = 0,
                 double y = 0) {
    scene.list.polygons.push_back(
        rect(attr(0, 31, 0), x, y, x + 4, y + 4, 0.5, {31, 31, 31}, param, pltt));
}

// VRAMCNT bytes: A to D as texture image slots 0 to 3 where `image_banks` has the bank's bit,
// E as texture palette slot 0.
std::array<std::uint8_t, 9> vramcnt(std::uint32_t image_banks) {
    // Index 4 is bank E, mapped as palette slot 0; A to D start at 0 and so stay off unless chosen
    // below.
    std::array<std::uint8_t, 9> bytes = {0, 0, 0, 0, 0x83, 0, 0, 0, 0};
    for (std::uint8_t b = 0; b < 4; ++b)
        if ((image_banks >> b) & 1) bytes[b] = static_cast<std::uint8_t>(0x83 | b << 3);
    return bytes;
}

TextureKey key_of(const Scene3d& scene, std::uint32_t param, std::uint32_t pltt = 0) {
    // value() throws if the bytes give no key, which fails the calling test rather than returning
    // a wrong key.
    return texture_bytes(scene.tex_image, scene.tex_palette, param, pltt).value();
}

// A replacement PNG for the key in folder/textures, each pixel from `colour(x, y)`.
template <class Colour>
void write_replacement(const std::filesystem::path& folder, TextureKey key, std::uint32_t w,
                       std::uint32_t h, Colour colour) {
    // std::size_t keeps w * h * 4 from wrapping in 32 bits for large sizes.
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::array<std::uint8_t, 4> c = colour(x, y);
            // Pixels are row-major RGBA8: pixel (x, y) starts at byte (y * w + x) * 4.
            std::copy(c.begin(), c.end(), rgba.begin() + (std::size_t{y} * w + x) * 4);
        }
    const std::vector<std::uint8_t> png = encode_png_rgba8(w, h, rgba).value();
    // The file name is the key's hex form, so the renderer finds it by content rather than by VRAM
    // address.
    test::write_test_file(folder / "textures" / (key_hex(key) + ".png"),
                          std::string(png.begin(), png.end()));
}

class Atlas : public test::GpuRendererTest {
  protected:
    void SetUp() override {
        GpuRendererTest::SetUp();
        // The renderer may be absent, so the hook is set only when there is one; it counts each
        // texture the renderer prepares.
        if (renderer_) renderer_->prepare_hook = [this](TextureKey) { ++prepared_; };
    }

    // The frame's atlas work as drawing the scene does it; the map it gives.
    AtlasFrameMap frame(const Scene3d& scene,
                        std::span<const std::uint8_t> banks = test::kSceneVramcnt) {
        // The same order as drawing: bus, prepared polygons, a copy of texture VRAM, then the
        // atlas update.
        const MemoryBus bus = test::scene3d_bus(scene, banks);
        const auto draw_list = prepare_polygons(scene.list, 1);
        const TextureVram vram = copy_texture_vram(bus.vram);
        auto map = update_texture_atlas(*renderer_, bus, draw_list, vram);
        EXPECT_TRUE(map) << map.error().text;
        // A failed update has already been recorded as a test failure above; an empty map lets the
        // caller carry on.
        return map ? *map : AtlasFrameMap{};
    }

    // Prepared textures since the last call.
    int prepared() { return prepared_.exchange(0); }

    // Atomic so the count stays exact when the hook runs on several threads, as in the
    // eight-thread test.
    std::atomic<int> prepared_{0};
};

std::uint32_t entry_of(const AtlasFrameMap& map, Pair pair) {
    const auto found = map.find(pair);
    // Pairs with no entry read as 0, the placeholder's index.
    return found == map.end() ? 0 : found->second;
}

TEST_F(Atlas, ShelvesFillLeftToRightThenDownAndLastUntilReset) {
    // Seventeen 64 x 64 textures, upscaled to 256 x 256.
    Scene3d scene;
    for (std::uint32_t i = 0; i < 17; ++i)
        draw_square(scene, direct_texture(scene, 0x2000 * i, 3, 3, i), 0, 5.0 * i, 10);
    std::vector<Entry> expected = {{0, 0, 0, 0}};
    // Sixteen 256-wide entries fill one 4096-wide shelf, so the seventeenth opens a second shelf
    // at row 256.
    for (std::uint32_t i = 0; i < 16; ++i) expected.push_back({256 * i, 0, 256, 256});
    expected.push_back({0, 256, 256, 256});

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);  // the second after a reset
        const AtlasFrameMap map = frame(scene);
        EXPECT_EQ(prepared(), 17);
        EXPECT_EQ(renderer_->atlas_entries, expected);
        for (std::uint32_t i = 0; i < 17; ++i) {
            const GxPolygon& p = scene.list.polygons[i];
            EXPECT_EQ(entry_of(map, {p.teximage_param, p.pltt_base}), i + 1);
        }
        // The cursor and shelf state are those after the seventeenth entry: 256 across on the
        // shelf starting at row 256.
        EXPECT_EQ(renderer_->atlas_cursor_x, 256u);
        EXPECT_EQ(renderer_->shelf_y, 256u);
        EXPECT_EQ(renderer_->shelf_height, 256u);

        // The next frame, the textures at other places and with repeat bits, prepares nothing.
        Scene3d moved;
        for (std::uint32_t i = 0; i < 17; ++i)
            draw_square(moved, direct_texture(moved, 0x40000 + 0x2000 * i, 3, 3, i) | 3u << 16);
        const AtlasFrameMap again = frame(moved);
        EXPECT_EQ(prepared(), 0);
        // Still the placeholder plus 17: known keys reuse their entries instead of adding new
        // ones.
        EXPECT_EQ(renderer_->atlas_entries.size(), 18u);
        EXPECT_EQ(entry_of(again, {moved.list.polygons[16].teximage_param, 0}), 17u);
        // After the reset the second round must rebuild the same layout from the top.
        reset_atlas(*renderer_);
    }
}

TEST_F(Atlas, TallTextureWaitsForTheResetThatFollowsPassing3072Rows) {
    test::TempFolder mods;
    Scene3d scene;
    const std::uint32_t tall = direct_texture(scene, 0, 0, 0, 1);
    const std::uint32_t wide = direct_texture(scene, 0x100, 0, 0, 2);
    const auto grey = [](std::uint32_t, std::uint32_t) {
        return std::array<std::uint8_t, 4>{128, 128, 128, 255};
    };
    write_replacement(mods.path(), key_of(scene, tall), 4, 1200, grey);
    write_replacement(mods.path(), key_of(scene, wide), 16, 100, grey);
    renderer_->mods_folder = mods.path();
    // A full row of shelves down to row 3000.
    renderer_->atlas_cursor_x = 4096;
    renderer_->shelf_y = 2900;
    renderer_->shelf_height = 100;

    draw_square(scene, tall);
    AtlasFrameMap map = frame(scene);
    EXPECT_EQ(prepared(), 1);
    // The 4 x 1200 replacement would need rows 3000 to 4200, so it gets no entry and nothing at
    // all is added, not even the placeholder.
    EXPECT_EQ(entry_of(map, {tall, 0}), 0u);  // 3000 + 1200 rows do not fit
    EXPECT_TRUE(renderer_->atlas_entries.empty());

    draw_square(scene, wide, 0, 10, 10);
    map = frame(scene);
    // A texture that did not fit is not remembered, so it is prepared again on each later frame.
    EXPECT_EQ(prepared(), 2);  // the tall one again
    EXPECT_EQ(entry_of(map, {tall, 0}), 0u);
    EXPECT_EQ(entry_of(map, {wide, 0}), 1u);
    // The 16 x 100 texture fits on a new shelf at row 3000, ending at row 3100.
    EXPECT_EQ(renderer_->atlas_entries, (std::vector<Entry>{{0, 0, 0, 0}, {0, 3000, 16, 100}}));

    // Rows are used down to 3100: the next frame starts afresh.
    map = frame(scene);
    // With rows used past 3072 the atlas resets before this frame, so both textures are prepared
    // again and placed side by side from the top.
    EXPECT_EQ(prepared(), 2);
    EXPECT_EQ(entry_of(map, {tall, 0}), 1u);
    EXPECT_EQ(entry_of(map, {wide, 0}), 2u);
    EXPECT_EQ(renderer_->atlas_entries,
              (std::vector<Entry>{{0, 0, 0, 0}, {0, 0, 4, 1200}, {4, 0, 16, 100}}));
}

TEST_F(Atlas, KeysFollowTheContentNotTheAddress) {
    Scene3d scene;
    // An 8 x 8 16-colour texture at 0x100 with two different palettes (bases 1 and 2), and the
    // same texels and first palette again at 0x400 and base 4.
    const std::uint32_t param = teximage(0x100, 0, 0, 3);
    const std::uint32_t copy = teximage(0x400, 0, 0, 3);
    for (std::uint32_t i = 0; i < 32; ++i) {
        scene.tex_image[0x100 + i] = scene.tex_image[0x400 + i] =
            static_cast<std::uint8_t>(i * 37 + 5);
    }
    for (std::uint32_t i = 0; i < 32; ++i) {
        // The writes overlap, so the palette bytes that each base reads are what the test
        // compares, not the loop itself.
        scene.tex_palette[16 + i] = scene.tex_palette[64 + i] = static_cast<std::uint8_t>(i * 7);
        scene.tex_palette[32 + i] = static_cast<std::uint8_t>(i * 11 + 3);
    }
    draw_square(scene, param, 1);
    draw_square(scene, param, 2, 10);
    draw_square(scene, copy, 4, 20);
    draw_square(scene, param, 1, 30);  // the first one again
    const AtlasFrameMap map = frame(scene);
    // Two keys: base 1 and base 4 read equal bytes, base 2 does not, and the repeated first square
    // is already known.
    EXPECT_EQ(prepared(), 2);
    EXPECT_EQ(renderer_->texture_map.size(), 2u);
    const std::uint32_t first = entry_of(map, {param, 1});
    const std::uint32_t second = entry_of(map, {param, 2});
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(entry_of(map, {copy, 4}), first);
    // The map is keyed by (parameter, base) pairs, so the repeated pair adds no fourth entry while
    // both base 1 and base 4 point at the same entry.
    EXPECT_EQ(map.size(), 3u);
}

TEST_F(Atlas, OnlyTexturesInBanksAToDThatNoCaptureWroteTakePart) {
    Scene3d scene;
    const std::uint32_t in_a = direct_texture(scene, 0, 0, 0, 1);           // slot 0, bank A
    // Offsets 0x40000 and 0x60000 fall in slots 2 and 3; with 0b0111, slot 3 has no bank.
    const std::uint32_t in_c = direct_texture(scene, 0x40000, 0, 0, 2);     // slot 2, bank C
    const std::uint32_t nowhere = direct_texture(scene, 0x60000, 0, 0, 3);  // slot 3, no bank
    for (const std::uint32_t param : {in_a, in_c, nowhere}) draw_square(scene, param);
    // Bit 2 marks C as written by a capture, which keeps its texture out; D's bit has no effect
    // since D is off.
    renderer_->captured_banks = 1u << 2 | 1u << 3;  // C, and D, which is off

    const AtlasFrameMap map = frame(scene, vramcnt(0b0111));
    EXPECT_EQ(prepared(), 1);
    EXPECT_EQ(entry_of(map, {in_a, 0}), 1u);
    EXPECT_FALSE(map.contains({in_c, 0}));
    EXPECT_FALSE(map.contains({nowhere, 0}));

    // Drawn, the captured bank's texture shows its DS texels.
    RenderOptions options;
    options.enhanced_textures = 1;
    Scene3d one = scene;
    one.list.polygons = {rect(attr(0, 31, 0), 0, 0, 8, 8, 0.5, {31, 31, 31}, in_c)};
    const Layer3d layer =
        draw_bus(test::scene3d_bus(one, vramcnt(0b0111)), one.list, 1, 1, options);
    ASSERT_EQ(layer.pixels.size(), 256u * 192);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            const std::size_t i = 0x40000 + 2 * (y * 8 + x);
            // Each pixel must equal the 16-bit DS texel at the same place, read low byte first.
            EXPECT_EQ(layer.pixels[y * 256 + x], scene.tex_image[i] | scene.tex_image[i + 1] << 8)
                << x << ", " << y;
        }
}

TEST_F(Atlas, ReplacementSetsTheEntrySizeAndTheCoordinateScale) {
    test::TempFolder mods;
    Scene3d scene;
    const std::uint32_t param = direct_texture(scene, 0, 2, 2, 9);  // 32 x 32
    const auto colour = [](std::uint32_t x, std::uint32_t y) {
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(2 * x),
                                           static_cast<std::uint8_t>(5 * y), 128, 255};
    };
    write_replacement(mods.path(), key_of(scene, param), 100, 50, colour);
    renderer_->mods_folder = mods.path();
    // The 32 x 32 rectangle covers the texture one texel per pixel.
    scene.list.polygons = {rect(attr(0, 31, 0), 0, 0, 32, 32, 0.5, {31, 31, 31}, param)};

    RenderOptions options;
    options.enhanced_textures = 1;
    const Layer3d layer = draw_bus(test::scene3d_bus(scene), scene.list, 1, 1, options);
    // The entry takes the PNG's 100 x 50 size, not the 32 x 32 of the DS texture.
    EXPECT_EQ(renderer_->atlas_entries, (std::vector<Entry>{{0, 0, 0, 0}, {0, 0, 100, 50}}));
    ASSERT_EQ(layer.pixels.size(), 256u * 192);
    for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) {
            // Each pixel centre is scaled to the PNG's size: x = 31 gives 31.5 * 100 / 32 = 98.4,
            // so column 98 and red 196.
            const auto want = colour(static_cast<std::uint32_t>((x + 0.5) * 100 / 32),
                                     static_cast<std::uint32_t>((y + 0.5) * 50 / 32));
            const std::uint16_t got = layer.pixels[y * 256 + x];
            for (int c = 0; c < 3; ++c) {
                // Channels are five bits each with red lowest; 8-bit values map to 0..31 and may
                // differ by one step.
                EXPECT_NEAR((got >> (5 * c)) & 31, std::round(want[c] * 31 / 255.0), 1)
                    << x << ", " << y << " channel " << c;
            }
        }
}

TEST_F(Atlas, SameEntriesWithOneThreadOrEight) {
    Scene3d scene;
    for (std::uint32_t i = 0; i < 12; ++i) {
        // Sizes vary with i, from 8 up to 64 texels on each side, so placement depends on more
        // than texture order.
        draw_square(scene, direct_texture(scene, 0x2000 * i, i % 4, (i / 4 + i) % 4, i), 0,
                    5.0 * i);
    }
    std::vector<std::vector<Entry>> entries;
    std::vector<std::unordered_map<TextureKey, std::uint32_t>> maps;
    for (const int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        arena.execute([&] { frame(scene); });
        EXPECT_EQ(prepared(), 12);
        entries.push_back(renderer_->atlas_entries);
        maps.push_back(renderer_->texture_map);
        reset_atlas(*renderer_);
    }
    EXPECT_EQ(entries[0].size(), 13u);
    // Entries and the key map must match between one thread and eight, so placement cannot depend
    // on which preparation finishes first.
    EXPECT_EQ(entries[0], entries[1]);
    EXPECT_EQ(maps[0], maps[1]);
}

TEST(AtlasLog, Lines) {
    struct Case {
        TextureKey key;
        std::optional<std::string_view> name;
        std::uint32_t width, height;
        double ms;
        std::uint32_t param;
        std::array<BankOwner, 4> banks;
        std::uint8_t captured;
        const char* line;
    };
    const BankOwner off{};
    const Case cases[] = {
        {0x1234,
         std::nullopt,
         32,
         32,
         12.345678,
         0x0C000200,
         {BankOwner{BankKind::TexImage, 0}, BankOwner{BankKind::TexImage, 1}, off, off},
         0,
         "texture 0000000000001234 (unnamed): -> 32x32 in 12.35 ms; at 0x1000 (slot 0), banks "
         "[TexImage(0), TexImage(1), Off, Off], captured 0b0"},
        {0xfedcba9876543210,
         "chara/face_01",
         100,
         50,
         0.5,
         0x7FFFFFFF,
         {BankOwner{BankKind::Cpu, 0x6000000}, BankOwner{BankKind::TexPalette, 3},
          BankOwner{BankKind::BgExtA, 1}, BankOwner{BankKind::Arm7, 0}},
         0b1010,
         "texture fedcba9876543210 (chara/face_01): -> 100x50 in 0.50 ms; at 0x7fff8 (slot 3), "
         "banks [Cpu(100663296), TexPalette(3), BgExtA(1), Arm7], captured 0b1010"},
    };
    for (const Case& c : cases) {
        const PreparedTexture texture{{}, c.key, c.width, c.height, c.ms};
        // The second case shows 0xFFFF * 8 = 0x7FFF8, which lies in slot 3, 16 hex digits for the
        // key, and banks with no number such as Arm7.
        EXPECT_EQ(texture_log_line(texture, c.name, c.param, c.banks, c.captured), c.line);
    }
}

TEST_F(Atlas, LogVariableIsReadForEachTexture) {
    Scene3d scene;
    const std::uint32_t param = direct_texture(scene, 0x1000, 0, 0, 4);
    draw_square(scene, param);
    renderer_->textures_index =
        std::make_shared<const TexturesIndex>(TexturesIndex{{key_of(scene, param), "model/tex"}});
    struct Case {
        std::optional<std::string> value;
        bool logs;
    };
    // A variable set to the empty string still logs; the 0xff byte value and an unset variable do
    // not.
    const Case cases[] = {{"1", true}, {"", true}, {"\xff", false}, {std::nullopt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset"));
        const test::ScopedEnv env("KM_TEX_LOG", c.value);
        // The reset makes each case prepare, and so log, the texture again.
        reset_atlas(*renderer_);
        testing::internal::CaptureStderr();
        frame(scene);
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(prepared(), 1);
        if (c.logs) {
            // The 8 x 8 texture is reported as 32x32, its prepared size; the time in between
            // varies and is not checked.
            EXPECT_TRUE(text.starts_with(
                fmt::format("texture {} (model/tex): -> 32x32 in ", key_hex(key_of(scene, param)))))
                << text;
            EXPECT_TRUE(
                text.ends_with(" ms; at 0x1000 (slot 0), banks [TexImage(0), "
                               "TexImage(1), TexImage(2), TexImage(3)], captured 0b0\n"))
                << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

}  // namespace
}  // namespace km
