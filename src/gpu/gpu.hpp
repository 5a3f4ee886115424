#pragma once
// The GPU layer: WebGPU's object model (instance, surface, adapter, device, queue, buffers,
// textures, samplers, bind groups, pipelines, command encoders and passes) over Vulkan 1.3.
//
// What WebGPU promises and Vulkan leaves to its user is done here: new buffers and textures
// start zeroed; queue writes land after the work submitted before them and before the work
// submitted after them; barriers and image layouts between passes, copies and submissions are
// chosen by the layer; an object dropped by its owner lives on until the GPU has finished every
// submission that uses it; clip space has y pointing up and depth from 0 to 1; shaders never
// read or write outside the buffer ranges they are bound to.
//
// Objects are shared handles: copying one shares the object, and the object goes away when its
// last handle and the last submission using it are gone. A default-constructed handle is empty.
// Failures are values: creating an object, encoding, submitting or mapping returns a Result or
// Status whose error carries the reason.
//
// One thread at a time may use a device and the objects made from it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/shader_code.hpp"
#include "platform/error.hpp"

namespace km::gpu {

struct InstanceImpl;
struct AdapterImpl;
struct DeviceFront;
struct BufferImpl;
struct TextureImpl;
struct TextureViewImpl;
struct SamplerImpl;
struct BindGroupLayoutImpl;
struct BindGroupImpl;
struct PipelineLayoutImpl;
struct ShaderModuleImpl;
struct RenderPipelineImpl;
struct ComputePipelineImpl;
struct EncoderImpl;
struct CommandBufferImpl;
struct SurfaceImpl;

inline constexpr std::uint64_t WholeSize = ~std::uint64_t{0};

// ---- Enumerations, named as WebGPU names them --------------------------------------------

enum class PowerPreference { Undefined, LowPower, HighPerformance };
enum class AdapterType { DiscreteGpu, IntegratedGpu, VirtualGpu, Cpu, Unknown };

enum class TextureFormat {
    Undefined,
    Rgba8Unorm,
    Rgba8UnormSrgb,
    Bgra8Unorm,
    Bgra8UnormSrgb,
    Rgba16Float,
    R32Uint,
    R32Float,
    Depth24Plus,
    Depth24PlusStencil8,
    Depth32Float,
};

enum class TextureDimension { D2 };
enum class TextureViewDimension { Undefined, D2 };
enum class TextureAspect { All, StencilOnly, DepthOnly };

enum class AddressMode { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode { Nearest, Linear };
enum class MipmapFilterMode { Nearest, Linear };
enum class CompareFunction {
    Undefined,
    Never,
    Less,
    Equal,
    LessEqual,
    Greater,
    NotEqual,
    GreaterEqual,
    Always
};
enum class StencilOperation {
    Keep,
    Zero,
    Replace,
    Invert,
    IncrementClamp,
    DecrementClamp,
    IncrementWrap,
    DecrementWrap
};
enum class BlendFactor {
    Zero,
    One,
    Src,
    OneMinusSrc,
    SrcAlpha,
    OneMinusSrcAlpha,
    Dst,
    OneMinusDst,
    DstAlpha,
    OneMinusDstAlpha,
    SrcAlphaSaturated,
    Constant,
    OneMinusConstant
};
enum class BlendOperation { Add, Subtract, ReverseSubtract, Min, Max };
enum class PrimitiveTopology { PointList, LineList, LineStrip, TriangleList, TriangleStrip };
enum class IndexFormat { Undefined, Uint16, Uint32 };
enum class FrontFace { Ccw, Cw };
enum class CullMode { None, Front, Back };
enum class VertexFormat {
    Uint8x4,
    Unorm8x4,
    Uint32,
    Uint32x2,
    Uint32x3,
    Uint32x4,
    Sint32,
    Sint32x2,
    Sint32x3,
    Sint32x4,
    Float32,
    Float32x2,
    Float32x3,
    Float32x4
};
enum class VertexStepMode { Vertex, Instance };
enum class LoadOp { Clear, Load };
enum class StoreOp { Store, Discard };
enum class BufferBindingType { Undefined, Uniform, Storage, ReadOnlyStorage };
enum class SamplerBindingType { Undefined, Filtering, NonFiltering, Comparison };
enum class TextureSampleType { Undefined, Float, UnfilterableFloat, Depth, Sint, Uint };
enum class StorageTextureAccess { Undefined, WriteOnly, ReadOnly, ReadWrite };
enum class MapMode { Read, Write };
enum class MapState { Unmapped, Mapped };

struct BufferUsage {
    static constexpr std::uint32_t MapRead = 0x1;
    static constexpr std::uint32_t MapWrite = 0x2;
    static constexpr std::uint32_t CopySrc = 0x4;
    static constexpr std::uint32_t CopyDst = 0x8;
    static constexpr std::uint32_t Index = 0x10;
    static constexpr std::uint32_t Vertex = 0x20;
    static constexpr std::uint32_t Uniform = 0x40;
    static constexpr std::uint32_t Storage = 0x80;
    static constexpr std::uint32_t Indirect = 0x100;
};

struct TextureUsage {
    static constexpr std::uint32_t CopySrc = 0x1;
    static constexpr std::uint32_t CopyDst = 0x2;
    static constexpr std::uint32_t TextureBinding = 0x4;
    static constexpr std::uint32_t StorageBinding = 0x8;
    static constexpr std::uint32_t RenderAttachment = 0x10;
};

struct ColorWrite {
    static constexpr std::uint32_t Red = 0x1;
    static constexpr std::uint32_t Green = 0x2;
    static constexpr std::uint32_t Blue = 0x4;
    static constexpr std::uint32_t Alpha = 0x8;
    static constexpr std::uint32_t All = 0xF;
};

// Bytes per texel of a colour format (0 for depth formats, whose bytes are not addressable).
std::uint32_t texel_size(TextureFormat format);
bool is_depth_format(TextureFormat format);
bool has_stencil(TextureFormat format);

// ---- Plain records ------------------------------------------------------------------------

struct Extent3d {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t depth_or_array_layers = 1;
};

struct Origin3d {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
};

struct Color {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 0;
};

// Limits of an adapter or device. The defaults are WebGPU's default limits.
struct Limits {
    std::uint32_t max_texture_dimension_1d = 8192;
    std::uint32_t max_texture_dimension_2d = 8192;
    std::uint32_t max_texture_dimension_3d = 2048;
    std::uint32_t max_texture_array_layers = 256;
    std::uint32_t max_bind_groups = 4;
    std::uint32_t max_bindings_per_bind_group = 1000;
    std::uint32_t max_sampled_textures_per_shader_stage = 16;
    std::uint32_t max_samplers_per_shader_stage = 16;
    std::uint32_t max_storage_buffers_per_shader_stage = 8;
    std::uint32_t max_storage_textures_per_shader_stage = 4;
    std::uint32_t max_uniform_buffers_per_shader_stage = 12;
    std::uint64_t max_uniform_buffer_binding_size = 65536;
    std::uint64_t max_storage_buffer_binding_size = 134217728;
    std::uint32_t min_uniform_buffer_offset_alignment = 256;
    std::uint32_t min_storage_buffer_offset_alignment = 256;
    std::uint32_t max_vertex_buffers = 8;
    std::uint64_t max_buffer_size = 268435456;
    std::uint32_t max_vertex_attributes = 16;
    std::uint32_t max_vertex_buffer_array_stride = 2048;
    std::uint32_t max_inter_stage_shader_components = 60;
    std::uint32_t max_color_attachments = 8;
    std::uint32_t max_color_attachment_bytes_per_sample = 32;
    std::uint32_t max_compute_workgroup_storage_size = 16384;
    std::uint32_t max_compute_invocations_per_workgroup = 256;
    std::uint32_t max_compute_workgroup_size_x = 256;
    std::uint32_t max_compute_workgroup_size_y = 256;
    std::uint32_t max_compute_workgroup_size_z = 64;
    std::uint32_t max_compute_workgroups_per_dimension = 65535;
};

// The name of the first limit of `wanted` that `offered` does not reach, or nothing when
// every limit is within what is offered (larger is better for maxima, smaller for alignments).
std::optional<std::string_view> first_unmet_limit(const Limits& wanted, const Limits& offered);

struct AdapterInfo {
    std::string name;
    std::string driver;
    std::string backend;  // "Vulkan"
    AdapterType type = AdapterType::Unknown;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
};

// ---- Handles ------------------------------------------------------------------------------

class Adapter;
class Device;
class Queue;
class Buffer;
class Texture;
class TextureView;
class Sampler;
class BindGroupLayout;
class BindGroup;
class PipelineLayout;
class ShaderModule;
class RenderPipeline;
class ComputePipeline;
class CommandEncoder;
class CommandBuffer;
class RenderPassEncoder;
class ComputePassEncoder;

template <class Impl>
class Handle {
  public:
    Handle() = default;
    explicit Handle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    explicit operator bool() const { return impl_ != nullptr; }
    // The layer's own object behind the handle.
    const std::shared_ptr<Impl>& impl() const { return impl_; }
    friend bool operator==(const Handle& a, const Handle& b) { return a.impl_ == b.impl_; }

