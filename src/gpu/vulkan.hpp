#pragma once
// The layer's own side of the GPU objects: the Vulkan handles behind them and the state the
// layer keeps to give WebGPU's behaviour (usage tracking for barriers and image layouts,
// zeroing, ordered queue writes, deferred release).

#include <vulkan/vulkan.h>

#include <functional>
#include <map>
#include <mutex>
#include <variant>

#include "gpu/gpu.hpp"

namespace km::gpu {

struct DeviceCore;

std::string vk_result_text(VkResult result);
VkCompareOp compare_op(CompareFunction function);
// A buffer with its memory (host-visible for mapped usages and for usage 0, the staging
// buffers), not yet zeroed.
Result<std::shared_ptr<BufferImpl>> make_buffer(const std::shared_ptr<DeviceCore>& core,
                                                std::uint64_t size, std::uint32_t usage,
                                                const std::string& label);

// The Vulkan formats tried for a format, best first (depth24plus-stencil8 falls back to
// 32-bit float depth with stencil where 24-bit depth is missing).
std::vector<VkFormat> vulkan_format_candidates(TextureFormat format);
// The first candidate that `supported` accepts, or VK_FORMAT_UNDEFINED.
VkFormat choose_vulkan_format(TextureFormat format, const std::function<bool(VkFormat)>& supported);
VkImageAspectFlags format_aspects(TextureFormat format);
// Bind groups made with either layout fit a pipeline made with the other.
bool same_layout(const BindGroupLayoutImpl& a, const BindGroupLayoutImpl& b);

struct InstanceImpl {
    VkInstance instance = VK_NULL_HANDLE;  // none when no driver is installed
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    std::function<void(std::string_view)> on_message;
    bool debug_utils = false;
    bool surfaces = false;  // VK_KHR_surface is on: devices may present
    PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
    PFN_vkCmdBeginDebugUtilsLabelEXT begin_label = nullptr;
    PFN_vkCmdEndDebugUtilsLabelEXT end_label = nullptr;

    InstanceImpl() = default;
    InstanceImpl(const InstanceImpl&) = delete;
    InstanceImpl& operator=(const InstanceImpl&) = delete;
    ~InstanceImpl();
};

struct AdapterImpl {
    std::shared_ptr<InstanceImpl> instance;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    AdapterInfo info;
    Limits limits;
    std::uint32_t queue_family = 0;
    bool robustness2 = false;
    bool anisotropy = false;
    float max_anisotropy = 1;
    bool fragment_stores = false;
    bool swapchain = false;  // the instance makes surfaces and the device can present
};

struct BufferImpl;
struct TextureImpl;

// One use of a resource by a command: what the barriers before the command are chosen by.
struct BufferUse {
    BufferImpl* buffer;
    bool write;
};
struct TextureUse {
    TextureImpl* texture;
    VkImageLayout layout;
    bool write;
};

// ---- Recorded commands: kept until submission, then turned into Vulkan commands ---------

struct CopyBufferCmd {
    std::shared_ptr<BufferImpl> source, destination;
    VkBufferCopy region;
};
struct FillBufferCmd {
    std::shared_ptr<BufferImpl> buffer;
    VkDeviceSize offset, size;
};
struct CopyBufferTextureCmd {
    std::shared_ptr<BufferImpl> buffer;
    std::shared_ptr<TextureImpl> texture;
    VkBufferImageCopy region;
    bool to_texture;
};
struct CopyTextureCmd {
    std::shared_ptr<TextureImpl> source, destination;
    VkImageCopy region;
};
struct ClearTextureCmd {
    std::shared_ptr<TextureImpl> texture;
};
// Puts a surface image into the layout for presenting it.
struct PresentImageCmd {
    std::shared_ptr<TextureImpl> texture;
};

struct SetRenderPipelineCmd {
    std::shared_ptr<RenderPipelineImpl> pipeline;
};
struct SetComputePipelineCmd {
    std::shared_ptr<ComputePipelineImpl> pipeline;
};
struct SetBindGroupCmd {
    std::uint32_t index;
    std::shared_ptr<BindGroupImpl> group;
};
struct SetVertexBufferCmd {
    std::uint32_t slot;
    std::shared_ptr<BufferImpl> buffer;
    VkDeviceSize offset, size;
};
struct SetIndexBufferCmd {
    std::shared_ptr<BufferImpl> buffer;
    VkIndexType type;
    VkDeviceSize offset;
};
struct SetViewportCmd {
    VkViewport viewport;  // already flipped for WebGPU's clip space
};
struct SetScissorCmd {
    VkRect2D rect;
};
struct SetStencilReferenceCmd {
    std::uint32_t reference;
};
struct SetBlendConstantCmd {
    float constants[4];
};
struct DrawCmd {
    std::uint32_t vertex_count, instance_count, first_vertex, first_instance;
};
struct DrawIndexedCmd {
    std::uint32_t index_count, instance_count, first_index;
    std::int32_t base_vertex;
    std::uint32_t first_instance;
};
struct DispatchCmd {
    std::uint32_t x, y, z;
    std::vector<BufferUse> buffers;  // the bind groups' resources at this dispatch
    std::vector<TextureUse> textures;
};

using PassCmd =
    std::variant<SetRenderPipelineCmd, SetComputePipelineCmd, SetBindGroupCmd, SetVertexBufferCmd,
                 SetIndexBufferCmd, SetViewportCmd, SetScissorCmd, SetStencilReferenceCmd,
                 SetBlendConstantCmd, DrawCmd, DrawIndexedCmd, DispatchCmd>;

struct AttachmentRecord {
    std::shared_ptr<TextureViewImpl> view;
    VkAttachmentLoadOp load;
    VkAttachmentStoreOp store;
    VkClearValue clear;
    VkAttachmentLoadOp stencil_load;
    VkAttachmentStoreOp stencil_store;
};

struct RenderPassCmd {
    std::string label;
    std::vector<AttachmentRecord> colors;
    std::optional<AttachmentRecord> depth_stencil;
    VkExtent2D extent;
    std::vector<PassCmd> commands;
    std::vector<BufferUse> buffers;  // everything the pass uses, for the barrier before it
    std::vector<TextureUse> textures;
};

struct ComputePassCmd {
    std::string label;
    std::vector<PassCmd> commands;
};

using Command = std::variant<CopyBufferCmd, FillBufferCmd, CopyBufferTextureCmd, CopyTextureCmd,
                             ClearTextureCmd, RenderPassCmd, ComputePassCmd, PresentImageCmd>;

// Host-visible memory that queue writes pass through on their way to the GPU.
struct StagingChunk {
    std::shared_ptr<BufferImpl> buffer;
    VkDeviceSize used = 0;
};

// Work handed to the GPU, kept (with everything it refers to) until the GPU has done it.
struct InFlight {
    std::uint64_t serial;
    VkCommandBuffer command_buffer;
    std::vector<Command> commands;
    std::vector<StagingChunk> staging;
};

struct DeviceCore : std::enable_shared_from_this<DeviceCore> {
    std::shared_ptr<InstanceImpl> instance;
    AdapterInfo adapter_info;
    Limits limits;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    std::map<TextureFormat, VkFormat> formats;
    bool anisotropy = false;
    float max_anisotropy = 1;
    bool swapchain = false;  // the swapchain extension is on

