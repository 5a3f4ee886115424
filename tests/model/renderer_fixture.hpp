/*
 * SetUp opens a device whose validation callback appends to a shared message list, and TearDown
 * releases the GPU objects before turning each collected message into a failure. A test builds a
 * ModelRenderer and materials, then calls draw. draw packs its runs into one vertex buffer, calls
 * draw_model_passes, and hands off to probe. probe reads the colour, id, depth and edge targets
 * through a compute entry into ten floats per pixel. expected_edge and edges_match redo the
 * outline pass on the CPU from those probed values. rect supplies quads in clip space for the
 * scenes.
 */
#pragma once
// A model renderer on the machine's Vulkan driver (Mesa's software one on the test machines)
// with the validation layers on: any message of theirs fails the test. Scenes are drawn with
// hand-filled Globals, materials and vertices through draw_model_passes, and the four targets
// are read back by a compute probe.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/model_renderer.hpp"
#include "shaders/model_probe.hpp"
#include "support/vulkan_libraries.hpp"

namespace km::model::test {

using Rgba = std::array<std::uint8_t, 4>;

// A vertex as the main pipelines read it.
struct Vertex {
    std::array<float, 3> position{};
    std::array<float, 3> normal{0, 0, 1};
    std::array<float, 2> texcoord{};
    std::array<float, 3> colour{1, 1, 1};
};
// The four arrays hold 11 floats, so adding, removing or resizing a field breaks the build
// whenever the size no longer equals the pipelines' stride.
static_assert(sizeof(Vertex) == kModelVertexStride);

// The byte a value of 0..1 becomes in an 8-bit target.
inline std::uint8_t unorm8(float v) {
    // The value is clamped before rounding, so out-of-range values saturate. For example, 0.5
    // gives 127.5, which lround turns into 128, and 1.2 gives 255.
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// Globals that put clip space straight onto the vertices (identity rotation, scale 1,
// orthographic: depth = z + 0.5), with outline colour i = (40 + 20 i, 200 - 20 i, 7 i) / 255 and
// a grey-blue background.
inline Globals flat_globals(float edge_radius = 1.0f, float tolerance = 1e-6f) {
    Globals g;
    // This is a row-major 4x4 identity.
    g.rot = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The w component is the depth tolerance that expected_edge reads as g.scale[3].
    g.scale = {1, 1, 1, tolerance};
    // The w component is the outline radius that expected_edge reads as g.mode[3].
    g.mode = {0, 0, 0, edge_radius};
    // There are eight outline colours. For example, i = 7 gives the bytes (180, 60, 49).
    for (std::size_t i = 0; i < 8; ++i)
        g.edge[i] = {(40.0f + 20 * i) / 255, (200.0f - 20 * i) / 255, 7.0f * i / 255, 1};
    g.bg = {60.0f / 255, 70.0f / 255, 80.0f / 255, 1};
    return g;
}

// What the four targets hold at one pixel.
struct ProbedPixel {
    Rgba colour{};
    std::uint32_t id = 0;
    float depth = 0;
    Rgba edge{};
};

struct Probed {
    std::uint32_t width = 0, height = 0;
    std::vector<ProbedPixel> pixels;
    // Pixels are stored row by row, and no bounds check is done.
    const ProbedPixel& at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

class ModelGpuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lambda captures a copy of the shared_ptr, so the message list stays alive for as
        // long as the device holds the callback.
        auto messages = messages_;
        auto made = create_render_device(
            {.validation = true,
             .on_message = [messages](std::string_view text) { messages->emplace_back(text); }});
        // A fatal failure here skips the test body, but TearDown still runs and reports any
        // messages.
        ASSERT_TRUE(made) << "no device on this machine's Vulkan driver";
        device_ = made->device;
        queue_ = made->queue;
        km::test::keep_vulkan_libraries_loaded();
        probe_module_ =
            value(device_.create_shader_module({"model probe", shaders::model_probe()}));
    }

    void TearDown() override {
        // The GPU objects are released before the messages are read, so any message raised while
        // they are released also fails the test.
        probe_module_ = {};
        queue_ = {};
        device_ = {};
        for (const std::string& message : *messages_) ADD_FAILURE() << "validation: " << message;
    }

    template <class T>
    T value(Result<T> result) {
        // A failure is recorded as non-fatal and a default T is returned, so the test carries on
        // with an empty object instead of stopping.
        EXPECT_TRUE(result) << result.error().text;
        return result ? std::move(*result) : T();
    }

    ModelRenderer renderer(std::uint32_t width, std::uint32_t height) {
        return value(
            new_model_renderer(device_, queue_, width, height, gpu::TextureFormat::Rgba8Unorm));
    }

    gpu::Buffer vertex_buffer(const std::vector<Vertex>& vertices) {
        // The size is at least 4 bytes so that an empty list still gets a buffer. The write below
        // is skipped in that case.
        const std::uint64_t size = std::max<std::uint64_t>(vertices.size() * sizeof(Vertex), 4);
        gpu::Buffer buffer = value(
            device_.create_buffer({.label = "test vertices",
                                   .size = size,
                                   .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst}));
        if (!vertices.empty()) {
            EXPECT_TRUE(queue_.write_buffer(buffer, 0,
                                            {reinterpret_cast<const std::uint8_t*>(vertices.data()),
                                             vertices.size() * sizeof(Vertex)}));
        }
        return buffer;
    }

    // A material over `texture` (the renderer's white one when none) sampled as given.
    gpu::BindGroup material(const ModelRenderer& r, const Mat& mat,
                            const ModelTexture* texture = nullptr, bool filtered = false,
                            std::uint32_t wrap_bits = 0) {
        const gpu::Sampler sampler =
            value(device_.create_sampler(material_sampler_descriptor(filtered, wrap_bits)));
        return value(
            make_material_group(r, mat, (texture ? *texture : r.white_texture).view, sampler));
    }

    // Draws the runs (each vertex list one run) and reads the targets back; `camera` as
    // draw_model_passes takes it.
    Probed draw(ModelRenderer& r, const Globals& globals,
                const std::vector<std::pair<std::vector<Vertex>, ModelDraw>>& runs,
                bool camera = false) {
        std::vector<Vertex> vertices;
        std::vector<ModelDraw> draws;
        for (const auto& [run, d] : runs) {
            // Any first_vertex and vertex_count in the given draw are overwritten with the run's
            // place in the joined buffer. For example, runs of 6 and 12 vertices get first_vertex
            // 0 and 6.
            ModelDraw drawn = d;
            drawn.first_vertex = static_cast<std::uint32_t>(vertices.size());
            drawn.vertex_count = static_cast<std::uint32_t>(run.size());
            vertices.insert(vertices.end(), run.begin(), run.end());
            draws.push_back(drawn);
        }
        const gpu::Buffer buffer = vertex_buffer(vertices);
        const auto drawn = draw_model_passes(r, globals, buffer, draws, camera);
        EXPECT_TRUE(drawn) << drawn.error().text;
        return probe(r);
    }

    Probed probe(const ModelRenderer& r) {
        using gpu::TextureSampleType;
        const auto texture = [](std::uint32_t binding, TextureSampleType type) {
            return gpu::BindGroupLayoutEntry{.binding = binding,
                                             .visibility = gpu::ShaderStage::Compute,
                                             .texture = {.sample_type = type}};
        };
        const gpu::BindGroupLayout layout = value(
            device_.create_bind_group_layout({"model probe",
                                              {texture(0, TextureSampleType::UnfilterableFloat),
                                               texture(1, TextureSampleType::Uint),
                                               texture(2, TextureSampleType::Depth),
                                               texture(3, TextureSampleType::UnfilterableFloat),
                                               {.binding = 4,
                                                .visibility = gpu::ShaderStage::Compute,
                                                .buffer = {gpu::BufferBindingType::Storage}}}}));
        // Each pixel takes ten 4-byte floats, so a 4x3 target needs 480 bytes.
        const std::uint64_t bytes = std::uint64_t{r.width} * r.height * 10 * 4;
        const gpu::Buffer output = value(device_.create_buffer(
            {.size = bytes, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc}));
        const gpu::BindGroup group =
            value(device_.create_bind_group({"model probe",
                                             layout,
                                             {{.binding = 0, .texture_view = r.targets.colour_view},
                                              {.binding = 1, .texture_view = r.targets.ids_view},
                                              {.binding = 2, .texture_view = r.targets.depth_view},
                                              {.binding = 3, .texture_view = r.targets.edge_view},
                                              {.binding = 4, .buffer = output}}}));
        const std::vector<float> values =
            run_probe("probe", layout, group, output, bytes, (r.width + 7) / 8, (r.height + 7) / 8);
        Probed probed{r.width, r.height, {}};
        // The floats per pixel are laid out as colour 0-3, id 4, depth 5 and edge 6-9.
        for (std::size_t i = 0; i + 10 <= values.size(); i += 10) {
            const float* v = values.data() + i;
            probed.pixels.push_back({{unorm8(v[0]), unorm8(v[1]), unorm8(v[2]), unorm8(v[3])},
                                     static_cast<std::uint32_t>(v[4]),
                                     v[5],
                                     {unorm8(v[6]), unorm8(v[7]), unorm8(v[8]), unorm8(v[9])}});
        }
        // A short readback, such as the empty result of a failed map, is caught here.
        EXPECT_EQ(probed.pixels.size(), std::size_t{r.width} * r.height);
        return probed;
    }

    // The bytes of one mip level of an uploaded texture.
    std::vector<std::uint8_t> texels(const ModelTexture& texture, std::uint32_t level) {
        const gpu::Texture whole = texture.view.texture();
        const gpu::TextureView view =
            value(whole.create_view({.base_mip_level = level, .mip_level_count = 1}));
        // Each mip level halves the size down to a minimum of 1. For example, a width of 5 at
        // level 2 gives 1.
        const std::uint32_t w = std::max(whole.width() >> level, 1u);
        const std::uint32_t h = std::max(whole.height() >> level, 1u);
        const gpu::BindGroupLayout layout = value(device_.create_bind_group_layout(
            {"texels",
             {{.binding = 0,
               .visibility = gpu::ShaderStage::Compute,
               .texture = {.sample_type = gpu::TextureSampleType::UnfilterableFloat}},
              {.binding = 1,
               .visibility = gpu::ShaderStage::Compute,
               .buffer = {gpu::BufferBindingType::Storage}}}}));
        // The probe writes four floats (16 bytes) per texel, and each float becomes one byte, so
        // the result holds 4 bytes per texel.
        const std::uint64_t bytes = std::uint64_t{w} * h * 16;
        const gpu::Buffer output = value(device_.create_buffer(
            {.size = bytes, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc}));
        const gpu::BindGroup group = value(device_.create_bind_group(
            {"texels",
             layout,
             {{.binding = 0, .texture_view = view}, {.binding = 1, .buffer = output}}}));
        std::vector<std::uint8_t> result;
        for (const float v :
             run_probe("texels", layout, group, output, bytes, (w + 7) / 8, (h + 7) / 8))
            result.push_back(unorm8(v));
        return result;
    }

    std::shared_ptr<std::vector<std::string>> messages_ =
        std::make_shared<std::vector<std::string>>();
    gpu::Device device_;
    gpu::Queue queue_;
    gpu::ShaderModule probe_module_;

  private:
    // The storage buffer is not mappable, so the dispatch's output is copied into a MapRead buffer
    // in the same command buffer. The readback is mapped only after the submit. If the map fails,
    // an empty vector is returned.
    std::vector<float> run_probe(const char* entry, const gpu::BindGroupLayout& layout,
                                 const gpu::BindGroup& group, const gpu::Buffer& output,
                                 std::uint64_t bytes, std::uint32_t groups_x,
                                 std::uint32_t groups_y) {
        const gpu::ComputePipeline pipeline = value(device_.create_compute_pipeline(
            {entry,
             value(device_.create_pipeline_layout({entry, {layout}})),
             {probe_module_, entry}}));
        gpu::Buffer readback = value(device_.create_buffer(
            {.size = bytes, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst}));
        gpu::CommandEncoder encoder = device_.create_command_encoder();
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({entry});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.dispatch_workgroups(groups_x, groups_y);
        pass.end();
        encoder.copy_buffer_to_buffer(output, 0, readback, 0, bytes);
        const gpu::CommandBuffer commands = value(encoder.finish());
        EXPECT_TRUE(queue_.submit(commands));
        const auto mapped = readback.map(gpu::MapMode::Read);
        EXPECT_TRUE(mapped) << mapped.error().text;
        if (!mapped) return {};
        std::vector<float> values(bytes / 4);
        std::memcpy(values.data(), readback.mapped_range().data(), bytes);
        readback.unmap();
        return values;
    }
};

// The outline pass worked out on the CPU from the probed colour, ids and depths.
inline Rgba expected_edge(const Probed& p, const Globals& g, std::uint32_t x, std::uint32_t y) {
    const ProbedPixel& c = p.at(x, y);
    // A background pixel (id 0) never gets an outline.
    if (c.id == 0) return c.colour;
    const float r = g.mode[3];
    std::vector<std::pair<int, int>> offsets;
    // A radius of up to 1.01 tests only the four direct neighbours. A larger radius tests a disc;
    // for example, r = 2 gives reach 2 and 13 offsets. The (0, 0) offset has the same id, so it
    // never triggers an outline.
    if (r <= 1.01f) {
        offsets = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    } else {
        const int reach = static_cast<int>(std::ceil(r));
        for (int dy = -reach; dy <= reach; ++dy)
            for (int dx = -reach; dx <= reach; ++dx)
                if (static_cast<float>(dx * dx + dy * dy) <= r * r) offsets.emplace_back(dx, dy);
    }
    for (const auto& [dx, dy] : offsets) {
        // Neighbours past the border are clamped to the edge pixel.
        const int nx = std::clamp(static_cast<int>(x) + dx, 0, static_cast<int>(p.width) - 1);
        const int ny = std::clamp(static_cast<int>(y) + dy, 0, static_cast<int>(p.height) - 1);
        const ProbedPixel& n = p.at(static_cast<std::uint32_t>(nx), static_cast<std::uint32_t>(ny));
        // An outline is drawn where the ids differ and this pixel is not behind the neighbour by
        // more than the tolerance, so the nearer side (or both, when the depths are equal) gets
        // the outline.
        if (n.id != c.id && c.depth <= n.depth + g.scale[3]) {
            // The colour index is (id - 1) / 8, capped at 7. For example, ids 1-8 use colour 0,
            // ids 9-16 use colour 1, and ids from 57 up use colour 7.
            const auto& e = g.edge[std::min(7u, (c.id - 1) >> 3)];
            return {unorm8(e[0]), unorm8(e[1]), unorm8(e[2]), 255};
        }
    }
    return c.colour;
}

// Every pixel's outline output is what the CPU makes of the probed targets.
inline ::testing::AssertionResult edges_match(const Probed& p, const Globals& g) {
    // Only the first differing pixel is reported.
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            if (const Rgba want = expected_edge(p, g, x, y); p.at(x, y).edge != want)
                return ::testing::AssertionFailure()
                       << "outline output at (" << x << ", " << y << ") differs from the CPU's";
    return ::testing::AssertionSuccess();
}

// Two clockwise triangles (front faces) over the pixels [x0, x1) x [y0, y1) of a width x
// height target, rows from the top, at clip depth z.
inline std::vector<Vertex> rect(std::uint32_t width, std::uint32_t height, float x0, float y0,
                                float x1, float y1, float z = 0,
                                std::array<float, 3> colour = {1, 1, 1}) {
    // cx maps pixel x to clip space, with 0 giving -1 and width giving 1; for example, x = 2 of 8
    // gives -0.5. cy flips the axis, so row 0 gives +1.
    const auto cx = [&](float x) { return 2 * x / width - 1; };
    const auto cy = [&](float y) { return 1 - 2 * y / height; };
    // The texcoord carries the pixel coordinates themselves.
    const Vertex tl{{cx(x0), cy(y0), z}, {0, 0, 1}, {x0, y0}, colour};
    const Vertex tr{{cx(x1), cy(y0), z}, {0, 0, 1}, {x1, y0}, colour};
    const Vertex br{{cx(x1), cy(y1), z}, {0, 0, 1}, {x1, y1}, colour};
    const Vertex bl{{cx(x0), cy(y1), z}, {0, 0, 1}, {x0, y1}, colour};
    return {tl, tr, br, tl, br, bl};
}

}  // namespace km::model::test
