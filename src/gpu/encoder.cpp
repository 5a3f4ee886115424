// Command encoders and passes: commands are checked as they are encoded and kept until
// submission, when the queue turns them into Vulkan commands with the barriers they need.

#include <algorithm>
#include <cmath>

#include "gpu/vulkan.hpp"

namespace km::gpu {

namespace {

// Every op other than Clear loads the existing contents.
VkAttachmentLoadOp load_op(LoadOp op) {
    return op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
}

// Every op other than Store discards the contents.
VkAttachmentStoreOp store_op(StoreOp op) {
    return op == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
}

// R32Uint attachments take integer clear values, each channel clamped to 0 to 2^32 - 1 and
// truncated: 3.7 gives 3 and -1 gives 0. All other formats take the channels as floats.
VkClearValue clear_color(TextureFormat format, const Color& c) {
    VkClearValue value{};
    if (format == TextureFormat::R32Uint) {
        auto whole = [](double v) {
            return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
        };
        value.color.uint32[0] = whole(c.r);
        value.color.uint32[1] = whole(c.g);
        value.color.uint32[2] = whole(c.b);
        value.color.uint32[3] = whole(c.a);
    } else {
        value.color.float32[0] = static_cast<float>(c.r);
        value.color.float32[1] = static_cast<float>(c.g);
        value.color.float32[2] = static_cast<float>(c.b);
        value.color.float32[3] = static_cast<float>(c.a);
    }
    return value;
}

// The size halves with each level but never drops below 1. For example, 100 gives 12 at level 3
// and 1 at level 8.
std::uint32_t mip_extent(std::uint32_t size, std::uint32_t level) {
    return std::max<std::uint32_t>(size >> level, 1);
}

// A texture may be used in one way only within one pass or dispatch.
std::optional<std::string> conflicting_use(const std::vector<TextureUse>& uses) {
    // Checks every pair. The same texture listed twice with the same layout is allowed.
    for (std::size_t i = 0; i < uses.size(); ++i) {
        for (std::size_t j = i + 1; j < uses.size(); ++j) {
            if (uses[i].texture == uses[j].texture && uses[i].layout != uses[j].layout) {
                return fmt::format("texture \"{}\" is used in two ways at once",
                                   uses[i].texture->label);
            }
        }
    }
    return std::nullopt;
}

// The layout decides how many groups are needed; groups past that count are ignored. Each needed
// slot must be set and have a matching layout, and the first failure is written to `problem`.
bool groups_fit(const std::vector<std::shared_ptr<BindGroupImpl>>& groups,
                const PipelineLayoutImpl& layout, std::string* problem) {
    for (std::size_t i = 0; i < layout.groups.size(); ++i) {
        if (i >= groups.size() || !groups[i]) {
            *problem = fmt::format("no bind group is set at index {}", i);
            return false;
        }
        if (!same_layout(*groups[i]->layout, *layout.groups[i])) {
            *problem = fmt::format("the bind group at index {} does not fit the pipeline", i);
            return false;
        }
    }
    return true;
}

}  // namespace

// Only the first error is kept, so finish reports the first cause and not a later effect of it.
// The label, when present, prefixes the text.
void EncoderImpl::fail(std::string text) {
    if (!error) error = Error{label.empty() ? std::move(text) : fmt::format("{}: {}", label, text)};
}

// The encoder shares the device's core, whose limits bound the checks below.
CommandEncoder Device::create_command_encoder(const CommandEncoderDescriptor& d) const {
    auto impl = std::make_shared<EncoderImpl>();
    impl->core = impl_->core;
    impl->label = d.label;
    return CommandEncoder(impl);
}

// Once the encoder has failed, every begin returns a pass encoder whose calls do nothing, because
// each checks ok(). A new pass resets the pipeline, the bind-group slots (sized to
// max_bind_groups), the vertex-slot flags and the index flag, so no binding carries over from an
// earlier pass.
RenderPassEncoder CommandEncoder::begin_render_pass(const RenderPassDescriptor& d) {
    EncoderImpl& e = *impl_;
    if (!e.ok()) return RenderPassEncoder(impl_);
    if (e.pass != EncoderImpl::Pass::None) {
        e.fail("a pass is begun while another is open");
        return RenderPassEncoder(impl_);
    }
    e.pass = EncoderImpl::Pass::Render;
    e.render_pipeline.reset();
    e.groups.assign(e.core->limits.max_bind_groups, nullptr);
    e.vertex_buffers.assign(e.core->limits.max_vertex_buffers, false);
    e.index_buffer = false;

    RenderPassCmd pass;
    pass.label = d.label;
    std::optional<VkExtent2D> extent;
    // An attachment needs a view and a live texture with RenderAttachment usage, one mip, all
    // aspects, and depth-ness matching its slot. Its size is the base mip's size. The first
    // attachment fixes the pass extent and the others must equal it. Its texture is recorded as a
    // use in attachment layout, for the conflict check in end.
    auto check_view = [&](const TextureView& view, bool depth) -> bool {
        if (!view) {
            e.fail(fmt::format("render pass \"{}\": an attachment has no view", d.label));
            return false;
        }
        const TextureViewImpl& v = *view.impl();
        const TextureImpl& t = *v.texture;
        if (t.destroyed || !(t.usage & TextureUsage::RenderAttachment) || v.mip_count != 1 ||
            v.aspect != TextureAspect::All || is_depth_format(v.format) != depth) {
            e.fail(fmt::format("render pass \"{}\": texture \"{}\" cannot be this attachment",
                               d.label, t.label));
            return false;
        }
        const VkExtent2D size{mip_extent(t.size.width, v.base_mip),
                              mip_extent(t.size.height, v.base_mip)};
        if (extent && (extent->width != size.width || extent->height != size.height)) {
            e.fail(fmt::format("render pass \"{}\": the attachments differ in size", d.label));
            return false;
        }
        extent = size;
        pass.textures.push_back({v.texture.get(), VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL, true});
        return true;
    };
    // The count is checked before any view is looked at.
    if (d.color_attachments.size() > e.core->limits.max_color_attachments) {
        e.fail(fmt::format("render pass \"{}\": too many colour attachments", d.label));
        return RenderPassEncoder(impl_);
    }
    for (const RenderPassColorAttachment& a : d.color_attachments) {
        if (!check_view(a.view, false)) return RenderPassEncoder(impl_);
        // Colour attachments carry don't-care stencil ops.
        pass.colors.push_back(
            AttachmentRecord{a.view.impl(), load_op(a.load_op), store_op(a.store_op),
                             clear_color(a.view.format(), a.clear_value),
                             VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE});
    }
    if (d.depth_stencil_attachment) {
        const RenderPassDepthStencilAttachment& a = *d.depth_stencil_attachment;
        if (!check_view(a.view, true)) return RenderPassEncoder(impl_);
        AttachmentRecord record{};
        record.view = a.view.impl();
        // A read-only aspect always loads and stores, whatever ops were given, so its contents are
        // kept.
        record.load = a.depth_read_only ? VK_ATTACHMENT_LOAD_OP_LOAD : load_op(a.depth_load_op);
        record.store =
            a.depth_read_only ? VK_ATTACHMENT_STORE_OP_STORE : store_op(a.depth_store_op);
        record.stencil_load =
            a.stencil_read_only ? VK_ATTACHMENT_LOAD_OP_LOAD : load_op(a.stencil_load_op);
        record.stencil_store =
            a.stencil_read_only ? VK_ATTACHMENT_STORE_OP_STORE : store_op(a.stencil_store_op);
        if (a.depth_clear_value < 0 || a.depth_clear_value > 1) {
            e.fail(fmt::format("render pass \"{}\": depth clear value outside 0 to 1", d.label));
            return RenderPassEncoder(impl_);
        }
        record.clear.depthStencil = {a.depth_clear_value, a.stencil_clear_value};
        pass.depth_stencil = record;
    }
    // Without any colour or depth attachment there is no extent, and the pass fails.
    if (!extent) {
        e.fail(fmt::format("render pass \"{}\": no attachments", d.label));
        return RenderPassEncoder(impl_);
    }
    pass.extent = *extent;
    // The pass command is pushed now; the pass encoder's later commands append to it through
    // commands.back().
    e.commands.push_back(std::move(pass));
    return RenderPassEncoder(impl_);
}

namespace {

// Relies on the open pass's command being the last one. Begin pushes it last, and copies and
// clears are refused while a pass is open.
RenderPassCmd* open_render_pass(EncoderImpl& e) {
    if (!e.ok()) return nullptr;
    if (e.pass != EncoderImpl::Pass::Render) {
        e.fail("a render pass command outside a render pass");
        return nullptr;
    }
    return &std::get<RenderPassCmd>(e.commands.back());
}

ComputePassCmd* open_compute_pass(EncoderImpl& e) {
    if (!e.ok()) return nullptr;
    if (e.pass != EncoderImpl::Pass::Compute) {
        e.fail("a compute pass command outside a compute pass");
        return nullptr;
    }
    return &std::get<ComputePassCmd>(e.commands.back());
}

// Besides the index bound, a group holding any destroyed buffer is refused.
bool check_group_index(EncoderImpl& e, std::uint32_t index, const BindGroup& group) {
    if (index >= e.core->limits.max_bind_groups || !group) {
        e.fail(fmt::format("bind group index {} is not valid", index));
        return false;
    }
    for (const auto& b : group.impl()->buffers) {
        if (b->destroyed) {
            e.fail(fmt::format("buffer \"{}\" is destroyed", b->label));
            return false;
        }
    }
    return true;
}

}  // namespace

void RenderPassEncoder::set_pipeline(const RenderPipeline& pipeline) {
    EncoderImpl& e = *impl_;
    RenderPassCmd* pass = open_render_pass(e);
    if (!pass) return;
    if (!pipeline) return e.fail("no render pipeline");
    const RenderPipelineImpl& p = *pipeline.impl();
    // The pipeline's colour formats must match the attachments' formats in count and order. With
    // no depth attachment, the pipeline's depth format must be Undefined.
    bool fits = p.color_formats.size() == pass->colors.size();
    for (std::size_t i = 0; fits && i < pass->colors.size(); ++i) {
        fits = pass->colors[i].view->format == p.color_formats[i];
    }
    const TextureFormat depth =
        pass->depth_stencil ? pass->depth_stencil->view->format : TextureFormat::Undefined;
    if (!fits || depth != p.depth_format) {
        return e.fail(
            fmt::format("render pass \"{}\": the pipeline's target formats differ from "
                        "the attachments'",
                        pass->label));
    }
    // Kept on the encoder so the draw checks can use it.
    e.render_pipeline = pipeline.impl();
    pass->commands.push_back(SetRenderPipelineCmd{pipeline.impl()});
}

void RenderPassEncoder::set_bind_group(std::uint32_t index, const BindGroup& group) {
    EncoderImpl& e = *impl_;
    RenderPassCmd* pass = open_render_pass(e);
    if (!pass || !check_group_index(e, index, group)) return;
    e.groups[index] = group.impl();
    const BindGroupImpl& g = *group.impl();
    // The group's buffer and texture uses join the pass's lists, so end's conflict check sees them
    // along with the attachments.
    pass->buffers.insert(pass->buffers.end(), g.buffer_uses.begin(), g.buffer_uses.end());
    pass->textures.insert(pass->textures.end(), g.texture_uses.begin(), g.texture_uses.end());
    pass->commands.push_back(SetBindGroupCmd{index, group.impl()});
}

void RenderPassEncoder::set_vertex_buffer(std::uint32_t slot, const Buffer& buffer,
                                          std::uint64_t offset, std::uint64_t size) {
    EncoderImpl& e = *impl_;
    RenderPassCmd* pass = open_render_pass(e);
    if (!pass) return;
    if (slot >= e.core->limits.max_vertex_buffers || !buffer) {
        return e.fail(fmt::format("vertex buffer slot {} is not valid", slot));
    }
    const auto& b = buffer.impl();
    // WholeSize means the rest of the buffer from offset. For example, a 256-byte buffer at offset
    // 64 gives 192. An offset past the end gives 0, and the offset check then fails.
    if (size == WholeSize) size = offset <= b->size ? b->size - offset : 0;
    // size is compared with b->size - offset only after offset <= b->size is known, so the
    // subtraction cannot wrap.
    if (!(b->usage & BufferUsage::Vertex) || b->destroyed || offset % 4 || offset > b->size ||
        size > b->size - offset) {
        return e.fail(fmt::format("buffer \"{}\" cannot be this vertex buffer", b->label));
    }
    e.vertex_buffers[slot] = true;
    pass->buffers.push_back({b.get(), false});
    pass->commands.push_back(SetVertexBufferCmd{slot, b, offset, size});
}

void RenderPassEncoder::set_index_buffer(const Buffer& buffer, IndexFormat format,
                                         std::uint64_t offset, std::uint64_t size) {
    EncoderImpl& e = *impl_;
    RenderPassCmd* pass = open_render_pass(e);
    if (!pass) return;
    if (!buffer || format == IndexFormat::Undefined) return e.fail("no index buffer");
    const auto& b = buffer.impl();
    if (size == WholeSize) size = offset <= b->size ? b->size - offset : 0;
    // The offset must be a multiple of the index size: 2 bytes for Uint16, 4 for Uint32.
    const std::uint64_t index_size = format == IndexFormat::Uint16 ? 2 : 4;
    if (!(b->usage & BufferUsage::Index) || b->destroyed || offset % index_size ||
        offset > b->size || size > b->size - offset) {
        return e.fail(fmt::format("buffer \"{}\" cannot be this index buffer", b->label));
    }
    e.index_buffer = true;
    pass->buffers.push_back({b.get(), false});
    pass->commands.push_back(SetIndexBufferCmd{
        b, format == IndexFormat::Uint16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32, offset});
}

void RenderPassEncoder::set_viewport(float x, float y, float width, float height, float min_depth,
                                     float max_depth) {
    EncoderImpl& e = *impl_;
    RenderPassCmd* pass = open_render_pass(e);
    if (!pass) return;
    // Width, height and min_depth must be non-negative, max_depth at most 1, and min_depth <=
    // max_depth. x and y are not bounded.
    if (!(width >= 0 && height >= 0 && min_depth >= 0 && max_depth <= 1 &&
          min_depth <= max_depth)) {
        return e.fail("the viewport is not valid");
    }
    // WebGPU's clip space has y up: the Vulkan viewport is turned upside down.
    pass->commands.push_back(
        SetViewportCmd{VkViewport{x, y + height, width, -height, min_depth, max_depth}});
}

void RenderPassEncoder::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                         std::uint32_t height) {
    EncoderImpl& e = *impl_;
    RenderPassCmd* pass = open_render_pass(e);
    if (!pass) return;
    // The sums are taken in 64 bits so they cannot wrap. For example, with a 256 x 192 extent, x =
    // 200 and width = 60 give 260 and fail.
    if (std::uint64_t{x} + width > pass->extent.width ||
        std::uint64_t{y} + height > pass->extent.height) {
        return e.fail("the scissor rectangle reaches outside the attachments");
    }
    pass->commands.push_back(SetScissorCmd{
        VkRect2D{{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}, {width, height}}});
}