  protected:
    std::shared_ptr<Impl> impl_;
};

struct InstanceDescriptor {
    // Turns on the Vulkan validation layers (which must be installed); their warnings and
    // errors go to `on_message`.
    bool validation = false;
    std::function<void(std::string_view)> on_message;
    // Further instance extensions: those the window library needs to make surfaces.
    std::vector<std::string> extensions;
};

// ---- Surfaces: the pictures a window shows --------------------------------------------------

enum class PresentMode { Fifo, FifoRelaxed, Immediate, Mailbox };

struct SurfaceConfiguration {
    TextureFormat format = TextureFormat::Undefined;
    std::uint32_t usage = TextureUsage::RenderAttachment;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    PresentMode present_mode = PresentMode::Fifo;

    friend bool operator==(const SurfaceConfiguration&, const SurfaceConfiguration&) = default;
};

enum class SurfaceTextureStatus { Success, Suboptimal, Timeout, Outdated, Lost, Failed };

struct SurfaceTexture;

class Surface : public Handle<SurfaceImpl> {
  public:
    using Handle::Handle;
    // The surface's own configuration for drawing with the adapter at this size: FIFO, and
    // the first sRGB-encoded format the surface offers, else the first format it offers that
    // the layer knows. Nothing when the adapter cannot present to the surface.
    std::optional<SurfaceConfiguration> default_configuration(const Adapter& adapter,
                                                              std::uint32_t width,
                                                              std::uint32_t height) const;
    // Configures (or configures again) the surface for drawing with the device. The
    // pictures have the window's size where the window system fixes it, the configuration's
    // size elsewhere; while the window has no area (minimised) there are none.
    Status configure(const Device& device, const SurfaceConfiguration& configuration);
    const std::optional<SurfaceConfiguration>& configuration() const;
    // WebGPU's getCurrentTexture: the texture of the next picture, the same one until it is
    // presented.
    SurfaceTexture current_texture();
    // Shows the picture drawn into the current texture, after the work submitted so far.
    Status present();
};

struct RequestAdapterOptions {
    PowerPreference power_preference = PowerPreference::Undefined;
    bool force_fallback_adapter = false;  // only a CPU device
    // When set, only an adapter that can present to this surface.
    Surface compatible_surface;
};

class Instance : public Handle<InstanceImpl> {
  public:
    using Handle::Handle;
    // Fails with "no adapter" when there is no usable device (also when no driver is
    // installed at all).
    Result<Adapter> request_adapter(const RequestAdapterOptions& options = {}) const;
    // The VkInstance, for the window library to make a surface on; null without a driver.
    void* vulkan_handle() const;
    // Takes over a VkSurfaceKHR (as its handle value) that the window library made on
    // vulkan_handle(); the surface goes with the last handle of it.
    Result<Surface> create_surface(std::uint64_t vulkan_surface) const;
};

// An instance. With no Vulkan driver installed this still succeeds; its adapter request fails.
Result<Instance> create_instance(const InstanceDescriptor& descriptor = {});

struct DeviceDescriptor {
    std::string label;
    Limits required_limits;  // WebGPU's defaults unless changed
};

class Adapter : public Handle<AdapterImpl> {
  public:
    using Handle::Handle;
    const AdapterInfo& info() const;
    // What the adapter offers; the 2D texture size never above 8192.
    const Limits& limits() const;
    // Fails ("no device: ...") when a required limit is beyond the adapter's or Vulkan refuses.
    Result<Device> request_device(const DeviceDescriptor& descriptor = {}) const;
};

struct BufferDescriptor {
    std::string label;
    std::uint64_t size = 0;
    std::uint32_t usage = 0;
    bool mapped_at_creation = false;
};

class Buffer : public Handle<BufferImpl> {
  public:
    using Handle::Handle;
    std::uint64_t size() const;
    std::uint32_t usage() const;
    const std::string& label() const;
    MapState map_state() const;
    // WebGPU's mapAsync followed by a blocking wait: waits until the GPU has finished every
    // submission that uses the buffer, then maps the range (offset and size multiples of 8
    // and 4; WholeSize = to the end).
    Status map(MapMode mode, std::uint64_t offset = 0, std::uint64_t size = WholeSize);
    // The mapped bytes (a part of the mapped range); empty when not mapped there.
    std::span<std::uint8_t> mapped_range(std::uint64_t offset = 0,
                                         std::uint64_t size = WholeSize) const;
    void unmap();
    // The buffer can no longer be used; its memory goes once the GPU is done with it.
    void destroy();
};

struct TextureDescriptor {
    std::string label;
    Extent3d size;
    std::uint32_t mip_level_count = 1;
    std::uint32_t sample_count = 1;
    TextureDimension dimension = TextureDimension::D2;
    TextureFormat format = TextureFormat::Undefined;
    std::uint32_t usage = 0;
};

struct TextureViewDescriptor {
    std::string label;
    TextureFormat format = TextureFormat::Undefined;  // the texture's
    TextureViewDimension dimension = TextureViewDimension::Undefined;
    TextureAspect aspect = TextureAspect::All;
    std::uint32_t base_mip_level = 0;
    std::uint32_t mip_level_count = 0;  // 0: all from the base
};

class Texture : public Handle<TextureImpl> {
  public:
    using Handle::Handle;
    Result<TextureView> create_view(const TextureViewDescriptor& descriptor = {}) const;
    std::uint32_t width() const;
    std::uint32_t height() const;
    std::uint32_t mip_level_count() const;
    TextureFormat format() const;
    std::uint32_t usage() const;
    const std::string& label() const;
    void destroy();
};

class TextureView : public Handle<TextureViewImpl> {
  public:
    using Handle::Handle;
    Texture texture() const;
    TextureFormat format() const;
    TextureAspect aspect() const;
};

struct SamplerDescriptor {
    std::string label;
    AddressMode address_mode_u = AddressMode::ClampToEdge;
    AddressMode address_mode_v = AddressMode::ClampToEdge;
    AddressMode address_mode_w = AddressMode::ClampToEdge;
    FilterMode mag_filter = FilterMode::Nearest;
    FilterMode min_filter = FilterMode::Nearest;
    MipmapFilterMode mipmap_filter = MipmapFilterMode::Nearest;
    float lod_min_clamp = 0;
    float lod_max_clamp = 32;
    CompareFunction compare = CompareFunction::Undefined;
    std::uint16_t max_anisotropy = 1;
};

class Sampler : public Handle<SamplerImpl> {
  public:
    using Handle::Handle;
};

struct BufferBindingLayout {
    BufferBindingType type = BufferBindingType::Undefined;
    std::uint64_t min_binding_size = 0;
};
struct SamplerBindingLayout {
    SamplerBindingType type = SamplerBindingType::Undefined;
};
struct TextureBindingLayout {
    TextureSampleType sample_type = TextureSampleType::Undefined;
    TextureViewDimension view_dimension = TextureViewDimension::D2;
    bool multisampled = false;
};
struct StorageTextureBindingLayout {
    StorageTextureAccess access = StorageTextureAccess::Undefined;
    TextureFormat format = TextureFormat::Undefined;
    TextureViewDimension view_dimension = TextureViewDimension::D2;
};

// Exactly one of buffer, sampler, texture and storage_texture is set (its type not Undefined).
struct BindGroupLayoutEntry {
    std::uint32_t binding = 0;
    std::uint32_t visibility = 0;  // ShaderStage flags
    BufferBindingLayout buffer;
    SamplerBindingLayout sampler;
    TextureBindingLayout texture;
    StorageTextureBindingLayout storage_texture;
};

struct BindGroupLayoutDescriptor {
    std::string label;
    std::vector<BindGroupLayoutEntry> entries;
};

class BindGroupLayout : public Handle<BindGroupLayoutImpl> {
  public:
    using Handle::Handle;
};

struct BindGroupEntry {
    std::uint32_t binding = 0;
    Buffer buffer;
    std::uint64_t offset = 0;
    std::uint64_t size = WholeSize;
    Sampler sampler;
    TextureView texture_view;
};

struct BindGroupDescriptor {
    std::string label;
    BindGroupLayout layout;
    std::vector<BindGroupEntry> entries;
};

class BindGroup : public Handle<BindGroupImpl> {
  public:
    using Handle::Handle;
};

struct PipelineLayoutDescriptor {
    std::string label;
    std::vector<BindGroupLayout> bind_group_layouts;
};

class PipelineLayout : public Handle<PipelineLayoutImpl> {
  public:
    using Handle::Handle;
};

struct ShaderModuleDescriptor {
    std::string label;
    std::span<const ShaderEntryCode> entries;
};

class ShaderModule : public Handle<ShaderModuleImpl> {
  public:
    using Handle::Handle;
};

struct VertexAttribute {
    VertexFormat format = VertexFormat::Float32;
    std::uint64_t offset = 0;
    std::uint32_t shader_location = 0;
};

struct VertexBufferLayout {
    std::uint64_t array_stride = 0;
    VertexStepMode step_mode = VertexStepMode::Vertex;
    std::vector<VertexAttribute> attributes;
};

struct VertexState {
    ShaderModule module;
    std::string entry_point;
    std::vector<VertexBufferLayout> buffers;
};

struct BlendComponent {
    BlendOperation operation = BlendOperation::Add;
    BlendFactor src_factor = BlendFactor::One;
    BlendFactor dst_factor = BlendFactor::Zero;
};

struct BlendState {
    BlendComponent color;
    BlendComponent alpha;
};

struct ColorTargetState {
    TextureFormat format = TextureFormat::Undefined;
    std::optional<BlendState> blend;
    std::uint32_t write_mask = ColorWrite::All;
};

struct FragmentState {
    ShaderModule module;
    std::string entry_point;
    std::vector<ColorTargetState> targets;
};

struct PrimitiveState {
    PrimitiveTopology topology = PrimitiveTopology::TriangleList;
    IndexFormat strip_index_format = IndexFormat::Undefined;
    FrontFace front_face = FrontFace::Ccw;
    CullMode cull_mode = CullMode::None;
};

struct StencilFaceState {
    CompareFunction compare = CompareFunction::Always;
    StencilOperation fail_op = StencilOperation::Keep;
    StencilOperation depth_fail_op = StencilOperation::Keep;
    StencilOperation pass_op = StencilOperation::Keep;
};

struct DepthStencilState {
    TextureFormat format = TextureFormat::Undefined;
    bool depth_write_enabled = false;
    CompareFunction depth_compare = CompareFunction::Always;
    StencilFaceState stencil_front;
    StencilFaceState stencil_back;
    std::uint32_t stencil_read_mask = 0xFFFFFFFF;
    std::uint32_t stencil_write_mask = 0xFFFFFFFF;
    std::int32_t depth_bias = 0;
    float depth_bias_slope_scale = 0;
    float depth_bias_clamp = 0;
};

struct MultisampleState {
    std::uint32_t count = 1;
    std::uint32_t mask = 0xFFFFFFFF;
    bool alpha_to_coverage_enabled = false;
};

struct RenderPipelineDescriptor {
    std::string label;
    PipelineLayout layout;
    VertexState vertex;
    PrimitiveState primitive;
    std::optional<DepthStencilState> depth_stencil;
    MultisampleState multisample;
    std::optional<FragmentState> fragment;
};

class RenderPipeline : public Handle<RenderPipelineImpl> {
  public:
    using Handle::Handle;
};

struct ComputeState {
    ShaderModule module;
    std::string entry_point;
};

struct ComputePipelineDescriptor {
    std::string label;
    PipelineLayout layout;
    ComputeState compute;
};

class ComputePipeline : public Handle<ComputePipelineImpl> {
  public:
    using Handle::Handle;
};

struct TextureDataLayout {
    std::uint64_t offset = 0;
    std::uint32_t bytes_per_row = 0;   // 0: one row only
    std::uint32_t rows_per_image = 0;  // 0: the copy's height
};

struct ImageCopyBuffer {
    Buffer buffer;
    TextureDataLayout layout;
};

struct ImageCopyTexture {
    Texture texture;
    std::uint32_t mip_level = 0;
    Origin3d origin;
    TextureAspect aspect = TextureAspect::All;
};

struct RenderPassColorAttachment {
    TextureView view;
    LoadOp load_op = LoadOp::Clear;
    StoreOp store_op = StoreOp::Store;
    Color clear_value;  // taken as whole numbers for integer formats
};

struct RenderPassDepthStencilAttachment {
    TextureView view;
    LoadOp depth_load_op = LoadOp::Clear;
    StoreOp depth_store_op = StoreOp::Store;
    float depth_clear_value = 1.0f;
    bool depth_read_only = false;
    LoadOp stencil_load_op = LoadOp::Clear;
    StoreOp stencil_store_op = StoreOp::Store;
    std::uint32_t stencil_clear_value = 0;
    bool stencil_read_only = false;
};

struct RenderPassDescriptor {
    std::string label;
    std::vector<RenderPassColorAttachment> color_attachments;
    std::optional<RenderPassDepthStencilAttachment> depth_stencil_attachment;
};

struct ComputePassDescriptor {
    std::string label;
};

struct CommandEncoderDescriptor {
    std::string label;
};

class CommandBuffer : public Handle<CommandBufferImpl> {
  public:
    using Handle::Handle;
};

// Commands of a render pass. Errors (a draw without a pipeline, a bind group that does not fit
// the pipeline's layout...) are kept by the command encoder and returned by its finish().
class RenderPassEncoder : public Handle<EncoderImpl> {
  public:
    using Handle::Handle;
    void set_pipeline(const RenderPipeline& pipeline);
    void set_bind_group(std::uint32_t index, const BindGroup& group);
    void set_vertex_buffer(std::uint32_t slot, const Buffer& buffer, std::uint64_t offset = 0,
                           std::uint64_t size = WholeSize);
    void set_index_buffer(const Buffer& buffer, IndexFormat format, std::uint64_t offset = 0,
                          std::uint64_t size = WholeSize);
    // In framebuffer pixels from the top-left corner.
    void set_viewport(float x, float y, float width, float height, float min_depth,
                      float max_depth);
    void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                          std::uint32_t height);
    void set_stencil_reference(std::uint32_t reference);
    void set_blend_constant(const Color& color);
    void draw(std::uint32_t vertex_count, std::uint32_t instance_count = 1,
              std::uint32_t first_vertex = 0, std::uint32_t first_instance = 0);
    void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count = 1,
                      std::uint32_t first_index = 0, std::int32_t base_vertex = 0,
                      std::uint32_t first_instance = 0);
    void end();
};

