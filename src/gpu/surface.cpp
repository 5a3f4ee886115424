// Surfaces: a window's pictures through a Vulkan swapchain. The swapchain's images are handed
// out as textures; acquiring one makes the device's next submission wait for it, and
// presenting puts it into the present layout in a submission that signals the semaphore the
// present waits on.

#include <algorithm>

#include "gpu/vulkan.hpp"

namespace km::gpu {

namespace {

// How long an acquire waits for an image before it reports a timeout.
constexpr std::uint64_t k_acquire_timeout_ns = 1'000'000'000ull;

// Maps a Vulkan surface format to the layer's texture format; any format not listed gives nullopt,
// and known_formats then leaves it out.
std::optional<TextureFormat> surface_format(VkFormat format) {
    switch (format) {
        case VK_FORMAT_B8G8R8A8_SRGB:
            return TextureFormat::Bgra8UnormSrgb;
        case VK_FORMAT_R8G8B8A8_SRGB:
            return TextureFormat::Rgba8UnormSrgb;
        case VK_FORMAT_B8G8R8A8_UNORM:
            return TextureFormat::Bgra8Unorm;
        case VK_FORMAT_R8G8B8A8_UNORM:
            return TextureFormat::Rgba8Unorm;
        case VK_FORMAT_R16G16B16A16_SFLOAT:
            return TextureFormat::Rgba16Float;
        default:
            return std::nullopt;
    }
}

// Only the two 8-bit sRGB-encoded formats count; Rgba16Float and the UNORM formats do not.
bool is_srgb(TextureFormat format) {
    return format == TextureFormat::Bgra8UnormSrgb || format == TextureFormat::Rgba8UnormSrgb;
}

// Any mode not listed, Fifo included, becomes FIFO, the one present mode every Vulkan surface must
// offer.
VkPresentModeKHR vulkan_present_mode(PresentMode mode) {
    switch (mode) {
        case PresentMode::FifoRelaxed:
            return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
        case PresentMode::Immediate:
            return VK_PRESENT_MODE_IMMEDIATE_KHR;
        case PresentMode::Mailbox:
            return VK_PRESENT_MODE_MAILBOX_KHR;
        default:
            return VK_PRESENT_MODE_FIFO_KHR;
    }
}

// The surface's formats that the layer knows, in the surface's order.
std::vector<std::pair<VkSurfaceFormatKHR, TextureFormat>> known_formats(VkPhysicalDevice physical,
                                                                        VkSurfaceKHR surface) {
    // Uses the usual two-call query, first the count and then the data; if either call fails, the
    // result is an empty list rather than an error.
    std::uint32_t count = 0;
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, nullptr) != VK_SUCCESS) {
        return {};
    }
    std::vector<VkSurfaceFormatKHR> formats(count);
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, formats.data()) !=
        VK_SUCCESS) {
        return {};
    }
    std::vector<std::pair<VkSurfaceFormatKHR, TextureFormat>> known;
    for (const VkSurfaceFormatKHR& f : formats) {
        // Only the sRGB nonlinear colour space is kept, so a format offered in other colour spaces
        // shows up once at most.
        if (f.colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) continue;
        if (auto format = surface_format(f.format)) known.emplace_back(f, *format);
    }
    return known;
}