// Only an open render pass is required.
void RenderPassEncoder::set_stencil_reference(std::uint32_t reference) {
    if (RenderPassCmd* pass = open_render_pass(*impl_)) {
        pass->commands.push_back(SetStencilReferenceCmd{reference});
    }
}

void RenderPassEncoder::set_blend_constant(const Color& c) {
    if (RenderPassCmd* pass = open_render_pass(*impl_)) {
        pass->commands.push_back(
            SetBlendConstantCmd{{static_cast<float>(c.r), static_cast<float>(c.g),
                                 static_cast<float>(c.b), static_cast<float>(c.a)}});
    }
}

namespace {

// Checks, in order: the pipeline is set, the bound groups fit its layout, every vertex slot below
// its vertex_buffer_count is set, and an index buffer is set for indexed draws. All of this is
// state gathered since the pass began.
bool ready_to_draw(EncoderImpl& e, bool indexed) {
    if (!e.render_pipeline) {
        e.fail("a draw without a pipeline");
        return false;
    }
    std::string problem;
    if (!groups_fit(e.groups, *e.render_pipeline->layout, &problem)) {
        e.fail(problem);
        return false;
    }
    for (std::uint32_t slot = 0; slot < e.render_pipeline->vertex_buffer_count; ++slot) {
        if (!e.vertex_buffers[slot]) {
            e.fail(fmt::format("no vertex buffer is set in slot {}", slot));
            return false;
        }
    }
    if (indexed && !e.index_buffer) {
        e.fail("an indexed draw without an index buffer");
        return false;
    }
    return true;
}

}  // namespace

