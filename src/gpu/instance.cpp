// Instance, adapter and device creation.

#include <algorithm>
#include <cstring>

#include "gpu/vulkan.hpp"

namespace km::gpu {

namespace {

constexpr const char* k_validation_layer = "VK_LAYER_KHRONOS_validation";

// Messenger callback for every message the debug utils messenger or the instance-creation chain
// passes on. The user pointer is the InstanceImpl set as pUserData in create_instance. Only
// warnings and errors with a non-null text reach on_message, and nothing is sent when no handler
// was given. Returning VK_FALSE tells Vulkan not to abort the call that raised the message.
VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                void* user) {
    auto* instance = static_cast<InstanceImpl*>(user);
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT && instance->on_message &&
        data && data->pMessage) {
        instance->on_message(data->pMessage);
    }
    return VK_FALSE;
}

// Uses the usual two-call enumeration: first the count, then the filled array. If no layer is
// installed the count stays 0, the vector is empty and any_of gives false.
bool has_layer(const char* name) {
    std::uint32_t count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    return std::any_of(layers.begin(), layers.end(), [&](const VkLayerProperties& p) {
        return std::strcmp(p.layerName, name) == 0;
    });
}

// When layer is given, only the extensions that layer provides are listed. With nullptr the list
// holds those of the implementation and of implicit layers. A failed count query counts as absent.
bool has_instance_extension(const char* name, const char* layer = nullptr) {
    std::uint32_t count = 0;
    if (vkEnumerateInstanceExtensionProperties(layer, &count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateInstanceExtensionProperties(layer, &count, extensions.data());
    return std::any_of(extensions.begin(), extensions.end(), [&](const VkExtensionProperties& p) {
        return std::strcmp(p.extensionName, name) == 0;
    });
}

// Same two-call pattern for one physical device. A failure on the first call means the extension
// is treated as absent rather than reported as an error.
bool has_device_extension(VkPhysicalDevice physical, const char* name) {
    std::uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr) != VK_SUCCESS) {
        return false;
    }
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, extensions.data());
    return std::any_of(extensions.begin(), extensions.end(), [&](const VkExtensionProperties& p) {
        return std::strcmp(p.extensionName, name) == 0;
    });
}

// Maps the Vulkan device type onto AdapterType. Any other type becomes Unknown, which
// preference_rank scores 0.
AdapterType adapter_type(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
            return AdapterType::DiscreteGpu;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            return AdapterType::IntegratedGpu;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
            return AdapterType::VirtualGpu;
        case VK_PHYSICAL_DEVICE_TYPE_CPU:
            return AdapterType::Cpu;
        default:
            return AdapterType::Unknown;
    }
}

// How much an adapter of this type suits the preference (higher is better).
int preference_rank(AdapterType type, PowerPreference preference) {
    // Worked case: with LowPower an integrated GPU scores 4 and a discrete one 3, so integrated
    // wins. With any other preference the two swap, so discrete wins 4 to 3.
    const bool low = preference == PowerPreference::LowPower;
    switch (type) {
        case AdapterType::DiscreteGpu:
            return low ? 3 : 4;
        case AdapterType::IntegratedGpu:
            return low ? 4 : 3;
        case AdapterType::VirtualGpu:
            return 2;
        case AdapterType::Cpu:
            return 1;
        default:
            return 0;
    }
}

// Saturates a 64-bit value into 32 bits. For example 2^32 + 5 becomes 4294967295, while 256 passes
// unchanged.
std::uint32_t clamp32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
}

