#pragma once
// Compiled shader code as the program carries it. Shaders are written in GLSL and compiled to
// SPIR-V when the program is built (cmake/Shaders.cmake); every entry point of a shader module
// is one compiled GLSL file, named by the entry point the renderers use ("vs", "fs", "main"...).

#include <cstdint>
#include <span>
#include <string_view>

namespace km::gpu {

// Shader stages, as flags (also the visibility of a binding).
struct ShaderStage {
    static constexpr std::uint32_t Vertex = 0x1;
    static constexpr std::uint32_t Fragment = 0x2;
    static constexpr std::uint32_t Compute = 0x4;
};

struct ShaderEntryCode {
    std::string_view entry_point;
    std::uint32_t stage = 0;  // one ShaderStage flag
    std::span<const std::uint32_t> spirv;
};

}  // namespace km::gpu
