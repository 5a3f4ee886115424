/*
 * Decodes the ARM9 code of a dump into the engine folder, driven by write_code_images.
 * read_arm9_static cuts the static image out by the header's offset and length and decompresses it
 * when find_module_params reports a compressed end. read_autoloads then walks the autoload list
 * inside that decoded image, while the overlay table is read straight from the dump. Each file is
 * written, and its base, size and SHA-1 go into one JSON memory map; the voice pack is cut from
 * the static image last.
 */
#include "content/code_images.hpp"

#include <fmt/format.h>

#include "content/lz.hpp"
#include "content/sha1.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace km {
namespace {

// Header words of a dump; a dump too short to hold them is damaged with `what`.
std::expected<u32, ExtractError> header_u32(ByteSpan dump, u64 position, const char* what) {
    auto value = read_u32_at(dump, position);
    // Every read failure is reported with the caller's message rather than the generic
    // read-past-end text.
    if (!value) return damaged(what);
    return *value;
}

}  // namespace

std::optional<ModuleParams> find_module_params(ByteSpan image) {
    // The block's fields lie up to 28 bytes before the magic, so the search starts at 28 and no
    // field read reaches below the image's start.
    constexpr u64 block_before_magic = 28;
    if (image.size() < block_before_magic + 4) return std::nullopt;
    const u8* data = image.data();
    for (u64 p = block_before_magic; p + 4 <= image.size(); ++p) {
        // Checks the magic's low byte (0x21) before loading the whole word, so most positions cost
        // one byte compare; the first match wins.
        if (data[p] != 0x21 || load_u32(data + p) != module_params_magic) continue;
        ModuleParams params;
        params.position = p;
        // Fields are read at fixed distances before the magic: list start at -28, list end at -24,
        // data start at -20 and compressed end at -8.
        params.autoload_list_start = load_u32(data + p - 28);
        params.autoload_list_end = load_u32(data + p - 24);
        params.autoload_data_start = load_u32(data + p - 20);
        params.compressed_static_end = load_u32(data + p - 8);
        return params;
    }
    return std::nullopt;
}

std::expected<Bytes, ExtractError> read_arm9_static(ByteSpan dump) {
    const char* outside = "ARM9 outside the image";
    // Header words: 0x20 holds the image's offset in the dump, 0x2C its length and 0x28 its load
    // address in RAM.
    auto offset = header_u32(dump, 0x20, outside);
    if (!offset) return std::unexpected(offset.error());
    auto length = header_u32(dump, 0x2C, outside);
    if (!length) return std::unexpected(length.error());
    if (!fits(dump.size(), *offset, *length)) return damaged(outside);
    const ByteSpan arm9 = dump.subspan(*offset, *length);
    const auto params = find_module_params(arm9);
    // No parameters, or a compressed end of 0, means the image is stored plain and is copied as
    // is.
    if (!params || params->compressed_static_end == 0) return Bytes(arm9.begin(), arm9.end());
    auto ram = header_u32(dump, 0x28, outside);
    if (!ram) return std::unexpected(ram.error());
    // compressed_static_end is a RAM address; subtracting the load address turns it into a length
    // in the image, e.g. an end of 0x020A0000 with a load address of 0x02000000 passes 0xA0000. An
    // end below the load address would wrap, so it is rejected.
    if (params->compressed_static_end < *ram) return damaged("BLZ stream");
    return blz_decompress(arm9, params->compressed_static_end - *ram);
}