// Copies the driver limits into the API's Limits and adjusts a few of them. max_buffer comes from
// the maintenance4 properties, since the core limits struct has no buffer-size limit. Fields set
// from constants ignore what the driver reports.
Limits adapter_limits(const VkPhysicalDeviceLimits& l, VkDeviceSize max_buffer) {
    Limits limits;
    limits.max_texture_dimension_1d = l.maxImageDimension1D;
    // The layer never offers 2D textures above 8192, whatever the driver could do.
    limits.max_texture_dimension_2d = std::min<std::uint32_t>(l.maxImageDimension2D, 8192);
    limits.max_texture_dimension_3d = l.maxImageDimension3D;
    limits.max_texture_array_layers = l.maxImageArrayLayers;
    limits.max_bind_groups = l.maxBoundDescriptorSets;
    limits.max_bindings_per_bind_group = 1000;
    limits.max_sampled_textures_per_shader_stage = l.maxPerStageDescriptorSampledImages;
    limits.max_samplers_per_shader_stage = l.maxPerStageDescriptorSamplers;
    limits.max_storage_buffers_per_shader_stage = l.maxPerStageDescriptorStorageBuffers;
    limits.max_storage_textures_per_shader_stage = l.maxPerStageDescriptorStorageImages;
    limits.max_uniform_buffers_per_shader_stage = l.maxPerStageDescriptorUniformBuffers;
    limits.max_uniform_buffer_binding_size = l.maxUniformBufferRange;
    limits.max_storage_buffer_binding_size = l.maxStorageBufferRange;
    // Alignments are raised to at least 32. A driver reporting 16 gives 32, and one reporting 256
    // keeps 256. The 64-bit VkDeviceSize is clamped first so it fits the 32-bit field.
    limits.min_uniform_buffer_offset_alignment =
        std::max<std::uint32_t>(clamp32(l.minUniformBufferOffsetAlignment), 32);
    limits.min_storage_buffer_offset_alignment =
        std::max<std::uint32_t>(clamp32(l.minStorageBufferOffsetAlignment), 32);
    limits.max_vertex_buffers = l.maxVertexInputBindings;
    limits.max_buffer_size = max_buffer;
    limits.max_vertex_attributes = l.maxVertexInputAttributes;
    limits.max_vertex_buffer_array_stride = l.maxVertexInputBindingStride;
    // A value passed between stages must fit both the vertex outputs and the fragment inputs, so
    // the smaller count is the usable one.
    limits.max_inter_stage_shader_components =
        std::min(l.maxVertexOutputComponents, l.maxFragmentInputComponents);
    limits.max_color_attachments = l.maxColorAttachments;
    limits.max_color_attachment_bytes_per_sample = 32;
    limits.max_compute_workgroup_storage_size = l.maxComputeSharedMemorySize;
    limits.max_compute_invocations_per_workgroup = l.maxComputeWorkGroupInvocations;
    limits.max_compute_workgroup_size_x = l.maxComputeWorkGroupSize[0];
    limits.max_compute_workgroup_size_y = l.maxComputeWorkGroupSize[1];
    limits.max_compute_workgroup_size_z = l.maxComputeWorkGroupSize[2];
    // A single per-dimension limit must hold for x, y and z alike, so the smallest of the three
    // counts is taken. Counts of 65535, 65535 and 1024 give 1024.
    limits.max_compute_workgroups_per_dimension =
        std::min({l.maxComputeWorkGroupCount[0], l.maxComputeWorkGroupCount[1],
                  l.maxComputeWorkGroupCount[2]});
    return limits;
}

// Only optimal tiling is checked. Every bit in needed must be present, so a format missing any one
// feature is rejected.
bool format_supported(VkPhysicalDevice physical, VkFormat format, VkFormatFeatureFlags needed) {
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(physical, format, &properties);
    return (properties.optimalTilingFeatures & needed) == needed;
}

// Depth formats must work as depth/stencil attachments, be sampled and take copies in. Colour
// formats must be sampled and be copy source and destination. These are the sets that
// request_device tests each candidate against.
VkFormatFeatureFlags needed_features(TextureFormat format) {
    if (is_depth_format(format)) {
        return VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT |
               VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    }
    return VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT |
           VK_FORMAT_FEATURE_TRANSFER_SRC_BIT;
}

}  // namespace

// Turns a VkResult into text for error messages. Unlisted codes fall back to the number, so a
// result of -13 gives "Vulkan error -13".
std::string vk_result_text(VkResult result) {
    switch (result) {
        case VK_ERROR_OUT_OF_HOST_MEMORY:
            return "out of host memory";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
            return "out of GPU memory";
        case VK_ERROR_INITIALIZATION_FAILED:
            return "initialisation failed";
        case VK_ERROR_DEVICE_LOST:
            return "the GPU device was lost";
        case VK_ERROR_LAYER_NOT_PRESENT:
            return "a layer is missing";
        case VK_ERROR_EXTENSION_NOT_PRESENT:
            return "an extension is missing";
        case VK_ERROR_FEATURE_NOT_PRESENT:
            return "a feature is missing";
        case VK_ERROR_INCOMPATIBLE_DRIVER:
            return "no compatible driver";
        case VK_ERROR_TOO_MANY_OBJECTS:
            return "too many objects";
        case VK_ERROR_FORMAT_NOT_SUPPORTED:
            return "format not supported";
        default:
            return fmt::format("Vulkan error {}", static_cast<int>(result));
    }
}

