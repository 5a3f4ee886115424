/*
 * Runs compute passes end to end on the fixture's device and reads the results back through the
 * fixture's copy-and-map helpers. Each test builds bind group layouts, bind groups and pipelines
 * from the shared test shader module, records a pass, submits it and compares the results. The
 * Compute fixture builds one reusable pipeline in SetUp. store_group and store_commands are then
 * combined per test, and the buffers they receive must match the uniform-then-storage layout made
 * there. The tests cover shader texture reads, storage texture writes, queue-write ordering,
 * clamping to a bound range, zeroed new resources, mapped-at-creation buffers and objects dropped
 * right after submission.
 */
#include "fixture.hpp"

namespace km::gpu::test {
namespace {

class Compute : public GpuTest {
  protected:
    // The "store_uniform" pipeline: words[i] = value + i over a storage binding.
    void SetUp() override {
        GpuTest::SetUp();
        // The base SetUp stops at its first failed ASSERT and may leave device_ unset. Returning
        // here keeps the pipeline creation below from running on a default device.
        if (HasFatalFailure()) return;
        // Binding 0 holds the base value and binding 1 is the storage buffer being written.
        // store_group fills the two bindings in that order.
        store_layout_ =
            value(device_.create_bind_group_layout({"store",
                                                    {{.binding = 0,
                                                      .visibility = ShaderStage::Compute,
                                                      .buffer = {BufferBindingType::Uniform}},
                                                     {.binding = 1,
                                                      .visibility = ShaderStage::Compute,
                                                      .buffer = {BufferBindingType::Storage}}}}));
        // The pipeline layout is created inline and not kept. Only the pipeline built from it is
        // stored.
        store_ = value(device_.create_compute_pipeline(
            {"store",
             value(device_.create_pipeline_layout({"store", {store_layout_}})),
             {shaders_, "store_uniform"}}));
    }

    // Binds the whole output by default. A byte size limits the storage binding, which
    // WritesOutsideTheBoundRangeAreDropped uses to bind 64 bytes of a 256-byte buffer.
    BindGroup store_group(const Buffer& uniform, const Buffer& output,
                          std::uint64_t size = WholeSize) {
        return value(device_.create_bind_group(
            {"store",
             store_layout_,
             {{.binding = 0, .buffer = uniform}, {.binding = 1, .buffer = output, .size = size}}}));
    }

    // Records one pass into its own command buffer without submitting it, so a test decides when
    // and how often to submit. invocations is the x workgroup count.
    CommandBuffer store_commands(const BindGroup& group, std::uint32_t invocations) {
        CommandEncoder encoder = device_.create_command_encoder();
        ComputePassEncoder pass = encoder.begin_compute_pass({"store"});
        pass.set_pipeline(store_);
        pass.set_bind_group(0, group);
        pass.dispatch_workgroups(invocations);
        pass.end();
        // On failure, value() records a non-fatal test failure and returns a default
        // CommandBuffer.
        return value(encoder.finish());
    }

    // Built once in SetUp and shared by every store_group call, so each group matches store_.
    BindGroupLayout store_layout_;
    ComputePipeline store_;
};

TEST_F(Compute, CopiesATextureIntoAStorageBuffer) {
    // 5 x 3 texels written with a row stride that is not a multiple of 256.
    const std::uint32_t width = 5, height = 3, stride_words = 7;
    // Each row holds 7 words, of which only the first 5 are texels. Words 5 and 6 keep the filler,
    // so a copy that used the wrong stride would show it in the output.
    std::vector<std::uint32_t> source(stride_words * height, 0xEEEEEEEE);
    // Every texel gets a distinct non-zero value: y in the top byte, x in both 16-bit halves, plus
    // one. For example, (2, 1) gives 0x01000000 + 0x20002 + 1 = 0x01020003.
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x)
            source[y * stride_words + x] = 0x01000000u * y + x * 0x10001u + 1;
    }
    Texture image = texture(width, height, TextureFormat::R32Uint,
                            TextureUsage::TextureBinding | TextureUsage::CopyDst, "source");
    // The layout gives offset 0 and a 28-byte row stride. Queue texture writes take such strides,
    // while encoder copies need 256-byte rows (see read_texture).
    ASSERT_TRUE(queue_.write_texture({.texture = image}, bytes_of(source), {0, stride_words * 4, 0},
                                     {width, height, 1}));
    // The output is packed with no padding: 15 words, with row y starting at word y * 5.
    Buffer output =
        buffer(width * height * 4, BufferUsage::Storage | BufferUsage::CopySrc, "output");
    BindGroupLayout layout = value(device_.create_bind_group_layout(
        {"copy",
         {{.binding = 0, .visibility = ShaderStage::Compute, .texture = {TextureSampleType::Uint}},
          {.binding = 1,
           .visibility = ShaderStage::Compute,
           .buffer = {BufferBindingType::Storage}}}}));
    BindGroup group = value(device_.create_bind_group(
        {"copy",
         layout,
         {{.binding = 0, .texture_view = view(image)}, {.binding = 1, .buffer = output}}}));
    ComputePipeline pipeline = value(
        device_.create_compute_pipeline({"copy",
                                         value(device_.create_pipeline_layout({"copy", {layout}})),
                                         {shaders_, "copy_texture"}}));

