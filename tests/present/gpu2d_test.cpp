// The GPU 2D compositor on the machine's Vulkan driver (Mesa's software one on the test
// machines) with the validation layers on: against the CPU compositor on random scenes, the
// records' source words, and hand-made records for what only the GPU path has (replaced
// sprites, planes in the pool, the pool's sizing).

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "present/capture.hpp"
#include "present/gpu2d.hpp"
#include "present/ppu_rig.hpp"
#include "present/ppu_scaled.hpp"
#include "render3d/gpu3d.hpp"
#include "render3d/worker_pool.hpp"
#include "support/vulkan_libraries.hpp"

namespace km {
namespace {

using test::bgr;
using test::first_difference;
using test::PpuRig;
using test::random_scene;

constexpr std::array<PlaneUse, 4> no_planes{};

// A random 3D layer at scale s, about half of it drawn, with a random coverage plane or none.
Layer3d random_layer(u32 seed, u64 s, bool coverage) {
    std::mt19937 random(seed);
    Layer3d layer;
    layer.pixels.resize(screen_pixels * s * s);
    for (u16& p : layer.pixels) p = static_cast<u16>(random());
    if (coverage) {
        layer.coverage.emplace(layer.pixels.size());
        for (u8& c : *layer.coverage) c = static_cast<u8>(random() % 17);
    }
    return layer;
}

Gpu2dFrame records_of(const MemoryBus& bus, u32 engine,
                      std::span<const CaptureLayer* const> layers = {}, bool capture = false,
                      const std::array<PlaneUse, 4>& planes = no_planes,
                      std::span<const u8> replaced = {}) {
    Gpu2dFrame frame;
    run_on_worker_pool(
        [&] { frame = build_gpu2d_records(bus, engine, layers, capture, planes, replaced); });
    return frame;
}

// A shown frame of hand-made records: every DS pixel gets `record`.
Gpu2dFrame uniform_frame(Gpu2dRecord record, u32 backdrop = 0, u32 bldcnt = 0,
                         u32 bg0_priority = 0) {
    Gpu2dFrame frame;
    frame.show = 1;
    frame.records.assign(screen_pixels, record);
    frame.backdrop = backdrop;
    frame.bldcnt = bldcnt;
    frame.bg0_priority = bg0_priority;
    return frame;
}

u32 candidate(u32 colour, u32 layer, u32 priority, u32 alpha = 0) {
    return 0x80000000u | alpha << 20 | priority << 18 | layer << 15 | colour;
}

// The RGBA8 word of a BGR555 colour without master brightness.
u32 rgba_word(u32 c) {
    const auto v = test::rgba_of(c);
    return v[0] | v[1] << 8 | v[2] << 16 | u32{v[3]} << 24;
}

u32 word_at(const std::vector<u8>& image, u64 width, u64 x, u64 y) {
    u32 w;
    std::memcpy(&w, image.data() + (y * width + x) * 4, 4);
    return w;
}

class Gpu2d : public ::testing::Test {
  protected:
    void SetUp() override { renderer_ = make_renderer(); }

    std::unique_ptr<GpuRenderer> make_renderer(
        std::function<void(gpu::DeviceDescriptor&)> adjust = {}) {
        auto messages = messages_;
        auto made = new_gpu_renderer(
            {.instance = {.validation = true,
                          .on_message =
                              [messages](std::string_view text) { messages->emplace_back(text); }},
             .adjust_device_request = std::move(adjust)});
        EXPECT_TRUE(made) << made.error().text;
        test::keep_vulkan_libraries_loaded();
        return made ? std::move(*made) : nullptr;
    }

    void TearDown() override {
        renderer_.reset();
        for (const std::string& message : *messages_) ADD_FAILURE() << "validation: " << message;
    }

    std::pair<std::vector<u8>, std::vector<u8>> display(u64 s, const Gpu2dFrame& a,
                                                        const Gpu2dFrame& b, bool use_3d = false,
                                                        const SlotWidths& widths = {}) {
        auto screens = gpu2d_display(*renderer_, s, a, b, use_3d, 0, widths);
        EXPECT_TRUE(screens) << screens.error().text;
        return screens ? std::move(*screens) : std::pair<std::vector<u8>, std::vector<u8>>{};
    }