    std::recursive_mutex mutex;
    VkSemaphore timeline = VK_NULL_HANDLE;
    std::uint64_t submitted = 0;
    std::uint64_t completed = 0;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> free_command_buffers;
    std::vector<InFlight> in_flight;
    std::vector<Command> pending;  // queue writes and zeroing not yet submitted
    std::vector<StagingChunk> pending_staging;
    std::vector<StagingChunk> free_staging;
    // Barrier epochs: a use conflicts with an earlier one made in the current epoch; a
    // barrier starts a new epoch.
    std::uint64_t epoch = 1;
    std::optional<std::string> lost;
    // Binary semaphores of the next submission: waited for before its work (a surface image
    // being acquired) and signalled when it is done (the image being ready to present).
    std::vector<VkSemaphore> wait_next, signal_next;

    DeviceCore() = default;
    DeviceCore(const DeviceCore&) = delete;
    DeviceCore& operator=(const DeviceCore&) = delete;
    ~DeviceCore();

    void set_name(VkObjectType type, std::uint64_t handle, const std::string& label) const;
    std::optional<std::uint32_t> memory_type(std::uint32_t bits, VkMemoryPropertyFlags want,
                                             VkMemoryPropertyFlags avoid = 0) const;
    // Submits `commands` (after the pending queue writes) as one Vulkan submission.
    Status submit_commands(std::vector<Command> commands);
    Status flush_pending();
    // Waits until the GPU has reached `serial` and releases what finished work held.
    Status wait_for(std::uint64_t serial);
    void retire();
    Status check_lost();
    void mark_lost(VkResult result);
    // Room for `size` bytes of upload, 16-byte aligned.
    Result<std::pair<std::shared_ptr<BufferImpl>, VkDeviceSize>> stage(
        std::span<const std::uint8_t> bytes);
    // Waits for everything and drops all held work (when the last device handle goes).
    void shut_down();
};

// What the Device and Queue handles share; its end shuts the device's queue down, which
// breaks the links from in-flight work back to the device.
struct DeviceFront {
    std::shared_ptr<DeviceCore> core;
    DeviceFront() = default;
    DeviceFront(const DeviceFront&) = delete;
    DeviceFront& operator=(const DeviceFront&) = delete;
    ~DeviceFront();
};

struct BufferImpl {
    std::shared_ptr<DeviceCore> core;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint8_t* host = nullptr;  // persistently mapped host-visible memory, or null
    std::uint64_t size = 0;
    std::uint32_t usage = 0;
    std::string label;
    bool destroyed = false;
    MapState map_state = MapState::Unmapped;
    MapMode map_mode = MapMode::Read;
    std::uint64_t map_offset = 0, map_size = 0;
    std::vector<std::uint8_t>
        shadow;                     // contents of a buffer mapped at creation without host memory
    std::uint64_t last_serial = 0;  // last submission that used the buffer
    std::uint64_t write_epoch = 0, read_epoch = 0;