    CommandEncoder encoder = device_.create_command_encoder();
    ComputePassEncoder pass = encoder.begin_compute_pass();
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(1, 1);
    pass.end();
    submit(encoder);

    const auto words = values_of<std::uint32_t>(read_buffer(output, width * height * 4));
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Each packed word is checked against its padded source position, so a shifted row
            // shows up as a mismatch at a named x, y.
            EXPECT_EQ(words[y * width + x], source[y * stride_words + x]) << x << ", " << y;
        }
    }
}

TEST_F(Compute, WritesAStorageTexture) {
    Texture image = texture(3, 2, TextureFormat::R32Uint,
                            TextureUsage::StorageBinding | TextureUsage::CopySrc, "image");
    BindGroupLayout layout = value(device_.create_bind_group_layout(
        {"fill",
         {{.binding = 0,
           .visibility = ShaderStage::Compute,
           .storage_texture = {StorageTextureAccess::WriteOnly, TextureFormat::R32Uint}}}}));
    BindGroup group = value(
        device_.create_bind_group({"fill", layout, {{.binding = 0, .texture_view = view(image)}}}));
    ComputePipeline pipeline = value(
        device_.create_compute_pipeline({"fill",
                                         value(device_.create_pipeline_layout({"fill", {layout}})),
                                         {shaders_, "fill_image"}}));
    CommandEncoder encoder = device_.create_command_encoder();
    ComputePassEncoder pass = encoder.begin_compute_pass();
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    // Dispatches 3 x 2 workgroups, matching the texture's size.
    pass.dispatch_workgroups(3, 2);
    pass.end();
    submit(encoder);
    // The expected texels follow x + 1 + 10 * y, so texel (2, 1) reads 13.
    EXPECT_EQ(values_of<std::uint32_t>(read_texture(image)),
              (std::vector<std::uint32_t>{1, 2, 3, 11, 12, 13}));
}

TEST_F(Compute, QueueWriteLandsBetweenTwoSubmissions) {
    // Only the first 4 bytes of this 256-byte uniform are ever written.
    Buffer uniform = buffer(256, BufferUsage::Uniform | BufferUsage::CopyDst, "value");
    Buffer first = buffer(4, BufferUsage::Storage | BufferUsage::CopySrc, "first");
    Buffer second = buffer(4, BufferUsage::Storage | BufferUsage::CopySrc, "second");
    const std::vector<std::uint32_t> a = {111}, b = {222};
    ASSERT_TRUE(queue_.write_buffer(uniform, 0, bytes_of(a)));
    // Both command buffers are encoded before either write; what counts is the queue's order.
    CommandBuffer use_first = store_commands(store_group(uniform, first), 1);
    // Both bind groups read the same uniform buffer, so the two outputs can differ only through
    // when each submission runs relative to the queue write.
    CommandBuffer use_second = store_commands(store_group(uniform, second), 1);
    ASSERT_TRUE(queue_.submit(use_first));
    ASSERT_TRUE(queue_.write_buffer(uniform, 0, bytes_of(b)));
    ASSERT_TRUE(queue_.submit(use_second));
    // A single invocation writes word 0 as value + 0, so each output holds the uniform's value at
    // the moment its command buffer ran: 111 before the write and 222 after.
    EXPECT_EQ(values_of<std::uint32_t>(read_buffer(first, 4)), a);
    EXPECT_EQ(values_of<std::uint32_t>(read_buffer(second, 4)), b);
    // A command buffer runs once.
    EXPECT_FALSE(queue_.submit(use_first));
}

