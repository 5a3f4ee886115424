#pragma once
// Save blocks in their two forms: the packed form a copy in the save image carries (the fields
// squeezed bit by bit behind a small header) and the struct form the game holds in memory
// (every field at its natural place). A block map per kind says how to turn one into the other:
// bit runs, byte runs of flags, and the starting bytes of each form.
//
// The maps are the game's own data and come as a JSON text: the build carries the file named
// by KM_SAVE_MAPS_FILE, and a host or tool may read another with parse_save_maps. Each operation
// that needs maps takes them; its form without them uses the built-in ones.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "content/bytes.hpp"
#include "platform/error.hpp"
#include "scene/save_image.hpp"

namespace km::scene {

// Bits (bytes for the flag runs) dst + k of the target from src + k of the source, k < count.
struct BitRun {
    u64 dst = 0;
    u64 src = 0;
    u64 count = 0;

    friend bool operator==(const BitRun&, const BitRun&) = default;
};

struct BlockMap {
    std::vector<BitRun> unpack;        // packed bits to struct bits
    std::vector<BitRun> unpack_bools;  // packed bytes to struct bytes of 0 or 1
    Bytes unpack_const;                // the struct form's starting bytes
    std::vector<BitRun> pack;          // struct bits to packed bits
    Bytes pack_const;                  // the packed form's starting bytes, with its header
    u64 struct_size = 0;
    u64 packed_size = 0;
};

// The six maps in kind order A to F.
struct SaveMaps {
    std::array<BlockMap, 6> blocks;

    const BlockMap& of(BlockKind kind) const { return blocks[static_cast<std::size_t>(kind)]; }
};

// Reads the maps' JSON text: the members "A" to "F", each with the sizes of its kind, runs of
// three non-negative integers lying inside both forms, and starting bytes in hexadecimal of
// two digits a byte. An error names the letter and the key.
Result<SaveMaps> parse_save_maps(std::string_view text);

// The maps the build carries, read once. "save: this build has no save block maps" when it
// carries none; maps that do not read stop the program with an error naming
// "data/save_maps.json".
Result<const SaveMaps*> save_maps();

// The loaded save: for each kind A to F one slot per entry, empty or holding the entry's struct
// form. Only set_block fills a slot, so a filled slot always holds exactly its struct size.
class SaveBlocks {
  public:
    SaveBlocks();  // every slot empty

    // The index is below the kind's entry count.
    const std::optional<Bytes>& slot(BlockKind kind, u32 index) const {
        return slots_[static_cast<std::size_t>(kind)][index];
    }

  private:
    friend Status set_block(SaveBlocks& blocks, BlockKind kind, u32 index, Bytes struct_bytes);

    std::array<std::vector<std::optional<Bytes>>, 6> slots_;
};

// "save: {} block of {} bytes, expected {}" for packed bytes of another size.
Result<Bytes> unpack_block(const SaveMaps& maps, BlockKind kind, ByteSpan packed);
Result<Bytes> unpack_block(BlockKind kind, ByteSpan packed);
// "save: {} struct of {} bytes, expected {}" for struct bytes of another size.
Result<Bytes> pack_block(const SaveMaps& maps, BlockKind kind, ByteSpan struct_bytes);
Result<Bytes> pack_block(BlockKind kind, ByteSpan struct_bytes);

// Every entry's newest copy unpacked; missing or damaged entries give empty slots.
Result<SaveBlocks> load_save_blocks(const SaveMaps& maps, ByteSpan image);
Result<SaveBlocks> load_save_blocks(ByteSpan image);
// The same for bytes read as an image.
Result<SaveBlocks> load_save_bytes(const SaveMaps& maps, ByteSpan bytes);
Result<SaveBlocks> load_save_bytes(ByteSpan bytes);
// The same for a save file (read_save_file's message on failure).
Result<SaveBlocks> load_save_file(const SaveMaps& maps, const std::filesystem::path& path);
Result<SaveBlocks> load_save_file(const std::filesystem::path& path);

// Writes every filled slot as a new copy of its entry, in the order A 0, B 0-2, C 0, D 0,
// E 0-99, F 0-2. Every slot is packed and checked against its slot in the image first, so a
// failure writes nothing.
Status store_save_blocks(const SaveMaps& maps, const SaveBlocks& blocks, SaveImage& image);
Status store_save_blocks(const SaveBlocks& blocks, SaveImage& image);

// Replaces a slot; "save: {} struct of {} bytes, expected {}" (nothing changed) for struct bytes
// of another size. The index is below the kind's entry count.
Status set_block(SaveBlocks& blocks, BlockKind kind, u32 index, Bytes struct_bytes);

}  // namespace km::scene