    ~BufferImpl();
};

struct TextureImpl {
    std::shared_ptr<DeviceCore> core;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFormat vk_format = VK_FORMAT_UNDEFINED;
    TextureFormat format = TextureFormat::Undefined;
    Extent3d size;
    std::uint32_t mip_levels = 1;
    std::uint32_t usage = 0;
    std::string label;
    bool destroyed = false;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    std::uint64_t write_epoch = 0, read_epoch = 0;
    bool owns_image = true;  // false for a surface's images, which its swapchain owns

    ~TextureImpl();
};

struct TextureViewImpl {
    std::shared_ptr<TextureImpl> texture;
    VkImageView view = VK_NULL_HANDLE;
    TextureFormat format = TextureFormat::Undefined;
    TextureAspect aspect = TextureAspect::All;
    std::uint32_t base_mip = 0, mip_count = 1;

    ~TextureViewImpl();
};

struct SamplerImpl {
    std::shared_ptr<DeviceCore> core;
    VkSampler sampler = VK_NULL_HANDLE;
    bool filtering = false;
    bool comparison = false;
    ~SamplerImpl();
};

struct BindGroupLayoutImpl {
    std::shared_ptr<DeviceCore> core;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    std::vector<BindGroupLayoutEntry> entries;
    ~BindGroupLayoutImpl();
};

struct BindGroupImpl {
    std::shared_ptr<DeviceCore> core;
    std::shared_ptr<BindGroupLayoutImpl> layout;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<BufferImpl>> buffers;
    std::vector<std::shared_ptr<TextureViewImpl>> views;
    std::vector<std::shared_ptr<SamplerImpl>> samplers;
    std::vector<BufferUse> buffer_uses;
    std::vector<TextureUse> texture_uses;
    ~BindGroupImpl();
};

struct PipelineLayoutImpl {
    std::shared_ptr<DeviceCore> core;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups;
    ~PipelineLayoutImpl();
};

struct ShaderModuleImpl {
    struct Entry {
        std::string name;
        std::uint32_t stage;
        VkShaderModule module;
    };
    std::shared_ptr<DeviceCore> core;
    std::string label;
    std::vector<Entry> entries;
    ~ShaderModuleImpl();
};

struct RenderPipelineImpl {
    std::shared_ptr<DeviceCore> core;
    std::shared_ptr<PipelineLayoutImpl> layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::vector<TextureFormat> color_formats;
    TextureFormat depth_format = TextureFormat::Undefined;
    std::uint32_t vertex_buffer_count = 0;
    ~RenderPipelineImpl();
};

struct ComputePipelineImpl {
    std::shared_ptr<DeviceCore> core;
    std::shared_ptr<PipelineLayoutImpl> layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ~ComputePipelineImpl();
};

// A command encoder and the pass being encoded in it.
struct EncoderImpl {
    std::shared_ptr<DeviceCore> core;
    std::string label;
    std::vector<Command> commands;
    std::optional<Error> error;
    bool finished = false;
    enum class Pass { None, Render, Compute } pass = Pass::None;
    // State of the open pass, for checking draws and dispatches as they are encoded.
    std::shared_ptr<RenderPipelineImpl> render_pipeline;
    std::shared_ptr<ComputePipelineImpl> compute_pipeline;
    std::vector<std::shared_ptr<BindGroupImpl>> groups;
    std::vector<bool> vertex_buffers;
    bool index_buffer = false;

    void fail(std::string text);
    bool ok() const { return !error && !finished; }
};

struct CommandBufferImpl {
    std::vector<Command> commands;
    bool submitted = false;
};

struct SurfaceImpl {
    std::shared_ptr<InstanceImpl> instance;
    VkSurfaceKHR surface = VK_NULL_HANDLE;

    // Set by configure.
    std::shared_ptr<DeviceCore> core;
    std::optional<SurfaceConfiguration> configuration;
    VkSurfaceFormatKHR format{};
    // The swapchain and its images; none while the window has no area.
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<TextureImpl>> images;
    std::vector<VkSemaphore> ready;  // per image: drawn, for the present to wait on
    // Semaphores for acquiring images, each free again once the submission `serial` is done.
    struct Acquire {
        VkSemaphore semaphore = VK_NULL_HANDLE;
        std::uint64_t serial = 0;
    };
    std::vector<Acquire> acquires;
    std::optional<std::uint32_t> acquired;  // the image handed out and not yet presented
    std::size_t acquired_semaphore = 0;     // its entry in `acquires`
    bool rebuild = false;                   // the swapchain no longer fits the window

    SurfaceImpl() = default;
    SurfaceImpl(const SurfaceImpl&) = delete;
    SurfaceImpl& operator=(const SurfaceImpl&) = delete;
    ~SurfaceImpl();
};

}  // namespace km::gpu
