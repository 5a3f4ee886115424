/*
 * Decodes the console's LZ77 streams of types 0x10 and 0x11, and the backward BLZ stream of the
 * ARM9 code image and overlays. lz_decompress checks the 4-byte header and picks the 0x10 or 0x11
 * decoder by its first byte. Both decoders read flag bytes most significant bit first: a clear bit
 * means one literal byte, and a set bit means a back-reference into the output already written.
 * blz_decompress instead works in place, from the end of a buffer toward its start, guided by an
 * 8-byte footer.
 */
#include "content/lz.hpp"

#include <algorithm>

namespace km {
namespace {

// The 24-bit size of an LZ77 header; the caller has checked the 4 header bytes.
u32 lz_header_size(ByteSpan stream) {
    return static_cast<u32>(stream[1]) | (static_cast<u32>(stream[2]) << 8) |
           (static_cast<u32>(stream[3]) << 16);
}

// Copies `count` bytes, one at a time, from `distance` + 1 bytes back (copies may overlap).
void copy_back(Bytes& out, u64 distance, u64 count) {
    for (u64 k = 0; k < count; ++k) out.push_back(out[out.size() - distance - 1]);
}

// The caller must have checked at least 4 bytes and type 0x11, as lz_decompress does. The reserve
// covers the size plus the longest copy (0xFFFF + 0x111 = 0x10110 bytes), because the last
// back-reference may run past the size; the resize at the end cuts it off.
std::optional<Bytes> lz11_decompress(ByteSpan in) {
    const u32 size = lz_header_size(in);
    Bytes out;
    if (size == 0) return out;
    out.reserve(size + 0x10110);
    u64 i = 4;
    const u64 n = in.size();
    while (out.size() < size) {
        if (i >= n) return std::nullopt;
        const u8 flags = in[i++];
        for (int bit = 7; bit >= 0 && out.size() < size; --bit) {
            if ((flags >> bit & 1) == 0) {
                if (i >= n) return std::nullopt;
                out.push_back(in[i++]);
                continue;
            }
            if (i >= n) return std::nullopt;
            const u8 d = in[i];
            u64 count = 0, distance = 0;
            // The high nibble of the first byte picks the token. 0 gives a 3-byte token with
            // counts 0x11 to 0x110; 1 gives a 4-byte token with counts 0x111 to 0x10110; 2 to 15
            // give a 2-byte token whose count is that nibble + 1. For example, bytes 0x25 0x03
            // copy 3 bytes from distance 0x503, that is, 0x504 bytes back.
            switch (d >> 4) {
                case 0:
                    if (!fits(n, i, 3)) return std::nullopt;
                    count = (((d & 0x0Fu) << 4) | (in[i + 1] >> 4)) + 0x11;
                    distance = ((in[i + 1] & 0x0Fu) << 8) | in[i + 2];
                    i += 3;
                    break;
                case 1:
                    if (!fits(n, i, 4)) return std::nullopt;
                    count = (((d & 0x0Fu) << 12) | (static_cast<u32>(in[i + 1]) << 4) |
                             (in[i + 2] >> 4)) +
                            0x111;
                    distance = ((in[i + 2] & 0x0Fu) << 8) | in[i + 3];
                    i += 4;
                    break;
                default:
                    if (!fits(n, i, 2)) return std::nullopt;
                    count = (d >> 4) + 1u;
                    distance = ((d & 0x0Fu) << 8) | in[i + 1];
                    i += 2;
                    break;
            }
            // The copy starts distance + 1 bytes back, so the distance must be below the number of
            // bytes produced so far.
            if (distance >= out.size()) return std::nullopt;
            copy_back(out, distance, count);
        }
    }
    out.resize(size);
    return out;
}

}  // namespace

std::optional<Bytes> lz10_decompress(ByteSpan in) {
    if (in.size() < 4 || in[0] != 0x10) return std::nullopt;
    const u32 size = lz_header_size(in);
    Bytes out;
    if (size == 0) return out;
    // Counts run from 3 to 18, so the last copy can append at most 18 bytes past the size.
    out.reserve(size + 18);
    u64 i = 4;
    const u64 n = in.size();
    const u8* src = in.data();
    while (out.size() < size) {
        if (i >= n) return std::nullopt;
        const u8 flags = src[i++];
        for (int bit = 7; bit >= 0 && out.size() < size; --bit) {
            if ((flags >> bit & 1) == 0) {
                if (i >= n) return std::nullopt;
                out.push_back(src[i++]);
                continue;
            }
            if (!fits(n, i, 2)) return std::nullopt;
            const u8 b0 = src[i], b1 = src[i + 1];
            const u64 distance = ((b0 & 0x0Fu) << 8) | b1;
            if (distance >= out.size()) return std::nullopt;
            i += 2;
            const u64 count = (b0 >> 4) + 3u;
            const u64 from = out.size() - distance - 1;
            const u64 to = out.size();
            out.resize(to + count);
            // The pointer is taken after the resize, because the resize may move the buffer.
            u8* o = out.data();
            // When the source ends at or before the write position, a block copy is exact.
            // Otherwise the forward byte loop rereads bytes it has just written, so distance 0
            // with count 5 repeats the last byte five times.
            if (distance + 1 >= count) {
                std::copy_n(o + from, count, o + to);  // no overlap
            } else {
                for (u64 k = 0; k < count; ++k) o[to + k] = o[from + k];
            }
        }
    }
    return out;
}

std::optional<Bytes> lz_decompress(ByteSpan in) {
    if (in.size() < 4) return std::nullopt;
    if (in[0] == 0x11) return lz11_decompress(in);
    if (in[0] != 0x10) return std::nullopt;
    auto out = lz10_decompress(in);
    // Only type 0x10 output is trimmed here; the 0x11 decoder cuts its own output.
    if (out && out->size() > lz_header_size(in)) out->resize(lz_header_size(in));
    return out;
}

std::expected<Bytes, ExtractError> blz_decompress(ByteSpan bytes, u64 end) {
    const auto damaged = [] { return std::unexpected(ExtractError::damaged("BLZ stream")); };
    if (end < 8 || end > bytes.size()) return damaged();
    // The last 8 bytes hold a 3-byte compressed length, one byte counted back from `end` to where
    // decoding starts, and a 4-byte growth.
    const u8* footer = bytes.data() + end - 8;
    const u64 compressed = static_cast<u64>(footer[0]) | (static_cast<u64>(footer[1]) << 8) |
                           (static_cast<u64>(footer[2]) << 16);
    const u64 header = footer[3];
    const u64 growth = load_u32(footer + 4);
    if (header > end || compressed > end) return damaged();
    if (end + growth > blz_output_limit) return damaged();

    Bytes buffer(end + growth);
    std::copy_n(bytes.data(), end, buffer.data());
    // Reading starts `header` bytes before `end` and moves down, while writing starts at the new
    // end and moves down. Bytes below `lower` are the stored head and are kept as copied. For
    // example, with end 0x100, compressed 0x80, header 8 and growth 0x40, the tokens in 0x80 to
    // 0xF8 must fill exactly 0x140 down to 0x80.
    u64 r = end - header;
    u64 w = end + growth;
    const u64 lower = end - compressed;

    if (compressed > header) {
        bool done = false;
        while (!done && r > lower) {
            const u8 flags = buffer[--r];
            for (int bit = 7; bit >= 0; --bit) {
                if (r <= lower) {
                    done = true;
                    break;
                }
                if ((flags >> bit & 1) == 0) {
                    if (w == 0) return damaged();
                    buffer[--w] = buffer[--r];
                    continue;
                }
                if (r < 2) return damaged();
                // `hi` is the higher-addressed byte. The displacement, from 3 to 0x1002, points up
                // from the write position into bytes already written.
                const u8 hi = buffer[r - 1], lo = buffer[r - 2];
                r -= 2;
                const u64 count = (hi >> 4) + 3u;
                const u64 displacement = (((hi & 0x0Fu) << 8) | lo) + 3u;
                for (u64 k = 0; k < count; ++k) {
                    if (w == 0 || w - 1 + displacement >= buffer.size()) return damaged();
                    --w;
                    buffer[w] = buffer[w + displacement];
                }
            }
        }
    }
    // The stream is accepted only when the output meets the start of the compressed part exactly.
    // When compressed is no more than header, nothing is decoded, so this holds only when growth
    // and compressed are both zero.
    if (w != lower) return damaged();
    return buffer;
}

}  // namespace km