    std::vector<u32> slot_words(u64 s, u32 slot, u64 count) {
        auto words = read_gpu2d_pool_slot(*renderer_, s, slot, count);
        EXPECT_TRUE(words) << words.error().text;
        return words ? std::move(*words) : std::vector<u32>{};
    }

    std::shared_ptr<std::vector<std::string>> messages_ =
        std::make_shared<std::vector<std::string>>();
    std::unique_ptr<GpuRenderer> renderer_;
};

TEST_F(Gpu2d, DisplayEqualsTheCpuCompositor) {
    // Random scenes (white screens, VRAM display and windows among them) with a random 3D layer
    // on engine A, with and without coverage, at s = 1 to 4.
    for (u64 s = 1; s <= 4; ++s) {
        for (u32 seed = 1; seed <= 3; ++seed) {
            const MemoryBus bus = random_scene(300 + 10 * static_cast<u32>(s) + seed, seed != 3);
            const Layer3d layer = random_layer(seed, s, seed == 2);
            ASSERT_TRUE(write_gpu3d_layer(*renderer_, layer, s, 0));
            const auto [a, b] = display(s, records_of(bus, 0), records_of(bus, 1), true);

            ScaledInputs with_3d;
            with_3d.scale = s;
            with_3d.use_layer_3d(layer);
            ScaledInputs without_3d;
            without_3d.scale = s;
            std::vector<u8> cpu_a, cpu_b;
            run_on_worker_pool([&] {
                cpu_a = compose_screen_scaled(bus, 0, with_3d);
                cpu_b = compose_screen_scaled(bus, 1, without_3d);
            });
            EXPECT_EQ(first_difference(a, cpu_a, 256 * s), "") << "A s " << s << " seed " << seed;
            EXPECT_EQ(first_difference(b, cpu_b, 256 * s), "") << "B s " << s << " seed " << seed;
        }
    }
}

// A capture layer over a bank's first 256 x 192 halfwords holding random pixels at scale s.
CaptureLayer random_capture_layer(const MemoryBus& bus, u64 bank, u64 s, u32 seed) {
    std::mt19937 random(seed);
    CaptureLayer layer;
    layer.bank = bank;
    layer.width = 256;
    layer.slot = static_cast<u32>(bank);
    for (u64 n = 0; n < screen_pixels; ++n) {
        const auto v =
            static_cast<u16>(bus.vram.banks[bank][2 * n] | bus.vram.banks[bank][2 * n + 1] << 8);
        layer.signature.push_back({2 * n, v});
    }
    layer.pixels.resize(screen_pixels * s * s);
    for (u16& p : layer.pixels) p = static_cast<u16>(random());
    return layer;
}

std::vector<u32> words_of(std::span<const u16> pixels) {
    return {pixels.begin(), pixels.end()};
}

TEST_F(Gpu2d, CapturesInThePoolShowAsOnTheCpu) {
    // Engine A in mode 5 with an identity direct-colour bitmap as BG3 over bank A and random
    // sprites (bitmap ones, flipped ones) over bank B, both banks held as captures at the scale
    // in pool slots 0 and 1; then engine A's VRAM display of bank A.
    for (u64 s : {1u, 2u, 3u}) {
        MemoryBus bus = random_scene(400 + static_cast<u32>(s));
        test::show_bitmap_over_bank_a(bus, (s % 2) << 14);
        const CaptureLayer fine_a = random_capture_layer(bus, 0, s, 1),
                           fine_b = random_capture_layer(bus, 1, s, 2);
        const std::vector<const CaptureLayer*> layers = {&fine_a, &fine_b};
        SlotWidths widths{};
        widths[0] = widths[1] = 256;
        ASSERT_TRUE(upload_plane(*renderer_, s, 0, words_of(fine_a.pixels)));
        ASSERT_TRUE(upload_plane(*renderer_, s, 1, words_of(fine_b.pixels)));
        ScaledInputs inputs;
        inputs.scale = s;
        inputs.capture_layers = layers;

        for (u32 dispcnt : {0x10000u | 0x1800 | 5, 0x20000u}) {
            bus_write(bus, 0x4000000, dispcnt, 4);
            const Gpu2dFrame a = records_of(bus, 0, layers), b = records_of(bus, 1);
            const auto screens = display(s, a, b, false, widths);
            std::vector<u8> cpu;
            run_on_worker_pool([&] { cpu = compose_screen_scaled(bus, 0, inputs); });
            EXPECT_EQ(first_difference(screens.first, cpu, 256 * s), "")
                << "s " << s << " DISPCNT " << dispcnt;
        }
    }
}

TEST_F(Gpu2d, CaptureEqualsTheCpuCapture) {
    // Source select 0 of the composed screen and of the 3D layer alone, every size, written into
    // a pool slot; the records are made with the capture flag, so forced blank and other
    // display modes still capture the graphics screen.
    u32 seed = 500;
    for (u64 s : {1u, 2u, 3u}) {
        for (u32 control : {0x00000000u, 0x01100000u, 0x00200000u, 0x01300000u, 0x00300000u}) {
            const MemoryBus bus = random_scene(++seed, true);
            const Layer3d layer = random_layer(seed, s, seed % 2 == 0);
            ASSERT_TRUE(write_gpu3d_layer(*renderer_, layer, s, 1));
            const u32 slot = seed % 5;
            const auto done = gpu2d_capture(*renderer_, s, records_of(bus, 0, {}, true), control,
                                            true, 1, slot, SlotWidths{});
            ASSERT_TRUE(done) << done.error().text;
            EXPECT_TRUE(*done);

            ScaledInputs inputs;
            inputs.scale = s;
            inputs.use_layer_3d(layer);
            std::vector<u16> cpu;
            run_on_worker_pool([&] { cpu = compose_capture_scaled(bus, control, inputs); });
            EXPECT_EQ(slot_words(s, slot, cpu.size()), words_of(cpu))
                << "s " << s << " control " << control;
        }
    }
}

TEST_F(Gpu2d, CaptureOfSourceBIsDeclined) {
    const std::vector<u32> held(screen_pixels, 0x1234);
    ASSERT_TRUE(upload_plane(*renderer_, 1, 2, held));
    const Gpu2dFrame frame = uniform_frame({candidate(0x7C00, 1, 0), 0, 0, 0});
    for (u32 select = 1; select <= 3; ++select) {
        const auto done =
            gpu2d_capture(*renderer_, 1, frame, select << 29 | 0x300000, false, 0, 2, {});
        ASSERT_TRUE(done);
        EXPECT_FALSE(*done) << select;
    }
    EXPECT_EQ(slot_words(1, 2, held.size()), held);
}

TEST_F(Gpu2d, HiddenScreenIsWhiteWithoutBrightness) {
    // A drawn screen first, so that the white one must come from its own pass.
    PpuRig rig;
    rig.dispcnt(0, 0x10000);
    rig.bg_colour(0, 0, bgr(3, 9, 27));
    rig.reg(0, 0x6C, 0x8008);  // darken by half
    rig.dispcnt(1, 0x10000);
    const auto drawn = display(2, records_of(rig.bus, 0), records_of(rig.bus, 1));
    ASSERT_NE(word_at(drawn.first, 512, 0, 0), 0xFFFFFFFFu);

    rig.dispcnt(0, 0x10080);  // forced blank
    rig.dispcnt(1, 0);        // display off
    const Gpu2dFrame a = records_of(rig.bus, 0), b = records_of(rig.bus, 1);
    EXPECT_EQ(a.show, 0);
    EXPECT_TRUE(a.records.empty());
    EXPECT_TRUE(b.records.empty());
    const auto [white_a, white_b] = display(2, a, b);
    const std::vector<u8> white(screen_pixels * 4 * 4, 0xFF);
    EXPECT_EQ(white_a, white);
    EXPECT_EQ(white_b, white);
}

TEST_F(Gpu2d, ThreeDLayerOnlyForEngineAAtTheScale) {
    // Records that allow the 3D layer everywhere over a blue backdrop; the layer is red.
    const u16 red = 0x801F, blue = bgr(0, 0, 31);
    const Gpu2dFrame frame = uniform_frame({1u << 26, 0, 0, 0}, blue);
    Layer3d layer;
    layer.pixels.assign(screen_pixels * 4, red);
    ASSERT_TRUE(write_gpu3d_layer(*renderer_, layer, 2, 0));
    const auto [a, b] = display(2, frame, frame, true);
    EXPECT_EQ(word_at(a, 512, 7, 5), rgba_word(red));
    EXPECT_EQ(word_at(b, 512, 7, 5), rgba_word(blue));  // engine B never takes it
    // Not asked for, or drawn at another scale: the placeholder.
    EXPECT_EQ(word_at(display(2, frame, frame, false).first, 512, 7, 5), rgba_word(blue));
    layer.pixels.assign(screen_pixels * 9, red);
    ASSERT_TRUE(write_gpu3d_layer(*renderer_, layer, 3, 0));
    EXPECT_EQ(word_at(display(2, frame, frame, true).first, 512, 7, 5), rgba_word(blue));
}

TEST_F(Gpu2d, ThreeDTakesItsPlaceByKey) {
    // BG0 at priority 1 in front: a 3D pixel of the same key stays behind it, one of a
    // smaller key goes in front; over the backdrop it is on top.
    const u16 green = bgr(0, 31, 0), red = 0x801F;
    Layer3d layer;
    layer.pixels.assign(screen_pixels, red);
    ASSERT_TRUE(write_gpu3d_layer(*renderer_, layer, 1, 0));
    const u32 r3d = 1u << 26;
    const Gpu2dFrame tie = uniform_frame({candidate(green, 0, 1) | r3d, 0, 0, 0}, 0, 0, 1);
    EXPECT_EQ(word_at(display(1, tie, tie, true).first, 256, 0, 0), rgba_word(green));
    const Gpu2dFrame front = uniform_frame({candidate(green, 0, 1) | r3d, 0, 0, 0}, 0, 0, 0);
    EXPECT_EQ(word_at(display(1, front, front, true).first, 256, 0, 0), rgba_word(red));
    const Gpu2dFrame bare = uniform_frame({r3d, 0, 0, 0}, green, 0, 3);
    EXPECT_EQ(word_at(display(1, bare, bare, true).first, 256, 0, 0), rgba_word(red));
}

TEST_F(Gpu2d, FinerPicturesFromThePools) {
    // s = 2. A replaced sprite (OAM 3, texel (1, 0), flipped horizontally) in front of BG1:
    // where its image is transparent BG1 shows; without BG1 the backdrop. A plane candidate
    // shows its picture's colour even where the picture's word is transparent.
    const u64 s = 2;
    const u16 backdrop = bgr(1, 2, 3), bg1 = bgr(4, 5, 6), opaque = bgr(7, 8, 9),
              clear = bgr(10, 11, 12);
    std::vector<u32> sprite(8 * s * 8 * s, 0);
    // Texel (1, 0) at s = 2: sub-pixels (2, 0), (3, 0), (2, 1), (3, 1).
    sprite[2] = 0x8000u | opaque;
    sprite[3] = clear;
    ASSERT_TRUE(upload_sprite(*renderer_, s, 0, 3, 8, sprite));
    ASSERT_TRUE(upload_sprite(*renderer_, s, 1, 3, 8, sprite));  // engine B's own half
    const u32 sprite_source = 0xF8000000u | 3u << 18 | 1u | 1u << 26;
    const Gpu2dFrame over_bg =
        uniform_frame({candidate(0x7FFF, 4, 0), candidate(bg1, 1, 1), sprite_source, 0}, backdrop);
    const Gpu2dFrame alone =
        uniform_frame({candidate(0x7FFF, 4, 0), 0, sprite_source, 0}, backdrop);
    // Mirrored: sub-pixel 0 reads image column 3 (transparent), sub-pixel 1 column 2.
    const auto shown = display(s, over_bg, alone);
    EXPECT_EQ(word_at(shown.first, 512, 0, 0), rgba_word(bg1));
    EXPECT_EQ(word_at(shown.first, 512, 1, 0), rgba_word(opaque));
    EXPECT_EQ(word_at(shown.second, 512, 0, 0), rgba_word(backdrop));
    EXPECT_EQ(word_at(shown.second, 512, 1, 0), rgba_word(opaque));

    // Plane slot 6 (engine A BG1), 16 DS pixels wide; DS pixel (2, 1) of the map.
    std::vector<u32> plane(16 * s * 2 * s, 0);
    plane[(1 * s + 0) * 16 * s + 2 * s + 0] = clear;  // no opaque bit
    plane[(1 * s + 0) * 16 * s + 2 * s + 1] = 0x8000u | opaque;
    ASSERT_TRUE(upload_plane(*renderer_, s, 6, plane));
    SlotWidths widths{};
    widths[6] = 16;
    const u32 plane_source = 0x80000000u | 6u << 27 | 1u << 9 | 2u;
    const Gpu2dFrame planed = uniform_frame({candidate(bg1, 1, 0), 0, plane_source, 0}, backdrop);
    const auto [a, b] = display(s, planed, planed, false, widths);
    EXPECT_EQ(word_at(a, 512, 0, 0), rgba_word(clear));
    EXPECT_EQ(word_at(a, 512, 1, 0), rgba_word(opaque));
}

TEST(Gpu2dRecords, SourceWords) {
    // Engine B: BG1 a 256 x 256 text background scrolled by (5, 3) held in pool slot 10, a
    // replaced 8 x 8 sprite at (16, 16) flipped vertically, a second one not replaced.
    PpuRig rig;
    rig.dispcnt(1, 0x10000 | 0x1200);
    rig.reg(1, 0x0A, 1 << 2 | 1);  // BG1: characters at 0x4000, screen at 0, priority 1
    rig.reg(1, 0x14, 5);
    rig.reg(1, 0x16, 3);
    for (u32 i = 0; i < 32; ++i) rig.w8(PpuRig::bg_vram(1) + 0x4000 + i, 0x11);
    rig.bg_colour(1, 1, bgr(0, 31, 0));
    rig.obj_colour(1, 1, bgr(31, 0, 0));
    for (u32 i = 0; i < 64; ++i) rig.w8(PpuRig::obj_vram(1) + 32 + i / 2, 0x11);
    rig.oam(1, 0, 16, 16 | 1 << 13, 1);
    rig.oam(1, 1, 40, 40, 1);
    for (u32 i = 2; i < 128; ++i) rig.oam(1, i, 0x200, 0, 0);  // hidden
    std::array<PlaneUse, 4> planes{};
    planes[1] = {1, 10};
    std::vector<u8> replaced(128, 0);
    replaced[0] = 1;
    const Gpu2dFrame frame = records_of(rig.bus, 1, {}, false, planes, replaced);
    ASSERT_EQ(frame.records.size(), screen_pixels);
    const auto record = [&](u32 x, u32 y) { return frame.records[y * 256 + x]; };

    // Sprite 0 texel (2, 1) at (18, 17), flipped vertically: texel y 6; BG1 behind it.
    const Gpu2dRecord r = record(18, 17);
    EXPECT_EQ(r[0], candidate(bgr(31, 0, 0), 4, 0) | 1u << 25);
    EXPECT_EQ(r[1], candidate(bgr(0, 31, 0), 1, 1));
    EXPECT_EQ(r[2], 0xF8000000u | 0u << 18 | 6u << 9 | 2u | 1u << 25);
    EXPECT_EQ(r[3], 0x80000000u | 10u << 27 | 20u << 9 | 23u);
    EXPECT_EQ(record(42, 40)[2], 0u);  // sprite 1 is not replaced
    // BG1 alone, over the backdrop: no second candidate.
    const Gpu2dRecord open = record(100, 50);
    EXPECT_EQ(open[1], 0u);
    EXPECT_EQ(open[2], 0x80000000u | 10u << 27 | 53u << 9 | 105u);
    EXPECT_EQ(open[3], 0u);
}

TEST(Gpu2dRecords, VramDisplay) {
    PpuRig rig;
    rig.dispcnt(0, 0x20000 | 1 << 18);  // bank B
    rig.w16(0x4000050, 0x3F41);
    rig.w16(0x400006C, 0x4005);
    rig.bus.vram.banks[1][2 * 300] = 0x34;
    rig.bus.vram.banks[1][2 * 300 + 1] = 0x92;
    CaptureLayer layer;
    layer.bank = 1;
    layer.width = 128;
    layer.slot = 4;
    for (u64 n = 0; n < 128 * 4; ++n) layer.signature.push_back({0x100 + 2 * n, 0});
    const CaptureLayer* layers[] = {&layer};
    const Gpu2dFrame frame = records_of(rig.bus, 0, layers);
    EXPECT_EQ(frame.show, 1);
    EXPECT_EQ(frame.bldcnt, 0u);
    EXPECT_EQ(frame.master_bright, 0x4005u);
    EXPECT_EQ(frame.records[300],
              (Gpu2dRecord{0x80001234u, 0, 0x80000000u | 4u << 27 | 1u << 9 | 44u, 0}));
    EXPECT_EQ(frame.records[0][2], 0u);  // before the captured rectangle
}

TEST(Gpu2dCapacity, ByTheDeviceLimits) {
    // 0x250000 · s² · 4 bytes must fit both the storage binding and the buffer size.
    const u64 full_at_3 = 0x250000ull * 9 * 4;
    struct Case {
        u64 binding, buffer, s;
        u32 capacity;
    };
    for (const Case& c : {Case{full_at_3, full_at_3, 3, 0x40000},
                          {full_at_3 - 4, 1ull << 40, 3, 0x10000},
                          {1ull << 40, full_at_3 - 4, 3, 0x10000},
                          {full_at_3, full_at_3, 4, 0x10000},
                          {full_at_3, full_at_3, 1, 0x40000}}) {
        gpu::Limits limits;
        limits.max_storage_buffer_binding_size = c.binding;
        limits.max_buffer_size = c.buffer;
        EXPECT_EQ(gpu2d_capacity_for(limits, c.s), c.capacity) << c.binding << " " << c.s;
    }
}

TEST_F(Gpu2d, CapacityAndAvailabilityOnTheDevice) {
    const u64 binding = std::min(renderer_->device.limits().max_storage_buffer_binding_size,
                                 renderer_->device.limits().max_buffer_size);
    for (u64 s = 1; s <= 4; ++s) {
        const u32 expected = 0x250000 * s * s * 4 <= binding ? 0x40000u : 0x10000u;
        EXPECT_EQ(gpu2d_plane_capacity(*renderer_, s), expected) << s;
    }
    // Past the binding limit somewhere: unavailable, and nothing is left made.
    u64 s = 5;
    while (0x100000 * s * s * 4 <= binding) ++s;
    EXPECT_FALSE(ensure_gpu2d(*renderer_, s));
    EXPECT_EQ(renderer_->compositor_state, nullptr);
    EXPECT_EQ(gpu2d_plane_capacity(*renderer_, s), 0u);

    // A device asked for a smaller binding limit gets the small capacity at s = 1.
    std::unique_ptr<GpuRenderer> small = make_renderer([](gpu::DeviceDescriptor& d) {
        d.required_limits.max_storage_buffer_binding_size = 0x250000 * 4 - 4;
    });
    ASSERT_TRUE(small);
    EXPECT_EQ(gpu2d_plane_capacity(*small, 1), 0x10000u);
}

TEST_F(Gpu2d, ANewScaleStartsEmptyPools) {
    const std::vector<u32> words(64, 0x8123);
    ASSERT_TRUE(upload_plane(*renderer_, 1, 7, words));
    EXPECT_EQ(slot_words(1, 7, words.size()), words);
    ASSERT_TRUE(ensure_gpu2d(*renderer_, 2));
    EXPECT_EQ(slot_words(1, 7, words.size()), std::vector<u32>(words.size(), 0));
}

}  // namespace
}  // namespace km
