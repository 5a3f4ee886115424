// One frame of the model renderer: Globals, vertices, textures and material bind groups, the
// passes, the composite and the read-back.

#include "model/model_frame.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "model/vector_math.hpp"
#include "render3d/float_image.hpp"

namespace km::model {
namespace {

// Lights 0, 1 and 2 shine at these strengths in every mode.
constexpr std::array<double, 3> kLightIntensity = {1.0, 16.0 / 31.0, 8.0 / 31.0};
// The orbit and look-at views put the orthographic depth range over the model's radius.
constexpr double kDepthSpan = 0.45;
// This is the fourth scale entry for the look-at and camera views; the orbit view computes its
// own.
constexpr double kCameraTolerance = 1e-6;

// The column-major 4 x 4 of a rotation (by rows) followed by a translation.
std::array<float, 16> transform(const Matrix3& rows, const Vector3& translation) {
    // Entry (row r, column c) goes to index 4c + r, so row 0 column 2 lands at m[8] and the
    // translation fills indices 12 to 14.
    std::array<float, 16> m{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[4 * c + r] = static_cast<float>(rows[3 * r + c]);
        m[12 + r] = static_cast<float>(translation[r]);
    }
    m[15] = 1;
    return m;
}

// Narrows each double to float, for the Globals fields.
template <std::size_t N>
std::array<float, N> floats(const std::array<double, N>& values) {
    std::array<float, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<float>(values[i]);
    return out;
}

double radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

// The look-at camera: the eye and target mirrored in x, the view's axes from the direction of
// sight.
void look_at_view(Globals& g, const LookAt& look, double aspect, double radius) {
    // Mirroring x in both eye and target keeps the sight direction consistent with that flip.
    const Vector3 eye{-look.eye[0], look.eye[1], look.eye[2]};
    const Vector3 target{-look.target[0], look.target[1], look.target[2]};
    const Vector3 sight = target - eye;
    // The 1e-12 floor keeps an eye on the target from dividing by zero.
    const Vector3 z = sight / std::max(length(sight), 1e-12);
    // x is the horizontal direction perpendicular to the sight. For z = (0,0,1) it is (1,0,0).
    // Looking straight up or down gives a zero x rather than a division by zero.
    const Vector3 x = Vector3{z[2], 0, -z[0]} / std::max(std::hypot(z[2], z[0]), 1e-12);
    const Vector3 y = cross(z, x);
    // The rows are the camera axes, and the translation is minus the eye expressed in those axes,
    // so the eye maps to the origin.
    g.rot = transform({x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]},
                      {-dot(x, eye), -dot(y, eye), -dot(z, eye)});
    // A 90 degree field of view gives f = 1, so the x scale is 1/aspect and the y scale is 1.
    const double f = std::tan(radians(look.fov_degrees) / 2);
    g.scale = floats<4>({1 / (f * aspect), 1 / f, kDepthSpan / radius, kCameraTolerance});
    g.persp = {0, 5, 4000, 2};
}

// The orbit about the model's centre, fitted to the target by the model's half width.
void orbit_view(Globals& g, const ModelRenderer& r, const ModelView& view) {
    const Matrix3 rotation = yaw_pitch_rotation(view.yaw, view.pitch);
    // The translation is minus the rotated centre, so the centre lands at the origin.
    g.rot = transform(rotation, -1.0 * transform_direction(rotation, view.centre));
    const double w = r.width, h = r.height, radius = view.radius;
    // An 800 x 600 target with zoom 1 and half width 2 gives s = 600 * 0.9 / 2 = 270, so the
    // scales are 270/800 and 270/600.
    const double s = std::min(w, h) * 0.9 * view.zoom / view.half_width;
    double tolerance = 0.001 * kDepthSpan / radius;
    if (r.projection.kind == ProjectionKind::Perspective) {
        // The camera sits at least 1.15 radii away. With distance 3 and radius 10, d = 30, the
        // near plane is 19.5 and the far plane is 41.
        const double d = std::max(r.projection.distance, 1.15) * radius;
        g.persp = floats<4>({d, d - 1.05 * radius, d + 1.1 * radius, 1});
        tolerance = 1e-5;
    }
    g.scale = floats<4>({s / w, s / h, kDepthSpan / radius, tolerance});
}

// The ModelDraw of a range: its material's bind group, found by the Mat, the texture and the
// wrap bits, or made with the sampler of (filtered, wrap bits), itself made once.
Result<gpu::BindGroup> material_group(ModelRenderer& r, const DrawMaterial& m) {
    // Untextured materials bind the white texture.
    const ModelTexture* texture = &r.white_texture;
    if (m.texture) {
        const auto found = r.textures.find(m.texture);
        // render_model uploads every material's texture before building groups, so this only fires
        // for textures uploaded no other way.
        if (found == r.textures.end()) return fail("a material's texture was not uploaded");
        texture = &found->second;
    }
    Mat mat;
    // The last entry of info says whether the material is textured.
    mat.info = {m.light_mask, m.polygon_mode, m.object_id, m.texture ? 1u : 0u};
    mat.da = {m.diffuse, m.ambient, m.texture ? static_cast<float>(texture->width) : 1.0f,
              m.texture ? static_cast<float>(texture->height) : 1.0f};
    // The wrap bits are bits 16 to 19 of texture_param.
    const std::uint32_t wrap_bits = (m.texture_param >> 16) & 0xF;
    // bit_cast needs Mat to be exactly 32 bytes. Equal Mats with different textures or wrap bits
    // get separate groups.
    MaterialKey key{std::bit_cast<std::array<std::uint32_t, 8>>(mat), m.texture, wrap_bits};
    if (const auto found = r.material_groups.find(key); found != r.material_groups.end())
        return found->second;

    // Texture mode 0 takes the unfiltered sampler. Samplers are shared across every material with
    // the same pair.
    const SamplerKey sampler_key{r.texture_mode != 0, wrap_bits};
    auto sampler = r.samplers.find(sampler_key);
    if (sampler == r.samplers.end()) {
        gpu::Sampler made = KM_TRY(r.device.create_sampler(
            material_sampler_descriptor(sampler_key.filtered, sampler_key.wrap_bits)));
        sampler = r.samplers.emplace(sampler_key, std::move(made)).first;
    }
    gpu::BindGroup group = KM_TRY(make_material_group(r, mat, texture->view, sampler->second));
    r.material_groups.emplace(std::move(key), group);
    return group;
}

Status composite_with(ModelRenderer& r, const CompositePipelines& pipelines,
                      const gpu::TextureView& target,
                      const std::optional<CompositeViewport>& viewport) {
    // A black texel of the fade's opacity, rounded down.
    const std::array<std::uint8_t, 4> fade{
        0, 0, 0, static_cast<std::uint8_t>(std::clamp(r.fade * 255.0f, 0.0f, 255.0f))};
    KM_CHECK(r.queue.write_texture({.texture = r.fade_texture}, fade, {0, 4, 1}, {1, 1, 1}));

    gpu::CommandEncoder encoder = r.device.create_command_encoder({"model composite"});
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "model composite",
         .color_attachments = {{.view = target, .clear_value = {0, 0, 0, 1}}}});
    // Without a viewport the layers cover the whole target.
    if (viewport)
        pass.set_viewport(viewport->x, viewport->y, viewport->width, viewport->height, 0, 1);
    // Each layer is one three-vertex draw with its own pipeline and bind group at slot 0.
    const auto layer = [&](const gpu::RenderPipeline& pipeline, const gpu::BindGroup& group) {
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, group);
        pass.draw(3);
    };
    // Layers stack from bottom to top: backdrop, model, overlay, then fade, so the fade darkens
    // everything beneath it.
    if (r.backdrop_group) {
        // The model image is transparent black where nothing was drawn over a backdrop.
        layer(pipelines.blit, r.backdrop_group);
        layer(pipelines.premultiplied, r.targets.model_group);
    } else {
        layer(pipelines.blit, r.targets.model_group);
    }
    if (r.overlay_group) layer(pipelines.overlay, r.overlay_group);
    // A zero fade skips its draw, but the fade texel is still written above.
    if (r.fade > 0) layer(pipelines.overlay, r.fade_group);
    pass.end();
    const gpu::CommandBuffer commands = KM_TRY(encoder.finish());
    return r.queue.submit(commands);
}

}  // namespace