// The counts and first indices are not checked against the buffers' sizes here.
void RenderPassEncoder::draw(std::uint32_t vertex_count, std::uint32_t instance_count,
                             std::uint32_t first_vertex, std::uint32_t first_instance) {
    EncoderImpl& e = *impl_;
    RenderPassCmd* pass = open_render_pass(e);
    if (!pass || !ready_to_draw(e, false)) return;
    pass->commands.push_back(DrawCmd{vertex_count, instance_count, first_vertex, first_instance});
}

void RenderPassEncoder::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count,
                                     std::uint32_t first_index, std::int32_t base_vertex,
                                     std::uint32_t first_instance) {
    EncoderImpl& e = *impl_;
    RenderPassCmd* pass = open_render_pass(e);
    if (!pass || !ready_to_draw(e, true)) return;
    pass->commands.push_back(
        DrawIndexedCmd{index_count, instance_count, first_index, base_vertex, first_instance});
}

// The conflict check covers every texture use recorded in the pass, from attachments and bind
// groups. The pass is closed even when the check fails, but the error stays.
void RenderPassEncoder::end() {
    EncoderImpl& e = *impl_;
    RenderPassCmd* pass = open_render_pass(e);
    if (!pass) return;
    if (auto problem = conflicting_use(pass->textures)) {
        e.fail(fmt::format("render pass \"{}\": {}", pass->label, *problem));
    }
    e.pass = EncoderImpl::Pass::None;
}