class ComputePassEncoder : public Handle<EncoderImpl> {
  public:
    using Handle::Handle;
    void set_pipeline(const ComputePipeline& pipeline);
    void set_bind_group(std::uint32_t index, const BindGroup& group);
    void dispatch_workgroups(std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1);
    void end();
};

class CommandEncoder : public Handle<EncoderImpl> {
  public:
    using Handle::Handle;
    RenderPassEncoder begin_render_pass(const RenderPassDescriptor& descriptor);
    ComputePassEncoder begin_compute_pass(const ComputePassDescriptor& descriptor = {});
    void copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset,
                               const Buffer& destination, std::uint64_t destination_offset,
                               std::uint64_t size);
    // bytes_per_row must be a multiple of 256 for copies between buffers and textures.
    void copy_buffer_to_texture(const ImageCopyBuffer& source, const ImageCopyTexture& destination,
                                const Extent3d& size);
    void copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination,
                                const Extent3d& size);
    void copy_texture_to_texture(const ImageCopyTexture& source,
                                 const ImageCopyTexture& destination, const Extent3d& size);
    void clear_buffer(const Buffer& buffer, std::uint64_t offset = 0,
                      std::uint64_t size = WholeSize);
    // The recorded commands, or the first error met while encoding.
    Result<CommandBuffer> finish();
};

