/*
 * Builds test scenes from JSON. parse_scene_2d applies the top-level writes to a bare bus and
 * paints an optional 3D plane from rectangles. It then runs each frame's writes and geometry
 * command lines on that same bus, and closes each frame with finish_scene_frame. Numbers may be
 * JSON integers or decimal or hex strings, checked through scene_number and scene_u32. One byte
 * counter is threaded through every apply_write call of a scene, so the write limit covers the
 * scene as a whole.
 */
#include "present/ppu_scene.hpp"

#include <algorithm>
#include <charconv>

#include "guest/gx_script.hpp"
#include "platform/json.hpp"
#include "present/capture.hpp"
#include "present/ppu.hpp"
#include "render3d/raster3d.hpp"

namespace km {
namespace {

// A JSON number, or a string holding a decimal number or a 0x-prefixed hexadecimal one.
Result<u64> scene_number(const Json& value, std::string_view what) {
    // Unsigned JSON integers come straight through. A signed one is accepted only when it is not
    // negative, so -1 is rejected rather than wrapped.
    if (value.is_number_unsigned()) return value.get<u64>();
    if (value.is_number_integer() && value.get<i64>() >= 0) return value.get<u64>();
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        std::string_view digits = text;
        int radix = 10;
        // Only a lower- or upper-case 0x prefix switches to base 16. "0x1F" parses as 31, while
        // "1F" fails in base 10.
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            digits.remove_prefix(2);
            radix = 16;
        }
        u64 n = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), n, radix);
        // The whole remainder must be consumed: "12a" stops at 'a' and fails, and a bare "0x"
        // leaves nothing and fails. A value beyond u64 sets an error code and fails.
        if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size()) return n;
    }
    return fail("scene: {} is not a number: {}", what, value.dump());
}

Result<u32> scene_u32(const Json& object, const char* key) {
    if (!object.contains(key)) return fail("scene: missing \"{}\"", key);
    const u64 n = KM_TRY(scene_number(object[key], key));
    // Keeps the narrowing cast below lossless: 4294967296 is refused and 4294967295 passes.
    if (n > 0xFFFFFFFFu) return fail("scene: {} out of range: {}", key, n);
    return static_cast<u32>(n);
}

Result<Bytes> hex_bytes(const std::string& text) {
    Bytes out;
    // Only spaces and line breaks are dropped, so tabs or other separators reach from_chars and
    // fail as bytes.
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n') digits.push_back(c);
    // Checked before parsing so that every pair below has two characters; "abc" fails here.
    if (digits.size() % 2 != 0) return fail("scene: odd number of hex digits");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        u8 b = 0;
        const auto [end, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, b, 16);
        // A sign or a non-hex character either fails outright or stops short of two characters,
        // and both are rejected.
        if (ec != std::errc{} || end != digits.data() + i + 2)
            return fail("scene: not a hex byte: {}", digits.substr(i, 2));
        out.push_back(b);
    }
    return out;
}