// A compute pass has no vertex or index state. Its command is pushed now so dispatches append to
// it.
ComputePassEncoder CommandEncoder::begin_compute_pass(const ComputePassDescriptor& d) {
    EncoderImpl& e = *impl_;
    if (!e.ok()) return ComputePassEncoder(impl_);
    if (e.pass != EncoderImpl::Pass::None) {
        e.fail("a pass is begun while another is open");
        return ComputePassEncoder(impl_);
    }
    e.pass = EncoderImpl::Pass::Compute;
    e.compute_pipeline.reset();
    e.groups.assign(e.core->limits.max_bind_groups, nullptr);
    e.commands.push_back(ComputePassCmd{d.label, {}});
    return ComputePassEncoder(impl_);
}

void ComputePassEncoder::set_pipeline(const ComputePipeline& pipeline) {
    EncoderImpl& e = *impl_;
    ComputePassCmd* pass = open_compute_pass(e);
    if (!pass) return;
    if (!pipeline) return e.fail("no compute pipeline");
    e.compute_pipeline = pipeline.impl();
    pass->commands.push_back(SetComputePipelineCmd{pipeline.impl()});
}

// Unlike the render pass, binding records no uses here. Each dispatch gathers the uses of the
// groups bound at that moment.
void ComputePassEncoder::set_bind_group(std::uint32_t index, const BindGroup& group) {
    EncoderImpl& e = *impl_;
    ComputePassCmd* pass = open_compute_pass(e);
    if (!pass || !check_group_index(e, index, group)) return;
    e.groups[index] = group.impl();
    pass->commands.push_back(SetBindGroupCmd{index, group.impl()});
}