TEST_F(Compute, WritesOutsideTheBoundRangeAreDropped) {
    Buffer uniform = buffer(4, BufferUsage::Uniform | BufferUsage::CopyDst);
    const std::vector<std::uint32_t> base = {1000};
    ASSERT_TRUE(queue_.write_buffer(uniform, 0, bytes_of(base)));
    // 64 invocations write words 0..63 of a binding that covers only words 0..15.
    Buffer output = buffer(256, BufferUsage::Storage | BufferUsage::CopySrc);
    // The binding size of 64 bytes covers words 0 to 15 of the 256-byte output, and 64 workgroups
    // are dispatched.
    ASSERT_TRUE(queue_.submit(store_commands(store_group(uniform, output, 64), 64)));
    const auto words = values_of<std::uint32_t>(read_buffer(output, 256));
    // Words inside the binding hold base + i, so word 15 is 1015. Words past it keep the zero that
    // a new buffer starts with, so word 16 reads 0.
    for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(words[i], i < 16 ? 1000 + i : 0) << i;
}

TEST_F(Compute, NewBuffersAndTexturesReadAsZeros) {
    // Leave some non-zero memory behind for the allocator to hand out again.
    for (int i = 0; i < 3; ++i) {
        // Each buffer is dropped at the end of its iteration after a device poll, so later
        // allocations may reuse its 0xA5-filled memory.
        Buffer used = buffer(4096, BufferUsage::Storage | BufferUsage::CopyDst);
        ASSERT_TRUE(queue_.write_buffer(used, 0, std::vector<std::uint8_t>(4096, 0xA5)));
        ASSERT_TRUE(device_.poll(true));
    }
    Buffer fresh = buffer(4096, BufferUsage::Storage | BufferUsage::CopySrc);
    // A storage buffer is checked through a copy, a map-read buffer directly by mapping, and a
    // texture through read_texture.
    EXPECT_EQ(read_buffer(fresh, 4096), Bytes(4096, 0));
    Buffer readable = buffer(64, BufferUsage::MapRead | BufferUsage::CopyDst);
    EXPECT_EQ(map_bytes(readable, 64), Bytes(64, 0));
    Texture image = texture(3, 2, TextureFormat::Rgba16Float,
                            TextureUsage::CopySrc | TextureUsage::TextureBinding);
    // Rgba16Float texels are 8 bytes, so the 3 x 2 image reads back as 48 bytes.
    EXPECT_EQ(read_texture(image), Bytes(3 * 2 * 8, 0));
}

// A buffer created mapped is filled through mapped_range before any GPU use. The bytes 1 to 16
// written there must be exactly what a later copy reads.
TEST_F(Compute, BufferMappedAtCreationKeepsItsContents) {
    auto made = device_.create_buffer({.label = "initial",
                                       .size = 16,
                                       .usage = BufferUsage::Storage | BufferUsage::CopySrc,
                                       .mapped_at_creation = true});
    ASSERT_TRUE(made) << made.error().text;
    Buffer initial = *made;
    auto range = initial.mapped_range();
    ASSERT_EQ(range.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) range[i] = static_cast<std::uint8_t>(i + 1);
    // The unmap must come before read_buffer, because a submission using a mapped buffer is
    // refused.
    initial.unmap();
    Bytes want(16);
    for (std::size_t i = 0; i < 16; ++i) want[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(read_buffer(initial, 16), want);
}

// Each frame's uniform and bind group go out of scope right after submit. The fixture fails the
// test on any validation message, so the test passes only if their release waits for the GPU.
TEST_F(Compute, DroppedObjectsLiveUntilTheGpuIsDone) {
    // Per-frame objects dropped right after submission: the validation layer reports any
    // Vulkan object destroyed while the GPU still uses it.
    Buffer keep = buffer(4 * 8, BufferUsage::Storage | BufferUsage::CopySrc);
    for (std::uint32_t frame = 0; frame < 8; ++frame) {
        Buffer uniform = buffer(4, BufferUsage::Uniform | BufferUsage::CopyDst);
        const std::vector<std::uint32_t> v = {frame * 10};
        ASSERT_TRUE(queue_.write_buffer(uniform, 0, bytes_of(v)));
        auto group = store_group(uniform, keep);
        ASSERT_TRUE(queue_.submit(store_commands(group, 1)));
        uniform.destroy();  // also explicitly destroyed: still safe
    }
    // Every frame writes word 0 of keep with frame * 10, and submissions run in order, so the last
    // frame leaves 7 * 10 = 70.
    EXPECT_EQ(values_of<std::uint32_t>(read_buffer(keep, 4)), std::vector<std::uint32_t>{70});
}

}  // namespace
}  // namespace km::gpu::test
