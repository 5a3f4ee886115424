#pragma once
// The game's cartridge save image: six kinds of save block, each entry stored in two copies,
// each copy checksummed and numbered so that the newer one wins. The image is the backup
// memory as the program keeps it (512 KiB on a new machine, a battery save file of any length);
// the copies lie in its first 210,752 bytes. Reads check every range against the image's actual
// length; a write grows a short image with erased bytes, and nothing shrinks one.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "content/bytes.hpp"
#include "platform/error.hpp"

namespace km::scene {

using SaveImage = Bytes;

enum class BlockKind : u8 { A, B, C, D, E, F };
inline constexpr std::array<BlockKind, 6> block_kinds{BlockKind::A, BlockKind::B, BlockKind::C,
                                                      BlockKind::D, BlockKind::E, BlockKind::F};

// Where a kind's copies lie: copy c of entry i at base[c] + i * stride.
struct BlockLayout {
    char letter;
    std::string_view tag;  // the block's identifier in its packed form
    u32 entries;
    u32 stride;
    std::array<u32, 2> base;
    u32 struct_size;  // the block as the game holds it in memory
    u32 packed_size;  // the block as a copy carries it, before compression
};

const BlockLayout& block_layout(BlockKind kind);
inline char block_letter(BlockKind kind) {
    return block_layout(kind).letter;
}
inline u32 block_struct_size(BlockKind kind) {
    return block_layout(kind).struct_size;
}
inline u32 block_packed_size(BlockKind kind) {
    return block_layout(kind).packed_size;
}
// "A" to "F".
std::optional<BlockKind> block_kind_of_letter(std::string_view letter);

// Size of the copy header before the payload, and what a slot holds of payload at most.
inline constexpr u32 copy_header_size = 32;
inline u32 slot_payload_room(BlockKind kind) {
    return block_layout(kind).stride - copy_header_size;
}

struct SaveCopy {
    u32 copy = 0;    // 0 or 1
    u64 offset = 0;  // of the copy's header in the image
    u64 length = 0;  // of the payload
    u16 serial = 0;

    friend bool operator==(const SaveCopy&, const SaveCopy&) = default;
};

// 262,144 erased (0xFF) bytes.
SaveImage new_save_image();
// The file whole, any length; "{path}: {reason}" on failure.
Result<SaveImage> read_save_file(const std::filesystem::path& path);
// Replaces the file whole; "{path}: {reason}" on failure.
Status write_save_file(const std::filesystem::path& path, ByteSpan image);

// The valid copies of an entry, copy 0 first. The index is below the kind's entry count.
std::vector<SaveCopy> list_copies(ByteSpan image, BlockKind kind, u32 index);
// The newest valid copy: serials compared as a signed 16-bit difference, equal ones keep copy 0.
std::optional<SaveCopy> newest_copy(ByteSpan image, BlockKind kind, u32 index);
// The newest copy's packed bytes (decoded when compressed), exactly the kind's packed size, or
// none. A newest copy that fails here makes the entry absent; the older one is not tried.
std::optional<Bytes> read_block(ByteSpan image, BlockKind kind, u32 index);

// The payload a copy of these packed bytes carries: compressed when that is shorter, else the
// bytes themselves. Fails with "save: {} payload of {} bytes does not fit its slot of {}" when
// it is longer than the slot holds.
Result<Bytes> block_payload(BlockKind kind, ByteSpan packed);
// Writes the payload as a new copy over the entry's older copy (copy 1 with serial 1 when the
// entry has no valid copy), growing the image with erased bytes when the copy ends past it.
// The payload must fit the slot (block_payload checks that).
SaveCopy write_payload(SaveImage& image, BlockKind kind, u32 index, ByteSpan payload);
// block_payload, then write_payload. Packed bytes of another length than the kind's packed
// size ("save: {} block of {} bytes, expected {}") and a payload that does not fit leave the
// image unchanged.
Result<SaveCopy> write_block(SaveImage& image, BlockKind kind, u32 index, ByteSpan packed);

// LZ77 type 0x10 as the game compresses its save blocks: none when the stream would not be
// shorter than the input.
std::optional<Bytes> lz10_compress(ByteSpan input);

}  // namespace km::scene