Status apply_write(MemoryBus& bus, const Json& write, u64& written) {
    if (!write.is_object()) return fail_text("scene: a write is not an object");
    const u32 address = KM_TRY(scene_u32(write, "address"));
    // Without "repeat" the values are written once. A repeat of 0 writes nothing, but its values
    // are still validated.
    u64 repeat = 1;
    if (write.contains("repeat")) repeat = KM_TRY(scene_number(write["repeat"], "repeat"));

    std::vector<u32> values;
    u32 width = 1;
    if (write.contains("hex")) {
        if (!write["hex"].is_string()) return fail_text("scene: \"hex\" is not a string");
        for (u8 b : KM_TRY(hex_bytes(write["hex"].get<std::string>()))) values.push_back(b);
    } else {
        const char* key = nullptr;
        // When several width keys are present, the last one found wins, so u32 takes precedence
        // over u16, and u16 over u8.
        for (const auto& [name, w] : {std::pair{"u8", 1u}, {"u16", 2u}, {"u32", 4u}}) {
            if (write.contains(name)) {
                key = name;
                width = w;
            }
        }
        if (key == nullptr)
            return fail_text("scene: a write needs \"u8\", \"u16\", \"u32\" or \"hex\"");
        const Json& list = write[key];
        if (!list.is_array()) return fail("scene: \"{}\" is not a list", key);
        // The largest value a width can hold: 255 for u8, 65535 for u16 and 0xFFFFFFFF for u32.
        const u64 limit = width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
        for (const Json& v : list) {
            const u64 n = KM_TRY(scene_number(v, key));
            if (n > limit) return fail("scene: {} value out of range: {}", key, n);
            values.push_back(static_cast<u32>(n));
        }
    }
    // Bytes for one pass over the values. For example, a hex string of 6 digits gives 3 bytes at
    // width 1.
    const u64 bytes = u64{width} * values.size();
    if (bytes == 0) return {};  // nothing to write, however often it is repeated
    // Dividing the remaining budget, instead of multiplying bytes by repeat, keeps this check free
    // of overflow and keeps written at or below scene_write_limit. Example: with nothing written
    // yet, 4 bytes may be repeated 16777216 times (exactly 64 MiB), but not 16777217 times.
    if (repeat != 0 && bytes > (scene_write_limit - written) / repeat)
        return fail("scene: more than {} bytes written", scene_write_limit);
    // A write may end exactly at the top of the 32-bit space: 4 bytes at 0xFFFFFFFC pass, 8 bytes
    // fail.
    if (u64{address} + bytes * repeat > 0x100000000ull)
        return fail_text("scene: a write runs past the end of the address space");
    // Counted before any store, so the total includes this write even when a later write fails.
    written += bytes * repeat;

    u32 at = address;
    for (u64 r = 0; r < repeat; ++r) {
        for (u32 v : values) {
            if (width == 1) {
                bus_write_u8(bus, at, static_cast<u8>(v));
            } else {
                bus_write(bus, at, v, width);
            }
            at += width;
        }
    }
    return {};
}

Result<std::vector<SceneRect>> plane_rects(const Json& rects) {
    if (!rects.is_array()) return fail_text("scene: \"plane3d\" is not a list");
    std::vector<SceneRect> out;
    for (const Json& rect : rects) {
        if (!rect.is_object()) return fail_text("scene: a plane3d rectangle is not an object");
        const u32 x = KM_TRY(scene_u32(rect, "x"));
        const u32 y = KM_TRY(scene_u32(rect, "y"));
        const u32 w = KM_TRY(scene_u32(rect, "w"));
        const u32 h = KM_TRY(scene_u32(rect, "h"));
        const u32 colour = KM_TRY(scene_u32(rect, "colour"));
        // The colour becomes a 16-bit plane value, so anything above 0xFFFF is refused rather than
        // truncated.
        if (colour > 0xFFFF) return fail("scene: colour out of range: {}", colour);
        out.push_back({x, y, w, h, static_cast<u16>(colour)});
    }
    return out;
}

Status apply_writes(MemoryBus& bus, const Json& writes, u64& written) {
    if (!writes.is_array()) return fail_text("scene: \"writes\" is not a list");
    // The first failing write stops the list; the writes before it stay applied to the bus.
    for (const Json& write : writes) KM_CHECK(apply_write(bus, write, written));
    return {};
}

// Geometry command lines, run through the command FIFO as the game's writes would.
Status apply_gx_lines(MemoryBus& bus, const Json& lines, u64 frame) {
    if (!lines.is_array()) return fail("scene: frame {}: \"gx\" is not a list", frame);
    std::string text;
    for (const Json& line : lines) {
        if (!line.is_string()) return fail("scene: frame {}: a gx line is not a string", frame);
        // Each line is newline-terminated, so the script parser sees one command per line.
        text += line.get_ref<const std::string&>();
        text += '\n';
    }
    const auto commands = parse_gx_script(text);
    // The frame index is prefixed to the parser's message, so a failing scene points at its frame.
    if (!commands) return fail("scene: frame {}: gx {}", frame, commands.error().text);
    // The commands go into the bus's geometry engine, so the frame is finished with the polygon
    // list they built.
    run_gx_script(bus.gx, *commands);
    return {};
}

}  // namespace

