// The queue: turns recorded commands into Vulkan commands with the barriers and image layout
// changes they need, sends queue writes ahead of later work, and keeps submitted work (and
// what it uses) until the GPU has finished it.

#include <algorithm>
#include <cstring>
#include <iterator>

#include "gpu/vulkan.hpp"

namespace km::gpu {

namespace {

// Validated submissions and queue writes meet in DeviceCore, whose mutex each public entry point
// holds. Queue::write_buffer and Queue::write_texture copy their bytes into host-written staging
// chunks and queue a copy command in `pending`. submit_commands places those pending copies ahead
// of the submitted commands in one Vulkan command buffer, so a write made before a submit lands
// before that submit's work. Recorder walks each command and uses per-resource epochs, shared
// through `core_.epoch`, to decide where barriers and layout transitions go. Each submission
// signals the timeline semaphore with its serial; retire drops finished work and recycles its
// command buffer and staging chunks once the counter reaches that serial.
constexpr VkDeviceSize k_staging_chunk = 4u << 20;
// retire keeps at most this many emptied chunks in `free_staging` for stage to reuse. Any other
// finished chunk is released along with its submission.
constexpr std::size_t k_spare_chunks = 4;
// Chunks made larger for one big write (a canvas a frame, say) are kept for the next one up to
// this size; larger ones go back to the system.
constexpr VkDeviceSize k_largest_spare_chunk = 32u << 20;
// Sixty seconds, passed to vkWaitSemaphores; wait_for treats running past it as a lost device.
constexpr std::uint64_t k_wait_timeout_ns = 60'000'000'000ull;

// Builds one visitor for std::visit out of several lambdas by inheriting each lambda's call
// operator.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Turns commands into one Vulkan command buffer.
class Recorder {
  public:
    // The serial is the number this command buffer's submission will signal on the timeline, and
    // sync stamps it on every buffer used. Epochs live in `core_`, not here, so barrier tracking
    // carries over from one submission to the next.
    Recorder(DeviceCore& core, VkCommandBuffer cb, std::uint64_t serial)
        : core_(core), cb_(cb), serial_(serial) {}

