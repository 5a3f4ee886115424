#pragma once
// A polygon's texels as the rasteriser reads them from the flat texture memory: one at a time in
// every format, filtered from four neighbours, or eight at a time in vector lanes. Only the
// rasteriser's own files include this.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "render3d/raster3d_lanes.hpp"
#include "render3d/texture.hpp"

namespace km::raster_detail {

// floor(v) as a 32-bit integer, saturating; NaN gives 0.
inline std::int32_t floor_to_i32(float v) {
    if (std::isnan(v)) return 0;
    const float f = std::floor(v);
    if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(f);
}

// One polygon's texture, its parameters decoded once: the per-pixel fetch of the flat texture
// memory for every format (the 4x4-compressed one through sample_texel). Texture sizes are
// powers of two, so wrapping is masking.
class TexelFetch {
  public:
    TexelFetch(const TextureMemory& memory, std::uint32_t param, std::uint32_t pltt)
        : memory_(memory),
          param_(param),
          pltt_(pltt),
          format_(texture_format(param)),
          width_(static_cast<std::int32_t>(texture_width(param))),
          height_(static_cast<std::int32_t>(texture_height(param))),
          base_(std::uint64_t{param & 0xFFFF} * 8),
          palette_(std::uint64_t{pltt} * 16),
          colour0_transparent_((param & (1u << 29)) != 0),
          lanes_(gatherable()) {}

    bool fetch(std::int32_t s, std::int32_t t, Rgba& out) const {
        if (format_ == TextureFormat::Compressed4x4) {
            const auto texel = sample_texel(memory_, param_, pltt_, s, t);
            if (texel) out = *texel;
            return texel.has_value();
        }
        s = wrap(s, width_, param_ & (1u << 16), param_ & (1u << 18));
        t = wrap(t, height_, param_ & (1u << 17), param_ & (1u << 19));
        const std::uint64_t i = static_cast<std::uint64_t>(t) * static_cast<std::uint64_t>(width_) +
                                static_cast<std::uint64_t>(s);
        switch (format_) {
            case TextureFormat::A3I5: {
                const std::uint8_t b = image(base_ + i);
                const unsigned a3 = b >> 5;
                const unsigned a5 = a3 * 4 + a3 / 2;
                if (a5 == 0) return false;
                out = colour(palette_ + (b & 31u) * 2, channel_fifths[a5]);
                return true;
            }
            case TextureFormat::Colour4: {
                const unsigned texel = (image(base_ + i / 4) >> (2 * (i % 4))) & 3;
                if (texel == 0 && colour0_transparent_) return false;
                out = colour(std::uint64_t{pltt_} * 8 + texel * 2, 1.0f);
                return true;
            }
            case TextureFormat::Colour16: {
                const std::uint8_t b = image(base_ + i / 2);
                const unsigned texel = (s & 1) ? b >> 4 : b & 15u;
                if (texel == 0 && colour0_transparent_) return false;
                out = colour(palette_ + texel * 2, 1.0f);
                return true;
            }
            case TextureFormat::Colour256: {
                const unsigned texel = image(base_ + i);
                if (texel == 0 && colour0_transparent_) return false;
                out = colour(palette_ + texel * 2, 1.0f);
                return true;
            }
            case TextureFormat::A5I3: {
                const std::uint8_t b = image(base_ + i);
                const unsigned a = b >> 3;
                if (a == 0) return false;
                out = colour(palette_ + (b & 7u) * 2, channel_fifths[a]);
                return true;
            }
            case TextureFormat::Direct: {
                const unsigned v = image(base_ + 2 * i) | image(base_ + 2 * i + 1) << 8;
                if (!(v & 0x8000)) return false;
                out = bgr555_rgba(v, 1.0f);
                return true;
            }
            default:
                return false;
        }
    }

#if KM_RASTER_LANES
    // Whether fetch_lanes serves this texture: every byte its texels and palette entries can
    // reach lies at least three bytes before the end of its space, so that each lane reads a
    // whole 32-bit word there. The 4x4-compressed format is fetched a pixel at a time.
    bool lanes() const {
        return lanes_;
    }

    // fetch() of eight pixels: the lanes where a texel is present, and its colour in `out`
    // (channels of absent lanes undefined).
    KM_LANES_HELPER Ints8 fetch_lanes(Ints8 s, Ints8 t, Floats8 (&out)[4]) const {
        s = wrap_lanes(s, width_, param_ & (1u << 16), param_ & (1u << 18));
        t = wrap_lanes(t, height_, param_ & (1u << 17), param_ & (1u << 19));
        const Ints8 i = t * width_ + s;
        const std::uint8_t* texels = memory_.image.data() + base_;
        // Lanes of colour 0 are absent where it is transparent.
        const Ints8 zero_absent = colour0_transparent_ ? Ints8{} : Ints8{} - 1;
        switch (format_) {
            case TextureFormat::A3I5: {
                const Ints8 b = gather_words(texels, i) & 0xFF;
                const Ints8 a3 = b >> 5;
                const Ints8 a5 = a3 * 4 + a3 / 2;
                palette_lanes(palette_base() + (b & 31) * 2, out);
                out[3] = fifths_lanes(a5);
                return a5 != 0;
            }
            case TextureFormat::Colour4: {
                const Ints8 texel = (gather_words(texels, i >> 2) >> ((i & 3) * 2)) & 3;
                palette_lanes(static_cast<std::int32_t>(pltt_ * 8) + texel * 2, out);
                out[3] = Floats8{} + 1.0f;
                return (texel != 0) | zero_absent;
            }
            case TextureFormat::Colour16: {
                const Ints8 texel = (gather_words(texels, i >> 1) >> ((s & 1) * 4)) & 15;
                palette_lanes(palette_base() + texel * 2, out);
                out[3] = Floats8{} + 1.0f;
                return (texel != 0) | zero_absent;
            }
            case TextureFormat::Colour256: {
                const Ints8 texel = gather_words(texels, i) & 0xFF;
                palette_lanes(palette_base() + texel * 2, out);
                out[3] = Floats8{} + 1.0f;
                return (texel != 0) | zero_absent;
            }
            case TextureFormat::A5I3: {
                const Ints8 b = gather_words(texels, i) & 0xFF;
                palette_lanes(palette_base() + (b & 7) * 2, out);
                out[3] = fifths_lanes(b >> 3);
                return (b >> 3) != 0;
            }
            default: {  // Direct; lanes() holds no other format
                const Ints8 v = gather_words(texels, i * 2);
                colour_lanes(v, out);
                out[3] = Floats8{} + 1.0f;
                return (v & 0x8000) != 0;
            }
        }
    }
#endif

