/*
 * Reads the save block maps from JSON and uses them to convert each kind's block between two
 * forms: the packed form a save copy carries and the struct form the game holds in memory. A map
 * gives bit runs and default bytes for each direction; unpack_block and pack_block start from the
 * defaults and copy bits along the runs. The load and store functions walk every entry of every
 * kind, joining these conversions with the copy reading and writing in the save image. Each
 * operation without a maps argument uses the maps built into the program, which are parsed once,
 * on first use.
 */
#include "scene/save_maps.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "scene/save_maps_builtin.hpp"

namespace km::scene {
namespace {

// Where a map's runs read and write: bits, or whole bytes for the flag runs.
enum class Unit { Bits, Bytes };

// Only JSON integers are accepted; a negative number, a fraction or any other type gives none.
std::optional<u64> json_count(const Json& value) {
    if (value.is_number_unsigned()) return value.get<u64>();
    if (value.is_number_integer() && value.get<i64>() >= 0)
        return static_cast<u64>(value.get<i64>());
    return std::nullopt;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the members of one kind's map.
class MemberReader {
  public:
    MemberReader(const Json& member, BlockKind kind) : member_(member), kind_(kind) {}

    // The size must equal the layout's value exactly, so a parsed map always agrees with the
    // layout on both sizes.
    Result<u64> size(const char* key, u64 expected) const {
        const Json* value = find(key);
        if (!value) return missing(key);
        const auto size = json_count(*value);
        if (!size) return error(key, "not a non-negative integer");
        if (*size != expected) return error(key, fmt::format("{}, expected {}", *size, expected));
        return *size;
    }

    // Runs whose targets lie in `dst_size` and sources in `src_size` bytes. A map writes each
    // target bit (byte, for the flag runs) at most once: runs that would write more than the
    // target holds, or more runs than that, are refused, each run costing a walk of its bits.
    Result<std::vector<BitRun>> runs(const char* key, u64 dst_size, u64 src_size, Unit unit) const {
        const Json* value = find(key);
        if (!value) return missing(key);
        if (!value->is_array()) return error(key, "not an array of runs");
        // Bit runs count positions in bits, so a 780-byte target gives a room of 6,240.
        const u64 scale = unit == Unit::Bits ? 8 : 1;
        const u64 room = dst_size * scale;
        const std::string_view units = unit == Unit::Bits ? "bits" : "bytes";
        // This is checked before any run is read, which bounds the loop below by the target's
        // size.
        if (value->size() > room)
            return error(key, fmt::format("more runs than the block's {} {}", room, units));
        u64 written = 0;
        std::vector<BitRun> runs;
        runs.reserve(value->size());
        for (std::size_t i = 0; i < value->size(); ++i) {
            const Json& run = (*value)[i];
            std::array<std::optional<u64>, 3> numbers;
            // A run that is not a three-element array keeps its numbers empty and is refused with
            // the same message as a bad number.
            if (run.is_array() && run.size() == 3)
                for (std::size_t k = 0; k < 3; ++k) numbers[k] = json_count(run[k]);
            if (!numbers[0] || !numbers[1] || !numbers[2])
                return error(key, fmt::format("run {} is not three non-negative integers", i));
            const BitRun parsed{*numbers[0], *numbers[1], *numbers[2]};
            // Both the target range and the source range are checked in the run's units, so the
            // copying below reads and writes only inside its blocks.
            if (!fits(dst_size * scale, parsed.dst, parsed.count) ||
                !fits(src_size * scale, parsed.src, parsed.count))
                return error(key, fmt::format("run {} lies outside the block", i));
            written += parsed.count;  // each count is at most `room`: no overflow
            if (written > room)
                return error(key, fmt::format("the runs write more than the block's {} {}", room,
                                              units));
            runs.push_back(parsed);
        }
        return runs;
    }

    Result<Bytes> hex(const char* key, u64 size) const {
        const Json* value = find(key);
        if (!value) return missing(key);
        if (!value->is_string()) return error(key, "not a text");
        const std::string& text = value->get_ref<const std::string&>();
        // Two digits make each byte, high digit first, in either case: "0aFF" gives 0x0A, 0xFF.
        if (text.size() != 2 * size)
            return error(key, fmt::format("{} digits, expected {}", text.size(), 2 * size));
        Bytes bytes(size);
        for (u64 i = 0; i < size; ++i) {
            const int high = hex_digit(text[2 * i]);
            const int low = hex_digit(text[2 * i + 1]);
            if (high < 0 || low < 0) return error(key, "not hexadecimal digits");
            bytes[i] = static_cast<u8>(high << 4 | low);
        }
        return bytes;
    }

  private:
    const Json* find(const char* key) const {
        const auto it = member_.find(key);
        return it == member_.end() ? nullptr : &*it;
    }

    std::unexpected<Error> error(const char* key, std::string_view reason) const {
        return fail("save maps: {} \"{}\": {}", block_letter(kind_), key, reason);
    }
    std::unexpected<Error> missing(const char* key) const { return error(key, "missing"); }

    const Json& member_;
    BlockKind kind_;
};

// The kind's member is named by its single letter.
Result<BlockMap> read_block_map(const Json& maps, BlockKind kind) {
    const std::string letter(1, block_letter(kind));
    const auto it = maps.find(letter);
    if (it == maps.end() || !it->is_object()) return fail("save maps: {}: not an object", letter);
    const MemberReader reader(*it, kind);
    BlockMap map;
    // The sizes are read first because every run and default text below is checked against them.
    // unpack maps packed bits to struct bits, unpack_bools maps packed bytes to struct bytes, and
    // pack maps struct bits to packed bits.
    map.struct_size = KM_TRY(reader.size("struct_size", block_struct_size(kind)));
    map.packed_size = KM_TRY(reader.size("packed_size", block_packed_size(kind)));
    map.unpack = KM_TRY(reader.runs("unpack", map.struct_size, map.packed_size, Unit::Bits));
    map.unpack_bools =
        KM_TRY(reader.runs("unpack_bools", map.struct_size, map.packed_size, Unit::Bytes));
    map.unpack_const = KM_TRY(reader.hex("unpack_const", map.struct_size));
    map.pack = KM_TRY(reader.runs("pack", map.packed_size, map.struct_size, Unit::Bits));
    map.pack_const = KM_TRY(reader.hex("pack_const", map.packed_size));
    return map;
}

// Bit 0 is the low bit of byte 0, so bit 11 is bit 3 of byte 1.
bool bit_at(ByteSpan bytes, u64 bit) {
    return (bytes[bit >> 3] >> (bit & 7)) & 1;
}

void put_bit(Bytes& bytes, u64 bit, bool on) {
    const u8 mask = static_cast<u8>(1u << (bit & 7));
    if (on)
        bytes[bit >> 3] |= mask;
    else
        bytes[bit >> 3] &= static_cast<u8>(~mask);
}

// Bits are copied one at a time; a later run that writes a bit already written overwrites it.
void copy_bits(Bytes& target, ByteSpan source, const std::vector<BitRun>& runs) {
    for (const BitRun& run : runs)
        for (u64 k = 0; k < run.count; ++k)
            put_bit(target, run.dst + k, bit_at(source, run.src + k));
}

// The maps the operations without a maps argument use.
template <class Operation>
auto with_builtin_maps(Operation operation)
    -> decltype(operation(std::declval<const SaveMaps&>())) {
    // A build without maps fails here, before the operation runs.
    const SaveMaps* maps = KM_TRY(save_maps());
    return operation(*maps);
}

}  // namespace

Result<SaveMaps> parse_save_maps(std::string_view text) {
    auto json = parse_json(text);
    if (!json) return fail("save maps: {}", json.error().text);
    if (!json->is_object()) return fail_text("save maps: not an object");
    SaveMaps maps;
    // Kinds are read from A to F, and the first one that fails gives the error.
    for (const BlockKind kind : block_kinds)
        maps.blocks[static_cast<std::size_t>(kind)] = KM_TRY(read_block_map(*json, kind));
    return maps;
}

Result<const SaveMaps*> save_maps() {
    // The maps are built on the first call only; later calls reuse the result, including its
    // absence.
    static const std::optional<SaveMaps> maps = []() -> std::optional<SaveMaps> {
        const auto text = builtin_save_maps_text();
        if (!text) return std::nullopt;
        auto parsed = parse_save_maps(*text);
        if (!parsed) {
            // The build carries a broken file: nothing can read a save with it.
            fmt::print(stderr, "data/save_maps.json: {}\n", parsed.error().text);
            std::fflush(stderr);
            std::abort();
        }
        return std::move(*parsed);
    }();
    // Without built-in maps every call fails. With them, the pointer stays valid for the rest of
    // the program.
    if (!maps) return fail_text("save: this build has no save block maps");
    return &*maps;
}

SaveBlocks::SaveBlocks() {
    // Each kind gets as many empty slots as its layout has entries: one for A, three for B and a
    // hundred for E.
    for (const BlockKind kind : block_kinds)
        slots_[static_cast<std::size_t>(kind)].resize(block_layout(kind).entries);
}

Result<Bytes> unpack_block(const SaveMaps& maps, BlockKind kind, ByteSpan packed) {
    const BlockMap& map = maps.of(kind);
    if (packed.size() != map.packed_size)
        return fail("save: {} block of {} bytes, expected {}", block_letter(kind), packed.size(),
                    map.packed_size);
    // The defaults give the struct its size and supply every byte the runs do not touch.
    Bytes block = map.unpack_const;
    copy_bits(block, packed, map.unpack);
    // Bool runs come after the bit runs, so they win on a shared byte; any nonzero packed byte
    // becomes 1.
    for (const BitRun& run : map.unpack_bools)
        for (u64 k = 0; k < run.count; ++k) block[run.dst + k] = packed[run.src + k] != 0 ? 1 : 0;
    return block;
}

Result<Bytes> unpack_block(BlockKind kind, ByteSpan packed) {
    return with_builtin_maps(
        [&](const SaveMaps& maps) { return unpack_block(maps, kind, packed); });
}

Result<Bytes> pack_block(const SaveMaps& maps, BlockKind kind, ByteSpan struct_bytes) {
    const BlockMap& map = maps.of(kind);
    if (struct_bytes.size() != map.struct_size)
        return fail("save: {} struct of {} bytes, expected {}", block_letter(kind),
                    struct_bytes.size(), map.struct_size);
    Bytes packed = map.pack_const;
    copy_bits(packed, struct_bytes, map.pack);
    return packed;
}

Result<Bytes> pack_block(BlockKind kind, ByteSpan struct_bytes) {
    return with_builtin_maps(
        [&](const SaveMaps& maps) { return pack_block(maps, kind, struct_bytes); });
}

// Entries whose copies are missing or fail their checks stay empty. An entry that reads but does
// not unpack ends the whole load with its error.
Result<SaveBlocks> load_save_blocks(const SaveMaps& maps, ByteSpan image) {
    SaveBlocks blocks;
    for (const BlockKind kind : block_kinds) {
        for (u32 index = 0; index < block_layout(kind).entries; ++index) {
            const auto packed = read_block(image, kind, index);
            if (!packed) continue;
            // set_block checks the unpacked size against the layout, which can differ only when
            // the maps were not built by parse_save_maps.
            KM_CHECK(set_block(blocks, kind, index, KM_TRY(unpack_block(maps, kind, *packed))));
        }
    }
    return blocks;
}

Result<SaveBlocks> load_save_blocks(ByteSpan image) {
    return with_builtin_maps([&](const SaveMaps& maps) { return load_save_blocks(maps, image); });
}

Result<SaveBlocks> load_save_bytes(const SaveMaps& maps, ByteSpan bytes) {
    const SaveImage image(bytes.begin(), bytes.end());
    return load_save_blocks(maps, image);
}

Result<SaveBlocks> load_save_bytes(ByteSpan bytes) {
    return with_builtin_maps([&](const SaveMaps& maps) { return load_save_bytes(maps, bytes); });
}

Result<SaveBlocks> load_save_file(const SaveMaps& maps, const std::filesystem::path& path) {
    const SaveImage image = KM_TRY(read_save_file(path));
    return load_save_blocks(maps, image);
}

Result<SaveBlocks> load_save_file(const std::filesystem::path& path) {
    return with_builtin_maps([&](const SaveMaps& maps) { return load_save_file(maps, path); });
}

Status store_save_blocks(const SaveMaps& maps, const SaveBlocks& blocks, SaveImage& image) {
    struct Pending {
        BlockKind kind;
        u32 index;
        Bytes payload;
    };
    // Every entry is packed and compressed before any is written, so a failure in any entry leaves
    // the image as it was.
    std::vector<Pending> pending;
    for (const BlockKind kind : block_kinds) {
        for (u32 index = 0; index < block_layout(kind).entries; ++index) {
            const auto& slot = blocks.slot(kind, index);
            // An empty slot writes nothing, and that entry's copies stay in the image untouched.
            if (!slot) continue;
            const Bytes packed = KM_TRY(pack_block(maps, kind, *slot));
            pending.push_back({kind, index, KM_TRY(block_payload(kind, packed))});
        }
    }
    // Each payload here has already passed block_payload's room check, which write_payload
    // requires.
    for (const Pending& write : pending)
        write_payload(image, write.kind, write.index, write.payload);
    return {};
}

Status store_save_blocks(const SaveBlocks& blocks, SaveImage& image) {
    return with_builtin_maps(
        [&](const SaveMaps& maps) { return store_save_blocks(maps, blocks, image); });
}

// The index must be below the kind's entry count. The slot takes the bytes moved in and replaces
// anything it held.
Status set_block(SaveBlocks& blocks, BlockKind kind, u32 index, Bytes struct_bytes) {
    if (struct_bytes.size() != block_struct_size(kind))
        return fail("save: {} struct of {} bytes, expected {}", block_letter(kind),
                    struct_bytes.size(), block_struct_size(kind));
    blocks.slots_[static_cast<std::size_t>(kind)][index] = std::move(struct_bytes);
    return {};
}

}  // namespace km::scene
