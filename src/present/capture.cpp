/*
 * Composes display captures. Source A is engine A's screen or the 3D plane, and source B is
 * halfwords of a VRAM bank chosen by DISPCNT; CaptureMix mixes the two and the result lands at
 * write offsets that wrap within the 128 KiB bank. capture_values is shared by compose_capture,
 * which returns the writes, and by run_display_capture, which stores them and clears the enable
 * bit. compose_capture_scaled repeats this at scale s, taking source B from capture layers where
 * they cover a bank offset. The lookup helpers map bank offsets or CPU VRAM addresses to those
 * layers' pixels.
 */
#include "present/capture.hpp"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "guest/vram.hpp"
#include "present/ppu_internal.hpp"

namespace km {
namespace {

constexpr u64 capture_bank_size = 0x20000;
// Keeps an offset even and inside the bank, so wrapping past the end restarts at zero: 0x1FFFE + 4
// = 0x20002 gives 0x00002.
constexpr u32 capture_offset_mask = 0x1FFFE;

// The halfword at an even offset of a bank's storage, whatever the bank is mapped to.
u16 bank_half(const MemoryBus& bus, u64 bank, u64 offset) {
    // A bank or offset past the stored bytes reads as 0 instead of indexing out of range.
    if (bank >= bus.vram.banks.size()) return 0;
    const Bytes& bytes = bus.vram.banks[bank];
    if (offset + 1 >= bytes.size()) return 0;
    // The halfword is little-endian: the low byte comes first.
    return static_cast<u16>(bytes[offset] | bytes[offset + 1] << 8);
}

// Source B: the bank engine A's DISPCNT bits 18-19 select.
u64 source_b_bank(const MemoryBus& bus) {
    return (ppu_detail::reg32(bus, 0x4000000) >> 18) & 3;
}

// The captured value from source A and source B.
struct CaptureMix {
    u32 select;  // bits 29-30: 0 A, 1 B, 2 and 3 blended
    u32 eva;
    u32 evb;

    // Blend factors above 16 are clamped, so a field of 31 weighs like 16.
    explicit CaptureMix(u32 control)
        : select((control >> 29) & 3),
          eva(std::min<u32>(control & 31, 16)),
          evb(std::min<u32>((control >> 8) & 31, 16)) {}

