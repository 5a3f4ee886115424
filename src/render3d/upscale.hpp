#pragma once
// FSR 1 upscaling of textures and background planes on the CPU: alpha bleed, an optional
// edge-preserving denoise, the EASU enlargement and the RCAS sharpening, all in single
// precision on the colour values as stored.

#include <cstdint>
#include <span>
#include <vector>

#include "render3d/float_image.hpp"

namespace km {

// Sharpness (RCAS strength in stops: the factor is 2^-sharpness) and denoise (0 or less skips
// the pass, above 1 acts as 1), for textures and for background planes.
struct UpscaleParams {
    float texture_sharpness = 1.0f;
    float texture_denoise = 0.5f;
    float background_sharpness = 1.0f;
    float background_denoise = 0.5f;

    friend bool operator==(const UpscaleParams&, const UpscaleParams&) = default;
};

// 0 "Sharp (FSR)", 1 "Smooth (denoised FSR)", 2 "Soft"; above 2 counts as 2.
using UpscaleMode = std::uint32_t;

struct UpscalePair {
    float sharpness = 0;
    float denoise = 0;
};
UpscalePair upscale_mode_pair(UpscaleMode mode);

UpscaleParams with_texture_upscaling(UpscaleParams params, UpscaleMode mode);
UpscaleParams with_background_upscaling(UpscaleParams params, UpscaleMode mode);

// How coordinates outside a picture come back into it: bit 0 repeat horizontally, bit 8 mirror
// horizontally (with bit 0), bit 16 repeat vertically, bit 24 mirror vertically (with bit 16).
using WrapModes = std::uint32_t;
inline constexpr WrapModes kWrapRepeatX = 1u << 0;
inline constexpr WrapModes kWrapMirrorX = 1u << 8;
inline constexpr WrapModes kWrapRepeatY = 1u << 16;
inline constexpr WrapModes kWrapMirrorY = 1u << 24;
// Background planes repeat at their edges.
inline constexpr WrapModes kPlaneWrap = kWrapRepeatX | kWrapRepeatY;

// The wrap modes of a texture from its TEXIMAGE_PARAM (repeat and flip in S and T).
WrapModes texture_wrap_modes(std::uint32_t texture_param);

// Repeat and mirror: mirrored repeat over 2 * size; repeat: Euclidean modulo; else clamp.
std::int32_t wrap_coord(std::int32_t c, std::int32_t size, bool repeat, bool mirror);

// Gives fully transparent texels, up to 8 steps away from an opaque one, the average colour of
// their opaque neighbours. Alpha stays as it was.
void bleed_alpha(FloatImage& image, WrapModes wrap);

// Bilateral 5 x 5 filter of the colour; alpha passes through.
FloatImage denoise_image(const FloatImage& image, float denoise, WrapModes wrap);

// EASU enlargement by a whole-number scale (at least 1).
FloatImage fsr_easu(const FloatImage& image, std::uint32_t scale, WrapModes wrap);

// RCAS sharpening; same size out.
FloatImage fsr_rcas(const FloatImage& image, float sharpness, WrapModes wrap);

// The whole pipeline on a copy: bleed, denoise when denoise > 0, EASU, RCAS.
FloatImage fsr_upscale_image(const FloatImage& image, std::uint32_t scale, WrapModes wrap,
                             float sharpness, float denoise);

// A background plane of BGR555 halfwords (bit 15 on drawn pixels) enlarged by `scale`:
// (width * scale) * (height * scale) BGR555 words, every one with bit 15 set.
std::vector<std::uint32_t> fsr_upscale_bgr555(std::uint64_t width, std::uint64_t height,
                                              std::span<const std::uint16_t> pixels,
                                              std::uint32_t scale, float sharpness, float denoise);

// A decoded texture enlarged four times, wrapping as its TEXIMAGE_PARAM says.
FloatImage fsr_upscale_rgba(const FloatImage& image, std::uint32_t texture_param, float sharpness,
                            float denoise);

}  // namespace km