// Bytes per texel for the formats with a fixed per-texel size. The depth formats and any unlisted
// format return 0.
std::uint32_t texel_size(TextureFormat format) {
    switch (format) {
        case TextureFormat::Rgba8Unorm:
        case TextureFormat::Rgba8UnormSrgb:
        case TextureFormat::Bgra8Unorm:
        case TextureFormat::Bgra8UnormSrgb:
        case TextureFormat::R32Uint:
        case TextureFormat::R32Float:
            return 4;
        case TextureFormat::Rgba16Float:
            return 8;
        default:
            return 0;
    }
}

bool is_depth_format(TextureFormat format) {
    return format == TextureFormat::Depth24Plus || format == TextureFormat::Depth24PlusStencil8 ||
           format == TextureFormat::Depth32Float;
}

bool has_stencil(TextureFormat format) {
    return format == TextureFormat::Depth24PlusStencil8;
}

// Lists the Vulkan formats that can back each TextureFormat, in order of preference. Depth24Plus
// tries the packed 24-bit depth first and then 32-bit float. An unknown format gives an empty
// list.
std::vector<VkFormat> vulkan_format_candidates(TextureFormat format) {
    switch (format) {
        case TextureFormat::Rgba8Unorm:
            return {VK_FORMAT_R8G8B8A8_UNORM};
        case TextureFormat::Rgba8UnormSrgb:
            return {VK_FORMAT_R8G8B8A8_SRGB};
        case TextureFormat::Bgra8Unorm:
            return {VK_FORMAT_B8G8R8A8_UNORM};
        case TextureFormat::Bgra8UnormSrgb:
            return {VK_FORMAT_B8G8R8A8_SRGB};
        case TextureFormat::Rgba16Float:
            return {VK_FORMAT_R16G16B16A16_SFLOAT};
        case TextureFormat::R32Uint:
            return {VK_FORMAT_R32_UINT};
        case TextureFormat::R32Float:
            return {VK_FORMAT_R32_SFLOAT};
        case TextureFormat::Depth24Plus:
            return {VK_FORMAT_X8_D24_UNORM_PACK32, VK_FORMAT_D32_SFLOAT};
        case TextureFormat::Depth24PlusStencil8:
            return {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT};
        case TextureFormat::Depth32Float:
            return {VK_FORMAT_D32_SFLOAT};
        default:
            return {};
    }
}

// Returns the first candidate the predicate accepts, so list order decides the choice. With no
// match, or with an empty list, the result is VK_FORMAT_UNDEFINED.
VkFormat choose_vulkan_format(TextureFormat format,
                              const std::function<bool(VkFormat)>& supported) {
    for (VkFormat candidate : vulkan_format_candidates(format)) {
        if (supported(candidate)) return candidate;
    }
    return VK_FORMAT_UNDEFINED;
}