// Makes a binary semaphore, or returns VK_NULL_HANDLE on failure; each caller checks for that
// handle.
VkSemaphore make_semaphore(VkDevice device) {
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    if (vkCreateSemaphore(device, &info, nullptr, &semaphore) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return semaphore;
}

// Drops the swapchain with its images and semaphores. The caller holds the device's lock.
void drop_swapchain(SurfaceImpl& s) {
    // A surface that was never configured has no device, so there is nothing to drop.
    if (!s.core) return;
    const VkDevice device = s.core->device;
    // Waits only when a swapchain or acquire semaphores exist; an unconfigured or already dropped
    // surface skips the device-wide wait.
    if (s.swapchain != VK_NULL_HANDLE || !s.acquires.empty()) {
        // Nothing may still use the images or semaphores: wait for the device.
        vkDeviceWaitIdle(device);
        // After the wait all work has finished, so retire can release the in-flight records that
        // still refer to the images.
        s.core->retire();
    }
    // The images belong to the swapchain (owns_image is false), so each TextureImpl is only
    // flagged as destroyed, because Texture handles to it may outlive the swapchain.
    for (auto& image : s.images) image->destroyed = true;
    s.images.clear();
    // A semaphore still listed for the next submission was acquired but never waited on.
    std::erase_if(s.core->wait_next, [&](VkSemaphore w) {
        return std::any_of(s.acquires.begin(), s.acquires.end(),
                           [&](const SurfaceImpl::Acquire& a) { return a.semaphore == w; });
    });
    // Removes any per-image ready semaphores still queued for signalling, since they are destroyed
    // just below.
    std::erase_if(s.core->signal_next, [&](VkSemaphore w) {
        return std::find(s.ready.begin(), s.ready.end(), w) != s.ready.end();
    });
    for (VkSemaphore semaphore : s.ready) vkDestroySemaphore(device, semaphore, nullptr);
    s.ready.clear();
    for (auto& a : s.acquires) vkDestroySemaphore(device, a.semaphore, nullptr);
    s.acquires.clear();
    s.acquired.reset();
    if (s.swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(device, s.swapchain, nullptr);
    s.swapchain = VK_NULL_HANDLE;
}

// Makes the swapchain for the configuration, replacing the old one. Leaves none while the
// window has no area. The caller holds the device's lock.
Status build_swapchain(SurfaceImpl& s) {
    DeviceCore& core = *s.core;
    const SurfaceConfiguration& config = *s.configuration;
    // Drops the old swapchain before querying anything, so on every early return below the surface
    // is left without a swapchain.
    drop_swapchain(s);
    // Clears the rebuild flag here; it is set again only when an acquire or present reports that
    // the swapchain is out of date.
    s.rebuild = false;

    VkSurfaceCapabilitiesKHR caps{};
    VkResult result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(core.physical, s.surface, &caps);
    if (result != VK_SUCCESS) return fail("no surface: {}", vk_result_text(result));
    VkExtent2D extent{config.width, config.height};
    // In Vulkan, a currentExtent of 0xFFFFFFFF means the swapchain decides the size; only then are
    // the configured width and height used, clamped to the allowed range.
    if (caps.currentExtent.width != 0xFFFFFFFFu) {
        extent = caps.currentExtent;
    } else {
        extent.width =
            std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height =
            std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // Success with no swapchain: current_texture sees the null swapchain, tries to build again and
    // reports Outdated while the area stays zero.
    if (extent.width == 0 || extent.height == 0) return {};  // minimised: no pictures for now

    // Asks for one image more than the minimum, capped by the maximum, where a maximum of 0 means
    // no limit; for example, min 2 and max 3 give 3, and min 3 and max 3 also give 3.
    std::uint32_t image_count = caps.minImageCount + 1;
    if (caps.maxImageCount != 0) image_count = std::min(image_count, caps.maxImageCount);
    VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (config.usage & TextureUsage::CopySrc) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (config.usage & TextureUsage::CopyDst) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (config.usage & TextureUsage::TextureBinding) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    // Every usage flag derived from the configuration must be supported, or the swapchain is not
    // built.
    if ((caps.supportedUsageFlags & usage) != usage) {
        return fail_text("no surface: the surface does not offer the usage asked for");
    }
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Prefers opaque; otherwise it walks the bits from 1 up to INHERIT and takes the lowest one
    // the surface supports.
    if (!(caps.supportedCompositeAlpha & alpha)) {
        for (std::uint32_t bit = 1; bit <= VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR; bit <<= 1) {
            if (caps.supportedCompositeAlpha & bit) {
                alpha = static_cast<VkCompositeAlphaFlagBitsKHR>(bit);
                break;
            }
        }
    }

    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = s.surface;
    info.minImageCount = image_count;
    // The format and colour space come from configure, which picked them from known_formats.
    info.imageFormat = s.format.format;
    info.imageColorSpace = s.format.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = usage;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = alpha;
    info.presentMode = vulkan_present_mode(config.present_mode);
    info.clipped = VK_TRUE;
    // On failure the handle is reset to null, so the surface is left without a swapchain rather
    // than with a bad handle.
    result = vkCreateSwapchainKHR(core.device, &info, nullptr, &s.swapchain);
    if (result != VK_SUCCESS) {
        s.swapchain = VK_NULL_HANDLE;
        return fail("no surface: {}", vk_result_text(result));
    }

    std::uint32_t count = 0;
    vkGetSwapchainImagesKHR(core.device, s.swapchain, &count, nullptr);
    std::vector<VkImage> images(count);
    vkGetSwapchainImagesKHR(core.device, s.swapchain, &count, images.data());
    // Wraps each swapchain image as a non-owning texture and gives it its own ready semaphore, so
    // ready[i] always pairs with images[i].
    for (VkImage image : images) {
        auto texture = std::make_shared<TextureImpl>();
        texture->core = s.core;
        texture->image = image;
        texture->owns_image = false;
        texture->vk_format = s.format.format;
        texture->format = config.format;
        texture->size = {extent.width, extent.height, 1};
        texture->usage = config.usage;
        texture->label = "surface";
        s.images.push_back(std::move(texture));
        const VkSemaphore ready = make_semaphore(core.device);
        if (ready == VK_NULL_HANDLE) {
            // A failed semaphore drops the whole partly built swapchain, so images and ready never
            // get out of step.
            drop_swapchain(s);
            return fail_text("no surface: no semaphore");
        }
        s.ready.push_back(ready);
    }
    return {};
}

}  // namespace

SurfaceImpl::~SurfaceImpl() {
    if (core) {
        // Takes the device lock because drop_swapchain edits the device's wait and signal lists.
        std::scoped_lock lock(core->mutex);
        drop_swapchain(*this);
    }
    // The surface is destroyed only after its swapchain, which Vulkan requires.
    if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
}

void* Instance::vulkan_handle() const {
    // The raw VkInstance as a void pointer, or null when there is no impl.
    return impl_ ? static_cast<void*>(impl_->instance) : nullptr;
}

// Wraps a VkSurfaceKHR made elsewhere and passed as an integer; the result has no device until
// configure runs, so current_texture reports Failed before that.
Result<Surface> Instance::create_surface(std::uint64_t vulkan_surface) const {
    if (!impl_ || impl_->instance == VK_NULL_HANDLE || !impl_->surfaces || vulkan_surface == 0) {
        return fail_text("no surface");
    }
    auto impl = std::make_shared<SurfaceImpl>();
    impl->instance = impl_;
    impl->surface = reinterpret_cast<VkSurfaceKHR>(vulkan_surface);
    return Surface(impl);
}

std::optional<SurfaceConfiguration> Surface::default_configuration(const Adapter& adapter,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height) const {
    const AdapterImpl& a = *adapter.impl();
    // The adapter must be able to present and must belong to the same instance as the surface.
    if (!a.swapchain || a.instance != impl_->instance) return std::nullopt;
    VkBool32 presents = VK_FALSE;
    // Also checks that the adapter's queue family can present to this particular surface.
    if (vkGetPhysicalDeviceSurfaceSupportKHR(a.physical, a.queue_family, impl_->surface,
                                             &presents) != VK_SUCCESS ||
        !presents) {
        return std::nullopt;
    }
    const auto formats = known_formats(a.physical, impl_->surface);
    if (formats.empty()) return std::nullopt;
    // The canvas holds sRGB-encoded colours: only a target that encodes them again shows
    // them as they are (through a linear target the picture comes out too dark).
    auto chosen = std::find_if(formats.begin(), formats.end(),
                               [](const auto& f) { return is_srgb(f.second); });
    // Falls back to the surface's first known format when no sRGB format is offered.
    if (chosen == formats.end()) chosen = formats.begin();
    return SurfaceConfiguration{.format = chosen->second,
                                .usage = TextureUsage::RenderAttachment,
                                .width = width,
                                .height = height,
                                .present_mode = PresentMode::Fifo};
}

Status Surface::configure(const Device& device, const SurfaceConfiguration& configuration) {
    SurfaceImpl& s = *impl_;
    const std::shared_ptr<DeviceCore>& core = device.impl()->core;
    // Zero sizes are rejected here, although build_swapchain accepts a window that later shrinks
    // to zero area.
    if (configuration.width == 0 || configuration.height == 0) {
        return fail_text("surface configuration: the size must not be zero");
    }
    if (!core->swapchain || core->instance != s.instance) {
        return fail_text("surface configuration: the device cannot present to this surface");
    }
    const auto formats = known_formats(core->physical, s.surface);
    auto format = std::find_if(formats.begin(), formats.end(),
                               [&](const auto& f) { return f.second == configuration.format; });
    if (format == formats.end()) {
        return fail_text("surface configuration: the surface does not offer the format");
    }
    std::uint32_t mode_count = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(core->physical, s.surface, &mode_count, nullptr);
    std::vector<VkPresentModeKHR> modes(mode_count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(core->physical, s.surface, &mode_count, modes.data());
    if (std::find(modes.begin(), modes.end(), vulkan_present_mode(configuration.present_mode)) ==
        modes.end()) {
        return fail_text("surface configuration: the surface does not offer the present mode");
    }

    // When moving to another device, the old swapchain and semaphores are dropped under the old
    // device's lock, because they belong to that device.
    if (s.core && s.core != core) {
        std::scoped_lock lock(s.core->mutex);
        drop_swapchain(s);
    }
    std::scoped_lock lock(core->mutex);
    // A lost device fails before the surface takes on the new device or configuration.
    if (auto lost = core->check_lost(); !lost) return lost;
    s.core = core;
    // The configuration is stored before the build, so it stays set even if building the swapchain
    // fails.
    s.configuration = configuration;
    s.format = format->first;
    return build_swapchain(s);
}

const std::optional<SurfaceConfiguration>& Surface::configuration() const {
    // Empty until configure gets past its checks.
    return impl_->configuration;
}

SurfaceTexture Surface::current_texture() {
    SurfaceImpl& s = *impl_;
    if (!s.core) return {{}, SurfaceTextureStatus::Failed};
    DeviceCore& core = *s.core;
    std::scoped_lock lock(core.mutex);
    if (core.lost) return {{}, SurfaceTextureStatus::Failed};
    // Returns the same image again until it is presented, without acquiring a second one.
    if (s.acquired) return {Texture(s.images[*s.acquired]), SurfaceTextureStatus::Success};
    if (s.rebuild || s.swapchain == VK_NULL_HANDLE) {
        // A failed build gives Lost; a successful build that left no swapchain (zero window area)
        // gives Outdated.
        if (!build_swapchain(s)) return {{}, SurfaceTextureStatus::Lost};
        if (s.swapchain == VK_NULL_HANDLE) return {{}, SurfaceTextureStatus::Outdated};
    }

    // Retire first updates core.completed, which the reuse test below depends on.
    core.retire();
    auto free =
        std::find_if(s.acquires.begin(), s.acquires.end(), [&](const SurfaceImpl::Acquire& a) {
            // An acquire semaphore can be reused once the submission that waited on it has
            // completed and it is not still queued for the next one. For example, with serial 5
            // and completed 5 it is free; with completed 4 it is not.
            return a.serial <= core.completed &&
                   std::find(core.wait_next.begin(), core.wait_next.end(), a.semaphore) ==
                       core.wait_next.end();
        });
    if (free == s.acquires.end()) {
        const VkSemaphore semaphore = make_semaphore(core.device);
        if (semaphore == VK_NULL_HANDLE) return {{}, SurfaceTextureStatus::Failed};
        // A new semaphore starts with serial 0, so it counts as finished once present has set no
        // serial for it.
        s.acquires.push_back({semaphore, 0});
        free = s.acquires.end() - 1;
    }
    std::uint32_t index = 0;
    const VkResult result = vkAcquireNextImageKHR(core.device, s.swapchain, k_acquire_timeout_ns,
                                                  free->semaphore, VK_NULL_HANDLE, &index);
    switch (result) {
        case VK_SUCCESS:
        case VK_SUBOPTIMAL_KHR:
            break;
        case VK_TIMEOUT:
        case VK_NOT_READY:
            return {{}, SurfaceTextureStatus::Timeout};
        case VK_ERROR_OUT_OF_DATE_KHR:
            // Out of date and lost surfaces set rebuild, so the next call builds a new swapchain
            // first.
            s.rebuild = true;
            return {{}, SurfaceTextureStatus::Outdated};
        case VK_ERROR_SURFACE_LOST_KHR:
            s.rebuild = true;
            return {{}, SurfaceTextureStatus::Lost};
        case VK_ERROR_DEVICE_LOST:
            core.mark_lost(result);
            return {{}, SurfaceTextureStatus::Failed};
        default:
            return {{}, SurfaceTextureStatus::Failed};
    }
    // The image's old contents are not kept, and the next submission waits until the
    // presentation engine has let go of it.
    s.acquired = index;
    // Stored as an index, since later push_back calls can invalidate the iterator.
    s.acquired_semaphore = static_cast<std::size_t>(free - s.acquires.begin());
    core.wait_next.push_back(free->semaphore);
    TextureImpl& image = *s.images[index];
    // Setting the layout to UNDEFINED makes the first barrier discard the old contents instead of
    // preserving them.
    image.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (result == VK_SUBOPTIMAL_KHR) {
        // The image is still handed out, and the swapchain is rebuilt on the first acquire after
        // this image is presented.
        s.rebuild = true;
        return {Texture(s.images[index]), SurfaceTextureStatus::Suboptimal};
    }
    return {Texture(s.images[index]), SurfaceTextureStatus::Success};
}

Status Surface::present() {
    SurfaceImpl& s = *impl_;
    if (!s.core || !s.acquired) return fail_text("present: no surface texture to present");
    DeviceCore& core = *s.core;
    std::scoped_lock lock(core.mutex);
    const std::uint32_t index = *s.acquired;
    // Cleared before submitting, so even a failed submission leaves no image held, and the next
    // current_texture acquires a fresh one.
    s.acquired.reset();

    // The image's ready semaphore is signalled by the submission below, which moves the image into
    // the present layout.
    core.signal_next.push_back(s.ready[index]);
    if (auto status = core.submit_commands({PresentImageCmd{s.images[index]}}); !status) {
        return status;
    }
    // Ties the acquire semaphore to this submission, the one that waited on it, so current_texture
    // can reuse it once that submission completes.
    s.acquires[s.acquired_semaphore].serial = core.submitted;

    VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    info.waitSemaphoreCount = 1;
    // The present waits for the ready semaphore, so the image is shown only after the drawing
    // submission has finished.
    info.pWaitSemaphores = &s.ready[index];
    info.swapchainCount = 1;
    info.pSwapchains = &s.swapchain;
    info.pImageIndices = &index;
    const VkResult result = vkQueuePresentKHR(core.queue, &info);
    switch (result) {
        case VK_SUCCESS:
            return {};
        case VK_SUBOPTIMAL_KHR:
        case VK_ERROR_OUT_OF_DATE_KHR:
        case VK_ERROR_SURFACE_LOST_KHR:
            // These results are not errors: the picture is either shown or dropped, and the next
            // current_texture rebuilds the swapchain.
            s.rebuild = true;
            return {};
        default:
            // Any other result marks the device as lost, and the error text is the reason recorded
            // by mark_lost.
            core.mark_lost(result);
            return fail_text(*core.lost);
    }
}

}  // namespace km::gpu