    u16 operator()(u16 a, u16 b) const {
        if (select == 0) return a;
        if (select == 1) return b;
        // A colour without bit 15 weighs nothing in the blend, and the result is opaque when
        // either input is.
        const u32 ea = (a & 0x8000) ? eva : 0;
        const u32 eb = (b & 0x8000) ? evb : 0;
        return static_cast<u16>(blend_colours(a, b, ea, eb) | ((a | b) & 0x8000));
    }
};

u32 read_offset(u32 control) {
    // Bits 26-27 pick a 32 KiB step, so a field of 2 reads from 0x10000.
    return ((control >> 26) & 3) * 0x8000;
}

u32 write_offset(u32 control) {
    return ((control >> 18) & 3) * 0x8000;
}

}  // namespace

CaptureSize capture_size(u32 control) {
    static constexpr CaptureSize sizes[] = {{128, 128}, {256, 64}, {256, 128}, {256, 192}};
    // Bits 20-21 index the table: control 0x00300000 gives 256 x 192.
    return sizes[(control >> 20) & 3];
}

namespace {

// The captured values of a control word at the console's resolution, in row-major order of the
// rectangle: value n is written at (write offset + 2n) & 0x1FFFE.
std::vector<u16> capture_values(const MemoryBus& bus, u32 control,
                                std::optional<Plane3d> plane_3d) {
    const auto [width, height] = capture_size(control);
    std::vector<u16> source_a;
    // With bit 24 set, source A is the 3D plane alone. A missing plane leaves it all zero, and a
    // short plane leaves its tail zero.
    if (control & (1u << 24)) {
        source_a.assign(screen_pixels, u16{0});
        if (plane_3d)
            std::copy_n(plane_3d->begin(), std::min<std::size_t>(plane_3d->size(), screen_pixels),
                        source_a.begin());
    } else {
        // The graphics screen counts as opaque everywhere.
        source_a = render_engine_rows(bus, 0, plane_3d);
        for (u16& c : source_a) c |= 0x8000;
    }
    const u64 bank_b = source_b_bank(bus);
    const CaptureMix mix(control);
    std::vector<u16> values(u64{width} * height);
    for (u32 i = 0; i < height; ++i) {
        for (u32 x = 0; x < width; ++x) {
            // Source B rows lie 512 bytes apart whatever the capture width. With read offset
            // 0x18000, row 191 and x 255, the offset is 0x2FFFE, which wraps to 0xFFFE.
            const u32 r = (read_offset(control) + 512 * i + 2 * x) & capture_offset_mask;
            // Source A is indexed with the full screen width as its stride, not the capture width.
            values[i * width + x] = mix(source_a[i * screen_width + x], bank_half(bus, bank_b, r));
        }
    }
    return values;
}

u32 write_position(u32 control, u64 n) {
    // Halfword n goes 2n bytes past the write offset and wraps: with offset 0x18000, n = 0x4000
    // gives 0x20000, which becomes 0.
    return static_cast<u32>((write_offset(control) + 2 * n) & capture_offset_mask);
}

}  // namespace

CaptureWrites compose_capture(const MemoryBus& bus, u32 control, std::optional<Plane3d> plane_3d) {
    const std::vector<u16> values = capture_values(bus, control, plane_3d);
    CaptureWrites out;
    // The destination bank comes from bits 16-17.
    out.bank = (control >> 16) & 3;
    out.writes.reserve(values.size());
    for (u64 n = 0; n < values.size(); ++n)
        out.writes.push_back({write_position(control, n), values[n]});
    return out;
}

void run_display_capture(MemoryBus& bus, std::optional<Plane3d> plane_3d) {
    const u32 control = bus_read(bus, dispcapcnt_address, 4);
    if ((control & capture_enable) == 0) return;
    // The whole capture is composed before the bank is written: source B may be the same bank.
    const std::vector<u16> values = capture_values(bus, control, plane_3d);
    Bytes& bank = bus.vram.banks[(control >> 16) & 3];
    for (u64 n = 0; n < values.size(); ++n) {
        const u32 offset = write_position(control, n);
        bank[offset] = static_cast<u8>(values[n]);
        bank[offset + 1] = static_cast<u8>(values[n] >> 8);
    }
    // Clearing bit 31 marks the capture as done, so it does not run again until it is re-armed.
    bus_write(bus, dispcapcnt_address, control & ~capture_enable, 4);
}

std::vector<u16> compose_capture_scaled(const MemoryBus& bus, u32 control,
                                        const ScaledInputs& inputs) {
    // A scale of 0 is treated as 1.
    const u64 s = std::max<u64>(inputs.scale, 1);
    const auto [width, height] = capture_size(control);
    const u64 screen_w = screen_width * s;
    const u64 out_w = width * s;
    std::vector<u16> source_a;
    if (control & (1u << 24)) {
        // The 3D colours are used only when they cover the whole scaled screen of (256·s) x
        // (192·s) pixels; otherwise source A is all zero.
        if (inputs.colour_3d.size() >= screen_w * screen_height * s)
            source_a.assign(inputs.colour_3d.begin(), inputs.colour_3d.end());
        else
            source_a.assign(screen_w * screen_height * s, u16{0});
    } else {
        source_a = render_engine_rows(bus, 0, inputs);
        for (u16& c : source_a) c |= 0x8000;
    }
    // Layers are filtered once here, so the per-pixel lookups only see layers that hold pixels at
    // this scale.
    const std::vector<const CaptureLayer*> layers = layers_with_pixels(inputs.capture_layers, s);
    const u64 bank_b = source_b_bank(bus);
    const CaptureMix mix(control);
    std::vector<u16> out(out_w * height * s, u16{0});
    // Rows are split into blocks of 8 across tasks. Each task writes only its own rows of `out`
    // and reads the shared inputs.
    tbb::parallel_for(
        tbb::blocked_range<u32>(0, height, 8), [&](const tbb::blocked_range<u32>& rows) {
            for (u32 y = rows.begin(); y < rows.end(); ++y) {
                for (u32 x = 0; x < width; ++x) {
                    const u32 r = (512 * y + read_offset(control) + 2 * x) & capture_offset_mask;
                    // When a layer covers this bank halfword, all s x s sub-pixels come from it;
                    // otherwise the coarse halfword is repeated across the block.
                    const std::optional<CaptureSpot> spot = capture_layer_spot(layers, bank_b, r);
                    const u16 coarse = bank_half(bus, bank_b, r);
                    for (u64 sy = 0; sy < s; ++sy) {
                        const u16* a = source_a.data() + (y * s + sy) * screen_w + x * s;
                        u16* to = out.data() + (y * s + sy) * out_w + x * s;
                        for (u64 sx = 0; sx < s; ++sx) {
                            const u16 b = spot ? capture_spot_pixel(*spot, s, sx, sy) : coarse;
                            to[sx] = mix(a[sx], b);
                        }
                    }
                }
            }
        });
    return out;
}

bool capture_layer_has_pixels(const CaptureLayer& layer, u64 scale) {
    scale = std::max<u64>(scale, 1);
    if (layer.width == 0 || layer.signature.empty()) return false;
    // Counts the rows the signature spans, rounding up: 300 entries at width 256 give 2 rows.
    const u64 rows = (layer.signature.size() + layer.width - 1) / layer.width;
    // Each row at scale s needs width·s² pixels, so width 256, s 2 and 2 rows need at least 2048.
    return layer.pixels.size() / (scale * scale) / layer.width >= rows;
}

std::vector<const CaptureLayer*> layers_with_pixels(std::span<const CaptureLayer* const> layers,
                                                    u64 scale) {
    std::vector<const CaptureLayer*> out;
    for (const CaptureLayer* layer : layers)
        if (capture_layer_has_pixels(*layer, scale)) out.push_back(layer);
    return out;
}

std::optional<CaptureSpot> capture_layer_spot(std::span<const CaptureLayer* const> layers, u64 bank,
                                              u64 offset) {
    for (const CaptureLayer* layer : layers) {
        if (layer->bank != bank || layer->signature.empty() || layer->width == 0) continue;
        // The unsigned difference wraps, and 2^64 is a multiple of 0x20000, so the modulo finds
        // offsets before the first entry. With the first entry at 0x1FF00 and offset 0x100, the
        // distance is 0x200, so n = 256, which is x 0 and y 1 at width 256.
        const u64 n = ((offset - layer->signature.front().offset) % capture_bank_size) / 2;
        if (n >= layer->signature.size()) continue;
        return CaptureSpot{layer, static_cast<u32>(n % layer->width),
                           static_cast<u32>(n / layer->width)};
    }
    return std::nullopt;
}

std::optional<u16> capture_layer_pixel(std::span<const CaptureLayer* const> layers, u64 bank,
                                       u64 offset, u64 scale, u64 sx, u64 sy) {
    scale = std::max<u64>(scale, 1);
    // A sub-pixel outside the s x s block has no pixel.
    if (sx >= scale || sy >= scale) return std::nullopt;
    for (const CaptureLayer* layer : layers) {
        // Unlike the scaled composition, this checks each layer's pixels on every call.
        if (!capture_layer_has_pixels(*layer, scale)) continue;
        if (const auto spot = capture_layer_spot({&layer, 1}, bank, offset))
            return capture_spot_pixel(*spot, scale, sx, sy);
    }
    return std::nullopt;
}

std::optional<CaptureSpot> find_capture_pixel(std::span<const CaptureLayer* const> layers,
                                              const MemoryBus& bus, u32 address) {
    if (address < vram_start || address >= vram_end || layers.empty()) return std::nullopt;
    const u32 v = vram_effective_address(address);
    const std::size_t banks = std::min<std::size_t>(bus.vram.banks.size(), vram_bank_count);
    for (std::size_t b = 0; b < banks; ++b) {
        const BankOwner owner = bus.vram.owners[b];
        // Only banks mapped for the CPU take part, and only those whose base (the payload) lies at
        // or below the effective address.
        if (owner.kind != BankKind::Cpu || owner.payload > v) continue;
        const u32 offset = v - owner.payload;
        // An odd offset, or one past this bank's size, is not a halfword of the bank.
        if ((offset & 1) != 0 || offset >= vram_bank_sizes[b]) continue;
        // Banks are tried in order, and the first covered offset wins.
        if (const auto spot = capture_layer_spot(layers, b, offset)) return spot;
    }
    return std::nullopt;
}

}  // namespace km