VkImageAspectFlags format_aspects(TextureFormat format) {
    // Stencil is tested first because Depth24PlusStencil8 also counts as a depth format. Swapping
    // the two checks would drop its stencil aspect.
    if (has_stencil(format)) return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    if (is_depth_format(format)) return VK_IMAGE_ASPECT_DEPTH_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

// Compares the wanted limits w against the offered limits o and returns the field name, via the
// stringized macro argument, of the first one o cannot meet. The checks run in the order listed.
// The name is a string literal, so the view stays valid after return.
std::optional<std::string_view> first_unmet_limit(const Limits& w, const Limits& o) {
#define KM_MAX_LIMIT(name) \
    if (w.name > o.name) return #name;
// For alignments a smaller value is the stricter one. Wanting 32 where the adapter offers 64
// fails, while wanting 256 passes.
#define KM_ALIGN_LIMIT(name) \
    if (w.name < o.name) return #name;
    KM_MAX_LIMIT(max_texture_dimension_1d)
    KM_MAX_LIMIT(max_texture_dimension_2d)
    KM_MAX_LIMIT(max_texture_dimension_3d)
    KM_MAX_LIMIT(max_texture_array_layers)
    KM_MAX_LIMIT(max_bind_groups)
    KM_MAX_LIMIT(max_bindings_per_bind_group)
    KM_MAX_LIMIT(max_sampled_textures_per_shader_stage)
    KM_MAX_LIMIT(max_samplers_per_shader_stage)
    KM_MAX_LIMIT(max_storage_buffers_per_shader_stage)
    KM_MAX_LIMIT(max_storage_textures_per_shader_stage)
    KM_MAX_LIMIT(max_uniform_buffers_per_shader_stage)
    KM_MAX_LIMIT(max_uniform_buffer_binding_size)
    KM_MAX_LIMIT(max_storage_buffer_binding_size)
    KM_ALIGN_LIMIT(min_uniform_buffer_offset_alignment)
    KM_ALIGN_LIMIT(min_storage_buffer_offset_alignment)
    KM_MAX_LIMIT(max_vertex_buffers)
    KM_MAX_LIMIT(max_buffer_size)
    KM_MAX_LIMIT(max_vertex_attributes)
    KM_MAX_LIMIT(max_vertex_buffer_array_stride)
    KM_MAX_LIMIT(max_inter_stage_shader_components)
    KM_MAX_LIMIT(max_color_attachments)
    KM_MAX_LIMIT(max_color_attachment_bytes_per_sample)
    KM_MAX_LIMIT(max_compute_workgroup_storage_size)
    KM_MAX_LIMIT(max_compute_invocations_per_workgroup)
    KM_MAX_LIMIT(max_compute_workgroup_size_x)
    KM_MAX_LIMIT(max_compute_workgroup_size_y)
    KM_MAX_LIMIT(max_compute_workgroup_size_z)
    KM_MAX_LIMIT(max_compute_workgroups_per_dimension)
#undef KM_MAX_LIMIT
#undef KM_ALIGN_LIMIT
    return std::nullopt;
}

// The messenger is a child of the instance, so it is destroyed first. Its destroy function is an
// extension entry point that has to be looked up through the instance, and it is skipped if the
// lookup gives null.
InstanceImpl::~InstanceImpl() {
    if (messenger != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(instance, messenger, nullptr);
    }
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

// Builds the layer and extension lists, creates the instance, then sets up the debug messenger and
// label/name entry points. The InstanceImpl is allocated before anything else so its address can
// serve as the callback's user data. on_message is copied in before vkCreateInstance, so messages
// raised during creation already reach it.
Result<Instance> create_instance(const InstanceDescriptor& descriptor) {
    auto impl = std::make_shared<InstanceImpl>();
    impl->on_message = descriptor.on_message;

    std::vector<const char*> layers;
    if (descriptor.validation) {
        // A request for validation fails outright when the layer is absent, instead of quietly
        // running without it.
        if (!has_layer(k_validation_layer)) {
            return fail("the Vulkan validation layer ({}) is not installed", k_validation_layer);
        }
        layers.push_back(k_validation_layer);
    }
    std::vector<const char*> extensions;
    // With validation, also the checks of synchronisation: the barriers the layer chooses are
    // checked along with everything else.
    const VkValidationFeatureEnableEXT enabled_checks[] = {
        VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT validation_features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    validation_features.enabledValidationFeatureCount = 1;
    validation_features.pEnabledValidationFeatures = enabled_checks;
    // Synchronisation checking is chained in only when the validation layer itself advertises the
    // validation-features extension.
    const bool check_sync =
        descriptor.validation &&
        has_instance_extension(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME, k_validation_layer);
    if (check_sync) extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
    // Debug utils is enabled whenever the loader offers it, with or without validation, so object
    // names and command labels can be used.
    impl->debug_utils = has_instance_extension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    if (impl->debug_utils) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    // Caller extensions already in the list are not added twice. The pushed pointers point into
    // descriptor.extensions, which stays alive for the whole call. Requesting the surface
    // extension marks the instance as able to present, and request_adapter relies on that flag.
    for (const std::string& name : descriptor.extensions) {
        const bool listed = std::any_of(extensions.begin(), extensions.end(),
                                        [&](const char* e) { return name == e; });
        if (!listed) extensions.push_back(name.c_str());
        if (name == VK_KHR_SURFACE_EXTENSION_NAME) impl->surfaces = true;
    }

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Kalimora+";
    app.pEngineName = "Kalimora+";
    app.apiVersion = VK_API_VERSION_1_3;

    VkDebugUtilsMessengerCreateInfoEXT messenger_info{
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger_info.pfnUserCallback = on_debug_message;
    messenger_info.pUserData = impl.get();

    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    // pNext chain built here: messenger_info, then validation_features, then nothing, with either
    // link left out when not needed. Chaining the messenger info into instance creation reports
    // messages raised inside vkCreateInstance itself.
    const void* chain = nullptr;
    if (check_sync) chain = &validation_features;
    if (impl->debug_utils && impl->on_message) {
        messenger_info.pNext = chain;
        chain = &messenger_info;
    }
    info.pNext = chain;

    const VkResult result = vkCreateInstance(&info, nullptr, &impl->instance);
    // A missing driver is not treated as an error. The result is an instance with a null handle,
    // and request_adapter then reports "no adapter".
    if (result == VK_ERROR_INCOMPATIBLE_DRIVER) {
        // No driver at all: an instance without adapters.
        impl->instance = VK_NULL_HANDLE;
        return Instance(impl);
    }
    if (result != VK_SUCCESS) return fail("no GPU instance: {}", vk_result_text(result));

    if (impl->debug_utils) {
        if (impl->on_message) {
            auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(impl->instance, "vkCreateDebugUtilsMessengerEXT"));
            // The chain is cleared before reuse, since validation_features belongs in the
            // instance-creation chain and not in the messenger's own create info.
            messenger_info.pNext = nullptr;
            // If the entry point cannot be found, messenger stays VK_NULL_HANDLE and the
            // destructor skips it.
            if (create) create(impl->instance, &messenger_info, nullptr, &impl->messenger);
        }
        // These entry points are looked up once and kept on the instance. Any of them may be null
        // if the lookup fails.
        impl->set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
            vkGetInstanceProcAddr(impl->instance, "vkSetDebugUtilsObjectNameEXT"));
        impl->begin_label = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
            vkGetInstanceProcAddr(impl->instance, "vkCmdBeginDebugUtilsLabelEXT"));
        impl->end_label = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
            vkGetInstanceProcAddr(impl->instance, "vkCmdEndDebugUtilsLabelEXT"));
    }
    return Instance(impl);
}