std::expected<std::vector<Autoload>, ExtractError> read_autoloads(ByteSpan dump,
                                                                  ByteSpan static_image) {
    std::vector<Autoload> autoloads;
    // The parameters are searched again, this time in the decoded image, because the list and its
    // data are read from that image's contents.
    const auto params = find_module_params(static_image);
    // An empty or reversed list means no autoloads, not damage.
    if (!params || params->autoload_list_start >= params->autoload_list_end) return autoloads;
    const char* outside = "autoloads outside the image";
    auto ram = header_u32(dump, 0x28, outside);
    if (!ram) return std::unexpected(ram.error());
    // List and data addresses are RAM addresses too; each becomes an offset in the static image by
    // subtracting the load address at 0x28.
    if (params->autoload_list_start < *ram || params->autoload_data_start < *ram)
        return damaged(outside);
    const u64 list_end = u64{params->autoload_list_end} - *ram;
    u64 data = u64{params->autoload_data_start} - *ram;
    // Each list entry is 12 bytes: load address, size and bss size. The blocks' data follows one
    // after another from the data start, so each block begins where the previous one ended.
    for (u64 entry = u64{params->autoload_list_start} - *ram; entry < list_end; entry += 12) {
        if (!fits(static_image.size(), entry, 12)) return damaged(outside);
        Autoload autoload;
        autoload.load_address = load_u32(static_image.data() + entry);
        const u32 size = load_u32(static_image.data() + entry + 4);
        autoload.bss = load_u32(static_image.data() + entry + 8);
        // fits works in 64 bits, so a huge size cannot wrap past the check.
        if (!fits(static_image.size(), data, size)) return damaged(outside);
        autoload.bytes.assign(static_image.begin() + static_cast<std::ptrdiff_t>(data),
                              static_image.begin() + static_cast<std::ptrdiff_t>(data + size));
        data += size;
        if (autoload.load_address == itcm_address) {
            autoload.name = "itcm";
        } else if (autoload.load_address == dtcm_address) {
            autoload.name = "dtcm";
        } else {
            // Other load addresses become eight hex digits, e.g. 0x023C0000 gives 023c0000.
            autoload.name = fmt::format("{:08x}", autoload.load_address);
        }
        autoloads.push_back(std::move(autoload));
    }
    return autoloads;
}

std::expected<Bytes, ExtractError> build_voice_pack(ByteSpan static_image) {
    Bytes pack;
    pack.reserve(voice_pack_size);
    const auto put_u32 = [&pack](u32 value) {
        for (int shift = 0; shift < 32; shift += 8) pack.push_back(static_cast<u8>(value >> shift));
    };
    // Layout: KMTB, the table count, an address and size per table, then the tables' bytes in the
    // same order. With two tables that is 4 + 4 + 2 * 8 = 24 bytes of head plus 0x80 + 0x3600,
    // which equals voice_pack_size, 0x3698.
    for (char c : {'K', 'M', 'T', 'B'}) pack.push_back(static_cast<u8>(c));
    put_u32(std::size(voice_tables));
    for (const VoiceTable& table : voice_tables) {
        put_u32(table.address);
        put_u32(table.size);
    }
    for (const VoiceTable& table : voice_tables) {
        // Addresses become offsets against static_base, the fixed load address, not the dump's
        // header word; e.g. 0x020FBC00 gives 0xFBC00.
        const u64 offset = table.address - static_base;
        if (!fits(static_image.size(), offset, table.size)) return damaged("voice tables");
        pack.insert(pack.end(), static_image.begin() + static_cast<std::ptrdiff_t>(offset),
                    static_image.begin() + static_cast<std::ptrdiff_t>(offset + table.size));
    }
    return pack;
}

std::string overlay_name(u32 id) {
    // Example: id 3 gives ov03 and id 123 gives ov123.
    return fmt::format("ov{:02}", id);
}

