/*
 * Checks device creation, limits and error reporting on the fixture's device, plus two paths that
 * do not use it: Vulkan depth-stencil format choice and instance creation with no driver. Failures
 * are expected as Result values carrying text. Several tests compare that exact text, so changing
 * an error message means changing these tests. Device_ adds nothing to GpuTest. The two plain TEST
 * cases create no fixture and so run without the validation-message check.
 */
#include <cstdlib>
#include <functional>

#include "fixture.hpp"
#include "gpu/vulkan.hpp"

namespace km::gpu::test {
namespace {

class Device_ : public GpuTest {};

TEST_F(Device_, SoftwareAdapterAndLimits) {
    // The test machines have only Mesa's CPU driver; it must be accepted.
    EXPECT_FALSE(adapter_.info().name.empty());
    EXPECT_EQ(adapter_.info().backend, "Vulkan");
    // The adapter's limit is only bounded here, while the device below must report exactly the
    // value it requested.
    EXPECT_LE(adapter_.limits().max_texture_dimension_2d, 8192u);
    // The device has the limits it asked for: WebGPU's defaults here.
    EXPECT_EQ(device_.limits().max_texture_dimension_2d, 8192u);
    EXPECT_EQ(device_.limits().min_uniform_buffer_offset_alignment, 256u);
    EXPECT_FALSE(device_.lost());

    // A required limit above what the adapter offers refuses the whole device, and the error text
    // names that limit.
    Limits too_much;
    too_much.max_texture_dimension_2d = 16384;
    auto refused = adapter_.request_device({.label = "big", .required_limits = too_much});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "no device: the adapter does not reach the limit max_texture_dimension_2d");

    // With the adapter's storage limits, as the 3D renderer asks.
    Limits storage;
    // Requesting the adapter's own values must succeed, and the device then reports them instead
    // of the defaults.
    storage.max_storage_buffer_binding_size = adapter_.limits().max_storage_buffer_binding_size;
    storage.max_buffer_size = adapter_.limits().max_buffer_size;
    auto device = adapter_.request_device({.label = "gpu3d", .required_limits = storage});
    ASSERT_TRUE(device) << device.error().text;
    EXPECT_EQ(device->limits().max_buffer_size, adapter_.limits().max_buffer_size);
}

TEST_F(Device_, TextureSizeIsCappedAt8192) {
    EXPECT_TRUE(device_.create_texture(
        {.size = {8192, 1, 1}, .format = TextureFormat::R32Uint, .usage = TextureUsage::CopySrc}));
    // 8192 is accepted above and one more is refused, with the error quoting the label and the
    // allowed range.
    auto refused = device_.create_texture({.label = "wide",
                                           .size = {8193, 1, 1},
                                           .format = TextureFormat::R32Uint,
                                           .usage = TextureUsage::CopySrc});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "texture \"wide\": size 8193 x 1 is outside 1 to 8192");
}

