#pragma once
// The game's code on the cartridge: the ARM9 static image (usually compressed bottom-up), its
// autoload blocks for the two tightly coupled memories, and the overlays. The code stage decodes
// them into the content folder's engine folder with their memory map and the voice table pack.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/bytes.hpp"
#include "content/extract_error.hpp"

namespace km {

// File ids of the cartridge lie below 0xF000 (the folder ids); no dump holds more files.
inline constexpr u64 max_files = 0xF000;

// The word that marks the ARM9 image's module parameters.
inline constexpr u32 module_params_magic = 0xDEC00621;

// Where the static image and the two memories load.
inline constexpr u32 static_base = 0x2000000;
inline constexpr u32 itcm_address = 0x01FF8000;
inline constexpr u32 dtcm_address = 0x027E0000;

// The two tables the voice decoder reads out of the static image, as the pack holds them.
struct VoiceTable {
    u32 address;
    u32 size;
};
inline constexpr VoiceTable voice_tables[] = {{0x020FBC00, 0x80}, {0x02112E00, 0x3600}};
inline constexpr u64 voice_pack_size = 0x3698;

struct ModuleParams {
    u64 position = 0;  // of the magic word in the image searched
    u32 autoload_list_start = 0;
    u32 autoload_list_end = 0;
    u32 autoload_data_start = 0;
    u32 compressed_static_end = 0;
};

// The first module-parameter block lying wholly inside the image (its magic at least 28 bytes
// in), or nothing.
std::optional<ModuleParams> find_module_params(ByteSpan image);

struct Autoload {
    std::string name;  // itcm, dtcm, or the load address in eight hex digits
    Bytes bytes;
    u32 load_address = 0;
    u32 bss = 0;
};

// The decoded ARM9 static image of a dump.
std::expected<Bytes, ExtractError> read_arm9_static(ByteSpan dump);

// The autoload blocks the static image lists (empty without module parameters). A list entry or
// block past the image's end is Damaged "autoloads outside the image".
std::expected<std::vector<Autoload>, ExtractError> read_autoloads(ByteSpan dump,
                                                                  ByteSpan static_image);

// The voice table pack cut out of a static image (Damaged "voice tables" when it is too short).
std::expected<Bytes, ExtractError> build_voice_pack(ByteSpan static_image);

// The overlay file name stem: "ov" and the id in at least two digits.
std::string overlay_name(u32 id);

// The code stage of the extraction: writes static.bin, itcm.bin and dtcm.bin, the overlays,
// memory_map.json and g7221.pack into `engine` (created when missing).
// The memory map's file name in the engine folder.
inline constexpr std::string_view memory_map_name = "memory_map.json";

std::expected<void, ExtractError> write_code_images(ByteSpan dump,
                                                    const std::filesystem::path& engine);

}  // namespace km