Result<Scene2d> parse_scene_2d(std::string_view text) {
    const Json doc = KM_TRY(parse_json(text));
    if (!doc.is_object()) return fail_text("scene: not a JSON object");
    // Starts from a bare bus with no 3D plane, no rectangles and no frames.
    Scene2d scene{new_bare_bus(), std::nullopt, {}, {}};
    // A single counter serves the whole scene: the top-level writes and every frame's writes share
    // scene_write_limit.
    u64 written = 0;
    if (doc.contains("writes")) KM_CHECK(apply_writes(scene.bus, doc["writes"], written));
    if (doc.contains("plane3d")) {
        scene.plane_3d_rects = KM_TRY(plane_rects(doc["plane3d"]));
        scene.plane_3d = paint_plane_3d(scene.plane_3d_rects, 1);
    }
    if (!doc.contains("frames")) return scene;

    const Json& frames = doc["frames"];
    if (!frames.is_array()) return fail_text("scene: \"frames\" is not a list");
    if (frames.size() > scene_frame_limit)
        return fail("scene: more than {} frames", scene_frame_limit);
    for (u64 n = 0; n < frames.size(); ++n) {
        const Json& frame = frames[n];
        if (!frame.is_object()) return fail("scene: frame {} is not an object", n);
        // Within a frame, the writes land before the geometry commands, and both land before the
        // frame is finished. Later frames continue from the same bus.
        if (frame.contains("writes")) KM_CHECK(apply_writes(scene.bus, frame["writes"], written));
        if (frame.contains("gx")) KM_CHECK(apply_gx_lines(scene.bus, frame["gx"], n));
        scene.frames.push_back(finish_scene_frame(scene.bus));
    }
    return scene;
}

std::vector<u16> paint_plane_3d(std::span<const SceneRect> rects, u64 scale) {
    // A scale of 0 is treated as 1.
    const u64 s = std::max<u64>(scale, 1);
    const u64 width = screen_width * s, height = screen_height * s;
    std::vector<u16> plane(width * height, u16{0});
    for (const SceneRect& r : rects) {
        // Coordinates are clipped to the screen before scaling, and the sums are taken in u64 so
        // that x + w cannot wrap. Example: x 250, w 10 and scale 2 give columns 500 to 511 of a
        // 512-wide row.
        const u64 x0 = std::min<u64>(r.x, screen_width) * s;
        const u64 x1 = std::min<u64>(u64{r.x} + r.w, screen_width) * s;
        const u64 y1 = std::min<u64>(u64{r.y} + r.h, screen_height) * s;
        // Rows are clipped the same way, so a rectangle starting at or below row 192 fills
        // nothing. Since x1 is never below x0, a width of 0 gives an empty fill.
        for (u64 yy = std::min<u64>(r.y, screen_height) * s; yy < y1; ++yy)
            std::fill(plane.begin() + static_cast<std::ptrdiff_t>(yy * width + x0),
                      plane.begin() + static_cast<std::ptrdiff_t>(yy * width + std::max(x0, x1)),
                      r.colour);
    }
    return plane;
}

FrameMessage finish_scene_frame(MemoryBus& bus) {
    // DISPCAPCNT is read as it stands after the frame's writes.
    const u32 control = bus_read(bus, dispcapcnt_address, 4);
    // Without a capture, both the flag and the control word are 0.
    if ((control & capture_enable) == 0) return FrameMessage{snapshot_bus(bus), 0, 0};
    // The 3D layer is rendered at native size from the bus's polygon list and handed to the
    // capture. The capture writes into VRAM before the snapshot is taken, so the message holds the
    // captured pixels.
    const std::vector<u16> plane = render_3d_native(bus);
    run_display_capture(bus, Plane3d(plane));
    // Flag 1 together with the full control word, which prepare_frame checks for a message with a
    // capture.
    return FrameMessage{snapshot_bus(bus), 1, control};
}

}  // namespace km