// Scans every physical device, drops those that miss any requirement, and keeps the best-ranked
// one. A null instance handle fails the same way as an empty device list.
Result<Adapter> Instance::request_adapter(const RequestAdapterOptions& options) const {
    if (!impl_ || impl_->instance == VK_NULL_HANDLE) return fail_text("no adapter");
    std::uint32_t count = 0;
    if (vkEnumeratePhysicalDevices(impl_->instance, &count, nullptr) != VK_SUCCESS || count == 0) {
        return fail_text("no adapter");
    }
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(impl_->instance, &count, devices.data());

    std::shared_ptr<AdapterImpl> best;
    int best_rank = -1;
    for (VkPhysicalDevice physical : devices) {
        // Extension structs are chained off properties2 as driver, then maintenance4. This fills
        // in the driver name and the maximum buffer size in one query.
        VkPhysicalDeviceMaintenance4Properties maintenance4{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
        VkPhysicalDeviceDriverProperties driver{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
        driver.pNext = &maintenance4;
        VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        properties.pNext = &driver;
        vkGetPhysicalDeviceProperties2(physical, &properties);
        const VkPhysicalDeviceProperties& p = properties.properties;
        // Devices below Vulkan 1.3 are skipped, since the features required below are taken from
        // the 1.3 core.
        if (p.apiVersion < VK_API_VERSION_1_3) continue;

        const bool robustness2_present =
            has_device_extension(physical, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
        VkPhysicalDeviceRobustness2FeaturesEXT robustness2{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
        VkPhysicalDeviceVulkan13Features features13{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        VkPhysicalDeviceVulkan12Features features12{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
        features13.pNext = &features12;
        // robustness2 is chained in only when the extension exists. Otherwise the struct stays
        // zeroed and the adapter records robustness2 as false.
        if (robustness2_present) features12.pNext = &robustness2;
        VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        features.pNext = &features13;
        vkGetPhysicalDeviceFeatures2(physical, &features);
        // Each of these features is needed by request_device, which turns them on unconditionally.
        // A device missing any one of them is never offered.
        if (!features13.dynamicRendering || !features13.synchronization2 ||
            !features13.maintenance4 || !features12.timelineSemaphore ||
            !features.features.robustBufferAccess || !features.features.independentBlend) {
            continue;
        }

        std::uint32_t family_count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
        std::vector<VkQueueFamilyProperties> families(family_count);
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
        // Presenting needs both the instance surface extension and the device swapchain extension.
        const bool swapchain =
            impl_->surfaces && has_device_extension(physical, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
        const SurfaceImpl* surface =
            options.compatible_surface ? options.compatible_surface.impl().get() : nullptr;
        // With a surface requested, a device is skipped if it cannot present or if the surface
        // belongs to another instance. Surfaces are compared by their InstanceImpl pointer.
        if (surface && (!swapchain || surface->instance != impl_)) continue;
        std::optional<std::uint32_t> family;
        // Takes the first family that supports both graphics and compute, and that also supports
        // presenting to the surface when one was given. All work then goes through this single
        // family.
        for (std::uint32_t i = 0; i < family_count; ++i) {
            const VkQueueFlags want = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
            if ((families[i].queueFlags & want) != want) continue;
            if (surface) {
                VkBool32 presents = VK_FALSE;
                if (vkGetPhysicalDeviceSurfaceSupportKHR(physical, i, surface->surface,
                                                         &presents) != VK_SUCCESS ||
                    !presents) {
                    continue;
                }
            }
            family = i;
            break;
        }
        if (!family) continue;
        // A surface that reports no formats is treated as unusable on this device.
        if (surface) {
            std::uint32_t format_count = 0;
            if (vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface->surface, &format_count,
                                                     nullptr) != VK_SUCCESS ||
                format_count == 0) {
                continue;
            }
        }

        auto adapter = std::make_shared<AdapterImpl>();
        adapter->instance = impl_;
        adapter->physical = physical;
        adapter->queue_family = *family;
        adapter->info.name = p.deviceName;
        adapter->info.driver = fmt::format("{} {}", driver.driverName, driver.driverInfo);
        adapter->info.backend = "Vulkan";
        adapter->info.type = adapter_type(p.deviceType);
        adapter->info.vendor_id = p.vendorID;
        adapter->info.device_id = p.deviceID;
        adapter->limits = adapter_limits(p.limits, maintenance4.maxBufferSize);
        adapter->robustness2 = robustness2.robustBufferAccess2 != VK_FALSE;
        adapter->anisotropy = features.features.samplerAnisotropy != VK_FALSE;
        adapter->max_anisotropy = p.limits.maxSamplerAnisotropy;
        adapter->fragment_stores = features.features.fragmentStoresAndAtomics != VK_FALSE;
        adapter->swapchain = swapchain;

        // With a fallback forced, only CPU adapters can be chosen. The check comes after the
        // AdapterImpl is built, so the device is still dropped here.
        if (options.force_fallback_adapter && adapter->info.type != AdapterType::Cpu) continue;
        const int rank = preference_rank(adapter->info.type, options.power_preference);
        // Strictly greater, so on a tie the device enumerated first is kept. Starting at -1 means
        // even an Unknown type, ranked 0, can be chosen when nothing else qualifies.
        if (rank > best_rank) {
            best = adapter;
            best_rank = rank;
        }
    }
    if (!best) return fail_text("no adapter");
    return Adapter(best);
}

const AdapterInfo& Adapter::info() const {
    return impl_->info;
}
const Limits& Adapter::limits() const {
    return impl_->limits;
}

// Checks the requested limits, records the chosen formats, creates the logical device with one
// queue, then creates a timeline semaphore and a command pool on it. Each step needs the device
// made before it.
Result<Device> Adapter::request_device(const DeviceDescriptor& descriptor) const {
    if (auto unmet = first_unmet_limit(descriptor.required_limits, impl_->limits)) {
        return fail("no device: the adapter does not reach the limit {}", *unmet);
    }
    auto core = std::make_shared<DeviceCore>();
    core->instance = impl_->instance;
    core->adapter_info = impl_->info;
    // The device exposes the limits that were requested, not the full adapter limits.
    core->limits = descriptor.required_limits;
    core->physical = impl_->physical;
    core->swapchain = impl_->swapchain;
    core->queue_family = impl_->queue_family;
    core->anisotropy = impl_->anisotropy;
    core->max_anisotropy = impl_->max_anisotropy;
    vkGetPhysicalDeviceMemoryProperties(impl_->physical, &core->memory);

    // For each API format, the first Vulkan candidate that has the needed optimal-tiling features
    // is stored. Unsupported formats get no entry in core->formats, so a missing key means the
    // format is unavailable.
    for (TextureFormat format :
         {TextureFormat::Rgba8Unorm, TextureFormat::Rgba8UnormSrgb, TextureFormat::Bgra8Unorm,
          TextureFormat::Bgra8UnormSrgb, TextureFormat::Rgba16Float, TextureFormat::R32Uint,
          TextureFormat::R32Float, TextureFormat::Depth24Plus, TextureFormat::Depth24PlusStencil8,
          TextureFormat::Depth32Float}) {
        const VkFormat chosen = choose_vulkan_format(format, [&](VkFormat f) {
            return format_supported(impl_->physical, f, needed_features(format));
        });
        if (chosen != VK_FORMAT_UNDEFINED) core->formats[format] = chosen;
    }

    // priority has to stay alive until vkCreateDevice, because queue_info keeps only a pointer to
    // it.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = impl_->queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;

    // Feature chain: features, then features13, then features12, then robustness2. It turns on
    // exactly the features request_adapter required. robustness2 is linked in only when the
    // adapter has the extension.
    VkPhysicalDeviceRobustness2FeaturesEXT robustness2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
    robustness2.robustBufferAccess2 = VK_TRUE;
    VkPhysicalDeviceVulkan12Features features12{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    features12.timelineSemaphore = VK_TRUE;
    if (impl_->robustness2) features12.pNext = &robustness2;
    VkPhysicalDeviceVulkan13Features features13{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    features13.dynamicRendering = VK_TRUE;
    features13.synchronization2 = VK_TRUE;
    features13.maintenance4 = VK_TRUE;
    features13.pNext = &features12;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &features13;
    features.features.robustBufferAccess = VK_TRUE;
    features.features.independentBlend = VK_TRUE;
    // Optional features are turned on only when the adapter reported them, since asking for an
    // unsupported feature makes device creation fail.
    features.features.samplerAnisotropy = impl_->anisotropy ? VK_TRUE : VK_FALSE;
    features.features.fragmentStoresAndAtomics = impl_->fragment_stores ? VK_TRUE : VK_FALSE;

    std::vector<const char*> extensions;
    if (impl_->robustness2) extensions.push_back(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
    if (impl_->swapchain) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);

    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.pNext = &features;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkResult result = vkCreateDevice(impl_->physical, &info, nullptr, &core->device);
    if (result != VK_SUCCESS) {
        // Resetting the handle keeps core from holding whatever value a failed create left in it.
        core->device = VK_NULL_HANDLE;
        return fail("no device: {}", vk_result_text(result));
    }
    // Index 0 is the only queue, since queue_info asks for one.
    vkGetDeviceQueue(core->device, impl_->queue_family, 0, &core->queue);

    // The semaphore-type struct makes this a timeline semaphore, which the required
    // timelineSemaphore feature allows. Its initial value is left at zero.
    VkSemaphoreTypeCreateInfo timeline_type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    timeline_type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo semaphore_info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    semaphore_info.pNext = &timeline_type;
    result = vkCreateSemaphore(core->device, &semaphore_info, nullptr, &core->timeline);
    if (result != VK_SUCCESS) return fail("no device: {}", vk_result_text(result));

    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // This flag lets each command buffer from the pool be reset on its own, rather than only the
    // whole pool at once.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = impl_->queue_family;
    result = vkCreateCommandPool(core->device, &pool_info, nullptr, &core->command_pool);
    if (result != VK_SUCCESS) return fail("no device: {}", vk_result_text(result));

    // The device gets the descriptor's label through set_name, and the core is then wrapped in a
    // DeviceFront that the returned Device holds.
    core->set_name(VK_OBJECT_TYPE_DEVICE, reinterpret_cast<std::uint64_t>(core->device),
                   descriptor.label);
    auto front = std::make_shared<DeviceFront>();
    front->core = std::move(core);
    return Device(front);
}

}  // namespace km::gpu
