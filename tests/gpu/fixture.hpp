/*
 * Provides GpuTest, the base fixture for the GPU tests, plus byte-conversion helpers. SetUp builds
 * the instance, adapter, device, queue and shared shader module in that order, each from the one
 * before. Validation messages are appended to messages_ by a callback. TearDown releases those
 * objects in reverse and then reports each collected message as a failure. The creation helpers
 * record a non-fatal failure and return a default object. The read helpers copy GPU data into a
 * map-readable buffer, submit the copy and map it, so tests compare plain byte vectors.
 */
#pragma once
// A device on the machine's Vulkan driver (Mesa's software one on the test machines) with the
// validation layers on: any message of theirs fails the test.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gpu/gpu.hpp"
#include "shaders/test_shaders.hpp"
#include "support/vulkan_libraries.hpp"

namespace km::gpu::test {

using Bytes = std::vector<std::uint8_t>;

template <class T>
std::span<const std::uint8_t> bytes_of(const std::vector<T>& values) {
    // Views the vector's storage as bytes without copying. The span is valid only while values
    // lives unchanged.
    return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(T)};
}

template <class T>
std::vector<T> values_of(const Bytes& bytes) {
    // Trailing bytes that do not fill a whole T are dropped, so 6 bytes give one uint32_t. memcpy
    // is used instead of a pointer cast, so the byte buffer's alignment does not matter.
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

class GpuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The callback holds its own copy of the shared pointer, so the vector it appends to stays
        // alive however long the instance keeps the callback.
        auto messages = messages_;
        auto made =
            create_instance({.validation = true, .on_message = [messages](std::string_view text) {
                                 messages->emplace_back(text);
                             }});
        ASSERT_TRUE(made) << made.error().text;
        instance_ = *made;
        auto adapter =
            instance_.request_adapter({.power_preference = PowerPreference::HighPerformance});
        ASSERT_TRUE(adapter) << adapter.error().text;
        adapter_ = *adapter;
        auto device = adapter_.request_device({.label = "test"});
        ASSERT_TRUE(device) << device.error().text;
        device_ = *device;
        km::test::keep_vulkan_libraries_loaded();
        queue_ = device_.queue();
        auto shaders = device_.create_shader_module({"test shaders", shaders::test_shaders()});
        ASSERT_TRUE(shaders) << shaders.error().text;
        shaders_ = *shaders;
    }

    void TearDown() override {
        // Objects are released from the most dependent up to the instance before messages are
        // reported, so messages produced while releasing are counted too.
        shaders_ = {};
        queue_ = {};
        device_ = {};
        adapter_ = {};
        instance_ = {};
        for (const std::string& message : *messages_) ADD_FAILURE() << "validation: " << message;
    }

    Buffer buffer(std::uint64_t size, std::uint32_t usage, const std::string& label = "") {
        auto made = device_.create_buffer({.label = label, .size = size, .usage = usage});
        // EXPECT, not ASSERT, so the test goes on with a default Buffer, whose later use fails as
        // well.
        EXPECT_TRUE(made) << made.error().text;
        return made ? *made : Buffer();
    }

    Texture texture(std::uint32_t width, std::uint32_t height, TextureFormat format,
                    std::uint32_t usage, const std::string& label = "") {
        auto made = device_.create_texture(
            {.label = label, .size = {width, height, 1}, .format = format, .usage = usage});
        EXPECT_TRUE(made) << made.error().text;
        return made ? *made : Texture();
    }

    TextureView view(const Texture& texture, TextureAspect aspect = TextureAspect::All) {
        auto made = texture.create_view({.aspect = aspect});
        EXPECT_TRUE(made) << made.error().text;
        return made ? *made : TextureView();
    }

    // Unwraps any Result the same way: a failed result is recorded with its text and replaced by a
    // default T.
    template <class T>
    T value(Result<T> result) {
        EXPECT_TRUE(result) << result.error().text;
        return result ? *result : T();
    }

    // An ASSERT in this void helper returns only from submit, not from the calling test.
    void submit(CommandEncoder& encoder) {
        auto commands = encoder.finish();
        ASSERT_TRUE(commands) << commands.error().text;
        auto status = queue_.submit(*commands);
        ASSERT_TRUE(status) << status.error().text;
    }

    // The first `size` bytes of a buffer (which must be a copy source).
    Bytes read_buffer(const Buffer& source, std::uint64_t size) {
        // Copy sizes must be multiples of 4 bytes, so the readback buffer and the copy round up: a
        // size of 5 becomes 8. The source must hold the rounded size, but only size bytes are
        // returned.
        Buffer readback = buffer((size + 3) / 4 * 4, BufferUsage::MapRead | BufferUsage::CopyDst);
        CommandEncoder encoder = device_.create_command_encoder();
        encoder.copy_buffer_to_buffer(source, 0, readback, 0, (size + 3) / 4 * 4);
        submit(encoder);
        return map_bytes(readback, size);
    }

    Bytes map_bytes(Buffer& readback, std::uint64_t size) {
        // Returns an empty vector when mapping fails. readback must hold at least size bytes.
        auto mapped = readback.map(MapMode::Read);
        EXPECT_TRUE(mapped) << mapped.error().text;
        if (!mapped) return {};
        auto range = readback.mapped_range();
        // The bytes are copied out before unmap, because the mapped range must not be read after
        // it.
        Bytes bytes(range.begin(), range.begin() + static_cast<std::ptrdiff_t>(size));
        readback.unmap();
        return bytes;
    }

    // The texels of mip level 0, rows packed tightly.
    Bytes read_texture(const Texture& source) {
        const std::uint32_t texel = texel_size(source.format());
        const std::uint32_t row = source.width() * texel;
        // Texture-to-buffer copies need 256-byte row strides, so each row is padded. A 4-wide
        // Rgba16Float row is 32 bytes and gets a 256-byte stride.
        const std::uint32_t stride = (row + 255) / 256 * 256;
        Buffer readback = buffer(std::uint64_t{stride} * source.height(),
                                 BufferUsage::MapRead | BufferUsage::CopyDst);
        CommandEncoder encoder = device_.create_command_encoder();
        encoder.copy_texture_to_buffer({.texture = source}, {readback, {0, stride, 0}},
                                       {source.width(), source.height(), 1});
        submit(encoder);
        Bytes padded = map_bytes(readback, std::uint64_t{stride} * source.height());
        Bytes bytes;
        // Keeps the first row bytes of each stride. An empty padded vector, meaning the map
        // failed, yields an empty result instead of reading out of range.
        for (std::uint32_t y = 0; y < source.height() && !padded.empty(); ++y) {
            bytes.insert(bytes.end(), padded.begin() + y * stride,
                         padded.begin() + y * stride + row);
        }
        return bytes;
    }

    std::shared_ptr<std::vector<std::string>> messages_ =
        std::make_shared<std::vector<std::string>>();
    Instance instance_;
    Adapter adapter_;
    Device device_;
    Queue queue_;
    ShaderModule shaders_;
};

}  // namespace km::gpu::test