Globals frame_globals(const ModelRenderer& r, const DrawList& list, const ModelView& view) {
    Globals g;
    // Only the entries both arrays have are copied; the rest of g.toon keeps its defaults.
    for (std::size_t i = 0; i < std::min(list.toon.size(), g.toon.size()); ++i)
        g.toon[i] = bgr555_rgba(list.toon[i], 1.0f);
    for (std::size_t i = 0; i < std::min(list.outline.size(), g.edge.size()); ++i)
        g.edge[i] = bgr555_rgba(list.outline[i], 1.0f);
    g.bg = {view.background[0], view.background[1], view.background[2], 1};

    switch (r.shading.kind) {
        case ShadingKind::PerVertex:
            g.mode = {0, 0};
            break;
        case ShadingKind::Banded:
            // Fewer than two bands is raised to two.
            g.mode = {1, static_cast<float>(std::max(r.shading.bands, 2u))};
            break;
        case ShadingKind::Smooth:
            g.mode = {2, 0};
            break;
    }
    g.mode[2] = r.rim;
    g.mode[3] = r.edge_radius;

    const double w = r.width, h = r.height, radius = view.radius;
    std::array<Vector3, 3> lights{};
    // A supplied camera brings its own matrices, depth planes and lights; the view's light angles
    // are then ignored.
    if (view.camera) {
        const CameraView& camera = *view.camera;
        g.rot = transform(camera.rotation, camera.translation);
        // The y scale is the x scale times w/h, which keeps pixels square.
        g.scale = floats<4>(
            {camera.x_scale, camera.x_scale * w / h, kDepthSpan / radius, kCameraTolerance});
        g.persp = floats<4>({0, camera.near_plane, camera.far_plane, 2});
        lights = camera.lights;
    } else {
        if (view.look_at) {
            look_at_view(g, *view.look_at, w / h, radius);
        } else {
            orbit_view(g, r, view);
        }
        for (std::size_t i = 0; i < 3; ++i) {
            const double a = radians(view.light_angles[i][0]);
            const double b = radians(view.light_angles[i][1]);
            // Angles (0, 0) give the direction (0, 0, -1).
            lights[i] = {-std::sin(a), std::cos(a) * std::sin(b), -std::cos(a) * std::cos(b)};
        }
    }
    for (std::size_t i = 0; i < 3; ++i)
        g.lights[i] = floats<4>({lights[i][0], lights[i][1], lights[i][2], kLightIntensity[i]});
    return g;
}