std::expected<void, ExtractError> write_code_images(ByteSpan dump,
                                                    const std::filesystem::path& engine) {
    std::error_code ec;
    std::filesystem::create_directories(engine, ec);
    if (ec)
        return std::unexpected(
            ExtractError::io(fmt::format("{}: {}", engine.string(), error_text(ec))));

    auto static_image = read_arm9_static(dump);
    if (!static_image) return std::unexpected(static_image.error());
    // static.bin is written before the autoloads are read, so a damaged autoload list still leaves
    // it on disk.
    if (auto w = write_extracted_file(engine / "static.bin", *static_image); !w) return w;
    Json map = Json::object();
    map["static"] = {
        {"base", static_base}, {"size", static_image->size()}, {"sha1", sha1_hex(*static_image)}};

    auto autoloads = read_autoloads(dump, *static_image);
    if (!autoloads) return std::unexpected(autoloads.error());
    for (const Autoload& autoload : *autoloads) {
        // Only the two tightly coupled memories are written and mapped; any other autoload block
        // is skipped.
        if (autoload.name != "itcm" && autoload.name != "dtcm") continue;
        if (auto w = write_extracted_file(engine / (autoload.name + ".bin"), autoload.bytes); !w)
            return w;
        map[autoload.name] = {{"base", autoload.load_address},
                              {"size", autoload.bytes.size()},
                              {"bss", autoload.bss},
                              {"sha1", sha1_hex(autoload.bytes)}};
    }

    const char* table_outside = "overlay table outside the image";
    // Header words: 0x48 holds the allocation table's offset, 0x50 the overlay table's offset and
    // 0x54 its size in bytes.
    auto fat = header_u32(dump, 0x48, table_outside);
    auto table = header_u32(dump, 0x50, table_outside);
    auto table_size = header_u32(dump, 0x54, table_outside);
    if (!fat || !table || !table_size) return damaged(table_outside);
    // Each overlay entry is 32 bytes and a trailing partial entry is ignored, e.g. a size of 100
    // gives 3 entries.
    const u64 count = *table_size / 32;
    // Overlays are files of the allocation table, whose ids lie below 0xF000.
    if (count > max_files) return damaged("overlay table too large");
    for (u64 i = 0; i < count; ++i) {
        const u64 entry = u64{*table} + 32 * i;
        if (!fits(dump.size(), entry, 32)) return damaged(table_outside);
        const u8* e = dump.data() + entry;
        // Entry layout: id, load address, bss at +12, sinit range at +16 and +20, allocation table
        // file id at +24 and flags at +28; the word at +8 is not read.
        const u32 id = load_u32(e), ram = load_u32(e + 4), bss = load_u32(e + 12);
        const u32 sinit_start = load_u32(e + 16), sinit_end = load_u32(e + 20);
        const u32 file_id = load_u32(e + 24), flags = load_u32(e + 28);
        // Each allocation table entry is 8 bytes: start offset, then end offset in the dump.
        const u64 fat_entry = u64{*fat} + 8 * u64{file_id};
        if (!fits(dump.size(), fat_entry, 8))
            return damaged(fmt::format("overlay {} outside the image", id));
        const u32 start = load_u32(dump.data() + fat_entry),
                  end = load_u32(dump.data() + fat_entry + 4);
        // start <= end and end <= the dump's size together keep the subspan inside the dump.
        if (end < start || end > dump.size())
            return damaged(fmt::format("overlay {} outside the image", id));
        const ByteSpan file = dump.subspan(start, end - start);
        Bytes bytes;
        // Bit 24 of flags marks a compressed overlay, and the low 24 bits give the compressed
        // length; a length of 0, or one not below the file's size, means the whole file is
        // decoded.
        if (flags & (1u << 24)) {
            const u32 compressed = flags & 0xFFFFFF;
            auto decoded = blz_decompress(
                file, compressed != 0 && compressed < file.size() ? compressed : file.size());
            if (!decoded) return std::unexpected(decoded.error());
            bytes = std::move(*decoded);
        } else {
            bytes.assign(file.begin(), file.end());
        }
        const std::string name = overlay_name(id);
        if (auto w = write_extracted_file(engine / (name + ".bin"), bytes); !w) return w;
        // The sinit range is stored as a two-element array.
        map[name] = {{"base", ram},
                     {"size", bytes.size()},
                     {"bss", bss},
                     {"sinit", {sinit_start, sinit_end}},
                     {"sha1", sha1_hex(bytes)}};
    }

    // The map is written only after every overlay has succeeded, so a failure leaves no memory
    // map.
    const std::string map_text = json_text(map, JsonStyle::Indented);
    if (auto written = write_extracted_file(engine / memory_map_name, map_text); !written)
        return written;

    // The pack is built last, from the decoded static image rather than the dump's bytes.
    auto pack = build_voice_pack(*static_image);
    if (!pack) return std::unexpected(pack.error());
    return write_extracted_file(engine / "g7221.pack", *pack);
}

}  // namespace km
