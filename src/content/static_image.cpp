/*
 * Builds a StaticImage from a content folder's engine/memory_map.json and engine/static.bin. It
 * refuses a map whose static base is not the ARM9 load address or whose static size differs from
 * the file. It then walks the map's "ov" keys, storing each overlay's bytes only when both a load
 * address and a file exist, and its bss and sinit range in every case. The readers here go through
 * the header's inline readers, which abort on an address outside the image. Overlay reads abort
 * when the overlay is missing or the address falls outside it.
 */
#include "content/static_image.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "content/code_images.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace km {
namespace {

constexpr u32 fx32_table_pointer = 0x0207D95C;

// Gives nothing when the value is not an object, lacks the key, or holds something json_u32
// refuses.
std::optional<u32> member_u32(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return json_u32(*it);
}

// The id of a memory-map key "ov" + an optional plus sign + decimal digits that fit 32 bits.
std::optional<u32> overlay_key_id(std::string_view key) {
    // For example, "ov12" and "ov+12" give 12. "ov", "ov+", "ov1a" and "ov-1" give nothing, and so
    // does "ov99999999999": it passes the digit loop, but from_chars reports it out of range.
    if (!key.starts_with("ov")) return std::nullopt;
    key.remove_prefix(2);
    if (key.starts_with('+')) key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    for (char c : key)
        if (c < '0' || c > '9') return std::nullopt;
    u32 id = 0;
    const auto result = std::from_chars(key.data(), key.data() + key.size(), id);
    if (result.ec != std::errc{} || result.ptr != key.data() + key.size()) return std::nullopt;
    return id;
}

}  // namespace

// Flushes stderr before abort, because abort need not flush open streams and the message could
// otherwise be lost.
void static_address_fault(u32 address) {
    fmt::print(stderr, "address {:#x} outside the static image\n", address);
    std::fflush(stderr);
    std::abort();
}

void overlay_fault(std::string text) {
    fmt::print(stderr, "{}\n", text);
    std::fflush(stderr);
    std::abort();
}

Result<StaticImage> load_static_image(const std::filesystem::path& content) {
    const std::filesystem::path engine = content / "engine";
    auto map_text = read_text_file(engine / memory_map_name);
    // Each failure is prefixed with the file it concerns.
    if (!map_text) return fail("memory_map.json: {}", map_text.error().text);
    auto map = parse_json(*map_text);
    if (!map) return std::unexpected(map.error());
    auto bytes = read_file(engine / "static.bin");
    if (!bytes) return fail("static.bin: {}", bytes.error().text);
    std::optional<u32> base;
    if (map->is_object()) {
        const auto entry = map->find("static");
        // A map that is not an object, or that lacks "static", leaves base empty and fails below
        // with the same message.
        if (entry != map->end()) base = member_u32(*entry, "base");
    }
    if (!base) return fail_text("memory_map: static.base");
    // The machine copies the image to the ARM9 load address and reads the game's constants by
    // guest address: a map that puts it elsewhere, or describes another file, would send those
    // reads outside the image.
    if (*base != static_base)
        return fail("engine/memory_map.json: static.base {:#x} is not the ARM9 load address {:#x}",
                    *base, static_base);
    // at cannot throw here: base is only set when the map is an object holding "static".
    const Json& static_entry = map->at("static");
    const auto size = static_entry.find("size");
    // The size must be an integer equal to the file's length. For example, a map saying 0x1000 for
    // a 0xFFC-byte static.bin fails.
    if (size == static_entry.end() || !size->is_number_integer() || *size != bytes->size())
        return fail("engine/memory_map.json: static.size is not the size of static.bin ({} bytes)",
                    bytes->size());

    StaticImage image;
    image.bytes = std::move(*bytes);
    image.base = *base;
    image.content_dir = content;
    // Keys that are not overlay keys, such as "static", are skipped.
    for (const auto& [key, entry] : map->items()) {
        const auto id = overlay_key_id(key);
        if (!id) continue;
        const auto load_address = member_u32(entry, "base");
        // An overlay with no load address, or whose file cannot be read, is left out of overlays
        // but still gets its overlay_info. Reading such an overlay later aborts with "not
        // extracted".
        if (load_address) {
            if (auto file = read_file(engine / (key + ".bin")))
                image.overlays[*id] = {*load_address, std::move(*file)};
        }
        OverlayInfo info;
        // A missing or refused bss or sinit value becomes 0. sinit is read as a two-element array
        // of start and end.
        info.bss = member_u32(entry, "bss").value_or(0);
        if (entry.is_object()) {
            const auto sinit = entry.find("sinit");
            if (sinit != entry.end() && sinit->is_array()) {
                if (sinit->size() > 0) info.sinit_start = json_u32((*sinit)[0]).value_or(0);
                if (sinit->size() > 1) info.sinit_end = json_u32((*sinit)[1]).value_or(0);
            }
        }
        // Keys such as "ov7" and "ov+7" give the same id; whichever comes later in the iteration
        // overwrites the earlier.
        image.overlay_info[*id] = info;
    }
    return image;
}