std::uint64_t vertex_buffer_capacity(std::uint64_t needed) {
    // needed x 3 / 2, saturating where that passes the top (no device makes such a buffer).
    const std::uint64_t half = needed / 2;
    if (needed > std::numeric_limits<std::uint64_t>::max() - half)
        return std::numeric_limits<std::uint64_t>::max();
    // 100000 bytes gives 150000. 1000 gives 1500, which is raised to the 65536 floor.
    return std::max<std::uint64_t>(needed + half, 65536);
}

std::uint64_t padded_row_bytes(std::uint32_t width) {
    // Rows are rounded up to multiples of 256 bytes, as texture-to-buffer copies require: width
    // 100 needs 400 bytes and gets 512.
    return (std::uint64_t{width} * 4 + 255) / 256 * 256;
}

Bytes unpad_rows(std::span<const std::uint8_t> padded, std::uint32_t width, std::uint32_t height) {
    const std::size_t row = std::size_t{width} * 4;
    // Each row's pixels are copied out, dropping the padding between stride and row.
    const std::size_t stride = padded_row_bytes(width);
    Bytes pixels(row * height);
    // Rows the data does not hold stay transparent black.
    for (std::size_t y = 0; y < height && y * stride + row <= padded.size(); ++y)
        std::memcpy(pixels.data() + y * row, padded.data() + y * stride, row);
    return pixels;
}