void ComputePassEncoder::dispatch_workgroups(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    EncoderImpl& e = *impl_;
    ComputePassCmd* pass = open_compute_pass(e);
    if (!pass) return;
    if (!e.compute_pipeline) return e.fail("a dispatch without a pipeline");
    std::string problem;
    if (!groups_fit(e.groups, *e.compute_pipeline->layout, &problem)) return e.fail(problem);
    const std::uint32_t max = e.core->limits.max_compute_workgroups_per_dimension;
    // Each dimension is compared with the limit on its own.
    if (x > max || y > max || z > max) {
        return e.fail(fmt::format("a dispatch of {} x {} x {} workgroups is above the limit of {}",
                                  x, y, z, max));
    }
    DispatchCmd dispatch{x, y, z, {}, {}};
    // Only the groups the layout uses contribute. groups_fit has already made sure each of them is
    // set.
    for (std::size_t i = 0; i < e.compute_pipeline->layout->groups.size(); ++i) {
        const BindGroupImpl& g = *e.groups[i];
        dispatch.buffers.insert(dispatch.buffers.end(), g.buffer_uses.begin(), g.buffer_uses.end());
        dispatch.textures.insert(dispatch.textures.end(), g.texture_uses.begin(),
                                 g.texture_uses.end());
    }
    // Conflicts are checked per dispatch, not across the whole pass.
    if (auto conflict = conflicting_use(dispatch.textures)) return e.fail(*conflict);
    pass->commands.push_back(std::move(dispatch));
}