    // Every transfer calls sync before its Vulkan command, so any barrier or layout transition it
    // needs is recorded ahead of the command.
    void record(const Command& command) {
        std::visit(
            Overloaded{
                [&](const CopyBufferCmd& c) {
                    // The source is a read and the destination a write. If both name one buffer,
                    // sync merges them into a single write use.
                    sync({{c.source.get(), false}, {c.destination.get(), true}}, {});
                    vkCmdCopyBuffer(cb_, c.source->buffer, c.destination->buffer, 1, &c.region);
                },
                [&](const FillBufferCmd& c) {
                    sync({{c.buffer.get(), true}}, {});
                    // Fills the given range with the word 0.
                    vkCmdFillBuffer(cb_, c.buffer->buffer, c.offset, c.size, 0);
                },
                [&](const CopyBufferTextureCmd& c) { copy_buffer_texture(c); },
                [&](const CopyTextureCmd& c) {
                    sync({}, {{c.source.get(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, false},
                              {c.destination.get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, true}});
                    vkCmdCopyImage(cb_, c.source->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   c.destination->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                   &c.region);
                },
                [&](const ClearTextureCmd& c) { clear_texture(*c.texture); },
                [&](const RenderPassCmd& c) { render_pass(c); },
                [&](const ComputePassCmd& c) { compute_pass(c); },
                [&](const PresentImageCmd& c) {
                    // Records no command of its own. It only moves the image to the present layout
                    // so that presentation, which happens outside this buffer, finds the image
                    // there.
                    sync({}, {{c.texture.get(), VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, false}});
                },
            },
            command);
    }

    // Makes everything written so far visible to the host, for mapped reading.
    void finish() {
        // Recorded once, after every command of a submission, so that once the timeline reaches
        // this serial all GPU writes are visible to mapped host reads.
        VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &barrier;
        vkCmdPipelineBarrier2(cb_, &dependency);
    }

  private:
    // Puts a barrier before the next command when its uses conflict with earlier ones since
    // the last barrier (read after write, write after read or write, or a layout change).
    void sync(std::vector<BufferUse> buffers, std::vector<TextureUse> textures) {
        // Epochs count the barriers recorded so far. A resource whose write_epoch equals the
        // current epoch was written since the last barrier, so any further use must wait. A write
        // also has to wait when read_epoch matches. Example: at epoch 5 a copy writes A, giving
        // write_epoch 5. The next read of A sees 5 == 5, records a barrier, raises the epoch to 6
        // and stamps A with 6. A later read finds write_epoch 5 != 6 and needs no barrier.
        const std::uint64_t epoch = core_.epoch;
        bool needed = false;
        // Merge repeated uses of one resource.
        std::sort(buffers.begin(), buffers.end(),
                  [](const BufferUse& a, const BufferUse& b) { return a.buffer < b.buffer; });
        // After sorting, equal buffers sit next to each other. `i` only advances when no merge
        // happened, so a run of three uses still collapses into one. Example: {A read, A write}
        // becomes {A write}.
        for (std::size_t i = 0; i + 1 < buffers.size();) {
            if (buffers[i].buffer == buffers[i + 1].buffer) {
                buffers[i].write = buffers[i].write || buffers[i + 1].write;
                buffers.erase(buffers.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            } else {
                ++i;
            }
        }
        for (const BufferUse& use : buffers) {
            use.buffer->last_serial = serial_;
            // Read after write, or write after read or write, since the last barrier.
            if (use.buffer->write_epoch == epoch ||
                (use.write && use.buffer->read_epoch == epoch)) {
                needed = true;
            }
        }
        std::vector<VkImageMemoryBarrier2> images;
        std::vector<TextureImpl*> seen;
        for (const TextureUse& use : textures) {
            TextureImpl& t = *use.texture;
            // Each texture is handled once, at its first use. That use's layout is the target, and
            // the use counts as a write if any use of the texture in this list writes.
            if (std::find(seen.begin(), seen.end(), &t) != seen.end()) continue;
            seen.push_back(&t);
            const bool write =
                std::any_of(textures.begin(), textures.end(),
                            [&](const TextureUse& u) { return u.texture == &t && u.write; });
            if (t.write_epoch == epoch || (write && t.read_epoch == epoch)) needed = true;
            // `t.layout` is updated right away, so later commands, in this submission or later
            // ones, compare against the layout the image will have once this barrier runs. The
            // transition covers every mip level and array layer, with the aspects of the texture's
            // format.
            if (t.layout != use.layout) {
                VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
                // The masks are deliberately broad: all prior writes of any stage, before any
                // later read or write of any stage.
                barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
                barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
                barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
                barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
                barrier.oldLayout = t.layout;
                barrier.newLayout = use.layout;
                barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                barrier.image = t.image;
                barrier.subresourceRange = {format_aspects(t.format), 0, VK_REMAINING_MIP_LEVELS, 0,
                                            VK_REMAINING_ARRAY_LAYERS};
                images.push_back(barrier);
                t.layout = use.layout;
            }
        }
        // One barrier carries both the global memory dependency and all layout transitions. A
        // layout change alone also counts as a barrier and raises the epoch.
        if (needed || !images.empty()) {
            VkMemoryBarrier2 memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
            memory.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            memory.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
            memory.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
            memory.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
            VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
            dependency.memoryBarrierCount = 1;
            dependency.pMemoryBarriers = &memory;
            dependency.imageMemoryBarrierCount = static_cast<std::uint32_t>(images.size());
            dependency.pImageMemoryBarriers = images.data();
            vkCmdPipelineBarrier2(cb_, &dependency);
            // Raising the epoch makes every existing stamp stale, which is how a single barrier
            // clears all earlier conflicts at once.
            ++core_.epoch;
        }
        // Uses are stamped with the epoch after any barrier, so the next command sees them as
        // unsynchronised. A write stamps both epochs, so a later write checks against it either
        // way.
        const std::uint64_t now = core_.epoch;
        for (const BufferUse& use : buffers) {
            if (use.write) use.buffer->write_epoch = now;
            use.buffer->read_epoch = now;
        }
        for (const TextureUse& use : textures) {
            if (use.write) use.texture->write_epoch = now;
            use.texture->read_epoch = now;
        }
    }

    // `to_texture` picks the direction. Upload reads the buffer and writes the texture in the
    // transfer-destination layout; download is the reverse, with the texture in the
    // transfer-source layout.
    void copy_buffer_texture(const CopyBufferTextureCmd& c) {
        if (c.to_texture) {
            sync({{c.buffer.get(), false}},
                 {{c.texture.get(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, true}});
            vkCmdCopyBufferToImage(cb_, c.buffer->buffer, c.texture->image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c.region);
        } else {
            sync({{c.buffer.get(), true}},
                 {{c.texture.get(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, false}});
            vkCmdCopyImageToBuffer(cb_, c.texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                   c.buffer->buffer, 1, &c.region);
        }
    }

    // Clears every mip level and layer to zero. Depth formats go through the depth-stencil clear
    // with depth 0.0 and stencil 0; all others take an all-zero colour.
    void clear_texture(TextureImpl& t) {
        sync({}, {{&t, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, true}});
        VkImageSubresourceRange range{format_aspects(t.format), 0, VK_REMAINING_MIP_LEVELS, 0,
                                      VK_REMAINING_ARRAY_LAYERS};
        if (is_depth_format(t.format)) {
            const VkClearDepthStencilValue zero{0.0f, 0};
            vkCmdClearDepthStencilImage(cb_, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero,
                                        1, &range);
        } else {
            const VkClearColorValue zero{};
            vkCmdClearColorImage(cb_, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1,
                                 &range);
        }
    }

    // Does nothing when the label is empty or the debug-utils entry point was not loaded.
    void begin_label(const std::string& label) {
        if (label.empty() || !core_.instance->begin_label) return;
        VkDebugUtilsLabelEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
        info.pLabelName = label.c_str();
        core_.instance->begin_label(cb_, &info);
    }

    // Skips on the same empty-label test as begin_label, so a labelled pass gets a matching end.
    void end_label(const std::string& label) {
        if (label.empty() || !core_.instance->end_label) return;
        core_.instance->end_label(cb_);
    }

    // Binds the groups the pipeline's layout has, when they or the layout changed.
    void bind_groups(VkPipelineBindPoint point, const PipelineLayoutImpl& layout,
                     const std::vector<std::shared_ptr<BindGroupImpl>>& groups, bool& dirty) {
        // `dirty` is cleared only here, so sets are bound again only after a SetBindGroup or a
        // change of pipeline layout. The loop expects a group at every index the layout declares,
        // from 0 up to its group count.
        if (!dirty) return;
        std::vector<VkDescriptorSet> sets;
        for (std::size_t i = 0; i < layout.groups.size(); ++i) sets.push_back(groups[i]->set);
        // A layout with no groups binds nothing but still clears `dirty`.
        if (!sets.empty()) {
            vkCmdBindDescriptorSets(cb_, point, layout.layout, 0,
                                    static_cast<std::uint32_t>(sets.size()), sets.data(), 0,
                                    nullptr);
        }
        dirty = false;
    }

    void render_pass(const RenderPassCmd& pass) {
        // All of the pass's declared uses are synced once, before rendering begins, because the
        // draws inside record no barriers. sync takes its lists by value and sorts them, so the
        // pass's own list stays untouched.
        std::vector<BufferUse> buffers = pass.buffers;
        sync(std::move(buffers), pass.textures);
        begin_label(pass.label);

        std::vector<VkRenderingAttachmentInfo> colors;
        for (const AttachmentRecord& a : pass.colors) {
            VkRenderingAttachmentInfo info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
            info.imageView = a.view->view;
            // The layout named here must match what the sync above put the attachment images in.
            info.imageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
            info.loadOp = a.load;
            info.storeOp = a.store;
            info.clearValue = a.clear;
            colors.push_back(info);
        }
        // Declared outside the `if` so the pointers stored in `info` still point at live
        // structures when vkCmdBeginRendering reads them.
        VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        VkRenderingAttachmentInfo stencil{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
        info.renderArea = {{0, 0}, pass.extent};
        info.layerCount = 1;
        info.colorAttachmentCount = static_cast<std::uint32_t>(colors.size());
        info.pColorAttachments = colors.data();
        if (pass.depth_stencil) {
            const AttachmentRecord& a = *pass.depth_stencil;
            depth.imageView = a.view->view;
            depth.imageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
            depth.loadOp = a.load;
            depth.storeOp = a.store;
            depth.clearValue = a.clear;
            info.pDepthAttachment = &depth;
            // The stencil attachment shares the depth view and clear value and takes only its own
            // load and store ops. Formats without a stencil aspect leave it unset.
            if (has_stencil(a.view->format)) {
                stencil = depth;
                stencil.loadOp = a.stencil_load;
                stencil.storeOp = a.stencil_store;
                info.pStencilAttachment = &stencil;
            }
        }
        vkCmdBeginRendering(cb_, &info);

        const float width = static_cast<float>(pass.extent.width);
        const float height = static_cast<float>(pass.extent.height);
        // A negative height with y at the bottom flips Y. For a 800x600 pass, y is 600 and height
        // is -600, so NDC y -1 maps to row 600 and +1 to row 0.
        const VkViewport viewport{0, height, width, -height, 0, 1};
        vkCmdSetViewport(cb_, 0, 1, &viewport);
        const VkRect2D scissor{{0, 0}, pass.extent};
        vkCmdSetScissor(cb_, 0, 1, &scissor);
        // Every pass starts from the same dynamic state: full-extent viewport and scissor, stencil
        // reference 0 and zero blend constants. Nothing left by an earlier pass carries over.
        vkCmdSetStencilReference(cb_, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
        const float zero[4] = {0, 0, 0, 0};
        vkCmdSetBlendConstants(cb_, zero);

        // `pipeline` is the pipeline last set and `bound` the one actually bound. Binding waits
        // until a draw, so Set commands with no draw between them cost nothing.
        const RenderPipelineImpl* pipeline = nullptr;
        const RenderPipelineImpl* bound = nullptr;
        // One slot per allowed bind group, so SetBindGroup indices must stay below
        // max_bind_groups.
        std::vector<std::shared_ptr<BindGroupImpl>> groups(core_.limits.max_bind_groups);
        bool dirty = true;
        for (const PassCmd& command : pass.commands) {
            std::visit(
                Overloaded{
                    [&](const SetRenderPipelineCmd& c) {
                        // Layouts are compared by pointer. Switching to a pipeline that shares the
                        // layout keeps the sets already bound.
                        if (!pipeline || pipeline->layout != c.pipeline->layout) dirty = true;
                        pipeline = c.pipeline.get();
                    },
                    [&](const SetBindGroupCmd& c) {
                        groups[c.index] = c.group;
                        dirty = true;
                    },
                    [&](const SetVertexBufferCmd& c) {
                        // Vertex and index buffers bind immediately, with the given size and no
                        // strides.
                        vkCmdBindVertexBuffers2(cb_, c.slot, 1, &c.buffer->buffer, &c.offset,
                                                &c.size, nullptr);
                    },
                    [&](const SetIndexBufferCmd& c) {
                        vkCmdBindIndexBuffer(cb_, c.buffer->buffer, c.offset, c.type);
                    },
                    [&](const SetViewportCmd& c) { vkCmdSetViewport(cb_, 0, 1, &c.viewport); },
                    [&](const SetScissorCmd& c) { vkCmdSetScissor(cb_, 0, 1, &c.rect); },
                    [&](const SetStencilReferenceCmd& c) {
                        vkCmdSetStencilReference(cb_, VK_STENCIL_FACE_FRONT_AND_BACK, c.reference);
                    },
                    [&](const SetBlendConstantCmd& c) { vkCmdSetBlendConstants(cb_, c.constants); },
                    [&](const DrawCmd& c) {
                        prepare_draw(pipeline, bound, groups, dirty);
                        vkCmdDraw(cb_, c.vertex_count, c.instance_count, c.first_vertex,
                                  c.first_instance);
                    },
                    [&](const DrawIndexedCmd& c) {
                        prepare_draw(pipeline, bound, groups, dirty);
                        vkCmdDrawIndexed(cb_, c.index_count, c.instance_count, c.first_index,
                                         c.base_vertex, c.first_instance);
                    },
                    [](const auto&) {},
                },
                command);
        }
        vkCmdEndRendering(cb_);
        end_label(pass.label);
    }

    // Expects a pipeline to have been set before the first draw of the pass. It rebinds the
    // pipeline only when it differs from the bound one, then binds groups if they are dirty.
    void prepare_draw(const RenderPipelineImpl* pipeline, const RenderPipelineImpl*& bound,
                      const std::vector<std::shared_ptr<BindGroupImpl>>& groups, bool& dirty) {
        if (pipeline != bound) {
            vkCmdBindPipeline(cb_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
            bound = pipeline;
        }
        bind_groups(VK_PIPELINE_BIND_POINT_GRAPHICS, *pipeline->layout, groups, dirty);
    }

    // Unlike a render pass, each dispatch carries its own uses and is synced on its own. That lets
    // barriers fall between dispatches that depend on one another.
    void compute_pass(const ComputePassCmd& pass) {
        begin_label(pass.label);
        const ComputePipelineImpl* pipeline = nullptr;
        const ComputePipelineImpl* bound = nullptr;
        std::vector<std::shared_ptr<BindGroupImpl>> groups(core_.limits.max_bind_groups);
        bool dirty = true;
        for (const PassCmd& command : pass.commands) {
            std::visit(Overloaded{
                           [&](const SetComputePipelineCmd& c) {
                               if (!pipeline || pipeline->layout != c.pipeline->layout)
                                   dirty = true;
                               pipeline = c.pipeline.get();
                           },
                           [&](const SetBindGroupCmd& c) {
                               groups[c.index] = c.group;
                               dirty = true;
                           },
                           [&](const DispatchCmd& c) {
                               // Synced before the pipeline bind and the dispatch, so the barrier
                               // precedes the work.
                               sync(c.buffers, c.textures);
                               if (pipeline != bound) {
                                   vkCmdBindPipeline(cb_, VK_PIPELINE_BIND_POINT_COMPUTE,
                                                     pipeline->pipeline);
                                   bound = pipeline;
                               }
                               bind_groups(VK_PIPELINE_BIND_POINT_COMPUTE, *pipeline->layout,
                                           groups, dirty);
                               vkCmdDispatch(cb_, c.x, c.y, c.z);
                           },
                           [](const auto&) {},
                       },
                       command);
        }
        end_label(pass.label);
    }

    DeviceCore& core_;
    VkCommandBuffer cb_;
    std::uint64_t serial_;
};

// Calls `buffer` and `texture` for every resource a command uses.
template <class B, class T>
void for_each_resource(const Command& command, B&& buffer, T&& texture) {
    // Only dispatches carry uses inside a compute pass. A render pass reports only its declared
    // buffer and texture lists.
    std::visit(Overloaded{
                   [&](const CopyBufferCmd& c) {
                       buffer(*c.source);
                       buffer(*c.destination);
                   },
                   [&](const FillBufferCmd& c) { buffer(*c.buffer); },
                   [&](const CopyBufferTextureCmd& c) {
                       buffer(*c.buffer);
                       texture(*c.texture);
                   },
                   [&](const CopyTextureCmd& c) {
                       texture(*c.source);
                       texture(*c.destination);
                   },
                   [&](const ClearTextureCmd& c) { texture(*c.texture); },
                   [&](const PresentImageCmd& c) { texture(*c.texture); },
                   [&](const RenderPassCmd& c) {
                       for (const auto& use : c.buffers) buffer(*use.buffer);
                       for (const auto& use : c.textures) texture(*use.texture);
                   },
                   [&](const ComputePassCmd& c) {
                       for (const PassCmd& p : c.commands) {
                           if (const auto* d = std::get_if<DispatchCmd>(&p)) {
                               for (const auto& use : d->buffers) buffer(*use.buffer);
                               for (const auto& use : d->textures) texture(*use.texture);
                           }
                       }
                   },
               },
               command);
}

}  // namespace

// Shutting the core down also sets `lost`, so other handles that still share the core then fail
// instead of using a torn-down device.
DeviceFront::~DeviceFront() {
    if (core) core->shut_down();
}

// A core whose device was never created has nothing to release. Otherwise it waits for the GPU to
// go idle before destroying the pool and semaphore the queued work may still use.
DeviceCore::~DeviceCore() {
    if (device == VK_NULL_HANDLE) return;
    vkDeviceWaitIdle(device);
    if (command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, command_pool, nullptr);
    if (timeline != VK_NULL_HANDLE) vkDestroySemaphore(device, timeline, nullptr);
    vkDestroyDevice(device, nullptr);
}

// Does nothing for an empty label, a null handle or a missing debug-utils entry point.
void DeviceCore::set_name(VkObjectType type, std::uint64_t handle, const std::string& label) const {
    if (label.empty() || !instance->set_object_name || handle == 0) return;
    VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = label.c_str();
    instance->set_object_name(device, &info);
}

// Returns the lowest type index that is allowed by `bits`, has every `want` flag and none of the
// `avoid` flags. Example: with bits 0b101 only types 0 and 2 are considered, and type 0 wins if
// both qualify.
std::optional<std::uint32_t> DeviceCore::memory_type(std::uint32_t bits, VkMemoryPropertyFlags want,
                                                     VkMemoryPropertyFlags avoid) const {
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
        if ((bits & (1u << i)) && (flags & want) == want && !(flags & avoid)) return i;
    }
    return std::nullopt;
}

// Once `lost` is set, every operation that checks it fails with the same text.
Status DeviceCore::check_lost() {
    if (lost) return fail_text(*lost);
    return {};
}

// Only the first failure is kept. A lost device gets a fixed text; any other result is named
// through vk_result_text.
void DeviceCore::mark_lost(VkResult result) {
    if (!lost) {
        lost = result == VK_ERROR_DEVICE_LOST
                   ? std::string("the GPU device was lost")
                   : fmt::format("the GPU device failed: {}", vk_result_text(result));
    }
}

// Reads the timeline counter without waiting. Flights whose serial it has reached give back their
// command buffers, and up to the spare limits their staging chunks.
void DeviceCore::retire() {
    if (device == VK_NULL_HANDLE) return;
    std::uint64_t value = 0;
    const VkResult result = vkGetSemaphoreCounterValue(device, timeline, &value);
    if (result != VK_SUCCESS) {
        mark_lost(result);
        return;
    }
    // The max keeps `completed` from ever moving backwards.
    completed = std::max(completed, value);
    std::vector<InFlight> done;
    // std::partition is not stable, so the flights still pending may change order. Nothing here
    // relies on that order, since every test compares serials.
    auto first_pending = std::partition(in_flight.begin(), in_flight.end(),
                                        [&](const InFlight& f) { return f.serial <= completed; });
    std::move(in_flight.begin(), first_pending, std::back_inserter(done));
    in_flight.erase(in_flight.begin(), first_pending);
    for (InFlight& f : done) {
        // Reset so submit_commands can begin recording into it again.
        vkResetCommandBuffer(f.command_buffer, 0);
        free_command_buffers.push_back(f.command_buffer);
        for (StagingChunk& chunk : f.staging) {
            // Example: a 48 MiB chunk made for one large write is above the 32 MiB limit and is
            // released. A 4 MiB chunk is kept while fewer than four spares exist.
            if (chunk.buffer->size <= k_largest_spare_chunk &&
                free_staging.size() < k_spare_chunks) {
                chunk.used = 0;
                free_staging.push_back(std::move(chunk));
            }
        }
    }
    // `done` goes here, and with it the last references to what that work used.
}

// A serial at or below `completed` skips the wait. A timeout is recorded as a lost device, so
// every call after it fails too.
Status DeviceCore::wait_for(std::uint64_t serial) {
    if (auto status = check_lost(); !status) return status;
    if (serial > completed) {
        VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
        info.semaphoreCount = 1;
        info.pSemaphores = &timeline;
        info.pValues = &serial;
        const VkResult result = vkWaitSemaphores(device, &info, k_wait_timeout_ns);
        if (result == VK_TIMEOUT) {
            lost = "the GPU did not finish its work";
            return fail_text(*lost);
        }
        if (result != VK_SUCCESS) {
            mark_lost(result);
            return fail_text(*lost);
        }
    }
    // Retiring after the wait releases the finished work at once, so the caller can rely on it
    // being done.
    retire();
    return check_lost();
}

Result<std::pair<std::shared_ptr<BufferImpl>, VkDeviceSize>> DeviceCore::stage(
    std::span<const std::uint8_t> bytes) {
    // Rounds up to a multiple of 16 so every staged block starts 16-byte aligned. Example: 5 bytes
    // take 16, 20 take 32, and 0 take 0.
    const VkDeviceSize size = (bytes.size() + 15) / 16 * 16;
    if (pending_staging.empty() ||
        pending_staging.back().buffer->size - pending_staging.back().used < size) {
        const auto spare = std::find_if(free_staging.rbegin(), free_staging.rend(),
                                        [&](const StagingChunk& c) { return c.buffer->size >= size; });
        if (spare != free_staging.rend()) {
            pending_staging.push_back(std::move(*spare));
            // std::next(spare).base() turns the reverse iterator into a forward one at the same
            // element.
            free_staging.erase(std::next(spare).base());
        } else {
            auto buffer =
                make_buffer(shared_from_this(), std::max(size, k_staging_chunk), 0, "staging");
            if (!buffer) return std::unexpected(buffer.error());
            pending_staging.push_back(StagingChunk{*buffer, 0});
        }
    }
    StagingChunk& chunk = pending_staging.back();
    const VkDeviceSize offset = chunk.used;
    // Bytes are copied through the chunk's host pointer. A zero-length stage copies nothing and
    // returns the current offset.
    if (!bytes.empty()) std::memcpy(chunk.buffer->host + offset, bytes.data(), bytes.size());
    chunk.used += size;
    return std::pair{chunk.buffer, offset};
}

// Sends queued writes even when nothing else is submitted, for example when poll needs them on the
// GPU.
Status DeviceCore::flush_pending() {
    if (pending.empty()) return {};
    return submit_commands({});
}

// The serial is `submitted + 1`. The flight holds the commands, and with them the shared
// references to every resource they use, plus the staging chunks they copy from, until retire sees
// the timeline reach that serial.
Status DeviceCore::submit_commands(std::vector<Command> commands) {
    if (auto status = check_lost(); !status) return status;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (!free_command_buffers.empty()) {
        cb = free_command_buffers.back();
        free_command_buffers.pop_back();
    } else {
        VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        info.commandPool = command_pool;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        const VkResult result = vkAllocateCommandBuffers(device, &info, &cb);
        if (result != VK_SUCCESS) return fail_text(vk_result_text(result));
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &begin);

    const std::uint64_t serial = submitted + 1;
    // Pending queue writes are moved in first, so they are recorded ahead of the submitted
    // commands.
    InFlight flight{serial, cb, std::move(pending), std::move(pending_staging)};
    // A moved-from vector is only valid, not guaranteed empty, hence the clears.
    pending.clear();
    pending_staging.clear();
    flight.commands.reserve(flight.commands.size() + commands.size());
    for (Command& command : commands) flight.commands.push_back(std::move(command));

    Recorder recorder(*this, cb, serial);
    for (const Command& command : flight.commands) recorder.record(command);
    recorder.finish();
    VkResult result = vkEndCommandBuffer(cb);
    if (result != VK_SUCCESS) {
        mark_lost(result);
        return fail_text(*lost);
    }

    VkCommandBufferSubmitInfo cb_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cb_info.commandBuffer = cb;
    // The timeline signal comes first. Semaphores queued in `wait_next` and `signal_next` apply to
    // this one submission only and are cleared afterwards.
    std::vector<VkSemaphoreSubmitInfo> signals(1, {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO});
    signals[0].semaphore = timeline;
    signals[0].value = serial;
    signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    std::vector<VkSemaphoreSubmitInfo> waits;
    for (VkSemaphore semaphore : wait_next) {
        VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
        wait.semaphore = semaphore;
        wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        waits.push_back(wait);
    }
    for (VkSemaphore semaphore : signal_next) {
        VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
        signal.semaphore = semaphore;
        signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        signals.push_back(signal);
    }
    wait_next.clear();
    signal_next.clear();
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.waitSemaphoreInfoCount = static_cast<std::uint32_t>(waits.size());
    submit.pWaitSemaphoreInfos = waits.data();
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &cb_info;
    submit.signalSemaphoreInfoCount = static_cast<std::uint32_t>(signals.size());
    submit.pSignalSemaphoreInfos = signals.data();
    // No fence is used; completion is known only through the timeline value.
    result = vkQueueSubmit2(queue, 1, &submit, VK_NULL_HANDLE);
    if (result != VK_SUCCESS) {
        mark_lost(result);
        return fail_text(*lost);
    }
    // `submitted` advances only after a successful submit, so it always names work the queue
    // actually accepted.
    submitted = serial;
    in_flight.push_back(std::move(flight));
    // Reclaims anything that has already finished, without waiting.
    retire();
    return {};
}

// Everything is moved into locals while the mutex is held. The locals are destroyed when the
// function returns, after the inner scope has released the lock, so their destructors run without
// it.
void DeviceCore::shut_down() {
    std::vector<InFlight> flights;
    std::vector<Command> commands;
    std::vector<StagingChunk> staging;
    {
        std::scoped_lock lock(mutex);
        if (device != VK_NULL_HANDLE) vkDeviceWaitIdle(device);
        // After the idle wait every flight is finished, so its command buffer can go back to the
        // free list.
        for (InFlight& f : in_flight) free_command_buffers.push_back(f.command_buffer);
        flights = std::move(in_flight);
        commands = std::move(pending);
        staging = std::move(pending_staging);
        for (auto& chunk : free_staging) staging.push_back(std::move(chunk));
        in_flight.clear();
        pending.clear();
        pending_staging.clear();
        free_staging.clear();
        // An earlier loss message is kept. Otherwise later calls report that the device was
        // destroyed.
        if (!lost) lost = "the GPU device was destroyed";
    }
}

Queue Device::queue() const {
    return Queue(impl_);
}
const Limits& Device::limits() const {
    return impl_->core->limits;
}
const AdapterInfo& Device::adapter_info() const {
    return impl_->core->adapter_info;
}

// Returns a copy taken under the lock, because submissions can set `lost` from other threads.
std::optional<std::string> Device::lost() const {
    std::scoped_lock lock(impl_->core->mutex);
    return impl_->core->lost;
}

void Device::destroy() const {
    impl_->core->shut_down();
}

// Pending writes are flushed first, so a waiting poll also covers them. Without `wait`, it only
// retires what is already finished.
Status Device::poll(bool wait) const {
    DeviceCore& core = *impl_->core;
    std::scoped_lock lock(core.mutex);
    if (auto status = core.flush_pending(); !status) return status;
    if (wait) return core.wait_for(core.submitted);
    core.retire();
    return core.check_lost();
}

Status Queue::submit(const CommandBuffer& command_buffer) {
    return submit(std::span<const CommandBuffer>(&command_buffer, 1));
}

// Every command buffer is checked before any is consumed, so one bad entry leaves all of them
// unsubmitted with their commands intact. The same buffer listed twice in one call passes the
// check, and its commands are taken once, since the first pass clears them.
Status Queue::submit(std::span<const CommandBuffer> command_buffers) {
    DeviceCore& core = *impl_->core;
    std::scoped_lock lock(core.mutex);
    if (auto status = core.check_lost(); !status) return status;
    std::optional<std::string> problem;
    for (const CommandBuffer& cb : command_buffers) {
        if (!cb) return fail_text("an empty command buffer is submitted");
        if (cb.impl()->submitted) return fail_text("a command buffer is submitted twice");
        for (const Command& command : cb.impl()->commands) {
            for_each_resource(
                command,
                [&](const BufferImpl& b) {
                    // Only the first problem found is reported.
                    if (problem) return;
                    if (b.destroyed) problem = fmt::format("buffer \"{}\" is destroyed", b.label);
                    if (b.map_state == MapState::Mapped) {
                        problem = fmt::format("buffer \"{}\" is used while mapped", b.label);
                    }
                },
                [&](const TextureImpl& t) {
                    if (!problem && t.destroyed) {
                        problem = fmt::format("texture \"{}\" is destroyed", t.label);
                    }
                });
        }
    }
    if (problem) return fail_text(*problem);
    std::vector<Command> commands;
    for (const CommandBuffer& cb : command_buffers) {
        // Commands keep the order of the span and, within each buffer, their recorded order.
        cb.impl()->submitted = true;
        for (Command& command : cb.impl()->commands) commands.push_back(std::move(command));
        cb.impl()->commands.clear();
    }
    return core.submit_commands(std::move(commands));
}

Status Queue::write_buffer(const Buffer& buffer, std::uint64_t offset,
                           std::span<const std::uint8_t> data) {
    DeviceCore& core = *impl_->core;
    std::scoped_lock lock(core.mutex);
    if (auto status = core.check_lost(); !status) return status;
    if (!buffer) return fail_text("a queue write without a buffer");
    const auto& b = buffer.impl();
    if (b->destroyed) return fail("buffer \"{}\" is destroyed", b->label);
    if (b->map_state == MapState::Mapped) return fail("buffer \"{}\" is mapped", b->label);
    if (!(b->usage & BufferUsage::CopyDst)) {
        return fail("buffer \"{}\" is not a copy destination", b->label);
    }
    // Offset and size must be multiples of 4. `offset > b->size` is tested first so that `b->size
    // - offset` cannot wrap. Example: 8 bytes at offset 252 of a 256-byte buffer fail, because
    // only 4 bytes remain.
    if (offset % 4 || data.size() % 4 || offset > b->size || data.size() > b->size - offset) {
        return fail("a queue write of {} bytes at {} does not fit buffer \"{}\"", data.size(),
                    offset, b->label);
    }
    // An empty write is validated but stages nothing.
    if (data.empty()) return {};
    auto staged = core.stage(data);
    if (!staged) return std::unexpected(staged.error());
    // The copy waits in `pending` and runs ahead of the next submission, or at the next poll.
    core.pending.push_back(
        CopyBufferCmd{staged->first, b, VkBufferCopy{staged->second, offset, data.size()}});
    return {};
}

Status Queue::write_texture(const ImageCopyTexture& destination, std::span<const std::uint8_t> data,
                            const TextureDataLayout& layout, const Extent3d& size) {
    DeviceCore& core = *impl_->core;
    std::scoped_lock lock(core.mutex);
    if (auto status = core.check_lost(); !status) return status;
    if (!destination.texture) return fail_text("a queue write without a texture");
    const auto& t = destination.texture.impl();
    const std::uint32_t texel = texel_size(t->format);
    // Only single-layer writes to the whole aspect of a format with a known texel size are
    // accepted.
    if (t->destroyed || !(t->usage & TextureUsage::CopyDst) || texel == 0 ||
        destination.mip_level >= t->mip_levels || size.depth_or_array_layers != 1 ||
        destination.aspect != TextureAspect::All) {
        return fail("texture \"{}\" cannot take a queue write", t->label);
    }
    // Mip sizes halve per level but never drop below 1. Example: width 100 at mip 3 is 12, and
    // width 1 at mip 2 is 1.
    const std::uint64_t w = std::max<std::uint32_t>(t->size.width >> destination.mip_level, 1);
    const std::uint64_t h = std::max<std::uint32_t>(t->size.height >> destination.mip_level, 1);
    // Sums are taken in 64 bits so a large origin cannot wrap past the bound.
    if (destination.origin.x + std::uint64_t{size.width} > w ||
        destination.origin.y + std::uint64_t{size.height} > h || destination.origin.z != 0) {
        return fail("a queue write reaches outside texture \"{}\"", t->label);
    }
    // An empty region inside bounds succeeds with nothing staged.
    if (size.width == 0 || size.height == 0) return {};
    const std::uint64_t row = std::uint64_t{size.width} * texel;
    // A zero bytes_per_row means tightly packed rows, and it is allowed only for a single row.
    const std::uint64_t stride = layout.bytes_per_row == 0 ? row : layout.bytes_per_row;
    if ((size.height > 1 && layout.bytes_per_row == 0) || stride < row ||
        layout.offset > data.size() ||
        stride * (size.height - 1) + row > data.size() - layout.offset) {
        return fail("the data of a queue write to texture \"{}\" is too short", t->label);
    }
    // Rows are packed tightly on their way up, whatever their stride here; packed rows go up
    // as they are, without a copy of their own.
    std::vector<std::uint8_t> packed;
    std::span<const std::uint8_t> rows = data.subspan(layout.offset, row * size.height);
    if (stride != row) {
        packed.resize(row * size.height);
        for (std::uint32_t y = 0; y < size.height; ++y) {
            std::memcpy(packed.data() + y * row, data.data() + layout.offset + y * stride, row);
        }
        rows = packed;
    }
    auto staged = core.stage(rows);
    if (!staged) return std::unexpected(staged.error());
    VkBufferImageCopy region{};
    region.bufferOffset = staged->second;
    // The write targets the colour aspect of layer 0 at the given mip level. Origins are passed as
    // signed offsets, which is what the Vulkan region takes.
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, destination.mip_level, 0, 1};
    region.imageOffset = {static_cast<std::int32_t>(destination.origin.x),
                          static_cast<std::int32_t>(destination.origin.y), 0};
    region.imageExtent = {size.width, size.height, 1};
    // `true` marks a buffer-to-texture copy. The staging buffer's shared reference keeps the chunk
    // alive while the command waits.
    core.pending.push_back(CopyBufferTextureCmd{staged->first, t, region, true});
    return {};
}

}  // namespace km::gpu