Status render_model(ModelRenderer& r, const DrawList& list, const ModelView& view) {
    const Globals globals = frame_globals(r, list, view);

    // The vertices, into a buffer grown by half again when they outgrow it.
    const std::span<const std::uint8_t> vertex_bytes(
        reinterpret_cast<const std::uint8_t*>(list.vertices.data()),
        list.vertices.size() * sizeof(RenderVertex));
    // An empty list still gets a buffer of at least 4 bytes.
    const std::uint64_t needed = std::max<std::uint64_t>(vertex_bytes.size(), 4);
    // The buffer only grows; a smaller frame reuses the larger one.
    if (!r.vertex_buffer || r.vertex_capacity < needed) {
        const std::uint64_t capacity = vertex_buffer_capacity(needed);
        r.vertex_buffer = KM_TRY(r.device.create_buffer(
            {.label = "model vertices",
             .size = capacity,
             .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst}));
        r.vertex_capacity = capacity;
    }
    KM_CHECK(r.queue.write_buffer(r.vertex_buffer, 0, vertex_bytes));

    // Textures not seen before, in the look's way.
    for (const DrawMaterial& m : list.materials) {
        // Textures are keyed by the material's texture pointer, so each is uploaded once for the
        // renderer's life.
        if (!m.texture || r.textures.contains(m.texture)) continue;
        ModelTexture texture = KM_TRY(
            upload_model_texture(r.device, r.queue, *m.texture, r.texture_mode, r.texture_factor));
        r.textures.emplace(m.texture, std::move(texture));
    }

    std::vector<ModelDraw> draws;
    draws.reserve(list.ranges.size());
    for (const DrawRange& range : list.ranges) {
        // A draw list made by build_draw_list never has such a range; one made otherwise
        // would make the GPU read past the vertices.
        if (range.material >= list.materials.size())
            return fail("a draw range names material {} of {}", range.material,
                        list.materials.size());
        // The sum is done in 64 bits so first + count cannot wrap.
        if (std::uint64_t{range.first} + range.count > list.vertices.size())
            return fail("a draw range of {} vertices from {} reaches past the {} vertices",
                        range.count, range.first, list.vertices.size());
        const DrawMaterial& m = list.materials[range.material];
        draws.push_back({KM_TRY(material_group(r, m)), m.cull, range.first, range.count});
    }
    // Whether a camera was given is passed on, as it is to frame_globals.
    return draw_model_passes(r, globals, r.vertex_buffer, draws, view.camera.has_value());
}

Status composite_frame(ModelRenderer& r, const gpu::TextureView& target,
                       const std::optional<CompositeViewport>& viewport) {
    return composite_with(r, r.composite, target, viewport);
}

Result<RgbaImage> render_to_image(ModelRenderer& r, const DrawList& list, const ModelView& view,
                                  std::uint32_t width, std::uint32_t height) {
    // The GPU layer makes no texture without pixels.
    if (width == 0 || height == 0) return RgbaImage{width, height, {}};
    KM_CHECK(render_model(r, list, view));

    const gpu::Texture texture = KM_TRY(r.device.create_texture(
        {.label = "model image",
         .size = {width, height, 1},
         .format = gpu::TextureFormat::Rgba8Unorm,
         .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc}));
    const gpu::TextureView target = KM_TRY(texture.create_view());
    // Rgba8 output reuses the normal composite pipelines. Otherwise Rgba8 pipelines are built once
    // and kept; a null blit marks them as not yet made.
    if (r.output_format == gpu::TextureFormat::Rgba8Unorm) {
        KM_CHECK(composite_with(r, r.composite, target, std::nullopt));
    } else {
        if (!r.image_composite.blit)
            r.image_composite = KM_TRY(composite_pipelines(r, gpu::TextureFormat::Rgba8Unorm));
        KM_CHECK(composite_with(r, r.image_composite, target, std::nullopt));
    }

    // The buffer rows carry the same 256-byte padding as the copy layout below.
    const std::uint64_t row = padded_row_bytes(width);
    gpu::Buffer buffer = KM_TRY(
        r.device.create_buffer({.label = "model read-back",
                                .size = row * height,
                                .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst}));
    gpu::CommandEncoder encoder = r.device.create_command_encoder({"model read-back"});
    encoder.copy_texture_to_buffer(
        {.texture = texture},
        {.buffer = buffer, .layout = {0, static_cast<std::uint32_t>(row), height}},
        {width, height, 1});
    const gpu::CommandBuffer commands = KM_TRY(encoder.finish());
    KM_CHECK(r.queue.submit(commands));
    // The buffer is mapped before reading, and unpad_rows copies the pixels out before unmap
    // releases the range.
    KM_CHECK(buffer.map(gpu::MapMode::Read));
    RgbaImage image{width, height, unpad_rows(buffer.mapped_range(), width, height)};
    buffer.unmap();
    return image;
}

}  // namespace km::model