class Queue : public Handle<DeviceFront> {
  public:
    using Handle::Handle;
    // Fails when a command buffer is used twice or refers to a destroyed or mapped buffer,
    // or when the device is lost; nothing of a failed submission runs.
    Status submit(std::span<const CommandBuffer> command_buffers);
    Status submit(const CommandBuffer& command_buffer);
    // The bytes land after all work submitted so far and before all work submitted later.
    // Offset and size multiples of 4.
    Status write_buffer(const Buffer& buffer, std::uint64_t offset,
                        std::span<const std::uint8_t> data);
    // Rows of any length (bytes_per_row at least a row of the copy).
    Status write_texture(const ImageCopyTexture& destination, std::span<const std::uint8_t> data,
                         const TextureDataLayout& layout, const Extent3d& size);
};

class Device : public Handle<DeviceFront> {
  public:
    using Handle::Handle;
    Queue queue() const;
    const Limits& limits() const;
    const AdapterInfo& adapter_info() const;
    // The reason once the device is lost.
    std::optional<std::string> lost() const;
    // WebGPU's destroy(): waits for the work submitted so far, then the device counts as lost
    // ("the GPU device was destroyed"); every later operation on it fails.
    void destroy() const;

    Result<Buffer> create_buffer(const BufferDescriptor& descriptor) const;
    Result<Texture> create_texture(const TextureDescriptor& descriptor) const;
    Result<Sampler> create_sampler(const SamplerDescriptor& descriptor = {}) const;
    Result<BindGroupLayout> create_bind_group_layout(
        const BindGroupLayoutDescriptor& descriptor) const;
    Result<BindGroup> create_bind_group(const BindGroupDescriptor& descriptor) const;
    Result<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& descriptor) const;
    Result<ShaderModule> create_shader_module(const ShaderModuleDescriptor& descriptor) const;
    Result<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& descriptor) const;
    Result<ComputePipeline> create_compute_pipeline(
        const ComputePipelineDescriptor& descriptor) const;
    CommandEncoder create_command_encoder(const CommandEncoderDescriptor& descriptor = {}) const;

    // Runs the queue: sends pending queue writes to the GPU and releases what finished work
    // held. With `wait`, blocks until all submitted work is done.
    Status poll(bool wait) const;
};

// The texture to draw the next picture into. `texture` is set for Success and Suboptimal
// (drawable, but the surface will be rebuilt after the present); otherwise there is nothing
// to draw into this time, and a later call tries again.
struct SurfaceTexture {
    Texture texture;
    SurfaceTextureStatus status = SurfaceTextureStatus::Failed;
};

}  // namespace km::gpu