// Each case performs one misuse and returns true when the API reports it as a failed Result. The
// loop runs every case, so one failing case does not hide the others.
TEST_F(Device_, MisuseIsReportedAsAValue) {
    Buffer storage = buffer(256, BufferUsage::Storage | BufferUsage::CopySrc, "storage");
    Buffer readable = buffer(256, BufferUsage::MapRead | BufferUsage::CopyDst, "readable");
    Texture color =
        texture(4, 4, TextureFormat::Rgba8Unorm, TextureUsage::RenderAttachment, "colour");
    BindGroupLayout uniform_layout =
        value(device_.create_bind_group_layout({"u",
                                                {{.binding = 0,
                                                  .visibility = ShaderStage::Compute,
                                                  .buffer = {BufferBindingType::Uniform}}}}));

    struct Case {
        const char* what;
        // Runs lazily, so each case works on the resources built above at the time the loop
        // reaches it.
        std::function<bool()> fails;
    };
    // storage has no CopyDst usage, so both queue-write cases are refused. The first of them also
    // ends at 252 + 8 = 260, past the 256 bytes.
    const Case cases[] = {
        {"a mapped-for-reading buffer used as storage",
         [&] {
             // In WebGPU, MapRead may only be combined with CopyDst, as the readable buffer above
             // is.
             return !device_.create_buffer(
                 {.size = 4, .usage = BufferUsage::MapRead | BufferUsage::Storage});
         }},
        {"a buffer without usage", [&] { return !device_.create_buffer({.size = 4}); }},
        {"a depth-only view of a colour texture",
         [&] { return !color.create_view({.aspect = TextureAspect::DepthOnly}); }},
        {"a storage buffer bound as a uniform",
         [&] {
             // storage lacks the Uniform usage that the layout's binding 0 requires.
             return !device_.create_bind_group(
                 {"u", uniform_layout, {{.binding = 0, .buffer = storage}}});
         }},
        {"a bind group missing an entry",
         [&] {
             // The layout declares binding 0, so an empty entry list cannot satisfy it.
             return !device_.create_bind_group({"u", uniform_layout, {}});
         }},
        {"a draw without a pipeline",
         [&] {
             CommandEncoder encoder = device_.create_command_encoder();
             RenderPassEncoder pass =
                 encoder.begin_render_pass({.color_attachments = {{view(color)}}});
             // The error is expected to surface as a failed finish(), not at the draw.
             pass.draw(3);
             pass.end();
             return !encoder.finish();
         }},
        {"an encoder finished with its pass open",
         [&] {
             CommandEncoder encoder = device_.create_command_encoder();
             // The returned pass is discarded without end(), so the encoder still has an open pass
             // when finished.
             encoder.begin_compute_pass();
             return !encoder.finish();
         }},
        {"a texture copy row not a multiple of 256 bytes",
         [&] {
             CommandEncoder encoder = device_.create_command_encoder();
             Texture source = texture(4, 4, TextureFormat::Rgba8Unorm, TextureUsage::CopySrc);
             // Four Rgba8Unorm texels make a 16-byte row. The destination stride of 16 is not a
             // multiple of 256, so finish() fails.
             encoder.copy_texture_to_buffer({.texture = source}, {readable, {0, 16, 0}}, {4, 4, 1});
             return !encoder.finish();
         }},
        {"a queue write past the end",
         [&] { return !queue_.write_buffer(storage, 252, Bytes(8)); }},
        {"a queue write to a buffer that is no copy destination",
         [&] { return !queue_.write_buffer(storage, 0, Bytes(4)); }},
        {"a submission using a mapped buffer",
         [&] {
             CommandEncoder encoder = device_.create_command_encoder();
             encoder.copy_buffer_to_buffer(storage, 0, readable, 0, 4);
             auto commands = encoder.finish();
             // Returns false when setup itself fails, so the case reports as not caught instead of
             // passing for the wrong reason.
             if (!commands || !readable.map(MapMode::Read)) return false;
             const bool failed = !queue_.submit(*commands);
             // Unmapping leaves readable usable for later cases and for TearDown.
             readable.unmap();
             return failed;
         }},
        {"mapping a buffer without the map usage", [&] { return !storage.map(MapMode::Read); }},
    };
    for (const Case& c : cases) EXPECT_TRUE(c.fails()) << c.what;
}

TEST_F(Device_, DestroyedDeviceFailsLaterWorkAsValues) {
    Buffer source = buffer(16, BufferUsage::CopySrc | BufferUsage::CopyDst);
    Buffer readable = buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
    // The commands are encoded and finished while the device is alive, so the failure below comes
    // from the destroyed device alone.
    CommandEncoder encoder = device_.create_command_encoder();
    encoder.copy_buffer_to_buffer(source, 0, readable, 0, 16);
    auto commands = encoder.finish();
    ASSERT_TRUE(commands) << commands.error().text;

    device_.destroy();
    // Once destroyed, lost() gives the reason. Before that it tests false, as
    // SoftwareAdapterAndLimits checks.
    EXPECT_EQ(device_.lost(), "the GPU device was destroyed");
    const std::string lost = "the GPU device was destroyed";
    // Every later operation fails with the same text, whether it submits, maps, writes, creates or
    // polls.
    EXPECT_EQ(queue_.submit(*commands).error().text, lost);
    EXPECT_EQ(readable.map(MapMode::Read).error().text, lost);
    EXPECT_EQ(queue_.write_buffer(source, 0, Bytes(4)).error().text, lost);
    EXPECT_EQ(device_.create_buffer({.size = 4, .usage = BufferUsage::CopyDst}).error().text, lost);
    EXPECT_EQ(device_.poll(true).error().text, lost);
    device_.destroy();  // twice is harmless
}

