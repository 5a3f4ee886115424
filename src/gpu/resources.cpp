// Buffers, textures, views and samplers.

#include <algorithm>
#include <bit>
#include <cstring>

#include "gpu/vulkan.hpp"

namespace km::gpu {

namespace {

// Selects the memory heap strategy in allocate: Device is GPU-local and never mapped, Upload is
// host-visible and coherent for CPU writes, and Readback is host-visible and preferably cached for
// CPU reads.
enum class MemoryKind { Device, Upload, Readback };

// Rounds value up to the next multiple of to, which must be non-zero; for example round_up(10, 4)
// computes 13 / 4 * 4 = 12, and round_up(0, 4) gives 0.
std::uint64_t round_up(std::uint64_t value, std::uint64_t to) {
    return (value + to - 1) / to * to;
}

// Picks a memory type allowed by requirements.memoryTypeBits for the given kind, allocates
// requirements.size bytes, and maps the whole allocation persistently when the kind and type allow
// it. It fails with a text error if no type matches or a Vulkan call fails. *host is written only
// after allocation succeeds, and it is null for unmapped memory.
Result<VkDeviceMemory> allocate(DeviceCore& core, const VkMemoryRequirements& requirements,
                                MemoryKind kind, std::uint8_t** host) {
    // Both bits are required so the mapping can be written and read without explicit flush or
    // invalidate calls.
    const VkMemoryPropertyFlags visible =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    std::optional<std::uint32_t> type;
    switch (kind) {
        case MemoryKind::Device:
            type =
                core.memory_type(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            // With no device-local type allowed, flags 0 accepts any permitted type, so device
            // resources still get memory.
            if (!type) type = core.memory_type(requirements.memoryTypeBits, 0);
            break;
        case MemoryKind::Upload:
            type = core.memory_type(requirements.memoryTypeBits, visible);
            break;
        case MemoryKind::Readback:
            type = core.memory_type(requirements.memoryTypeBits,
                                    visible | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
            // Cached memory makes CPU reads faster; when no type offers it, plain coherent
            // host-visible memory is the fallback.
            if (!type) type = core.memory_type(requirements.memoryTypeBits, visible);
            break;
    }
    if (!type) return fail_text("no suitable GPU memory");
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = *type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkResult result = vkAllocateMemory(core.device, &info, nullptr, &memory);
    if (result != VK_SUCCESS) return fail_text(vk_result_text(result));
    *host = nullptr;
    // Visibility is checked against the chosen type's real flags, because a Device allocation may
    // land in a host-visible type through the fallback above.
    const VkMemoryPropertyFlags flags = core.memory.memoryTypes[*type].propertyFlags;
    // Memory of GPU-only resources stays unmapped even where the host could see it (as with
    // the software driver), so that they take the same paths as on a discrete GPU.
    if (kind != MemoryKind::Device && (flags & visible) == visible) {
        void* pointer = nullptr;
        result = vkMapMemory(core.device, memory, 0, VK_WHOLE_SIZE, 0, &pointer);
        if (result != VK_SUCCESS) {
            // The allocation is released before returning, so a failed map leaves nothing for the
            // caller to clean up.
            vkFreeMemory(core.device, memory, nullptr);
            return fail_text(vk_result_text(result));
        }
        *host = static_cast<std::uint8_t*>(pointer);
    }
    return memory;
}

// Translates the library's usage bits into Vulkan usage. Transfer source and destination are
// always set, so every buffer can take part in copies and fills, including the zero fill and
// staged upload queued by create_buffer and unmap.
VkBufferUsageFlags vulkan_buffer_usage(std::uint32_t usage) {
    VkBufferUsageFlags flags = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (usage & BufferUsage::Index) flags |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    if (usage & BufferUsage::Vertex) flags |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (usage & BufferUsage::Uniform) flags |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (usage & BufferUsage::Storage) flags |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (usage & BufferUsage::Indirect) flags |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    return flags;
}

// Only these four formats may be storage textures; create_texture rejects a StorageBinding request
// for any other format.
bool storage_capable(TextureFormat format) {
    switch (format) {
        case TextureFormat::Rgba8Unorm:
        case TextureFormat::Rgba16Float:
        case TextureFormat::R32Uint:
        case TextureFormat::R32Float:
            return true;
        default:
            return false;
    }
}

// Any mode other than Repeat or MirrorRepeat, including clamp, becomes clamp-to-edge.
VkSamplerAddressMode address_mode(AddressMode mode) {
    switch (mode) {
        case AddressMode::Repeat:
            return VK_SAMPLER_ADDRESS_MODE_REPEAT;
        case AddressMode::MirrorRepeat:
            return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
        default:
            return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    }
}

VkFilter filter(FilterMode mode) {
    return mode == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
}

}  // namespace

// Undefined and Always both fall to VK_COMPARE_OP_ALWAYS through the default branch.
// create_sampler calls this only when compare is not Undefined.
VkCompareOp compare_op(CompareFunction function) {
    switch (function) {
        case CompareFunction::Never:
            return VK_COMPARE_OP_NEVER;
        case CompareFunction::Less:
            return VK_COMPARE_OP_LESS;
        case CompareFunction::Equal:
            return VK_COMPARE_OP_EQUAL;
        case CompareFunction::LessEqual:
            return VK_COMPARE_OP_LESS_OR_EQUAL;
        case CompareFunction::Greater:
            return VK_COMPARE_OP_GREATER;
        case CompareFunction::NotEqual:
            return VK_COMPARE_OP_NOT_EQUAL;
        case CompareFunction::GreaterEqual:
            return VK_COMPARE_OP_GREATER_OR_EQUAL;
        default:
            return VK_COMPARE_OP_ALWAYS;
    }
}

// Creates the Vulkan buffer, allocates memory of the kind implied by usage, binds it at offset 0,
// and names the buffer with label. It does no validation, which is left to callers such as
// create_buffer. On an early failure, the partly filled impl is dropped and its destructor
// releases whatever handles were set.
Result<std::shared_ptr<BufferImpl>> make_buffer(const std::shared_ptr<DeviceCore>& core,
                                                std::uint64_t size, std::uint32_t usage,
                                                const std::string& label) {
    auto impl = std::make_shared<BufferImpl>();
    impl->core = core;
    impl->size = size;
    impl->usage = usage;
    impl->label = label;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // impl->size keeps the requested size, while the Vulkan buffer is padded to whole 4-byte words
    // and to at least 4 bytes, because Vulkan forbids zero-sized buffers. For example, 10 bytes
    // becomes a 12-byte buffer and 0 bytes becomes a 4-byte buffer.
    info.size = std::max<std::uint64_t>(round_up(size, 4), 4);
    info.usage = vulkan_buffer_usage(usage);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult result = vkCreateBuffer(core->device, &info, nullptr, &impl->buffer);
    if (result != VK_SUCCESS) {
        // The handle is reset so the destructor does not destroy a handle that was never created.
        impl->buffer = VK_NULL_HANDLE;
        return fail("buffer \"{}\": {}", label, vk_result_text(result));
    }
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(core->device, impl->buffer, &requirements);
    // MapRead takes precedence over MapWrite. create_buffer rejects usage 0, so the usage == 0
    // branch is reached only by other callers of make_buffer, which get mappable upload memory.
    const MemoryKind kind = (usage & BufferUsage::MapRead)    ? MemoryKind::Readback
                            : (usage & BufferUsage::MapWrite) ? MemoryKind::Upload
                            : (usage == 0)                    ? MemoryKind::Upload
                                                              : MemoryKind::Device;
    auto memory = allocate(*core, requirements, kind, &impl->host);
    if (!memory) return fail("buffer \"{}\": {}", label, memory.error().text);
    impl->memory = *memory;
    result = vkBindBufferMemory(core->device, impl->buffer, impl->memory, 0);
    if (result != VK_SUCCESS) return fail("buffer \"{}\": {}", label, vk_result_text(result));
    core->set_name(VK_OBJECT_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(impl->buffer), label);
    return impl;
}

BufferImpl::~BufferImpl() {
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(core->device, buffer, nullptr);
    if (memory != VK_NULL_HANDLE) vkFreeMemory(core->device, memory, nullptr);
}

// Images with owns_image false belong to something else and are not destroyed here. Their memory
// is still freed when memory was set.
TextureImpl::~TextureImpl() {
    if (image != VK_NULL_HANDLE && owns_image) vkDestroyImage(core->device, image, nullptr);
    if (memory != VK_NULL_HANDLE) vkFreeMemory(core->device, memory, nullptr);
}

TextureViewImpl::~TextureViewImpl() {
    // The device is reached through the view's texture, which the view references for its whole
    // life.
    if (view != VK_NULL_HANDLE) vkDestroyImageView(texture->core->device, view, nullptr);
}

SamplerImpl::~SamplerImpl() {
    if (sampler != VK_NULL_HANDLE) vkDestroySampler(core->device, sampler, nullptr);
}

// Validates the descriptor under the device mutex, creates the buffer, makes its contents zero,
// and optionally leaves it mapped for writing. The checks run in order: device lost, no usage,
// size over the device limit, map-usage combinations, and word alignment for mapped_at_creation.
Result<Buffer> Device::create_buffer(const BufferDescriptor& d) const {
    const auto& core = impl_->core;
    std::scoped_lock lock(core->mutex);
    if (auto lost = core->check_lost(); !lost) return std::unexpected(lost.error());
    if (d.usage == 0) return fail("buffer \"{}\": no usage", d.label);
    if (d.size > core->limits.max_buffer_size) {
        return fail("buffer \"{}\": {} bytes is above the device's limit of {}", d.label, d.size,
                    core->limits.max_buffer_size);
    }
    // A readback buffer may add only CopyDst; for example, MapRead|CopyDst passes, but
    // MapRead|Uniform fails here.
    if ((d.usage & BufferUsage::MapRead) &&
        (d.usage & ~(BufferUsage::MapRead | BufferUsage::CopyDst))) {
        return fail("buffer \"{}\": a buffer mapped for reading may only be a copy destination",
                    d.label);
    }
    if ((d.usage & BufferUsage::MapWrite) &&
        (d.usage & ~(BufferUsage::MapWrite | BufferUsage::CopySrc))) {
        return fail("buffer \"{}\": a buffer mapped for writing may only be a copy source",
                    d.label);
    }
    if (d.mapped_at_creation && d.size % 4 != 0) {
        return fail("buffer \"{}\": a buffer mapped at creation needs a size in whole words",
                    d.label);
    }
    auto made = make_buffer(core, d.size, d.usage, d.label);
    if (!made) return std::unexpected(made.error());
    std::shared_ptr<BufferImpl> impl = *made;

    // New buffers read as zeros.
    if (impl->host) {
        std::memset(impl->host, 0, std::max<std::uint64_t>(round_up(d.size, 4), 4));
    } else {
        core->pending.push_back(FillBufferCmd{impl, 0, VK_WHOLE_SIZE});
    }
    if (d.mapped_at_creation) {
        // Device-local buffers have no CPU pointer, so a zeroed shadow vector of the requested
        // size stands in as the mapped memory until unmap uploads it.
        if (!impl->host) impl->shadow.assign(d.size, 0);
        impl->map_state = MapState::Mapped;
        impl->map_mode = MapMode::Write;
        impl->map_offset = 0;
        impl->map_size = d.size;
    }
    return Buffer(impl);
}

std::uint64_t Buffer::size() const {
    return impl_->size;
}
std::uint32_t Buffer::usage() const {
    return impl_->usage;
}
const std::string& Buffer::label() const {
    return impl_->label;
}
MapState Buffer::map_state() const {
    return impl_->map_state;
}

// Maps a byte range of a MapRead or MapWrite buffer after all GPU work that touched it has
// finished. The call blocks on the device serial rather than completing asynchronously. The buffer
// must not be destroyed or already mapped, and it needs a persistent host pointer from allocate.
Status Buffer::map(MapMode mode, std::uint64_t offset, std::uint64_t size) {
    BufferImpl& b = *impl_;
    std::scoped_lock lock(b.core->mutex);
    if (b.destroyed) return fail("buffer \"{}\" is destroyed", b.label);
    if (b.map_state != MapState::Unmapped) return fail("buffer \"{}\" is already mapped", b.label);
    const std::uint32_t needed =
        mode == MapMode::Read ? BufferUsage::MapRead : BufferUsage::MapWrite;
    if (!(b.usage & needed) || !b.host) {
        return fail("buffer \"{}\" cannot be mapped for {}", b.label,
                    mode == MapMode::Read ? "reading" : "writing");
    }
    // WholeSize means "to the end"; for example, size 64 with offset 16 gives 48. An offset past
    // the end gives 0, which the next check then rejects because offset > b.size.
    if (size == WholeSize) size = offset <= b.size ? b.size - offset : 0;
    // Offsets must be multiples of 8 and sizes multiples of 4. Comparing size with b.size - offset
    // instead of offset + size with b.size keeps the test from overflowing, because offset is
    // already known to be within the buffer.
    if (offset % 8 != 0 || size % 4 != 0 || offset > b.size || size > b.size - offset) {
        return fail("buffer \"{}\": map range {}+{} is not valid", b.label, offset, size);
    }
    if (auto status = b.core->check_lost(); !status) return status;
    // Queue writes still waiting count as work on the buffer.
    if (auto status = b.core->flush_pending(); !status) return status;
    // Waiting for the buffer's last serial guarantees the GPU has finished with the memory before
    // the CPU reads or writes it.
    if (auto status = b.core->wait_for(b.last_serial); !status) return status;
    b.map_state = MapState::Mapped;
    b.map_mode = mode;
    b.map_offset = offset;
    b.map_size = size;
    return {};
}

// Returns a CPU span over part of the mapped range, or an empty span when the buffer is unmapped,
// the request falls outside the mapped range, or there is no memory behind it. offset is absolute
// within the buffer, not relative to map_offset. For example, with map_offset 16 and map_size 32,
// mapped_range(20, WholeSize) yields 28 bytes starting at base + 20.
std::span<std::uint8_t> Buffer::mapped_range(std::uint64_t offset, std::uint64_t size) const {
    const BufferImpl& b = *impl_;
    if (b.map_state != MapState::Mapped) return {};
    if (size == WholeSize)
        size = offset <= b.map_offset + b.map_size ? b.map_offset + b.map_size - offset : 0;
    if (offset < b.map_offset || offset + size > b.map_offset + b.map_size) return {};
    // A non-empty shadow means the buffer was mapped at creation without host memory, so writes go
    // to the shadow instead.
    std::uint8_t* base = b.shadow.empty() ? b.host : impl_->shadow.data();
    if (!base) return {};
    return {base + offset, static_cast<std::size_t>(size)};
}

// Ends a mapping; calling it on an unmapped buffer does nothing. Persistent host mappings need no
// flush because allocate chose coherent memory. Only a shadow needs an upload.
void Buffer::unmap() {
    BufferImpl& b = *impl_;
    std::scoped_lock lock(b.core->mutex);
    if (b.map_state != MapState::Mapped) return;
    b.map_state = MapState::Unmapped;
    if (!b.shadow.empty()) {
        // Mapped at creation without host-visible memory: the bytes go up as a queue write.
        std::vector<std::uint8_t> bytes = std::move(b.shadow);
        // The moved-from vector is cleared explicitly so later calls to mapped_range and unmap are
        // certain to see it as empty.
        b.shadow.clear();
        if (!b.destroyed && !b.core->lost) {
            // stage returns a staging buffer and an offset within it; the queued copy reads
            // bytes.size() bytes from there into offset 0 of this buffer. If staging fails, no
            // copy is queued.
            auto staged = b.core->stage(bytes);
            if (staged) {
                b.core->pending.push_back(CopyBufferCmd{
                    staged->first, impl_, VkBufferCopy{staged->second, 0, bytes.size()}});
            }
        }
    }
}

// Marks the buffer destroyed and drops any mapping and shadow, so later map calls fail. The Vulkan
// buffer and memory are released by ~BufferImpl once the last shared owner, including any queued
// command, lets go.
void Buffer::destroy() {
    std::scoped_lock lock(impl_->core->mutex);
    impl_->destroyed = true;
    impl_->map_state = MapState::Unmapped;
    impl_->shadow.clear();
}

// Validates a single-layer, single-sample 2D texture against device limits and supported formats.
// It then creates the image in device memory and queues a clear so the texture starts zeroed.
Result<Texture> Device::create_texture(const TextureDescriptor& d) const {
    const auto& core = impl_->core;
    std::scoped_lock lock(core->mutex);
    if (auto lost = core->check_lost(); !lost) return std::unexpected(lost.error());
    const std::uint32_t max = core->limits.max_texture_dimension_2d;
    if (d.size.width == 0 || d.size.height == 0 || d.size.width > max || d.size.height > max) {
        return fail("texture \"{}\": size {} x {} is outside 1 to {}", d.label, d.size.width,
                    d.size.height, max);
    }
    if (d.size.depth_or_array_layers != 1) {
        return fail("texture \"{}\": only single-layer 2D textures are supported", d.label);
    }
    if (d.sample_count != 1) return fail("texture \"{}\": only one sample per texel", d.label);
    // A full mip chain has bit_width of the larger side levels; for example, 256 x 100 allows
    // bit_width(256) = 9 levels (256 down to 1), and 1 x 1 allows only 1.
    const std::uint32_t max_levels = std::bit_width(std::max(d.size.width, d.size.height));
    if (d.mip_level_count == 0 || d.mip_level_count > max_levels) {
        return fail("texture \"{}\": {} mip levels is outside 1 to {}", d.label, d.mip_level_count,
                    max_levels);
    }
    if (d.usage == 0) return fail("texture \"{}\": no usage", d.label);
    // The format table maps the library format to the Vulkan format; formats missing from it are
    // rejected.
    auto format = core->formats.find(d.format);
    if (format == core->formats.end()) {
        return fail("texture \"{}\": the format is not supported", d.label);
    }
    if ((d.usage & TextureUsage::StorageBinding) && !storage_capable(d.format)) {
        return fail("texture \"{}\": the format cannot be a storage texture", d.label);
    }

    auto impl = std::make_shared<TextureImpl>();
    impl->core = core;
    impl->vk_format = format->second;
    impl->format = d.format;
    impl->size = d.size;
    impl->mip_levels = d.mip_level_count;
    impl->usage = d.usage;
    impl->label = d.label;

    // Transfer destination is always on, because the queued clear and texture uploads write the
    // image through transfers.
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (d.usage & TextureUsage::CopySrc) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (d.usage & TextureUsage::TextureBinding) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (d.usage & TextureUsage::StorageBinding) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (d.usage & TextureUsage::RenderAttachment) {
        // Depth formats become depth-stencil attachments and all other formats become color
        // attachments.
        usage |= is_depth_format(d.format) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                           : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = impl->vk_format;
    info.extent = {d.size.width, d.size.height, 1};
    info.mipLevels = d.mip_level_count;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult result = vkCreateImage(core->device, &info, nullptr, &impl->image);
    if (result != VK_SUCCESS) {
        impl->image = VK_NULL_HANDLE;
        return fail("texture \"{}\": {}", d.label, vk_result_text(result));
    }
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(core->device, impl->image, &requirements);
    std::uint8_t* host = nullptr;
    // Textures always use Device memory, so host stays null and the image is never mapped.
    auto memory = allocate(*core, requirements, MemoryKind::Device, &host);
    if (!memory) return fail("texture \"{}\": {}", d.label, memory.error().text);
    impl->memory = *memory;
    result = vkBindImageMemory(core->device, impl->image, impl->memory, 0);
    if (result != VK_SUCCESS) return fail("texture \"{}\": {}", d.label, vk_result_text(result));
    core->set_name(VK_OBJECT_TYPE_IMAGE, reinterpret_cast<std::uint64_t>(impl->image), d.label);
    // New textures read as zeros.
    core->pending.push_back(ClearTextureCmd{impl});
    return Texture(impl);
}

std::uint32_t Texture::width() const {
    return impl_->size.width;
}
std::uint32_t Texture::height() const {
    return impl_->size.height;
}
std::uint32_t Texture::mip_level_count() const {
    return impl_->mip_levels;
}
TextureFormat Texture::format() const {
    return impl_->format;
}
std::uint32_t Texture::usage() const {
    return impl_->usage;
}
const std::string& Texture::label() const {
    return impl_->label;
}

void Texture::destroy() {
    std::scoped_lock lock(impl_->core->mutex);
    impl_->destroyed = true;
}

// Creates a 2D view over a mip range and aspect of a live texture. Undefined format means the
// texture's own format, and any other format must match it exactly.
Result<TextureView> Texture::create_view(const TextureViewDescriptor& d) const {
    TextureImpl& t = *impl_;
    std::scoped_lock lock(t.core->mutex);
    if (t.destroyed) return fail("texture \"{}\" is destroyed", t.label);
    if (d.format != TextureFormat::Undefined && d.format != t.format) {
        return fail("view of texture \"{}\": the format must be the texture's", t.label);
    }
    if (d.aspect == TextureAspect::DepthOnly && !is_depth_format(t.format)) {
        return fail("view of texture \"{}\": no depth aspect", t.label);
    }
    if (d.aspect == TextureAspect::StencilOnly && !has_stencil(t.format)) {
        return fail("view of texture \"{}\": no stencil aspect", t.label);
    }
    // Zero levels means "from the base to the last level"; for example, a 9-level texture with
    // base 3 gives 6. A base at or past the end gives 0, which the next check rejects.
    const std::uint32_t count =
        d.mip_level_count == 0
            ? (d.base_mip_level < t.mip_levels ? t.mip_levels - d.base_mip_level : 0)
            : d.mip_level_count;
    if (count == 0 || d.base_mip_level + count > t.mip_levels) {
        return fail("view of texture \"{}\": mip levels outside the texture", t.label);
    }
    auto impl = std::make_shared<TextureViewImpl>();
    impl->texture = impl_;
    impl->format = t.format;
    impl->aspect = d.aspect;
    impl->base_mip = d.base_mip_level;
    impl->mip_count = count;
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = t.image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = t.vk_format;
    // By default the view covers every aspect the format has, and the DepthOnly or StencilOnly
    // choice narrows it to one aspect.
    VkImageAspectFlags aspects = format_aspects(t.format);
    if (d.aspect == TextureAspect::DepthOnly) aspects = VK_IMAGE_ASPECT_DEPTH_BIT;
    if (d.aspect == TextureAspect::StencilOnly) aspects = VK_IMAGE_ASPECT_STENCIL_BIT;
    info.subresourceRange.aspectMask = aspects;
    info.subresourceRange.baseMipLevel = d.base_mip_level;
    info.subresourceRange.levelCount = count;
    info.subresourceRange.baseArrayLayer = 0;
    info.subresourceRange.layerCount = 1;
    const VkResult result = vkCreateImageView(t.core->device, &info, nullptr, &impl->view);
    if (result != VK_SUCCESS) {
        impl->view = VK_NULL_HANDLE;
        return fail("view of texture \"{}\": {}", t.label, vk_result_text(result));
    }
    t.core->set_name(VK_OBJECT_TYPE_IMAGE_VIEW, reinterpret_cast<std::uint64_t>(impl->view),
                     d.label);
    return TextureView(impl);
}

Texture TextureView::texture() const {
    return Texture(impl_->texture);
}
TextureFormat TextureView::format() const {
    return impl_->format;
}
TextureAspect TextureView::aspect() const {
    return impl_->aspect;
}

// Validates anisotropy, filter and level-of-detail settings, records whether the sampler filters
// or compares, and creates the Vulkan sampler.
Result<Sampler> Device::create_sampler(const SamplerDescriptor& d) const {
    const auto& core = impl_->core;
    std::scoped_lock lock(core->mutex);
    if (d.max_anisotropy == 0) return fail("sampler \"{}\": anisotropy 0", d.label);
    // Any anisotropy above 1 needs linear magnification, minification and mipmap filters; for
    // example, 4 with a nearest mipmap filter is rejected.
    if (d.max_anisotropy > 1 &&
        (d.mag_filter != FilterMode::Linear || d.min_filter != FilterMode::Linear ||
         d.mipmap_filter != MipmapFilterMode::Linear)) {
        return fail("sampler \"{}\": anisotropic filtering needs linear filters", d.label);
    }
    // An equal minimum and maximum clamp is allowed and pins sampling to one level of detail.
    if (d.lod_min_clamp < 0 || d.lod_max_clamp < d.lod_min_clamp) {
        return fail("sampler \"{}\": level-of-detail clamp {} to {}", d.label, d.lod_min_clamp,
                    d.lod_max_clamp);
    }
    auto impl = std::make_shared<SamplerImpl>();
    impl->core = core;
    // A sampler counts as filtering if any of its three filters is linear.
    impl->filtering = d.mag_filter == FilterMode::Linear || d.min_filter == FilterMode::Linear ||
                      d.mipmap_filter == MipmapFilterMode::Linear;
    impl->comparison = d.compare != CompareFunction::Undefined;
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = filter(d.mag_filter);
    info.minFilter = filter(d.min_filter);
    info.mipmapMode = d.mipmap_filter == MipmapFilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                                  : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = address_mode(d.address_mode_u);
    info.addressModeV = address_mode(d.address_mode_v);
    info.addressModeW = address_mode(d.address_mode_w);
    info.minLod = d.lod_min_clamp;
    info.maxLod = d.lod_max_clamp;
    // Anisotropy is a hint: a device without it filters without.
    if (d.max_anisotropy > 1 && core->anisotropy) {
        info.anisotropyEnable = VK_TRUE;
        // The request is capped at the device maximum; for example, 16 on a device limited to 8
        // becomes 8.
        info.maxAnisotropy = std::min<float>(d.max_anisotropy, core->max_anisotropy);
    }
    // Comparison stays disabled for Undefined, so compare_op is never called with it.
    if (impl->comparison) {
        info.compareEnable = VK_TRUE;
        info.compareOp = compare_op(d.compare);
    }
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    const VkResult result = vkCreateSampler(core->device, &info, nullptr, &impl->sampler);
    if (result != VK_SUCCESS) {
        impl->sampler = VK_NULL_HANDLE;
        return fail("sampler \"{}\": {}", d.label, vk_result_text(result));
    }
    core->set_name(VK_OBJECT_TYPE_SAMPLER, reinterpret_cast<std::uint64_t>(impl->sampler), d.label);
    return Sampler(impl);
}

}  // namespace km::gpu