void ComputePassEncoder::end() {
    EncoderImpl& e = *impl_;
    // Closes the pass only when a compute pass is open; otherwise open_compute_pass records the
    // error.
    if (!open_compute_pass(e)) return;
    e.pass = EncoderImpl::Pass::None;
}

namespace {

// Copies and clears need no open pass. This also keeps an open pass's command last in the list.
bool outside_pass(EncoderImpl& e) {
    if (!e.ok()) return false;
    if (e.pass != EncoderImpl::Pass::None) {
        e.fail("a copy inside a pass");
        return false;
    }
    return true;
}

bool check_buffer(EncoderImpl& e, const Buffer& buffer, std::uint32_t usage, const char* role) {
    if (!buffer) {
        e.fail(fmt::format("no {} buffer", role));
        return false;
    }
    const BufferImpl& b = *buffer.impl();
    if (b.destroyed || !(b.usage & usage)) {
        e.fail(fmt::format("buffer \"{}\" cannot be a copy {}", b.label, role));
        return false;
    }
    return true;
}

// The copy region of a texture, after checking it lies inside the mip level.
std::optional<VkImageSubresourceLayers> texture_region(EncoderImpl& e, const ImageCopyTexture& t,
                                                       const Extent3d& size, std::uint32_t usage,
                                                       const char* role) {
    // A copy is single-layer 2D: depth 1 and z 0, a format with a nonzero texel size, all aspects,
    // and a mip level that exists. The result names the colour aspect, that mip, and layer 0.
    if (!t.texture) {
        e.fail(fmt::format("no {} texture", role));
        return std::nullopt;
    }
    const TextureImpl& x = *t.texture.impl();
    if (x.destroyed || !(x.usage & usage) || t.mip_level >= x.mip_levels ||
        size.depth_or_array_layers != 1 || t.origin.z != 0 || texel_size(x.format) == 0 ||
        t.aspect != TextureAspect::All) {
        e.fail(fmt::format("texture \"{}\" cannot be a copy {}", x.label, role));
        return std::nullopt;
    }
    const std::uint64_t w = mip_extent(x.size.width, t.mip_level);
    const std::uint64_t h = mip_extent(x.size.height, t.mip_level);
    // For example, a 64 x 64 texture at mip 1 is 32 x 32, so origin x 16 with width 20 reaches 36
    // and fails.
    if (t.origin.x + std::uint64_t{size.width} > w || t.origin.y + std::uint64_t{size.height} > h) {
        e.fail(fmt::format("the copy reaches outside texture \"{}\"", x.label));
        return std::nullopt;
    }
    return VkImageSubresourceLayers{VK_IMAGE_ASPECT_COLOR_BIT, t.mip_level, 0, 1};
}

// The buffer side of a copy between a buffer and a texture.
std::optional<VkBufferImageCopy> buffer_texture_region(EncoderImpl& e, const ImageCopyBuffer& b,
                                                       const ImageCopyTexture& t,
                                                       const Extent3d& size,
                                                       VkImageSubresourceLayers layers) {
    const std::uint32_t texel = texel_size(t.texture.impl()->format);
    const TextureDataLayout& layout = b.layout;
    const std::uint64_t row = std::uint64_t{size.width} * texel;
    // bytes_per_row must be a multiple of 256 (0 passes) and the offset a multiple of the texel
    // size. A copy of several rows needs bytes_per_row to hold a whole row, and rows_per_image
    // must be 0 or at least the height.
    if (layout.bytes_per_row % 256 != 0 || layout.offset % texel != 0 ||
        (size.height > 1 && layout.bytes_per_row < row) ||
        (layout.rows_per_image != 0 && layout.rows_per_image < size.height)) {
        e.fail(
            "the buffer layout of a texture copy is not valid (rows must be multiples of 256 "
            "bytes)");
        return std::nullopt;
    }
    // The last row needs only its own bytes. For example, width 10, 4-byte texels, height 3 and
    // 256 bytes per row need 256 * 2 + 40 = 552 bytes after the offset.
    const std::uint64_t needed =
        size.height == 0 || size.width == 0
            ? 0
            : std::uint64_t{layout.bytes_per_row} * (size.height - 1) + row;
    if (layout.offset + needed > b.buffer.impl()->size) {
        e.fail(fmt::format("the copy reaches outside buffer \"{}\"", b.buffer.impl()->label));
        return std::nullopt;
    }
    VkBufferImageCopy region{};
    region.bufferOffset = layout.offset;
    // Vulkan counts the row length in texels, so 256 bytes of 4-byte texels give 64.
    region.bufferRowLength = layout.bytes_per_row / texel;
    region.bufferImageHeight = layout.rows_per_image;
    region.imageSubresource = layers;
    region.imageOffset = {static_cast<std::int32_t>(t.origin.x),
                          static_cast<std::int32_t>(t.origin.y), 0};
    region.imageExtent = {size.width, size.height, 1};
    return region;
}

}  // namespace

