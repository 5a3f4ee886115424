/*
 * Finds, reads and writes the two checksummed copies of each save entry in the backup image, and
 * compresses payloads with LZ77 type 0x10. A copy is a 32-byte header followed by the payload; the
 * header holds the magic, the payload length, a serial, a fixed word and the payload's SHA-1.
 * list_copies keeps the copies whose header and digest check out, newest_copy picks the one with
 * the newer serial, and read_block expands its payload to the kind's packed size. Writing goes the
 * other way: block_payload compresses the bytes and checks the slot's room, and write_payload puts
 * the result over the entry's older copy with the next serial.
 */
#include "scene/save_image.hpp"

#include <algorithm>
#include <cstring>

#include "content/lz.hpp"
#include "content/sha1.hpp"
#include "platform/files.hpp"

namespace km::scene {
namespace {

constexpr u32 copy_magic = 0x10190573;
constexpr u32 longest_payload = 262144;
constexpr u16 copy_header_word = 3;
constexpr std::size_t new_image_size = 262144;
constexpr u8 erased = 0xFF;

// Fields are: letter, tag, entries, stride, the two copies' bases, struct size and packed size.
// Each kind's copy 1 area follows its copy 0 entries: B's three entries of 16,416 bytes from 5,184
// end at 54,432, where copy 1 starts, and F's copy 1 ends at 210,752.
constexpr std::array<BlockLayout, 6> layouts{{
    {'A', "RVSD", 1, 2592, {0, 2592}, 504, 780},
    {'B', "RVGD", 3, 16416, {5184, 54432}, 15448, 17660},
    {'C', "RVOD", 1, 288, {103680, 103968}, 244, 486},
    {'D', "RVPD", 1, 8224, {104256, 112480}, 4098, 4118},
    {'E', "RVFD", 100, 288, {120704, 149504}, 196, 210},
    {'F', "RVTG", 3, 5408, {178304, 194528}, 5320, 3842},
}};

// For example, entry 2 of B, copy 1, lies at 54,432 + 2 * 16,416 = 87,264.
u64 slot_offset(BlockKind kind, u32 copy, u32 index) {
    const BlockLayout& layout = block_layout(kind);
    return u64{layout.base[copy]} + u64{index} * layout.stride;
}

// The copy at `offset` when its header, length, extent and digest are all sound.
std::optional<SaveCopy> valid_copy(ByteSpan image, u32 copy, u64 offset) {
    // Only the magic and length are read first. The later check that the payload fits also covers
    // header bytes 8 to 31, since the payload starts at 32 and is at least one byte long.
    if (!fits(image.size(), offset, 8)) return std::nullopt;
    const u8* header = image.data() + offset;
    const u32 length = load_u32(header + 4);
    if (load_u32(header) != copy_magic || length < 1 || length > longest_payload)
        return std::nullopt;
    if (!fits(image.size(), offset + copy_header_size, length)) return std::nullopt;
    // The stored digest is 20 bytes, at header bytes 12 to 31.
    const Sha1Digest digest = sha1(image.subspan(offset + copy_header_size, length));
    if (std::memcmp(digest.data(), header + 12, digest.size()) != 0) return std::nullopt;
    return SaveCopy{copy, offset, length, load_u16(header + 8)};
}

std::optional<SaveCopy> newest_of(const std::vector<SaveCopy>& copies) {
    if (copies.empty()) return std::nullopt;
    SaveCopy best = copies.front();
    for (std::size_t i = 1; i < copies.size(); ++i) {
        // Serials wrap. With best at 65,535 and the other at 1, 1 - 65,535 = 2 as a u16, so serial
        // 1 counts as newer. A tie, or a difference of exactly 32,768, keeps the earlier copy.
        const auto ahead = static_cast<i16>(static_cast<u16>(copies[i].serial - best.serial));
        if (ahead > 0) best = copies[i];
    }
    return best;
}

// Low byte first; the header's fields are all written in this order.
void put_u16(u8* at, u16 value) {
    at[0] = static_cast<u8>(value);
    at[1] = static_cast<u8>(value >> 8);
}

void put_u32(u8* at, u32 value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<u8>(value >> (8 * i));
}

// The earlier positions of every byte value in increasing order, walked from the start of the
// match window on: the candidates of a match are exactly the positions whose byte is the byte
// to match, so the search visits them alone, in the order a search of every start would.
class MatchFinder {
  public:
    // A counting sort. start[b] becomes the first slot of byte b's group in order_ and start[b +
    // 1] its end; filling in increasing p keeps each group sorted. For example, input "aba" gives
    // order_ = {0, 2, 1}.
    explicit MatchFinder(ByteSpan input) : input_(input), order_(input.size()) {
        std::array<std::size_t, 257> start{};
        for (const u8 b : input) ++start[b + 1u];
        for (std::size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
        std::array<std::size_t, 256> fill{};
        std::copy_n(start.begin(), 256, fill.begin());
        for (std::size_t p = 0; p < input.size(); ++p) order_[fill[input[p]]++] = p;
        std::copy_n(start.begin(), 256, cursor_.begin());
        std::copy_n(start.begin() + 1, 256, end_.begin());
    }

    struct Match {
        std::size_t length = 0;
        std::size_t start = 0;
    };

    // The longest match for position p up to `longest` bytes, starts from p - 4,096 to p - 2;
    // the farthest start among equally long ones.
    Match find(std::size_t p, std::size_t longest) {
        const u8 first = input_[p];
        const std::size_t window = p > 4096 ? p - 4096 : 0;
        // The cursor only moves forward, so calls must come with non-decreasing p; positions that
        // fell out of the window stay skipped.
        std::size_t& at = cursor_[first];
        while (at < end_[first] && order_[at] < window) ++at;
        Match best;
        // Only starts up to p - 2 are searched, so the encoded distance p - start - 1 is at least
        // 1. The earliest start, p - 4,096, gives distance 4,095, the most that 12 bits hold.
        for (std::size_t i = at; i < end_[first] && order_[i] + 2 <= p; ++i) {
            const std::size_t s = order_[i];
            // The first byte matches by its group, so comparing starts at 1. Reads stay inside the
            // input because longest is at most n - p.
            std::size_t length = 1;
            while (length < longest && input_[s + length] == input_[p + length]) ++length;
            // Only a strictly longer match replaces the best, so among equal lengths the first
            // found, with the smallest start, is kept.
            if (length > best.length) {
                best = {length, s};
                if (length == longest) break;
            }
        }
        return best;
    }

  private:
    ByteSpan input_;
    std::vector<std::size_t> order_;  // positions grouped by byte value, increasing in a group
    // For each byte value, cursor_ is the next candidate in order_ and end_ is one past the end of
    // its group.
    std::array<std::size_t, 256> cursor_{};
    std::array<std::size_t, 256> end_{};
};

}  // namespace

const BlockLayout& block_layout(BlockKind kind) {
    return layouts[static_cast<std::size_t>(kind)];
}

std::optional<BlockKind> block_kind_of_letter(std::string_view letter) {
    if (letter.size() != 1) return std::nullopt;
    for (const BlockKind kind : block_kinds)
        if (block_letter(kind) == letter[0]) return kind;
    return std::nullopt;
}

SaveImage new_save_image() {
    return SaveImage(new_image_size, erased);
}

Result<SaveImage> read_save_file(const std::filesystem::path& path) {
    return read_file(path);
}

Status write_save_file(const std::filesystem::path& path, ByteSpan image) {
    return write_file_whole(path, image);
}

std::vector<SaveCopy> list_copies(ByteSpan image, BlockKind kind, u32 index) {
    std::vector<SaveCopy> copies;
    for (u32 copy = 0; copy < 2; ++copy)
        if (auto found = valid_copy(image, copy, slot_offset(kind, copy, index)))
            copies.push_back(*found);
    return copies;
}

std::optional<SaveCopy> newest_copy(ByteSpan image, BlockKind kind, u32 index) {
    return newest_of(list_copies(image, kind, index));
}

std::optional<Bytes> read_block(ByteSpan image, BlockKind kind, u32 index) {
    const auto copy = newest_copy(image, kind, index);
    if (!copy) return std::nullopt;
    const ByteSpan payload = image.subspan(copy->offset + copy_header_size, copy->length);
    const u32 packed_size = block_packed_size(kind);
    std::optional<Bytes> block;
    // block_payload stores a payload raw only when compression is not shorter. So a length below
    // the packed size means compressed, and a length equal to it means raw.
    if (copy->length < packed_size)
        block = lz10_decompress(payload);
    else
        block = Bytes(payload.begin(), payload.end());
    // Either way the result must be exactly the packed size, for example 17,660 bytes for B.
    if (!block || block->size() != packed_size) return std::nullopt;
    return block;
}

Result<Bytes> block_payload(BlockKind kind, ByteSpan packed) {
    auto payload = lz10_compress(packed);
    if (!payload) payload = Bytes(packed.begin(), packed.end());
    // The room is the stride less the header. B holds at most 16,416 - 32 = 16,384 payload bytes,
    // so its 17,660 packed bytes fit only when compressed.
    const u32 room = slot_payload_room(kind);
    if (payload->size() > room)
        return fail("save: {} payload of {} bytes does not fit its slot of {}", block_letter(kind),
                    payload->size(), room);
    return std::move(*payload);
}

SaveCopy write_payload(SaveImage& image, BlockKind kind, u32 index, ByteSpan payload) {
    const auto newest = newest_copy(image, kind, index);
    SaveCopy written;
    // The copy other than the newest is written, so the newest stays intact. An entry with no
    // valid copy gets copy 1.
    written.copy = newest ? 1 - newest->copy : 1;
    written.serial = newest ? static_cast<u16>(newest->serial + 1) : 1;
    // After 65,535 the serial wraps to 0, which becomes 1; newest_of still sees 1 as ahead of
    // 65,535.
    if (written.serial == 0) written.serial = 1;
    written.offset = slot_offset(kind, written.copy, index);
    written.length = payload.size();

    const u64 end = written.offset + copy_header_size + payload.size();
    // The image only grows; an image that is already long enough keeps its length.
    if (image.size() < end) image.resize(end, erased);
    u8* at = image.data() + written.offset;
    put_u32(at, copy_magic);
    put_u32(at + 4, static_cast<u32>(payload.size()));
    put_u16(at + 8, written.serial);
    // Bytes 10 and 11 hold the fixed word 3, and the 20-byte digest at 12 completes the 32 header
    // bytes.
    put_u16(at + 10, copy_header_word);
    const Sha1Digest digest = sha1(payload);
    std::copy(digest.begin(), digest.end(), at + 12);
    std::copy(payload.begin(), payload.end(), at + copy_header_size);
    return written;
}

Result<SaveCopy> write_block(SaveImage& image, BlockKind kind, u32 index, ByteSpan packed) {
    // A copy of another length passes its checksum but reads as absent; written over the
    // older copy, it would leave the entry with no good copy at all.
    if (packed.size() != block_packed_size(kind))
        return fail("save: {} block of {} bytes, expected {}", block_letter(kind), packed.size(),
                    block_packed_size(kind));
    const Bytes payload = KM_TRY(block_payload(kind, packed));
    return write_payload(image, kind, index, payload);
}

std::optional<Bytes> lz10_compress(ByteSpan input) {
    constexpr std::size_t longest_match = 18;
    const std::size_t n = input.size();
    // The header is type 0x10 followed by the input size in three bytes, low byte first.
    Bytes out{0x10, static_cast<u8>(n), static_cast<u8>(n >> 8), static_cast<u8>(n >> 16)};
    out.reserve(n + n / 8 + 8);
    MatchFinder finder(input);
    std::size_t p = 0;
    while (p < n) {
        // Each group of up to eight items has one flag byte in front, filled in once the group is
        // done.
        const std::size_t flag_at = out.size();
        out.push_back(0);
        u8 flags = 0;
        for (int item = 0; item < 8 && p < n; ++item) {
            const std::size_t left = n - p;
            MatchFinder::Match match;
            // A lone last byte cannot start a match of three bytes, so it goes out as a literal.
            if (left >= 2) match = finder.find(p, std::min(left, longest_match));
            if (match.length < 3) {
                out.push_back(input[p++]);
                continue;
            }
            const std::size_t distance = p - match.start - 1;
            // The group's first item takes the top bit; a set bit marks a match.
            flags |= static_cast<u8>(0x80 >> item);
            // A match takes two bytes: length - 3 in the high nibble, then the 12-bit distance. A
            // length-5 match starting 10 back has distance 9, giving the bytes 0x20 and 0x09.
            out.push_back(static_cast<u8>(((match.length - 3) << 4) | (distance >> 8)));
            out.push_back(static_cast<u8>(distance));
            p += match.length;
        }
        out[flag_at] = flags;
        // The size is checked after each group, so compression stops as soon as the stream cannot
        // end up shorter than the input.
        if (out.size() >= n) return std::nullopt;
    }
    return out;
}

}  // namespace km::scene