  private:
    bool gatherable() const {
        std::uint64_t palette_end = 0;  // past the last palette entry the format can read
        switch (format_) {
            case TextureFormat::A3I5:
                palette_end = palette_ + 32 * 2;
                break;
            case TextureFormat::Colour4:
                palette_end = std::uint64_t{pltt_} * 8 + 4 * 2;
                break;
            case TextureFormat::Colour16:
                palette_end = palette_ + 16 * 2;
                break;
            case TextureFormat::Colour256:
                palette_end = palette_ + 256 * 2;
                break;
            case TextureFormat::A5I3:
                palette_end = palette_ + 8 * 2;
                break;
            case TextureFormat::Direct:
                break;
            default:
                return false;
        }
        return base_ + texture_texel_bytes(param_) + 3 <= memory_.image.size() &&
               palette_end + 2 <= memory_.palette.size();
    }

#if KM_RASTER_LANES
    KM_LANES_HELPER static Ints8 wrap_lanes(Ints8 c, std::int32_t n, bool repeat, bool flip) {
        if (!repeat) return c < 0 ? Ints8{} : (c > n - 1 ? Ints8{} + (n - 1) : c);
        if (!flip) return c & (n - 1);
        const Ints8 m = c & (2 * n - 1);
        return m >= n ? 2 * n - 1 - m : m;
    }
    // The palette's offset, which gatherable() found to fit the palette space.
    std::int32_t palette_base() const {
        return static_cast<std::int32_t>(palette_);
    }
    // The colours of the palette entries at these byte offsets.
    KM_LANES_HELPER void palette_lanes(Ints8 offset, Floats8 (&out)[4]) const {
        colour_lanes(gather_words(memory_.palette.data(), offset), out);
    }
    KM_LANES_HELPER static void colour_lanes(Ints8 v, Floats8 (&out)[4]) {
        out[0] = fifths_lanes(v & 31);
        out[1] = fifths_lanes((v >> 5) & 31);
        out[2] = fifths_lanes((v >> 10) & 31);
    }
#endif

    static std::int32_t wrap(std::int32_t c, std::int32_t n, bool repeat, bool flip) {
        if (!repeat) return std::clamp(c, 0, n - 1);
        if (!flip) return c & (n - 1);
        const std::int32_t m = c & (2 * n - 1);
        return m >= n ? 2 * n - 1 - m : m;
    }
    std::uint8_t image(std::uint64_t offset) const {
        return offset < memory_.image.size() ? memory_.image[offset] : 0;
    }
    Rgba colour(std::uint64_t offset, float alpha) const {
        const auto& p = memory_.palette;
        const unsigned lo = offset < p.size() ? p[offset] : 0;
        const unsigned hi = offset + 1 < p.size() ? p[offset + 1] : 0;
        return bgr555_rgba(lo | hi << 8, alpha);
    }

    TextureMemory memory_;
    std::uint32_t param_, pltt_;
    TextureFormat format_;
    std::int32_t width_, height_;
    std::uint64_t base_, palette_;
    bool colour0_transparent_;
    bool lanes_;
};

// The texel of a filtered fetch: the four neighbours weighted by their distance and alpha.
inline bool filtered_texel(const TexelFetch& fetch, TextureFormat format, float s, float t,
                           Rgba& out) {
    const float sm = s - 0.5f, tm = t - 0.5f;
    const float s0f = std::floor(sm), t0f = std::floor(tm);
    const float fx = sm - s0f, fy = tm - t0f;
    const std::int32_t s0 = floor_to_i32(sm), t0 = floor_to_i32(tm);
    const std::int32_t s1 = s0 == std::numeric_limits<std::int32_t>::max() ? s0 : s0 + 1;
    const std::int32_t t1 = t0 == std::numeric_limits<std::int32_t>::max() ? t0 : t0 + 1;
    const std::int32_t ss[4] = {s0, s1, s0, s1};
    const std::int32_t ts[4] = {t0, t0, t1, t1};
    const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    float total = 0, r = 0, g = 0, b = 0;
    for (int k = 0; k < 4; ++k) {
        Rgba texel;
        if (!fetch.fetch(ss[k], ts[k], texel)) continue;
        const float w = weights[k] * texel[3];
        total += w;
        r += w * texel[0];
        g += w * texel[1];
        b += w * texel[2];
    }
    const bool alpha_format = format == TextureFormat::A3I5 || format == TextureFormat::A5I3;
    if (!(total > 0.0f) || (total < 0.5f && !alpha_format)) return false;
    out = {r / total, g / total, b / total, alpha_format ? total : 1.0f};
    return true;
}

}  // namespace km::raster_detail