// Refuses copying a buffer onto itself. Offsets and size must be multiples of 4 and lie in both
// buffers. A zero size passes the checks but records nothing.
void CommandEncoder::copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset,
                                           const Buffer& destination,
                                           std::uint64_t destination_offset, std::uint64_t size) {
    EncoderImpl& e = *impl_;
    if (!outside_pass(e) || !check_buffer(e, source, BufferUsage::CopySrc, "source") ||
        !check_buffer(e, destination, BufferUsage::CopyDst, "destination")) {
        return;
    }
    const BufferImpl& s = *source.impl();
    const BufferImpl& d = *destination.impl();
    if (&s == &d) return e.fail(fmt::format("buffer \"{}\" is copied onto itself", s.label));
    if (source_offset % 4 || destination_offset % 4 || size % 4 || source_offset > s.size ||
        size > s.size - source_offset || destination_offset > d.size ||
        size > d.size - destination_offset) {
        return e.fail(
            fmt::format("the copy from \"{}\" to \"{}\" is out of range", s.label, d.label));
    }
    if (size == 0) return;
    e.commands.push_back(CopyBufferCmd{source.impl(), destination.impl(),
                                       VkBufferCopy{source_offset, destination_offset, size}});
}

void CommandEncoder::copy_buffer_to_texture(const ImageCopyBuffer& source,
                                            const ImageCopyTexture& destination,
                                            const Extent3d& size) {
    EncoderImpl& e = *impl_;
    if (!outside_pass(e) || !check_buffer(e, source.buffer, BufferUsage::CopySrc, "source")) return;
    auto layers = texture_region(e, destination, size, TextureUsage::CopyDst, "destination");
    if (!layers) return;
    auto region = buffer_texture_region(e, source, destination, size, *layers);
    // A zero-sized copy is fully checked and then dropped.
    if (!region || size.width == 0 || size.height == 0) return;
    // The buffer always comes first in the command. The flag is true here and false in
    // copy_texture_to_buffer.
    e.commands.push_back(
        CopyBufferTextureCmd{source.buffer.impl(), destination.texture.impl(), *region, true});
}

