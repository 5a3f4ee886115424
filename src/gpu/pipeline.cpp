// Bind-group layouts, bind groups, pipeline layouts, shader modules and pipelines.

#include <algorithm>
#include <map>

#include "gpu/vulkan.hpp"

namespace km::gpu {

namespace {

// Translates the engine's stage bit set into Vulkan stage flags one bit at a time, so a visibility
// of vertex plus fragment yields VERTEX_BIT | FRAGMENT_BIT; bits other than the three tested are
// dropped silently.
VkShaderStageFlags stage_flags(std::uint32_t stages) {
    VkShaderStageFlags flags = 0;
    if (stages & ShaderStage::Vertex) flags |= VK_SHADER_STAGE_VERTEX_BIT;
    if (stages & ShaderStage::Fragment) flags |= VK_SHADER_STAGE_FRAGMENT_BIT;
    if (stages & ShaderStage::Compute) flags |= VK_SHADER_STAGE_COMPUTE_BIT;
    return flags;
}

// Classifies a layout entry by which of its four resource sub-structs is filled in; None and
// Several exist only so layout creation can reject entries that name zero or more than one kind.
enum class EntryKind { None, Buffer, Sampler, Texture, StorageTexture, Several };

// Each sub-struct whose type field is not Undefined bumps the count and overwrites the kind, so
// with one filled in the result is that kind. For example, a Uniform buffer plus a Filtering
// sampler gives count 2, which returns Several.
EntryKind entry_kind(const BindGroupLayoutEntry& e) {
    int count = 0;
    EntryKind kind = EntryKind::None;
    if (e.buffer.type != BufferBindingType::Undefined) ++count, kind = EntryKind::Buffer;
    if (e.sampler.type != SamplerBindingType::Undefined) ++count, kind = EntryKind::Sampler;
    if (e.texture.sample_type != TextureSampleType::Undefined) ++count, kind = EntryKind::Texture;
    if (e.storage_texture.access != StorageTextureAccess::Undefined) {
        ++count, kind = EntryKind::StorageTexture;
    }
    return count > 1 ? EntryKind::Several : kind;
}

// Only meaningful for entries that already passed entry_kind validation: None and Several fall
// into the default branch and would be reported as storage images.
VkDescriptorType descriptor_type(const BindGroupLayoutEntry& e) {
    switch (entry_kind(e)) {
        case EntryKind::Buffer:
            // Any buffer binding type other than Uniform maps to a storage buffer descriptor, so
            // read-only and writable storage bindings share one Vulkan descriptor type.
            return e.buffer.type == BufferBindingType::Uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                               : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        case EntryKind::Sampler:
            return VK_DESCRIPTOR_TYPE_SAMPLER;
        case EntryKind::Texture:
            return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        default:
            return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
}

// Compares element by element in order, so it is only a structural match when both vectors are
// sorted the same way; create_bind_group_layout sorts by binding number, which makes layouts built
// from the same entries in different input orders compare equal.
bool same_entries(const std::vector<BindGroupLayoutEntry>& a,
                  const std::vector<BindGroupLayoutEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        if (x.binding != y.binding || x.visibility != y.visibility ||
            x.buffer.type != y.buffer.type ||
            x.buffer.min_binding_size != y.buffer.min_binding_size ||
            x.sampler.type != y.sampler.type || x.texture.sample_type != y.texture.sample_type ||
            x.storage_texture.access != y.storage_texture.access ||
            x.storage_texture.format != y.storage_texture.format) {
            return false;
        }
    }
    return true;
}

// Whether a view of this format and aspect can be bound as a texture of this sample type.
bool sample_type_fits(TextureSampleType type, TextureFormat format, TextureAspect aspect) {
    // A depth-plus-stencil format counts as a depth view only when the view selects the depth
    // aspect; a pure depth format counts under any aspect. For example, a stencil-bearing depth
    // format viewed with the All aspect is not a depth view.
    const bool depth_view =
        is_depth_format(format) && (aspect == TextureAspect::DepthOnly || !has_stencil(format));
    switch (type) {
        case TextureSampleType::Depth:
            return depth_view;
        case TextureSampleType::UnfilterableFloat:
            // Unfilterable float accepts depth views and R32Float, plus any format with a nonzero
            // texel size other than R32Uint.
            return depth_view || format == TextureFormat::R32Float ||
                   (texel_size(format) != 0 && format != TextureFormat::R32Uint);
        case TextureSampleType::Float:
            // Filterable float excludes R32Float as well, so R32Float can be bound only as
            // unfilterable float.
            return texel_size(format) != 0 && format != TextureFormat::R32Uint &&
                   format != TextureFormat::R32Float;
        case TextureSampleType::Uint:
            // Uint is satisfied either by R32Uint or by the stencil aspect of a format that has
            // stencil.
            return format == TextureFormat::R32Uint ||
                   (aspect == TextureAspect::StencilOnly && has_stencil(format));
        default:
            return false;
    }
}

// Returns the Vulkan format and writes the attribute's size in bytes through the out-pointer,
// which the pipeline builder uses to check that an attribute fits inside its stride. For example,
// Float32x3 gives R32G32B32_SFLOAT and 12 bytes.
VkFormat vertex_format(VertexFormat format, std::uint32_t* bytes) {
    switch (format) {
        case VertexFormat::Uint8x4:
            *bytes = 4;
            return VK_FORMAT_R8G8B8A8_UINT;
        case VertexFormat::Unorm8x4:
            *bytes = 4;
            return VK_FORMAT_R8G8B8A8_UNORM;
        case VertexFormat::Uint32:
            *bytes = 4;
            return VK_FORMAT_R32_UINT;
        case VertexFormat::Uint32x2:
            *bytes = 8;
            return VK_FORMAT_R32G32_UINT;
        case VertexFormat::Uint32x3:
            *bytes = 12;
            return VK_FORMAT_R32G32B32_UINT;
        case VertexFormat::Uint32x4:
            *bytes = 16;
            return VK_FORMAT_R32G32B32A32_UINT;
        case VertexFormat::Sint32:
            *bytes = 4;
            return VK_FORMAT_R32_SINT;
        case VertexFormat::Sint32x2:
            *bytes = 8;
            return VK_FORMAT_R32G32_SINT;
        case VertexFormat::Sint32x3:
            *bytes = 12;
            return VK_FORMAT_R32G32B32_SINT;
        case VertexFormat::Sint32x4:
            *bytes = 16;
            return VK_FORMAT_R32G32B32A32_SINT;
        case VertexFormat::Float32:
            *bytes = 4;
            return VK_FORMAT_R32_SFLOAT;
        case VertexFormat::Float32x2:
            *bytes = 8;
            return VK_FORMAT_R32G32_SFLOAT;
        case VertexFormat::Float32x3:
            *bytes = 12;
            return VK_FORMAT_R32G32B32_SFLOAT;
        case VertexFormat::Float32x4:
            *bytes = 16;
            return VK_FORMAT_R32G32B32A32_SFLOAT;
    }
    *bytes = 4;
    return VK_FORMAT_R32_SFLOAT;
}

VkBlendFactor blend_factor(BlendFactor factor) {
    switch (factor) {
        case BlendFactor::Zero:
            return VK_BLEND_FACTOR_ZERO;
        case BlendFactor::One:
            return VK_BLEND_FACTOR_ONE;
        case BlendFactor::Src:
            return VK_BLEND_FACTOR_SRC_COLOR;
        case BlendFactor::OneMinusSrc:
            return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
        case BlendFactor::SrcAlpha:
            return VK_BLEND_FACTOR_SRC_ALPHA;
        case BlendFactor::OneMinusSrcAlpha:
            return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        case BlendFactor::Dst:
            return VK_BLEND_FACTOR_DST_COLOR;
        case BlendFactor::OneMinusDst:
            return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
        case BlendFactor::DstAlpha:
            return VK_BLEND_FACTOR_DST_ALPHA;
        case BlendFactor::OneMinusDstAlpha:
            return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
        case BlendFactor::SrcAlphaSaturated:
            return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
        case BlendFactor::Constant:
            return VK_BLEND_FACTOR_CONSTANT_COLOR;
        case BlendFactor::OneMinusConstant:
            return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    }
    // Values not listed in the switch become ONE.
    return VK_BLEND_FACTOR_ONE;
}

VkBlendOp blend_op(BlendOperation op) {
    switch (op) {
        case BlendOperation::Subtract:
            return VK_BLEND_OP_SUBTRACT;
        case BlendOperation::ReverseSubtract:
            return VK_BLEND_OP_REVERSE_SUBTRACT;
        case BlendOperation::Min:
            return VK_BLEND_OP_MIN;
        case BlendOperation::Max:
            return VK_BLEND_OP_MAX;
        default:
            // Add is the default, so BlendOperation::Add and any unlisted value both produce
            // VK_BLEND_OP_ADD.
            return VK_BLEND_OP_ADD;
    }
}

VkStencilOp stencil_op(StencilOperation op) {
    switch (op) {
        case StencilOperation::Zero:
            return VK_STENCIL_OP_ZERO;
        case StencilOperation::Replace:
            return VK_STENCIL_OP_REPLACE;
        case StencilOperation::Invert:
            return VK_STENCIL_OP_INVERT;
        case StencilOperation::IncrementClamp:
            return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
        case StencilOperation::DecrementClamp:
            return VK_STENCIL_OP_DECREMENT_AND_CLAMP;
        case StencilOperation::IncrementWrap:
            return VK_STENCIL_OP_INCREMENT_AND_WRAP;
        case StencilOperation::DecrementWrap:
            return VK_STENCIL_OP_DECREMENT_AND_WRAP;
        default:
            // Keep, and any value not listed above, maps to KEEP.
            return VK_STENCIL_OP_KEEP;
    }
}

// The operations and compare function come from the given face, but the read and write masks come
// from the shared depth-stencil state, so front and back faces always use the same masks.
VkStencilOpState stencil_state(const StencilFaceState& face, const DepthStencilState& ds) {
    VkStencilOpState state{};
    state.failOp = stencil_op(face.fail_op);
    state.passOp = stencil_op(face.pass_op);
    state.depthFailOp = stencil_op(face.depth_fail_op);
    state.compareOp = compare_op(face.compare);
    state.compareMask = ds.stencil_read_mask;
    state.writeMask = ds.stencil_write_mask;
    return state;
}

VkPrimitiveTopology topology(PrimitiveTopology t) {
    switch (t) {
        case PrimitiveTopology::PointList:
            return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
        case PrimitiveTopology::LineList:
            return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
        case PrimitiveTopology::LineStrip:
            return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
        case PrimitiveTopology::TriangleStrip:
            return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
        default:
            // TriangleList and any unlisted topology produce a triangle list.
            return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    }
}

// Finds the Vulkan module that was compiled for this entry-point name and stage. An empty module
// handle fails, and a name registered for a different stage does not match.
Result<VkShaderModule> find_entry(const ShaderModule& module, const std::string& name,
                                  std::uint32_t stage) {
    if (!module) return fail("no shader module for entry point \"{}\"", name);
    for (const auto& entry : module.impl()->entries) {
        if (entry.name == name && entry.stage == stage) return entry.module;
    }
    // Any stage value other than vertex or fragment is named "compute" in the message.
    return fail("shader module \"{}\" has no {} entry point \"{}\"", module.impl()->label,
                stage == ShaderStage::Vertex     ? "vertex"
                : stage == ShaderStage::Fragment ? "fragment"
                                                 : "compute",
                name);
}

}  // namespace

BindGroupLayoutImpl::~BindGroupLayoutImpl() {
    // The handle is reset to VK_NULL_HANDLE when creation fails, which makes this guard skip
    // destruction of an object that was never made.
    if (layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
}

BindGroupImpl::~BindGroupImpl() {
    // Destroying the pool also frees the one descriptor set allocated from it, which is why no set
    // is freed separately.
    if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(core->device, pool, nullptr);
}

PipelineLayoutImpl::~PipelineLayoutImpl() {
    if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(core->device, layout, nullptr);
}

ShaderModuleImpl::~ShaderModuleImpl() {
    // No null check is needed because an entry is pushed only after its vkCreateShaderModule
    // succeeded. This also cleans up the modules already made when a later entry in the same
    // descriptor fails.
    for (auto& entry : entries) vkDestroyShaderModule(core->device, entry.module, nullptr);
}

RenderPipelineImpl::~RenderPipelineImpl() {
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(core->device, pipeline, nullptr);
}

ComputePipelineImpl::~ComputePipelineImpl() {
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(core->device, pipeline, nullptr);
}

// Identity is checked first as a shortcut; otherwise two distinct layouts are interchangeable when
// their sorted entries match field by field.
bool same_layout(const BindGroupLayoutImpl& a, const BindGroupLayoutImpl& b) {
    return &a == &b || same_entries(a.entries, b.entries);
}

Result<BindGroupLayout> Device::create_bind_group_layout(const BindGroupLayoutDescriptor& d) const {
    const auto& core = impl_->core;
    // The device-wide mutex is held for the whole call; every creation function in this file takes
    // the same lock.
    std::scoped_lock lock(core->mutex);
    auto impl = std::make_shared<BindGroupLayoutImpl>();
    impl->core = core;
    impl->entries = d.entries;
    // Sorting puts equal binding numbers next to each other, so the duplicate check below only
    // compares neighbours. For example, input bindings 2, 0, 2 sort to 0, 2, 2 and fail at the
    // third entry. It also fixes the order that same_entries and create_bind_group rely on.
    std::sort(impl->entries.begin(), impl->entries.end(),
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (std::size_t i = 0; i < impl->entries.size(); ++i) {
        const BindGroupLayoutEntry& e = impl->entries[i];
        if (i > 0 && impl->entries[i - 1].binding == e.binding) {
            return fail("bind group layout \"{}\": binding {} appears twice", d.label, e.binding);
        }
        const EntryKind kind = entry_kind(e);
        // Each binding must describe exactly one resource; both an empty entry and one with
        // several sub-structs filled are rejected here, before descriptor_type is asked about it.
        if (kind == EntryKind::None || kind == EntryKind::Several) {
            return fail("bind group layout \"{}\": binding {} needs exactly one resource kind",
                        d.label, e.binding);
        }
        // Visibility must be nonzero and must use only the low three bits, the ones stage_flags
        // translates.
        if (e.visibility == 0 || (e.visibility & ~std::uint32_t{7})) {
            return fail("bind group layout \"{}\": binding {} has no valid visibility", d.label,
                        e.binding);
        }
        // Storage buffers and storage textures that are not ReadOnly count as writable, and such
        // bindings may not be visible to the vertex stage.
        const bool writable =
            (kind == EntryKind::Buffer && e.buffer.type == BufferBindingType::Storage) ||
            (kind == EntryKind::StorageTexture &&
             e.storage_texture.access != StorageTextureAccess::ReadOnly);
        if (writable && (e.visibility & ShaderStage::Vertex)) {
            return fail("bind group layout \"{}\": binding {} is writable in the vertex stage",
                        d.label, e.binding);
        }
        if (kind == EntryKind::Texture && e.texture.multisampled) {
            return fail("bind group layout \"{}\": multisampled textures are not supported",
                        d.label);
        }
        VkDescriptorSetLayoutBinding binding{};
        binding.binding = e.binding;
        binding.descriptorType = descriptor_type(e);
        // One descriptor per binding; arrays of descriptors are not supported.
        binding.descriptorCount = 1;
        binding.stageFlags = stage_flags(e.visibility);
        bindings.push_back(binding);
    }
    // The limit is checked only after every entry has been validated, so a per-entry error is
    // reported in preference to the count error.
    if (bindings.size() > core->limits.max_bindings_per_bind_group) {
        return fail("bind group layout \"{}\": too many bindings", d.label);
    }
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = static_cast<std::uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    const VkResult result =
        vkCreateDescriptorSetLayout(core->device, &info, nullptr, &impl->layout);
    if (result != VK_SUCCESS) {
        // The handle is cleared so the destructor of the discarded impl does not destroy an
        // invalid handle.
        impl->layout = VK_NULL_HANDLE;
        return fail("bind group layout \"{}\": {}", d.label, vk_result_text(result));
    }
    core->set_name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT,
                   reinterpret_cast<std::uint64_t>(impl->layout), d.label);
    return BindGroupLayout(impl);
}

Result<BindGroup> Device::create_bind_group(const BindGroupDescriptor& d) const {
    const auto& core = impl_->core;
    std::scoped_lock lock(core->mutex);
    // An empty layout handle is rejected before impl() is dereferenced.
    if (!d.layout) return fail("bind group \"{}\": no layout", d.label);
    const auto& layout = d.layout.impl();
    auto impl = std::make_shared<BindGroupImpl>();
    impl->core = core;
    // The bind group keeps a shared reference to its layout, so the layout lives at least as long
    // as the group.
    impl->layout = layout;
    // Equal counts, combined with every layout binding being found below, mean the descriptor's
    // entries cover exactly the layout's bindings with no duplicates. The layout's bindings are
    // unique, so n distinct matches among n entries leave no room for extras.
    if (d.entries.size() != layout->entries.size()) {
        return fail("bind group \"{}\": {} entries for a layout of {}", d.label, d.entries.size(),
                    layout->entries.size());
    }

    // Tallies descriptors per Vulkan type to size a pool that holds exactly this group. For
    // example, two uniform buffers and a sampler give pool sizes UNIFORM_BUFFER:2 and SAMPLER:1.
    std::map<VkDescriptorType, std::uint32_t> counts;
    // Both info arrays are sized up front and indexed by layout position, so the pointers stored
    // in each write stay valid; growing them with push_back could reallocate and leave those
    // pointers dangling.
    std::vector<VkDescriptorBufferInfo> buffer_infos(layout->entries.size());
    std::vector<VkDescriptorImageInfo> image_infos(layout->entries.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (std::size_t i = 0; i < layout->entries.size(); ++i) {
        const BindGroupLayoutEntry& le = layout->entries[i];
        // A linear search by binding number, so descriptor entries may appear in any order.
        auto found = std::find_if(d.entries.begin(), d.entries.end(),
                                  [&](const BindGroupEntry& e) { return e.binding == le.binding; });
        if (found == d.entries.end()) {
            return fail("bind group \"{}\": binding {} is missing", d.label, le.binding);
        }
        const BindGroupEntry& e = *found;
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstBinding = le.binding;
        write.descriptorCount = 1;
        write.descriptorType = descriptor_type(le);
        // Counted before the kind-specific checks; a failure later in the loop discards the counts
        // together with the impl.
        ++counts[write.descriptorType];
        switch (entry_kind(le)) {
            case EntryKind::Buffer: {
                if (!e.buffer)
                    return fail("bind group \"{}\": binding {} needs a buffer", d.label,
                                le.binding);
                const auto& b = e.buffer.impl();
                const bool uniform = le.buffer.type == BufferBindingType::Uniform;
                // A uniform binding requires the buffer to have Uniform usage; any other binding
                // type requires Storage usage.
                const std::uint32_t needed = uniform ? BufferUsage::Uniform : BufferUsage::Storage;
                if (!(b->usage & needed)) {
                    return fail("bind group \"{}\": buffer \"{}\" at binding {} lacks the {} usage",
                                d.label, b->label, le.binding, uniform ? "uniform" : "storage");
                }
                if (b->destroyed)
                    return fail("bind group \"{}\": buffer \"{}\" is destroyed", d.label, b->label);
                // The offset alignment comes from the uniform limit or the storage limit,
                // depending on the binding type.
                const std::uint64_t align = uniform
                                                ? core->limits.min_uniform_buffer_offset_alignment
                                                : core->limits.min_storage_buffer_offset_alignment;
                const std::uint64_t size =
                    e.size == WholeSize ? (e.offset <= b->size ? b->size - e.offset : 0) : e.size;
                // Short-circuit order matters: the b->size - e.offset subtraction is evaluated
                // only after offset > size has been ruled out, so it cannot wrap. A zero-length
                // range, or one below the layout's min_binding_size, is also rejected.
                if (e.offset % align != 0 || e.offset > b->size || size > b->size - e.offset ||
                    size == 0 || size < le.buffer.min_binding_size) {
                    return fail(
                        "bind group \"{}\": range {}+{} of buffer \"{}\" does not fit binding {}",
                        d.label, e.offset, size, b->label, le.binding);
                }
                const std::uint64_t max = uniform ? core->limits.max_uniform_buffer_binding_size
                                                  : core->limits.max_storage_buffer_binding_size;
                if (size > max) {
                    return fail("bind group \"{}\": binding {} is {} bytes, above the limit of {}",
                                d.label, le.binding, size, max);
                }
                // Storage ranges must be a whole number of 4-byte words; uniform ranges have no
                // such rule here.
                if (!uniform && size % 4 != 0) {
                    return fail("bind group \"{}\": storage binding {} is not whole words", d.label,
                                le.binding);
                }
                buffer_infos[i] = VkDescriptorBufferInfo{b->buffer, e.offset, size};
                write.pBufferInfo = &buffer_infos[i];
                // Holding the shared pointer keeps the buffer object alive while the bind group
                // exists. The use record stores a raw pointer plus whether the binding is of
                // Storage type.
                impl->buffers.push_back(b);
                impl->buffer_uses.push_back(
                    BufferUse{b.get(), le.buffer.type == BufferBindingType::Storage});
                break;
            }
            case EntryKind::Sampler: {
                if (!e.sampler)
                    return fail("bind group \"{}\": binding {} needs a sampler", d.label,
                                le.binding);
                const auto& s = e.sampler.impl();
                // A Comparison binding needs a comparison sampler. Any other binding type needs a
                // non-comparison sampler, and a filtering sampler is accepted only by a Filtering
                // binding.
                const bool fits =
                    le.sampler.type == SamplerBindingType::Comparison
                        ? s->comparison
                        : !s->comparison &&
                              (le.sampler.type == SamplerBindingType::Filtering || !s->filtering);
                if (!fits) {
                    return fail("bind group \"{}\": the sampler at binding {} is of the wrong kind",
                                d.label, le.binding);
                }
                image_infos[i] =
                    VkDescriptorImageInfo{s->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
                write.pImageInfo = &image_infos[i];
                impl->samplers.push_back(s);
                break;
            }
            case EntryKind::Texture:
            case EntryKind::StorageTexture: {
                if (!e.texture_view) {
                    return fail("bind group \"{}\": binding {} needs a texture view", d.label,
                                le.binding);
                }
                const auto& v = e.texture_view.impl();
                const TextureImpl& t = *v->texture;
                // Sampled and storage textures share this path; this flag selects the required
                // usage, the format checks and the image layout.
                const bool storage = entry_kind(le) == EntryKind::StorageTexture;
                if (t.destroyed)
                    return fail("bind group \"{}\": texture \"{}\" is destroyed", d.label, t.label);
                if (!(t.usage &
                      (storage ? TextureUsage::StorageBinding : TextureUsage::TextureBinding))) {
                    return fail(
                        "bind group \"{}\": texture \"{}\" at binding {} lacks the {} usage",
                        d.label, t.label, le.binding, storage ? "storage" : "texture binding");
                }
                if (storage) {
                    // A storage view must match the layout's format exactly and cover a single mip
                    // level.
                    if (v->format != le.storage_texture.format || v->mip_count != 1) {
                        return fail(
                            "bind group \"{}\": the storage texture at binding {} does not fit",
                            d.label, le.binding);
                    }
                } else if (!sample_type_fits(le.texture.sample_type, v->format, v->aspect)) {
                    return fail(
                        "bind group \"{}\": texture \"{}\" does not fit the sample type of binding "
                        "{}",
                        d.label, t.label, le.binding);
                }
                // Storage images are described in the GENERAL layout; sampled textures use
                // READ_ONLY_OPTIMAL. The same layout is recorded in texture_uses alongside the
                // texture.
                const VkImageLayout image_layout =
                    storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL;
                image_infos[i] = VkDescriptorImageInfo{VK_NULL_HANDLE, v->view, image_layout};
                write.pImageInfo = &image_infos[i];
                impl->views.push_back(v);
                impl->texture_uses.push_back(TextureUse{
                    v->texture.get(), image_layout,
                    storage && le.storage_texture.access != StorageTextureAccess::ReadOnly});
                break;
            }
            default:
                // Layout creation rejects None and Several entries, so a layout built there never
                // reaches this branch.
                break;
        }
        writes.push_back(write);
    }

    std::vector<VkDescriptorPoolSize> sizes;
    for (auto [type, count] : counts) sizes.push_back({type, count});
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Each bind group gets its own pool sized for exactly one set, so destroying the group's pool
    // releases its descriptors.
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    VkResult result = vkCreateDescriptorPool(core->device, &pool_info, nullptr, &impl->pool);
    if (result != VK_SUCCESS) {
        // Cleared so the destructor skips a pool that was never created.
        impl->pool = VK_NULL_HANDLE;
        return fail("bind group \"{}\": {}", d.label, vk_result_text(result));
    }
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = impl->pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &layout->layout;
    result = vkAllocateDescriptorSets(core->device, &allocate, &impl->set);
    // If allocation fails, the pool was already created; it is destroyed with the discarded impl.
    if (result != VK_SUCCESS) return fail("bind group \"{}\": {}", d.label, vk_result_text(result));
    // The writes were built before the set existed, so their destination is filled in only now.
    for (auto& write : writes) write.dstSet = impl->set;
    vkUpdateDescriptorSets(core->device, static_cast<std::uint32_t>(writes.size()), writes.data(),
                           0, nullptr);
    core->set_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, reinterpret_cast<std::uint64_t>(impl->set),
                   d.label);
    return BindGroup(impl);
}

Result<PipelineLayout> Device::create_pipeline_layout(const PipelineLayoutDescriptor& d) const {
    const auto& core = impl_->core;
    std::scoped_lock lock(core->mutex);
    // The layout count is checked against the device limit before any Vulkan object is made.
    if (d.bind_group_layouts.size() > core->limits.max_bind_groups) {
        return fail("pipeline layout \"{}\": {} bind groups, above the limit of {}", d.label,
                    d.bind_group_layouts.size(), core->limits.max_bind_groups);
    }
    auto impl = std::make_shared<PipelineLayoutImpl>();
    impl->core = core;
    std::vector<VkDescriptorSetLayout> layouts;
    for (const auto& group : d.bind_group_layouts) {
        if (!group) return fail("pipeline layout \"{}\": a bind group layout is missing", d.label);
        // Keeping each group layout's impl holds its Vulkan handle alive for this pipeline layout.
        // The order of the list becomes the set index: the i-th layout is descriptor set i.
        impl->groups.push_back(group.impl());
        layouts.push_back(group.impl()->layout);
    }
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = static_cast<std::uint32_t>(layouts.size());
    info.pSetLayouts = layouts.data();
    const VkResult result = vkCreatePipelineLayout(core->device, &info, nullptr, &impl->layout);
    if (result != VK_SUCCESS) {
        // Cleared so the destructor does not destroy a failed handle.
        impl->layout = VK_NULL_HANDLE;
        return fail("pipeline layout \"{}\": {}", d.label, vk_result_text(result));
    }
    core->set_name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, reinterpret_cast<std::uint64_t>(impl->layout),
                   d.label);
    return PipelineLayout(impl);
}

Result<ShaderModule> Device::create_shader_module(const ShaderModuleDescriptor& d) const {
    const auto& core = impl_->core;
    std::scoped_lock lock(core->mutex);
    auto impl = std::make_shared<ShaderModuleImpl>();
    impl->core = core;
    impl->label = d.label;
    // A module needs at least one entry point.
    if (d.entries.empty()) return fail("shader module \"{}\": no entry points", d.label);
    for (const ShaderEntryCode& code : d.entries) {
        // Every entry must be non-empty and begin with the SPIR-V magic number; anything else is
        // rejected before Vulkan sees it.
        if (code.spirv.empty() || code.spirv[0] != 0x07230203u) {
            return fail("shader module \"{}\": entry point \"{}\" is not SPIR-V", d.label,
                        code.entry_point);
        }
        VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // The code is held as 32-bit words, while Vulkan expects a byte count, hence the
        // multiplication by four.
        info.codeSize = code.spirv.size() * sizeof(std::uint32_t);
        info.pCode = code.spirv.data();
        VkShaderModule module = VK_NULL_HANDLE;
        const VkResult result = vkCreateShaderModule(core->device, &info, nullptr, &module);
        if (result != VK_SUCCESS) {
            // Modules already created for earlier entries were pushed into impl and are destroyed
            // when impl is released on this early return.
            return fail("shader module \"{}\": {}", d.label, vk_result_text(result));
        }
        // Each entry point gets its own Vulkan module, tagged with its name and stage so
        // find_entry can select it later.
        impl->entries.push_back({std::string(code.entry_point), code.stage, module});
        core->set_name(VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<std::uint64_t>(module),
                       fmt::format("{} {}", d.label, code.entry_point));
    }
    return ShaderModule(impl);
}

Result<RenderPipeline> Device::create_render_pipeline(const RenderPipelineDescriptor& d) const {
    const auto& core = impl_->core;
    std::scoped_lock lock(core->mutex);
    const Limits& limits = core->limits;
    // The layout is required, and its impl is kept so the pipeline holds the pipeline layout
    // alive.
    if (!d.layout) return fail("render pipeline \"{}\": no layout", d.label);
    auto impl = std::make_shared<RenderPipelineImpl>();
    impl->core = core;
    impl->layout = d.layout.impl();

    std::vector<VkPipelineShaderStageCreateInfo> stages;
    // A vertex stage is always required; a missing or mismatched entry point fails the whole
    // pipeline.
    auto vertex = find_entry(d.vertex.module, d.vertex.entry_point, ShaderStage::Vertex);
    if (!vertex) return fail("render pipeline \"{}\": {}", d.label, vertex.error().text);
    VkPipelineShaderStageCreateInfo stage{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
    stage.module = *vertex;
    // The name passed to Vulkan is always "main"; entry_point only chooses which per-entry module
    // is used.
    stage.pName = "main";
    stages.push_back(stage);
    // The fragment stage is optional and reuses the vertex stage struct with only its stage bit
    // and module changed.
    if (d.fragment) {
        auto fragment =
            find_entry(d.fragment->module, d.fragment->entry_point, ShaderStage::Fragment);
        if (!fragment) return fail("render pipeline \"{}\": {}", d.label, fragment.error().text);
        stage.stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stage.module = *fragment;
        stages.push_back(stage);
    }

    // Vertex buffers: slot i is Vulkan binding i.
    if (d.vertex.buffers.size() > limits.max_vertex_buffers) {
        // The vertex buffer count is checked against the device limit before any per-buffer work.
        return fail("render pipeline \"{}\": too many vertex buffers", d.label);
    }
    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    for (std::uint32_t slot = 0; slot < d.vertex.buffers.size(); ++slot) {
        const VertexBufferLayout& buffer = d.vertex.buffers[slot];
        // Strides must be multiples of 4 and no larger than the device limit; a stride of 0
        // passes.
        if (buffer.array_stride > limits.max_vertex_buffer_array_stride ||
            buffer.array_stride % 4) {
            return fail("render pipeline \"{}\": vertex stride {} is not valid", d.label,
                        buffer.array_stride);
        }
        bindings.push_back({slot, static_cast<std::uint32_t>(buffer.array_stride),
                            buffer.step_mode == VertexStepMode::Instance
                                ? VK_VERTEX_INPUT_RATE_INSTANCE
                                : VK_VERTEX_INPUT_RATE_VERTEX});
        for (const VertexAttribute& a : buffer.attributes) {
            std::uint32_t bytes = 0;
            const VkFormat format = vertex_format(a.format, &bytes);
            // Offsets must be 4-byte aligned, and with a nonzero stride the attribute must end
            // within it. For example, stride 16 with Float32x3 at offset 8 gives 8 + 12 = 20 > 16
            // and fails. With stride 0 the fit check is skipped. The shader location must be below
            // the attribute limit.
            if (a.offset % 4 || (buffer.array_stride && a.offset + bytes > buffer.array_stride) ||
                a.shader_location >= limits.max_vertex_attributes) {
                return fail("render pipeline \"{}\": vertex attribute {} does not fit", d.label,
                            a.shader_location);
            }
            attributes.push_back(
                {a.shader_location, slot, format, static_cast<std::uint32_t>(a.offset)});
        }
    }
    // The same attribute limit also caps the total across all buffers.
    if (attributes.size() > limits.max_vertex_attributes) {
        return fail("render pipeline \"{}\": too many vertex attributes", d.label);
    }
    // Stores the number of vertex slots declared by this pipeline on its impl.
    impl->vertex_buffer_count = static_cast<std::uint32_t>(d.vertex.buffers.size());
    VkPipelineVertexInputStateCreateInfo vertex_input{
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = static_cast<std::uint32_t>(bindings.size());
    vertex_input.pVertexBindingDescriptions = bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
    vertex_input.pVertexAttributeDescriptions = attributes.data();

    const bool strip = d.primitive.topology == PrimitiveTopology::TriangleStrip ||
                       d.primitive.topology == PrimitiveTopology::LineStrip;
    // A strip index format is allowed only with strip topologies, and setting one is what turns on
    // primitive restart.
    if (!strip && d.primitive.strip_index_format != IndexFormat::Undefined) {
        return fail("render pipeline \"{}\": a strip index format on a list topology", d.label);
    }
    VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = topology(d.primitive.topology);
    assembly.primitiveRestartEnable = d.primitive.strip_index_format != IndexFormat::Undefined;

    VkPipelineViewportStateCreateInfo viewport{
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // The counts are fixed at one while the actual viewport and scissor rectangles are supplied as
    // dynamic state.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;

    // The viewport is flipped (y up in clip space), which keeps a triangle's winding as seen
    // on the screen: front faces mean the same as in WebGPU.
    VkPipelineRasterizationStateCreateInfo raster{
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Any cull mode other than Front or Back disables culling.
    raster.cullMode = d.primitive.cull_mode == CullMode::Front  ? VK_CULL_MODE_FRONT_BIT
                      : d.primitive.cull_mode == CullMode::Back ? VK_CULL_MODE_BACK_BIT
                                                                : VK_CULL_MODE_NONE;
    raster.frontFace = d.primitive.front_face == FrontFace::Ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                                                                : VK_FRONT_FACE_CLOCKWISE;
    raster.lineWidth = 1.0f;

    // Only single-sample rendering without alpha-to-coverage is accepted, so the 32-bit sample
    // mask below covers the one sample.
    if (d.multisample.count != 1 || d.multisample.alpha_to_coverage_enabled) {
        return fail("render pipeline \"{}\": only single-sample targets are supported", d.label);
    }
    // Copied into a local so the pointer stored in the multisample state stays valid until
    // pipeline creation.
    const VkSampleMask sample_mask = d.multisample.mask;
    VkPipelineMultisampleStateCreateInfo multisample{
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    multisample.pSampleMask = &sample_mask;

    VkPipelineDepthStencilStateCreateInfo depth{
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // The attachment formats go through VkPipelineRenderingCreateInfo, chained via pNext, instead
    // of through a render pass.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    if (d.depth_stencil) {
        const DepthStencilState& ds = *d.depth_stencil;
        auto format = core->formats.find(ds.format);
        // The depth format must be a depth format and must have a Vulkan mapping in core->formats.
        if (!is_depth_format(ds.format) || format == core->formats.end()) {
            return fail("render pipeline \"{}\": the depth format is not a supported depth format",
                        d.label);
        }
        impl->depth_format = ds.format;
        // When depth-stencil state is given, the depth test is always enabled; writing and the
        // compare function come from the descriptor.
        depth.depthTestEnable = VK_TRUE;
        depth.depthWriteEnable = ds.depth_write_enabled;
        depth.depthCompareOp = compare_op(ds.depth_compare);
        // The stencil test and stencil attachment are set only for formats with stencil, and they
        // use the same Vulkan format as the depth attachment.
        if (has_stencil(ds.format)) {
            depth.stencilTestEnable = VK_TRUE;
            depth.front = stencil_state(ds.stencil_front, ds);
            depth.back = stencil_state(ds.stencil_back, ds);
            rendering.stencilAttachmentFormat = format->second;
        }
        rendering.depthAttachmentFormat = format->second;
        // Depth bias is enabled when either the constant bias or the slope scale is nonzero.
        raster.depthBiasEnable = ds.depth_bias != 0 || ds.depth_bias_slope_scale != 0;
        raster.depthBiasConstantFactor = static_cast<float>(ds.depth_bias);
        raster.depthBiasSlopeFactor = ds.depth_bias_slope_scale;
        raster.depthBiasClamp = ds.depth_bias_clamp;
    }

    std::vector<VkFormat> color_formats;
    std::vector<VkPipelineColorBlendAttachmentState> blends;
    // Sums the texel sizes of all colour targets. For example, two 4-byte targets and one 8-byte
    // target give 16 bytes. It stays 0 without a fragment stage, so the limit check below then
    // passes.
    std::uint32_t bytes_per_sample = 0;
    if (d.fragment) {
        if (d.fragment->targets.size() > limits.max_color_attachments) {
            return fail("render pipeline \"{}\": too many colour targets", d.label);
        }
        for (const ColorTargetState& target : d.fragment->targets) {
            auto format = core->formats.find(target.format);
            // Colour targets must have a Vulkan mapping and must not be depth formats.
            if (format == core->formats.end() || is_depth_format(target.format)) {
                return fail("render pipeline \"{}\": a colour target format is not supported",
                            d.label);
            }
            // Blending is refused on R32Uint and R32Float targets.
            if (target.blend && (target.format == TextureFormat::R32Uint ||
                                 target.format == TextureFormat::R32Float)) {
                return fail("render pipeline \"{}\": the target format cannot blend", d.label);
            }
            bytes_per_sample += texel_size(target.format);
            impl->color_formats.push_back(target.format);
            color_formats.push_back(format->second);
            VkPipelineColorBlendAttachmentState blend{};
            // Write-mask bits outside ColorWrite::All are dropped.
            blend.colorWriteMask = target.write_mask & ColorWrite::All;
            // Without blend state the attachment keeps its zeroed fields with blending disabled,
            // so the colour is written as is.
            if (target.blend) {
                blend.blendEnable = VK_TRUE;
                blend.srcColorBlendFactor = blend_factor(target.blend->color.src_factor);
                blend.dstColorBlendFactor = blend_factor(target.blend->color.dst_factor);
                blend.colorBlendOp = blend_op(target.blend->color.operation);
                blend.srcAlphaBlendFactor = blend_factor(target.blend->alpha.src_factor);
                blend.dstAlphaBlendFactor = blend_factor(target.blend->alpha.dst_factor);
                blend.alphaBlendOp = blend_op(target.blend->alpha.operation);
            }
            blends.push_back(blend);
        }
    }
    // Checked only after every target has been added, against the device limit on colour bytes per
    // sample.
    if (bytes_per_sample > limits.max_color_attachment_bytes_per_sample) {
        return fail("render pipeline \"{}\": {} bytes of colour per sample, above the limit of {}",
                    d.label, bytes_per_sample, limits.max_color_attachment_bytes_per_sample);
    }
    rendering.colorAttachmentCount = static_cast<std::uint32_t>(color_formats.size());
    rendering.pColorAttachmentFormats = color_formats.data();
    VkPipelineColorBlendStateCreateInfo blend{
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = static_cast<std::uint32_t>(blends.size());
    blend.pAttachments = blends.data();

    // The viewport, scissor, stencil reference and blend constants are not baked into the pipeline
    // and must be set when recording commands.
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                             VK_DYNAMIC_STATE_STENCIL_REFERENCE,
                                             VK_DYNAMIC_STATE_BLEND_CONSTANTS};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    // The count is written by hand and must match the number of entries in dynamic_states.
    dynamic.dynamicStateCount = 4;
    dynamic.pDynamicStates = dynamic_states;

    // Every state struct referenced here is a local of this function, so they all stay valid
    // through the create call below.
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = static_cast<std::uint32_t>(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = impl->layout->layout;
    const VkResult result =
        vkCreateGraphicsPipelines(core->device, VK_NULL_HANDLE, 1, &info, nullptr, &impl->pipeline);
    if (result != VK_SUCCESS) {
        // Cleared so the destructor skips a pipeline that was not created.
        impl->pipeline = VK_NULL_HANDLE;
        return fail("render pipeline \"{}\": {}", d.label, vk_result_text(result));
    }
    core->set_name(VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<std::uint64_t>(impl->pipeline),
                   d.label);
    return RenderPipeline(impl);
}

Result<ComputePipeline> Device::create_compute_pipeline(const ComputePipelineDescriptor& d) const {
    const auto& core = impl_->core;
    std::scoped_lock lock(core->mutex);
    if (!d.layout) return fail("compute pipeline \"{}\": no layout", d.label);
    // The compute entry point is resolved before the impl is allocated, so a bad entry fails
    // without creating anything.
    auto module = find_entry(d.compute.module, d.compute.entry_point, ShaderStage::Compute);
    if (!module) return fail("compute pipeline \"{}\": {}", d.label, module.error().text);
    auto impl = std::make_shared<ComputePipelineImpl>();
    impl->core = core;
    impl->layout = d.layout.impl();
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = *module;
    // As with render pipelines, Vulkan is always given "main"; entry_point only selects the
    // module.
    info.stage.pName = "main";
    info.layout = impl->layout->layout;
    const VkResult result =
        vkCreateComputePipelines(core->device, VK_NULL_HANDLE, 1, &info, nullptr, &impl->pipeline);
    if (result != VK_SUCCESS) {
        impl->pipeline = VK_NULL_HANDLE;
        // Cleared so the destructor skips a pipeline that was not created.
        return fail("compute pipeline \"{}\": {}", d.label, vk_result_text(result));
    }
    core->set_name(VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<std::uint64_t>(impl->pipeline),
                   d.label);
    return ComputePipeline(impl);
}

}  // namespace km::gpu