// Returns an error instead of aborting, for addresses taken from the game's own data.
Result<u32> checked_static_u32(const StaticImage& image, u32 address) {
    if (!static_contains(image, address, 4))
        return fail("address {:#x} outside the static image", address);
    return static_read_u32(image, address);
}

// Every byte goes through static_read_u8, so a range that leaves the image aborts at its first
// outside byte. A count of 0 gives an empty result.
Bytes static_read_bytes(const StaticImage& image, u32 address, u32 count) {
    Bytes bytes(count);
    for (u32 i = 0; i < count; ++i) bytes[i] = static_read_u8(image, address + i);
    return bytes;
}

std::vector<u32> static_read_words(const StaticImage& image, u32 address, u32 count) {
    std::vector<u32> words(count);
    for (u32 i = 0; i < count; ++i) words[i] = static_read_u32(image, address + 4 * i);
    return words;
}

// Empty when first >= last. Each read aborts outside the image.
Bytes collect_static_bytes(const StaticImage& image, u32 address, u32 first, u32 last) {
    Bytes bytes;
    for (u32 i = first; i < last; ++i) bytes.push_back(static_read_u8(image, address + i));
    return bytes;
}

std::vector<u32> collect_static_words(const StaticImage& image, u32 address, u32 first, u32 last) {
    std::vector<u32> words;
    for (u32 i = first; i < last; ++i) words.push_back(static_read_u32(image, address + 4 * i));
    return words;
}

std::vector<std::optional<u32>> static_branch_targets(const StaticImage& image, u32 address,
                                                      u32 first, u32 last) {
    std::vector<std::optional<u32>> targets;
    for (u32 i = first; i < last; ++i) {
        const u32 at = address + 4 * i;
        const u32 word = static_read_u32(image, at);
        // A top byte of 0xEA is an ARM B instruction with the always condition and no link.
        if ((word >> 24) != 0xEA) {
            targets.push_back(std::nullopt);
            continue;
        }
        // The low 24 bits as a signed number of words.
        const i32 words = static_cast<i32>(word << 8) >> 8;
        // The ARM pc reads two instructions ahead, hence the + 8. The u32 arithmetic wraps, so
        // negative offsets move backwards. For example, 0xEAFFFFFE at 0x02000000 gives words = -2
        // and a target of 0x02000000 + 8 - 8, the same word.
        targets.push_back(at + 8 + static_cast<u32>(words) * 4);
    }
    return targets;
}

// Two reads: the table's address from the fixed pointer, then entry `index`. Both abort outside
// the image. A raw 0x2000 gives 2.0 and a raw -4096 gives -1.0.
double static_fx32_table_entry(const StaticImage& image, u32 index) {
    const u32 table = static_read_u32(image, fx32_table_pointer);
    return static_cast<i32>(static_read_u32(image, table + 4 * index)) / 4096.0;
}

// angle >> 4 picks one of 4096 four-byte entries, sine first, then cosine. For example, angle
// 0x4000 picks entry 0x400 at sin_cos_table + 0x1000.
SinCos static_sin_cos(const StaticImage& image, u16 angle) {
    const u32 entry = sin_cos_table + 4u * (angle >> 4);
    return {static_cast<i16>(static_read_u16(image, entry)) / 4096.0,
            static_cast<i16>(static_read_u16(image, entry + 2)) / 4096.0};
}

namespace {

// The offset is taken in 32 bits, so an address below the overlay's base wraps to a huge value and
// fails the size check. The sum is widened so offset + width cannot wrap.
const OverlayImage& loaded_overlay(const StaticImage& image, u32 overlay, u32 address, u32 width) {
    const auto it = image.overlays.find(overlay);
    if (it == image.overlays.end()) overlay_fault(fmt::format("overlay {} not extracted", overlay));
    const u32 offset = address - it->second.base;
    if (u64{offset} + width > it->second.bytes.size())
        overlay_fault(fmt::format("address {:#x} outside overlay {}", address, overlay));
    return it->second;
}

}  // namespace

u16 overlay_read_u16(const StaticImage& image, u32 overlay, u32 address) {
    const OverlayImage& ov = loaded_overlay(image, overlay, address, 2);
    return load_u16(ov.bytes.data() + (address - ov.base));
}

u32 overlay_read_u32(const StaticImage& image, u32 overlay, u32 address) {
    const OverlayImage& ov = loaded_overlay(image, overlay, address, 4);
    return load_u32(ov.bytes.data() + (address - ov.base));
}

}  // namespace km