void CommandEncoder::copy_texture_to_buffer(const ImageCopyTexture& source,
                                            const ImageCopyBuffer& destination,
                                            const Extent3d& size) {
    EncoderImpl& e = *impl_;
    if (!outside_pass(e) ||
        !check_buffer(e, destination.buffer, BufferUsage::CopyDst, "destination")) {
        return;
    }
    auto layers = texture_region(e, source, size, TextureUsage::CopySrc, "source");
    if (!layers) return;
    auto region = buffer_texture_region(e, destination, source, size, *layers);
    if (!region || size.width == 0 || size.height == 0) return;
    e.commands.push_back(
        CopyBufferTextureCmd{destination.buffer.impl(), source.texture.impl(), *region, false});
}

void CommandEncoder::copy_texture_to_texture(const ImageCopyTexture& source,
                                             const ImageCopyTexture& destination,
                                             const Extent3d& size) {
    EncoderImpl& e = *impl_;
    if (!outside_pass(e)) return;
    auto from = texture_region(e, source, size, TextureUsage::CopySrc, "source");
    if (!from) return;
    auto to = texture_region(e, destination, size, TextureUsage::CopyDst, "destination");
    if (!to) return;
    // The same-texture and format checks come after both regions pass theirs.
    if (source.texture == destination.texture) return e.fail("a texture is copied onto itself");
    if (source.texture.format() != destination.texture.format()) {
        return e.fail("a texture copy between different formats");
    }
    if (size.width == 0 || size.height == 0) return;
    VkImageCopy region{};
    region.srcSubresource = *from;
    region.srcOffset = {static_cast<std::int32_t>(source.origin.x),
                        static_cast<std::int32_t>(source.origin.y), 0};
    region.dstSubresource = *to;
    region.dstOffset = {static_cast<std::int32_t>(destination.origin.x),
                        static_cast<std::int32_t>(destination.origin.y), 0};
    region.extent = {size.width, size.height, 1};
    e.commands.push_back(CopyTextureCmd{source.texture.impl(), destination.texture.impl(), region});
}

void CommandEncoder::clear_buffer(const Buffer& buffer, std::uint64_t offset, std::uint64_t size) {
    EncoderImpl& e = *impl_;
    if (!outside_pass(e) || !check_buffer(e, buffer, BufferUsage::CopyDst, "destination")) return;
    const BufferImpl& b = *buffer.impl();
    // WholeSize means the rest of the buffer, as in set_vertex_buffer. A zero size records
    // nothing.
    if (size == WholeSize) size = offset <= b.size ? b.size - offset : 0;
    if (offset % 4 || size % 4 || offset > b.size || size > b.size - offset) {
        return e.fail(fmt::format("the clear of buffer \"{}\" is out of range", b.label));
    }
    if (size == 0) return;
    e.commands.push_back(FillBufferCmd{buffer.impl(), offset, size});
}

// A second finish always fails. An open pass counts as an error only when nothing failed earlier,
// so the first cause is kept. finished is set even on failure, so a failed encoder cannot be
// finished again.
Result<CommandBuffer> CommandEncoder::finish() {
    EncoderImpl& e = *impl_;
    if (e.finished) return fail_text("the command encoder is already finished");
    if (!e.error && e.pass != EncoderImpl::Pass::None) e.fail("a pass is still open");
    e.finished = true;
    if (e.error) return std::unexpected(*e.error);
    auto impl = std::make_shared<CommandBufferImpl>();
    impl->commands = std::move(e.commands);
    // Leaves the moved-from vector in a known empty state.
    e.commands.clear();
    return CommandBuffer(impl);
}

}  // namespace km::gpu
