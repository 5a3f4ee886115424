// Frame preparation (the motion history, the interpolated capture and the capture signature)
// and enhanced frames on the CPU (the 3D layer and its cache, the capture layers of a frame and
// the enhanced captures).

#include <gtest/gtest.h>

#include "present/capture.hpp"
#include "present/enhanced_cpu.hpp"
#include "present/ppu_scene.hpp"
#include "present/prepare.hpp"
#include "present/present.hpp"
#include "render3d/raster3d.hpp"
#include "render3d/worker_pool.hpp"

namespace km {
namespace {

// Enabled, source A the 3D layer alone, 256 x 192 into bank A at offset 0.
constexpr u32 capture_3d = 0x81300000;

// A right triangle with its corner at (-0.5 + dx, -0.5) in clip space, of one colour.
GxPolygon triangle(double dx, double red, u32 teximage_param = 0) {
    GxPolygon polygon;
    polygon.polygon_attr = 0x081F00C0;  // opaque, both sides, polygon ID 8
    polygon.teximage_param = teximage_param;
    for (const auto& [x, y] : {std::pair{-0.5, -0.5}, {0.25, -0.5}, {-0.5, 0.5}})
        polygon.vertices.push_back({x + dx, y, 0.25, 1.0, 0, 0, red, 0, 31 - red});
    return polygon;
}

PolygonList list_of(std::vector<GxPolygon> polygons) {
    PolygonList list;
    list.polygons = std::move(polygons);
    return list;
}

// A frame message as a pass ends: the list of buffer swap `identity` and, given a control word,
// the machine's own capture made into the bank.
FrameMessage message(const PolygonList& list, u64 identity, std::optional<u32> control = {}) {
    MemoryBus bus = new_bare_bus();
    bus.gx.list = list;
    bus.gx.list_identity = identity;
    if (control) bus_write(bus, 0x4000064, *control | capture_enable, 4);
    return finish_scene_frame(bus);
}

void prepare(RendererState& state, const FrameMessage& m, std::optional<u32> control = {}) {
    run_on_worker_pool([&] {
        prepare_frame(state, m.snapshot, m.capture_flag, control.value_or(m.capture_control));
    });
}

// The capture of a snapshot with the 3D layer of the list drawn at the console's resolution.
CaptureWrites capture_with(const MemoryBus& snapshot, u32 control, const PolygonList& list) {
    CaptureWrites writes;
    run_on_worker_pool([&] {
        Framebuffer framebuffer = new_framebuffer(256, 0, 192, {});
        rasterise_polygons(framebuffer, snapshot, list);
        const std::vector<u16> plane = framebuffer_to_bgr555(framebuffer);
        writes = compose_capture(snapshot, control, Plane3d(plane));
    });
    return writes;
}

RendererState state_for(u64 resolution, RenderOptions options, bool aa, bool smooth) {
    RendererState state = new_renderer_state(resolution, smooth);
    apply_view_options(state, resolution, options, aa);
    return state;
}

TEST(PrepareFrame, MessageWithoutCaptureForgetsTheLastCapture) {
    for (const u32 flag : {0u, 2u}) {
        RendererState state = state_for(2, {}, false, true);
        state.capture_result = CaptureWrites{1, {{0, 1}}};
        state.interpolated_capture = CaptureLayer{{{0, 1}}, {}, 1, 256, 4};
        state.capture_layers[1] = CaptureLayer{{{2, 3}}, {7}, 1, 128, 1};
        state.motion_history[0x1300000] = list_of({triangle(0, 1)});
        state.cpu_3d_cache = {9, Layer3d{{0x8000}, std::nullopt}};
        const auto layers = state.capture_layers;
        const auto history = state.motion_history;

        const FrameMessage m = message(list_of({triangle(0.25, 5)}), 3);
        run_on_worker_pool([&] { prepare_frame(state, m.snapshot, flag, capture_3d); });
        EXPECT_FALSE(state.capture_result) << flag;
        EXPECT_FALSE(state.interpolated_capture) << flag;
        EXPECT_EQ(state.capture_layers, layers) << flag;
        EXPECT_EQ(state.motion_history, history) << flag;
        EXPECT_EQ(state.cpu_3d_cache.list_identity, 9u) << flag;
    }
}

// The first capture is only stored; the second with the same key and structure is captured
// again from the list halfway between the two, which the plain path lays over the bank without
// any capture layer.
TEST(PrepareFrame, SecondCaptureIsDrawnHalfway) {
    RendererState state = state_for(1, {}, false, true);
    const PolygonList first = list_of({triangle(0, 10), triangle(-0.25, 2)});
    const PolygonList second = list_of({triangle(0.25, 20), triangle(-0.25, 6)});
    const PolygonList midpoint = list_of({triangle(0.125, 15), triangle(-0.25, 4)});

    const FrameMessage one = message(first, 1, capture_3d);
    prepare(state, one);
    EXPECT_FALSE(state.capture_result);
    ASSERT_EQ(state.motion_history.size(), 1u);
    EXPECT_EQ(state.motion_history.at(0x01300000), first);

    const FrameMessage two = message(second, 2, capture_3d);
    prepare(state, two);
    ASSERT_TRUE(state.capture_result);
    EXPECT_EQ(*state.capture_result, capture_with(two.snapshot, capture_3d, midpoint));
    // The machine's capture of the second list is not what the result holds.
    EXPECT_NE(*state.capture_result, capture_with(two.snapshot, capture_3d, second));
    EXPECT_FALSE(state.interpolated_capture);
    EXPECT_TRUE(state.capture_layers.empty());
    EXPECT_EQ(state.motion_history.at(0x01300000), second);
}

TEST(PrepareFrame, HistoryKeyIsTheWordWithoutBit31) {
    const struct {
        u32 first;
        u32 second;
        bool interpolated;
    } cases[] = {
        {0x81300000, 0x01300000, true},  {0x01300000, 0x81300000, true},
        {0x81300000, 0x81300000, true},  {0x81300000, 0x81310000, false},  // another bank
        {0x81300000, 0x81300010, false},                                   // another blend factor
    };
    for (const auto& c : cases) {
        RendererState state = state_for(1, {}, false, true);
        prepare(state, message(list_of({triangle(0, 10)}), 1, c.first), c.first);
        EXPECT_TRUE(state.motion_history.contains(c.first & ~capture_enable));
        prepare(state, message(list_of({triangle(0.25, 20)}), 2, c.second), c.second);
        EXPECT_EQ(state.capture_result.has_value(), c.interpolated)
            << std::hex << c.first << " " << c.second;
    }
}

TEST(PrepareFrame, DifferentStructureIsNotInterpolated) {
    GxPolygon quad = triangle(0.25, 20);
    quad.vertices.push_back({0.5, 0.5, 0.25, 1, 0, 0, 20, 0, 11});
    GxPolygon palette = triangle(0.25, 20);
    palette.pltt_base = 3;
    const struct {
        const char* what;
        PolygonList previous;
        PolygonList current;
    } cases[] = {
        {"no polygons before", list_of({}), list_of({})},
        {"another count", list_of({triangle(0, 10)}),
         list_of({triangle(0.25, 20), triangle(0, 1)})},
        {"another vertex count", list_of({triangle(0, 10)}), list_of({quad})},
        {"another TEXIMAGE_PARAM", list_of({triangle(0, 10)}),
         list_of({triangle(0.25, 20, 0x10000000)})},
        {"another PLTT_BASE", list_of({triangle(0, 10)}), list_of({palette})},
    };
    for (const auto& c : cases) {
        RendererState state = state_for(1, {}, false, true);
        prepare(state, message(c.previous, 1, capture_3d));
        prepare(state, message(c.current, 2, capture_3d));
        EXPECT_FALSE(state.capture_result) << c.what;
        EXPECT_EQ(state.motion_history.at(0x01300000), c.current) << c.what;
        EXPECT_FALSE(interpolate_motion(c.previous, c.current)) << c.what;
    }
}

TEST(PrepareFrame, SmoothMotionOffFillsTheHistoryOnly) {
    for (const u64 resolution : {1u, 2u}) {
        RendererState state = state_for(resolution, {}, false, false);
        const PolygonList second = list_of({triangle(0.25, 20)});
        prepare(state, message(list_of({triangle(0, 10)}), 1, capture_3d));
        prepare(state, message(second, 2, capture_3d));
        EXPECT_FALSE(state.capture_result) << resolution;
        EXPECT_FALSE(state.interpolated_capture) << resolution;
        EXPECT_EQ(state.motion_history.at(0x01300000), second) << resolution;
        // The enhanced path still keeps the bank's own capture.
        EXPECT_EQ(state.capture_layers.size(), resolution == 1 ? 0u : 1u) << resolution;
    }
}

TEST(PrepareFrame, CaptureSignatureWrapsInTheBank) {
    MemoryBus bus = new_bare_bus();
    Bytes& bank = bus.vram.banks[2];
    for (u64 i = 0; i < bank.size(); ++i) bank[i] = static_cast<u8>(i * 7 + (i >> 8));
    const auto half = [&](u64 offset) {
        return static_cast<u16>(bank[offset] | bank[offset + 1] << 8);
    };

    // 128 x 128 at write offset 3: 0x18000 up to exactly the bank's last halfword.
    const CaptureControl small = decode_capture_control(0x800E0000);
    EXPECT_EQ(small.key, 0x000E0000u);
    EXPECT_EQ(small.bank, 2u);
    EXPECT_EQ(small.write_offset, 0x18000u);
    EXPECT_EQ(small.width * small.height, 16384u);
    const auto a = capture_signature(bus, 2, small.write_offset, 16384);
    ASSERT_EQ(a.size(), 16384u);
    EXPECT_EQ(a[0], (CaptureWrite{0x18000, half(0x18000)}));
    EXPECT_EQ(a[1].offset, 0x18002u);
    EXPECT_EQ(a.back(), (CaptureWrite{0x1FFFE, half(0x1FFFE)}));

    // 256 x 128 at the same offset runs on past 0x1FFFE to 0.
    const CaptureControl large = decode_capture_control(0x802E0000);
    EXPECT_EQ(large.width * large.height, 32768u);
    const auto b = capture_signature(bus, 2, large.write_offset, 32768);
    EXPECT_EQ(b[16383].offset, 0x1FFFEu);
    EXPECT_EQ(b[16384], (CaptureWrite{0, half(0)}));
    EXPECT_EQ(b.back(), (CaptureWrite{0x7FFE, half(0x7FFE)}));
}

ScreenImages render(RendererState& state, MemoryBus& snapshot,
                    std::vector<u32>* layer_slots = nullptr) {
    ScreenImages screens;
    run_on_worker_pool([&] { screens = render_frame(state, snapshot, layer_slots); });
    return screens;
}

std::array<u8, 4> pixel(const std::vector<u8>& image, u64 width, u64 x, u64 y) {
    const u64 i = (y * width + x) * 4;
    return {image[i], image[i + 1], image[i + 2], image[i + 3]};
}

// The 3D layer is keyed by the list's identity alone: a clear colour changed without a buffer
// swap still shows the layer drawn before; a new swap draws it again.
TEST(EnhancedCpu, LayerDrawnOncePerBufferSwap) {
    MemoryBus bus = new_bare_bus();
    bus_write(bus, 0x4000000, 0x10108, 4);  // engine A: BG0 is the 3D layer
    bus_write(bus, 0x4000304, 0x8000, 2);
    bus_write(bus, 0x4000350, 0x001F001F, 4);  // clear colour red, opaque
    bus.gx.list_identity = 1;
    RendererState state = state_for(2, {}, false, false);
    const std::array<u8, 4> red{255, 0, 0, 255}, blue{0, 0, 255, 255};

    EXPECT_EQ(pixel(render(state, bus).top, 512, 300, 200), red);
    bus_write(bus, 0x4000350, 0x001F7C00, 4);  // blue
    EXPECT_EQ(pixel(render(state, bus).top, 512, 300, 200), red);
    bus.gx.list_identity = 2;
    EXPECT_EQ(pixel(render(state, bus).top, 512, 300, 200), blue);
    EXPECT_EQ(state.cpu_3d_cache.list_identity, 2u);
}

// The layer of a triangle with edge marking: rasterised at the resolution, or at twice the
// resolution with the outline width doubled and reduced 2 x 2 with its coverage: the same as
// drawing the whole framebuffer and converting or reducing it.
TEST(EnhancedCpu, LayerSizesAndOutlines) {
    MemoryBus bus = new_bare_bus();
    bus_write(bus, 0x4000060, 1u << 5, 4);                // edge marking
    bus_write(bus, 0x4000332, 0x03E0, 2);                 // edge colour of IDs 8 to 15
    const PolygonList list = list_of({triangle(0, 10)});  // ID 8 over the clear plane's 0

    const struct {
        u64 resolution;
        u64 outline;
        bool aa;
    } cases[] = {{2, 1, true}, {2, 1, false}, {1, 3, true}, {3, 3, false}};
    for (const auto& c : cases) {
        RenderOptions options;
        options.outline_width = c.outline;
        options.smooth_toon_shading = 1;
        const RendererState state = state_for(c.resolution, options, c.aa, false);
        Layer3d layer;
        run_on_worker_pool([&] { layer = render_3d_layer(state, bus, list); });
        const u64 w = 256 * c.resolution, h = 192 * c.resolution;
        ASSERT_EQ(layer.pixels.size(), w * h) << c.resolution;
        EXPECT_EQ(layer.coverage.has_value(), c.aa) << c.resolution;

        // Drawn independently at the rasterising size with a given outline width.
        const auto drawn = [&](u64 outline) {
            const u64 s = c.aa ? 2 * c.resolution : c.resolution;
            RenderOptions o = options;
            o.outline_width = outline;
            Framebuffer framebuffer = new_framebuffer(256 * s, 0, 192 * s, o);
            run_on_worker_pool([&] { rasterise_polygons(framebuffer, bus, list); });
            if (!c.aa) return Layer3d{collect_bgr555(framebuffer.colour), std::nullopt};
            DownsampledImage reduced = downsample_framebuffer(framebuffer, 2);
            return Layer3d{std::move(reduced.pixels), std::move(reduced.coverage)};
        };
        const Layer3d expected = drawn(c.aa ? 2 * c.outline : c.outline);
        EXPECT_EQ(layer.pixels, expected.pixels) << c.resolution;
        EXPECT_EQ(layer.coverage, expected.coverage) << c.resolution;
        if (c.aa) {
            EXPECT_NE(layer.pixels, drawn(c.outline).pixels) << c.resolution;
        }
    }
}

// The interpolated capture comes first and untested; the bank layers follow only while their
// signatures stand in their banks (an empty one always does). Each path takes only the layers
// of its kind: pixels on the CPU, a pool slot on the GPU.
TEST(EnhancedCpu, FrameLayersPutTheInterpolatedCaptureFirst) {
    MemoryBus bus = new_bare_bus();
    bus.vram.banks[1][0x10] = 0x34;
    bus.vram.banks[1][0x11] = 0x12;
    RendererState state = state_for(2, {}, false, false);
    state.capture_layers[0] = CaptureLayer{{}, {}, 0, 256, 0};  // in a pool slot
    state.capture_layers[1] = CaptureLayer{{{0x10, 0x1234}}, {7}, 1, 256, 1};
    state.capture_layers[2] = CaptureLayer{{{0x10, 0x1234}}, {7}, 2, 256, 2};  // bank 2 is 0
    state.capture_layers[3] = CaptureLayer{{}, {7}, 3, 128, 3};
    state.interpolated_capture = CaptureLayer{{{0, 5}}, {7}, 0, 256, interpolated_capture_slot};

    const auto slots_of = [&](bool on_gpu) {
        std::vector<u32> slots;
        for (const CaptureLayer* layer : frame_capture_layers(state, bus, on_gpu))
            slots.push_back(layer->slot);
        return slots;
    };
    EXPECT_EQ(slots_of(false), (std::vector<u32>{4, 1, 3}));
    EXPECT_EQ(slots_of(true), (std::vector<u32>{0}));

    bus.vram.banks[1][0x11] = 0x13;  // one byte of bank 1's capture overwritten
    EXPECT_EQ(slots_of(false), (std::vector<u32>{4, 3}));
    // The interpolated capture made on the GPU is not shown on the CPU, and the other way round.
    state.interpolated_capture->pixels.clear();
    EXPECT_EQ(slots_of(false), (std::vector<u32>{3}));
    EXPECT_EQ(slots_of(true), (std::vector<u32>{4, 0}));
}

TEST(EnhancedCpu, SmoothToonAloneTakesTheCpuPath) {
    RenderOptions options;
    options.smooth_toon_shading = 1;
    RendererState state = state_for(1, options, false, false);
    ASSERT_EQ(choose_frame_path(state), FramePath::Cpu);
    FrameMessage m = message(list_of({triangle(0, 10)}), 4);
    const ScreenImages screens = render(state, m.snapshot);
    EXPECT_EQ(screens.top.size(), 256u * 192 * 4);
    EXPECT_EQ(screens.bottom.size(), 256u * 192 * 4);
    ASSERT_TRUE(state.cpu_3d_cache.layer);
    EXPECT_EQ(state.cpu_3d_cache.list_identity, 4u);
    EXPECT_EQ(state.cpu_3d_cache.layer->pixels.size(), 256u * 192);
}

// At resolution 1 without anti-aliasing the enhanced capture of the 3D layer is the machine's.
TEST(EnhancedCpu, CaptureAtResolutionOneIsTheMachines) {
    RenderOptions options;
    options.texture_filtering = 1;
    RendererState state = state_for(1, options, false, false);
    prepare(state, message(list_of({triangle(0, 10)}), 1, 0x81350000));
    ASSERT_EQ(state.capture_layers.size(), 1u);
    const CaptureLayer& layer = state.capture_layers.at(1);
    EXPECT_EQ(layer.bank, 1u);
    EXPECT_EQ(layer.slot, 1u);
    EXPECT_EQ(layer.width, 256u);
    ASSERT_EQ(layer.signature.size(), 256u * 192);
    EXPECT_EQ(layer.signature.front().offset, 0x8000u);
    ASSERT_EQ(layer.pixels.size(), layer.signature.size());
    u64 drawn = 0;
    for (std::size_t i = 0; i < layer.pixels.size(); ++i) {
        ASSERT_EQ(layer.pixels[i], layer.signature[i].value) << i;
        drawn += layer.pixels[i] >> 15;
    }
    EXPECT_GT(drawn, 1000u);
}

// Two enhanced captures with interpolation: the bank's own layer and the interpolated one, the
// capture result, and the frames' capture-layer lists.
TEST(EnhancedCpu, CaptureWithInterpolatedList) {
    RendererState state = state_for(2, {}, true, true);
    FrameMessage one = message(list_of({triangle(0, 10)}), 1, capture_3d);
    prepare(state, one);
    std::vector<u32> slots;
    render(state, one.snapshot, &slots);
    EXPECT_EQ(slots, (std::vector<u32>{0}));

    FrameMessage two = message(list_of({triangle(0.25, 20)}), 2, capture_3d);
    prepare(state, two);
    ASSERT_TRUE(state.capture_result);
    EXPECT_EQ(*state.capture_result,
              capture_with(two.snapshot, capture_3d, list_of({triangle(0.125, 15)})));
    ASSERT_EQ(state.capture_layers.size(), 1u);
    const CaptureLayer& own = state.capture_layers.at(0);
    EXPECT_EQ(own.slot, 0u);
    EXPECT_EQ(own.signature, capture_signature(two.snapshot, 0, 0, 256 * 192));
    EXPECT_EQ(own.pixels.size(), 512u * 384);
    ASSERT_TRUE(state.interpolated_capture);
    const CaptureLayer& halfway = *state.interpolated_capture;
    EXPECT_EQ(halfway.slot, interpolated_capture_slot);
    EXPECT_EQ(halfway.bank, 0u);
    EXPECT_EQ(halfway.width, 256u);
    EXPECT_EQ(halfway.signature, state.capture_result->writes);
    EXPECT_EQ(halfway.pixels.size(), 512u * 384);
    EXPECT_NE(halfway.pixels, own.pixels);

    // The capture result replaces the bank's content, so the bank's own layer drops out.
    render(state, two.snapshot, &slots);
    EXPECT_EQ(slots, (std::vector<u32>{4}));
    // The next message forgets the interpolated capture: the machine's capture shows again.
    FrameMessage three = message(list_of({triangle(0.5, 30)}), 3);
    three.snapshot.vram.banks[0] = two.snapshot.vram.banks[0];
    prepare(state, three);
    render(state, three.snapshot, &slots);
    EXPECT_EQ(slots, (std::vector<u32>{0}));
}

}  // namespace
}  // namespace km
