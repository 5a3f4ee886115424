/*
 * Builds save block maps and a save image for tests. Each KindMap describes one block kind: its
 * struct and packed sizes, the packed form's leading header words, and bit runs that copy fields
 * between the two forms. kind_maps builds the six maps once. save_maps_document turns them into
 * JSON. fixture_packed applies a map's pack runs to a struct built from SaveFixtureFields, and
 * fixture_save_image stores packed A and compressed B in a 512 KiB image.
 */
#include "support/save_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "content/sha1.hpp"
#include "platform/files.hpp"
#include "support/lz_encode.hpp"

namespace km::test {
namespace {

// All three fields count bits: count bits are copied from bit offset src to bit offset dst.
struct Run {
    u64 dst, src, count;
};

struct KindMap {
    char letter;
    u64 struct_size;
    u64 packed_size;
    std::vector<u32> header;  // the packed form's first words
    std::vector<Run> unpack;
    std::vector<Run> unpack_bools;
    std::vector<Run> pack;
    Bytes unpack_const;
};

// The first character goes into the lowest byte. The fifth array element is the terminating zero
// and is ignored.
constexpr u32 tag(const char (&text)[5]) {
    return static_cast<u32>(text[0]) | static_cast<u32>(text[1]) << 8 |
           static_cast<u32>(text[2]) << 16 | static_cast<u32>(text[3]) << 24;
}

// A field of `bytes` bytes at struct byte `at`, at packed byte `packed`, both ways.
void both_ways(KindMap& map, u64 at, u64 packed, u64 bytes) {
    // Multiplying by 8 turns byte offsets into bit offsets. The pack run is the unpack run with
    // source and destination swapped.
    map.unpack.push_back({8 * at, 8 * packed, 8 * bytes});
    map.pack.push_back({8 * packed, 8 * at, 8 * bytes});
}

KindMap settings_map() {
    // The four header words fill packed bytes 0-15, so the first run's packed bit 128 is the first
    // bit after the header.
    KindMap map{'A', 504, 780, {37, tag("RVSD"), 1, 780}, {}, {}, {}, Bytes(504, 0)};
    map.unpack = {{0, 128, 33}, {40, 161, 24}, {96, 185, 8}};
    map.pack = {{128, 0, 33}, {161, 40, 24}, {185, 96, 8}};
    map.unpack_const[400] = 0x5A;
    return map;
}

// Scope n starts 1672 bytes after scope n-1: scope 1 at 4644, scope 3 at 7988.
constexpr u64 scope_at(u64 n) {
    return 2972 + 1672 * n;
}
constexpr u64 heroine_at(u64 h) {
    return 5572 + 1672 * h;
}

KindMap game_state_map() {
    KindMap map{'B', 15448, 17660, {61, tag("RVGD"), 0, 0}, {}, {}, {}, Bytes(15448, 0)};
    const Bytes start{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::copy(start.begin(), start.end(), map.unpack_const.begin());
    // Packs struct bits 0-63 into packed bits 64-127. The map has no unpack run for these bytes,
    // so their struct value comes only from unpack_const.
    map.pack.push_back({64, 0, 64});  // the header's bytes 8 to 15
    both_ways(map, 8, 16, 32);        // the two texts
    both_ways(map, 120, 48, 1);       // the calendar flag
    for (u64 n = 1; n <= 3; ++n) {
        // The scopes are packed at 49, 913 and 1777, 864 bytes each in one pack run. Unpacking
        // covers the same 864 bytes in two runs, the first 800 bytes and then 64 more from +800 on
        // both sides.
        const u64 packed = 49 + 864 * (n - 1);
        map.unpack.push_back({8 * scope_at(n), 8 * packed, 6400});
        map.unpack.push_back({8 * (scope_at(n) + 800), 8 * (packed + 800), 512});
        map.pack.push_back({8 * packed, 8 * scope_at(n), 6912});
    }
    for (u64 h = 0; h < 3; ++h) {
        // Each heroine takes 10 packed bytes from 2641: record bytes 0-5, then byte 13, byte 263,
        // and bytes 384-385.
        const u64 packed = 2641 + 10 * h;
        both_ways(map, heroine_at(h), packed, 6);
        both_ways(map, heroine_at(h) + 13, packed + 6, 1);
        both_ways(map, heroine_at(h) + 263, packed + 7, 1);
        both_ways(map, heroine_at(h) + 384, packed + 8, 2);
    }
    // This run is written without the factor 8 used by the other runs. The pack run below covers
    // the same 167 bytes as 1336 bits.
    map.unpack_bools.push_back({14680, 16850, 167});
    map.pack.push_back({16850 * 8, 14680 * 8, 1336});
    return map;
}

KindMap other_map(char letter, u64 struct_size, u64 packed_size, u32 kind_tag, u32 last_word) {
    // The fourth header word is the packed size, and the last word is given per kind.
    KindMap map{letter,      struct_size,
                packed_size, {16, kind_tag, 1, static_cast<u32>(packed_size), last_word},
                {},          {},
                {},          Bytes(struct_size, 0)};
    // Struct bytes 0-7 sit at packed bytes 20-27, right after the five 4-byte header words.
    both_ways(map, 0, 20, 8);
    return map;
}

const std::vector<KindMap>& kind_maps() {
    // Built on the first call, and every later call returns the same vector.
    static const std::vector<KindMap> maps{
        settings_map(),
        game_state_map(),
        other_map('C', 244, 486, tag("RVOD"), 28),
        other_map('D', 4098, 4118, tag("RVPD"), 4102),
        other_map('E', 196, 210, tag("RVFD"), 194),
        other_map('F', 5320, 3842, tag("RVTG"), 3826),
    };
    return maps;
}

const KindMap& kind_map(char letter) {
    for (const KindMap& map : kind_maps())
        if (map.letter == letter) return map;
    // An unknown letter ends the process instead of returning.
    std::fprintf(stderr, "save fixture: no block %c\n", letter);
    std::abort();
}

Bytes packed_start(const KindMap& map) {
    // Header words are written little-endian from byte 0, and every byte after them is zero.
    Bytes bytes(map.packed_size, 0);
    for (std::size_t i = 0; i < map.header.size(); ++i)
        for (std::size_t k = 0; k < 4; ++k)
            bytes[4 * i + k] = static_cast<u8>(map.header[i] >> (8 * k));
    return bytes;
}

// Two digits a byte, upper case for even bytes and lower case for odd ones.
std::string mixed_hex(ByteSpan bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Example: bytes AB CD EF give "ABcdEF".
        const char* digits = i % 2 == 0 ? "0123456789ABCDEF" : "0123456789abcdef";
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

Json runs_json(const std::vector<Run>& runs) {
    Json list = Json::array();
    for (const Run& run : runs) list.push_back(Json::array({run.dst, run.src, run.count}));
    return list;
}

void put_u16(Bytes& bytes, u64 at, u16 value) {
    bytes[at] = static_cast<u8>(value);
    bytes[at + 1] = static_cast<u8>(value >> 8);
}

void put_u32(Bytes& bytes, u64 at, u32 value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<u8>(value >> (8 * i));
}

// A copy of the payload at `offset`: magic, length, serial, 3, the payload's SHA-1, the payload.
void put_copy(Bytes& image, u64 offset, u16 serial, ByteSpan payload) {
    // A copy is a 32-byte header followed by the payload from byte 32. The header holds the magic,
    // payload length, serial and 3 in bytes 0-11, and the 20-byte SHA-1 in bytes 12-31.
    put_u32(image, offset, 0x10190573);
    put_u32(image, offset + 4, static_cast<u32>(payload.size()));
    put_u16(image, offset + 8, serial);
    put_u16(image, offset + 10, 3);
    const Sha1Digest digest = sha1(payload);
    std::copy(digest.begin(), digest.end(),
              image.begin() + static_cast<std::ptrdiff_t>(offset + 12));
    std::copy(payload.begin(), payload.end(),
              image.begin() + static_cast<std::ptrdiff_t>(offset + 32));
}

}  // namespace

Json save_maps_document() {
    Json document = Json::object();
    for (const KindMap& map : kind_maps()) {
        Json member = Json::object();
        member["struct_size"] = map.struct_size;
        member["packed_size"] = map.packed_size;
        member["unpack"] = runs_json(map.unpack);
        member["unpack_bools"] = runs_json(map.unpack_bools);
        member["unpack_const"] = mixed_hex(map.unpack_const);
        member["pack"] = runs_json(map.pack);
        member["pack_const"] = mixed_hex(packed_start(map));
        // Only block C lists untouched struct bytes: 240-243 of its 244.
        member["unpack_untouched"] =
            map.letter == 'C' ? Json::array({240, 241, 242, 243}) : Json::array();
        document[std::string(1, map.letter)] = std::move(member);
    }
    return document;
}

std::string save_maps_text() {
    return json_text(save_maps_document(), JsonStyle::Compact);
}

Bytes fixture_settings_struct(const SaveFixtureFields& fields) {
    Bytes bytes = kind_map('A').unpack_const;
    // Volumes go to bytes 5-7 and text speed to byte 12, the bytes A's runs carry; -2 is stored as
    // 0xFE.
    std::copy(fields.volumes.begin(), fields.volumes.end(), bytes.begin() + 5);
    bytes[12] = static_cast<u8>(fields.text_speed);
    return bytes;
}

Bytes fixture_game_state_struct(const SaveFixtureFields& fields) {
    Bytes bytes = kind_map('B').unpack_const;
    const std::string& name = fields.player_name;
    // The name is cut at 16 bytes, counted in bytes rather than characters, and lands at 24-39,
    // the second of the two texts.
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 16), bytes.begin() + 24);
    bytes[120] = fields.calendar_flag;
    for (u64 h = 0; h < 3; ++h) {
        // Writes bytes 13 and 263 of each heroine record, so with the defaults heroine 2 gets 5
        // and 250.
        bytes[heroine_at(h) + 13] = fields.hair_first[h];
        bytes[heroine_at(h) + 263] = fields.hair_second[h];
    }
    return bytes;
}

Bytes fixture_packed(char letter, ByteSpan struct_bytes) {
    const KindMap& map = kind_map(letter);
    Bytes packed = packed_start(map);
    for (const Run& run : map.pack) {
        for (u64 k = 0; k < run.count; ++k) {
            const u64 from = run.src + k, to = run.dst + k;
            // Bits are numbered least significant first within each byte, so stream bit 129 is bit
            // 1 of byte 16. The destination bit is cleared and then set from the source, so header
            // bits change only where a run reaches them. struct_bytes must cover every run's
            // source.
            const u8 bit = (struct_bytes[from / 8] >> (from % 8)) & 1;
            packed[to / 8] =
                static_cast<u8>((packed[to / 8] & ~(1u << (to % 8))) | bit << (to % 8));
        }
    }
    return packed;
}

Bytes fixture_save_image(const SaveFixtureFields& fields) {
    // The image starts erased to 0xFF. Copy 0 goes at offset 0 and copy 1 at offset 54432.
    Bytes image(524288, 0xFF);
    put_copy(image, 0, 1, fixture_packed('A', fixture_settings_struct(fields)));
    const Bytes game_state = fixture_packed('B', fixture_game_state_struct(fields));
    // B is LZ10-compressed before being stored, while A is stored uncompressed.
    put_copy(image, 54432, 7, lz10_encode(game_state));
    return image;
}

void write_save_fixture(const std::filesystem::path& dest) {
    std::filesystem::create_directories(dest);
    // A failed write prints its error and aborts, so this function returns only after both files
    // are written.
    const auto fail = [](const Status& status) {
        if (status) return;
        std::fprintf(stderr, "save fixture: %s\n", status.error().text.c_str());
        std::abort();
    };
    fail(write_file_whole(dest / "save_maps.json", save_maps_text()));
    // Uses the default SaveFixtureFields values.
    fail(write_file_whole(dest / "kalimora.sav", fixture_save_image({})));
}

}  // namespace km::test
