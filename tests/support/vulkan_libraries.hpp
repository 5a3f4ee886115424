#pragma once
// Keeps the Vulkan driver and layer libraries loaded until the process ends. The loader
// unloads them with their instance, and the leak checker could then not tell the driver's own
// leftovers (suppressed in tests/gpu/lsan_vulkan_driver.supp) from ours. Call it once a device
// exists.

#include <dlfcn.h>
#include <link.h>

#include <string>

namespace km::test {

inline void keep_vulkan_libraries_loaded() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("libvulkan_") != std::string::npos ||
                name.find("libVkLayer_") != std::string::npos) {
                dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }
            return 0;
        },
        nullptr);
}

}  // namespace km::test