TEST_F(Device_, EveryFormatMakesTexturesAndViews) {
    const TextureFormat formats[] = {TextureFormat::Rgba8Unorm,
                                     TextureFormat::Rgba8UnormSrgb,
                                     TextureFormat::Bgra8Unorm,
                                     TextureFormat::Bgra8UnormSrgb,
                                     TextureFormat::Rgba16Float,
                                     TextureFormat::R32Uint,
                                     TextureFormat::R32Float,
                                     TextureFormat::Depth24Plus,
                                     TextureFormat::Depth24PlusStencil8,
                                     TextureFormat::Depth32Float};
    for (TextureFormat format : formats) {
        SCOPED_TRACE(testing::Message() << "format " << int(format));
        // Colour formats also get CopySrc and CopyDst, while depth formats are created without
        // them.
        std::uint32_t usage = TextureUsage::RenderAttachment | TextureUsage::TextureBinding;
        if (!is_depth_format(format)) usage |= TextureUsage::CopySrc | TextureUsage::CopyDst;
        auto made = device_.create_texture(
            {.size = {16, 8, 1}, .mip_level_count = 5, .format = format, .usage = usage});
        ASSERT_TRUE(made) << made.error().text;
        EXPECT_TRUE(made->create_view());
        EXPECT_TRUE(made->create_view({.base_mip_level = 4}));
        // Base level 5 is one past the chain and must be refused.
        EXPECT_FALSE(made->create_view({.base_mip_level = 5}));
        // DepthOnly views exist for every depth format and StencilOnly views only where
        // has_stencil holds. Colour formats accept neither.
        EXPECT_EQ(bool(made->create_view({.aspect = TextureAspect::DepthOnly})),
                  is_depth_format(format));
        EXPECT_EQ(bool(made->create_view({.aspect = TextureAspect::StencilOnly})),
                  has_stencil(format));
    }
    // 16 x 8 has five levels, not six.
    EXPECT_FALSE(device_.create_texture({.size = {16, 8, 1},
                                         .mip_level_count = 6,
                                         .format = TextureFormat::Rgba8Unorm,
                                         .usage = TextureUsage::CopyDst}));
}

TEST(DeviceFormats, DepthStencilFallsBackToFloatDepth) {
    struct Case {
        std::vector<VkFormat> supported;
        VkFormat chosen;
    };
    // D24_UNORM_S8_UINT wins when both formats are present, and D32_SFLOAT_S8_UINT is taken when
    // it is alone. A depth-only D32_SFLOAT yields VK_FORMAT_UNDEFINED, since it has no stencil.
    const Case cases[] = {
        {{VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT}, VK_FORMAT_D24_UNORM_S8_UINT},
        {{VK_FORMAT_D32_SFLOAT_S8_UINT}, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {{VK_FORMAT_D32_SFLOAT}, VK_FORMAT_UNDEFINED},
    };
    for (const Case& c : cases) {
        // choose_vulkan_format gets a predicate saying which VkFormats the device supports. Here
        // that predicate is membership in the case's list.
        const VkFormat chosen =
            choose_vulkan_format(TextureFormat::Depth24PlusStencil8, [&](VkFormat f) {
                return std::find(c.supported.begin(), c.supported.end(), f) != c.supported.end();
            });
        EXPECT_EQ(chosen, c.chosen);
    }
}

TEST(NoDriver, AdapterRequestFailsCleanly) {
    // With the driver files hidden the loader finds no driver at all.
    setenv("VK_DRIVER_FILES", "/nonexistent/none.json", 1);
    setenv("VK_ICD_FILENAMES", "/nonexistent/none.json", 1);
    auto instance = create_instance();
    // Instance creation still succeeds with no driver. Only the adapter request fails.
    ASSERT_TRUE(instance) << instance.error().text;
    auto adapter = instance->request_adapter();
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error().text, "no adapter");
    // Clearing the variables lets tests later in the same process find the driver again.
    unsetenv("VK_DRIVER_FILES");
    unsetenv("VK_ICD_FILENAMES");
}

}  // namespace
}  // namespace km::gpu::test
