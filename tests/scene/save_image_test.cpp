#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "content/lz.hpp"
#include "content/sha1.hpp"
#include "scene/save_image.hpp"
#include "support/lz_encode.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

Bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes bytes(size);
    for (u8& b : bytes) b = static_cast<u8>(rng());
    return bytes;
}

// A packed block of the kind's size that compresses well, marked by `mark`.
Bytes plain_block(BlockKind kind, u8 mark) {
    Bytes bytes(block_packed_size(kind), 0);
    bytes[0] = mark;
    bytes.back() = mark;
    return bytes;
}

void set_serial(SaveImage& image, const SaveCopy& copy, u16 serial) {
    image[copy.offset + 8] = static_cast<u8>(serial);
    image[copy.offset + 9] = static_cast<u8>(serial >> 8);
}

// The search as the game's compressor does it, start by start: the oracle of lz10_compress.
std::optional<Bytes> plain_search_compress(ByteSpan in) {
    const std::size_t n = in.size();
    Bytes out{0x10, static_cast<u8>(n), static_cast<u8>(n >> 8), static_cast<u8>(n >> 16)};
    std::size_t p = 0;
    while (p < n) {
        const std::size_t flag_at = out.size();
        out.push_back(0);
        for (int item = 0; item < 8 && p < n; ++item) {
            const std::size_t r = n - p, longest = std::min<std::size_t>(r, 18);
            std::size_t best = 0, best_start = 0;
            if (r >= 2) {
                for (std::size_t s = p > 4096 ? p - 4096 : 0; s + 2 <= p; ++s) {
                    if (in[s] != in[p]) continue;
                    std::size_t length = 0;
                    while (length < longest && in[s + length] == in[p + length]) ++length;
                    if (length > best) best = length, best_start = s;
                    if (best == longest) break;
                }
            }
            if (best >= 3) {
                const std::size_t distance = p - best_start - 1;
                out[flag_at] |= static_cast<u8>(0x80 >> item);
                out.push_back(static_cast<u8>((best - 3) << 4 | distance >> 8));
                out.push_back(static_cast<u8>(distance));
                p += best;
            } else {
                out.push_back(in[p++]);
            }
        }
        if (out.size() >= n) return std::nullopt;
    }
    return out;
}

TEST(SaveImage, KindsLieOneAfterAnother) {
    u64 next = 0;
    for (const BlockKind kind : block_kinds) {
        const BlockLayout& layout = block_layout(kind);
        EXPECT_EQ(layout.base[0], next) << layout.letter;
        EXPECT_EQ(layout.base[1], layout.base[0] + layout.entries * layout.stride);
        next = layout.base[1] + u64{layout.entries} * layout.stride;
    }
    EXPECT_EQ(next, 210752u);
    const std::array<u32, 6> packed{780, 17660, 486, 4118, 210, 3842};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(block_packed_size(block_kinds[i]), packed[i]);
    EXPECT_EQ(block_kind_of_letter("E"), BlockKind::E);
    EXPECT_EQ(block_kind_of_letter("G"), std::nullopt);
    EXPECT_EQ(block_kind_of_letter("a"), std::nullopt);
}

TEST(SaveImage, WritesAlternateBetweenTheCopies) {
    SaveImage image = new_save_image();
    ASSERT_EQ(image, SaveImage(262144, 0xFF));
    EXPECT_TRUE(list_copies(image, BlockKind::A, 0).empty());
    EXPECT_EQ(read_block(image, BlockKind::A, 0), std::nullopt);

    const Bytes first = plain_block(BlockKind::A, 1), second = plain_block(BlockKind::A, 2);
    const auto one = write_block(image, BlockKind::A, 0, first);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, (SaveCopy{1, 2592, one->length, 1}));
    EXPECT_LT(one->length, 780u);  // compressed
    EXPECT_EQ(read_block(image, BlockKind::A, 0), first);
    const auto two = write_block(image, BlockKind::A, 0, second);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (SaveCopy{0, 0, two->length, 2}));
    EXPECT_EQ(list_copies(image, BlockKind::A, 0), (std::vector<SaveCopy>{*two, *one}));
    EXPECT_EQ(read_block(image, BlockKind::A, 0), second);
    EXPECT_EQ(image.size(), 262144u);

    // The header as laid out: magic, length, serial, the word 3, the payload's digest.
    const ByteSpan header = ByteSpan(image).subspan(2592, 32);
    EXPECT_EQ(load_u32(header.data()), 0x10190573u);
    EXPECT_EQ(load_u32(header.data() + 4), one->length);
    EXPECT_EQ(load_u16(header.data() + 10), 3);
    const Sha1Digest digest = sha1(ByteSpan(image).subspan(2592 + 32, one->length));
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), header.begin() + 12));

    // An entry of a kind with many: E 37 lies at its base plus 37 strides.
    const auto e = write_block(image, BlockKind::E, 37, plain_block(BlockKind::E, 3));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->offset, 149504u + 37 * 288);
    EXPECT_EQ(read_block(image, BlockKind::E, 36), std::nullopt);
}

TEST(SaveImage, TheNewestCopyBySerial) {
    struct Case {
        u16 serial0, serial1;
        u32 newest;     // the copy read
        u32 next_copy;  // where the next write goes
        u16 next_serial;
    };
    const Case cases[] = {
        {65535, 1, 1, 0, 2},                                 // the serials wrap
        {1, 65535, 0, 1, 2},       {5, 5, 0, 1, 6},          // equal: copy 0
        {5, 6, 1, 0, 7},           {65534, 65535, 1, 0, 1},  // after 65,535 comes 1, never 0
        {0x8000, 0, 0, 1, 0x8001},                           // exactly half way: not newer
    };
    for (const Case& c : cases) {
        SaveImage image = new_save_image();
        const auto copy1 = write_block(image, BlockKind::C, 0, plain_block(BlockKind::C, 1));
        const auto copy0 = write_block(image, BlockKind::C, 0, plain_block(BlockKind::C, 0));
        ASSERT_TRUE(copy0 && copy1);
        set_serial(image, *copy0, c.serial0);
        set_serial(image, *copy1, c.serial1);
        const auto newest = newest_copy(image, BlockKind::C, 0);
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->copy, c.newest) << c.serial0 << " " << c.serial1;
        EXPECT_EQ(read_block(image, BlockKind::C, 0), plain_block(BlockKind::C, u8(c.newest)));
        const auto next = write_block(image, BlockKind::C, 0, plain_block(BlockKind::C, 9));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->copy, c.next_copy) << c.serial0 << " " << c.serial1;
        EXPECT_EQ(next->serial, c.next_serial) << c.serial0 << " " << c.serial1;
    }
}

TEST(SaveImage, DamagedCopies) {
    SaveImage image = new_save_image();
    const Bytes older = plain_block(BlockKind::D, 1), newer = plain_block(BlockKind::D, 2);
    const SaveCopy copy1 = write_block(image, BlockKind::D, 0, older).value();
    const SaveCopy copy0 = write_block(image, BlockKind::D, 0, newer).value();
    const SaveImage intact = image;

    // A bad digest on the higher serial: the other copy is read, and written over next.
    image[copy0.offset + 32] ^= 1;
    EXPECT_EQ(list_copies(image, BlockKind::D, 0), (std::vector<SaveCopy>{copy1}));
    EXPECT_EQ(read_block(image, BlockKind::D, 0), older);
    EXPECT_EQ(write_block(image, BlockKind::D, 0, newer).value().copy, 0u);

    // Header lengths outside 1 to 262,144, and a wrong magic, make a copy absent.
    const auto put_u32 = [](SaveImage& bytes, u64 at, u32 value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<u8>(value >> (8 * i));
    };
    for (const auto& [at, value] : std::initializer_list<std::pair<u64, u32>>{
             {4, 0}, {4, 262145}, {4, 0xFFFFFFFF}, {0, 0x10190574}}) {
        image = intact;
        put_u32(image, copy0.offset + at, value);
        EXPECT_EQ(list_copies(image, BlockKind::D, 0), (std::vector<SaveCopy>{copy1})) << value;
    }

    // The newest copy has a good digest but decodes to the wrong size: the entry is absent,
    // although the older copy is intact.
    image = intact;
    const Bytes short_block(block_packed_size(BlockKind::D) - 1, 0);
    const SaveCopy bad = write_payload(image, BlockKind::D, 0, test::lz10_encode(short_block));
    EXPECT_EQ(bad.copy, 1u);
    EXPECT_EQ(list_copies(image, BlockKind::D, 0).size(), 2u);
    EXPECT_EQ(read_block(image, BlockKind::D, 0), std::nullopt);
}

TEST(SaveImage, StoredAndCompressedPayloads) {
    const u32 packed = block_packed_size(BlockKind::A);
    Bytes raw = random_bytes(packed, 3);
    raw[0] = 0x10;  // looks like a stream, but a payload of the packed size is taken as it is
    const Bytes plain = plain_block(BlockKind::A, 7);
    Bytes stream_to_long = test::lz10_encode(Bytes(packed + 1, 0));
    struct Case {
        Bytes payload;
        std::optional<Bytes> block;
    };
    const Case cases[] = {
        {raw, raw},
        {test::lz10_encode(plain), plain},
        {Bytes(packed + 1, 0), std::nullopt},                 // stored, but not the packed size
        {stream_to_long, std::nullopt},                       // decodes to 781 bytes
        {Bytes{0x10, 0x0C, 0x03, 0x00, 0x00}, std::nullopt},  // a stream that ends early
    };
    for (const Case& c : cases) {
        SaveImage image = new_save_image();
        write_payload(image, BlockKind::A, 0, c.payload);
        EXPECT_EQ(read_block(image, BlockKind::A, 0), c.block) << c.payload.size();
    }
}

TEST(SaveImage, ImagesOfOtherLengths) {
    // 100,000 bytes: the copies of kinds from C on lie past its end.
    SaveImage image(100000, 0xFF);
    const SaveCopy b = write_block(image, BlockKind::B, 2, plain_block(BlockKind::B, 2)).value();
    EXPECT_EQ(image.size(), 100000u);  // B 2 copy 1 ends inside
    EXPECT_EQ(read_block(image, BlockKind::B, 2), plain_block(BlockKind::B, 2));
    EXPECT_EQ(b.offset, 54432u + 2 * 16416);
    SaveImage cut = image;
    cut.resize(b.offset + 32 + b.length - 1);  // the payload's last byte missing
    EXPECT_TRUE(list_copies(cut, BlockKind::B, 2).empty());
    cut.resize(b.offset + 7);  // not even the header's first 8 bytes
    EXPECT_TRUE(list_copies(cut, BlockKind::B, 2).empty());

    const SaveCopy f = write_block(image, BlockKind::F, 2, plain_block(BlockKind::F, 5)).value();
    EXPECT_EQ(f.offset, 194528u + 2 * 5408);
    ASSERT_EQ(image.size(), f.offset + 32 + f.length);  // grown to the copy's end
    EXPECT_TRUE(std::all_of(image.begin() + 100000, image.begin() + static_cast<long>(f.offset),
                            [](u8 byte) { return byte == 0xFF; }));
    EXPECT_EQ(read_block(image, BlockKind::F, 2), plain_block(BlockKind::F, 5));

    // The program's backup memory: 524,288 erased bytes, no copies, and no shrinking.
    SaveImage backup(524288, 0xFF);
    for (const BlockKind kind : block_kinds)
        for (u32 i = 0; i < block_layout(kind).entries; ++i)
            EXPECT_TRUE(list_copies(backup, kind, i).empty());
    ASSERT_TRUE(write_block(backup, BlockKind::F, 2, plain_block(BlockKind::F, 1)));
    EXPECT_EQ(backup.size(), 524288u);
}

TEST(SaveImage, BlocksThatDoNotShrink) {
    // A: no shorter stream, so the packed bytes are stored as they are.
    SaveImage image = new_save_image();
    const Bytes a = random_bytes(780, 1);
    EXPECT_EQ(lz10_compress(a), std::nullopt);
    const auto copy = write_block(image, BlockKind::A, 0, a);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->length, 780u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), image.begin() + 2592 + 32));
    EXPECT_EQ(read_block(image, BlockKind::A, 0), a);

    // B: 17,660 bytes stored raw would run into the next slot; refused, nothing written.
    const SaveImage before = image;
    const auto refused = write_block(image, BlockKind::B, 0, random_bytes(17660, 2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "save: B payload of 17660 bytes does not fit its slot of 16384");
    EXPECT_EQ(image, before);
    // The limit itself fits.
    EXPECT_TRUE(block_payload(BlockKind::C, random_bytes(256, 3)));
    EXPECT_FALSE(block_payload(BlockKind::C, random_bytes(257, 3)));
}

TEST(SaveImage, PackedBytesOfAnotherLengthAreRefused) {
    // Such a copy would pass its checksum yet read as absent, and a second one would go over
    // the older good copy: both copies lost. Refused, the image unchanged.
    SaveImage image = new_save_image();
    ASSERT_TRUE(write_block(image, BlockKind::E, 5, plain_block(BlockKind::E, 1)));
    const SaveImage before = image;
    for (const std::size_t size : {std::size_t{0}, std::size_t{209}, std::size_t{211}}) {
        const auto refused = write_block(image, BlockKind::E, 5, Bytes(size, 7));
        ASSERT_FALSE(refused) << size;
        EXPECT_EQ(refused.error().text,
                  fmt::format("save: E block of {} bytes, expected 210", size));
        EXPECT_EQ(image, before) << size;
    }
    EXPECT_EQ(read_block(image, BlockKind::E, 5), plain_block(BlockKind::E, 1));
}

TEST(SaveImage, CompressorOutput) {
    for (const u8 b : {u8{0}, u8{0x5A}}) {
        EXPECT_EQ(lz10_compress(Bytes(20, b)),
                  (Bytes{0x10, 0x14, 0x00, 0x00, 0x20, b, b, 0xF0, 0x01}));
    }
    EXPECT_EQ(lz10_compress(Bytes{}), (Bytes{0x10, 0, 0, 0}));
    EXPECT_EQ(lz10_compress(Bytes{7}), std::nullopt);
    // A match reaches exactly 4,096 bytes back, and no farther: 18 distinct bytes, zeros, and
    // the 18 bytes again 4,096 or 4,097 bytes after the first.
    Bytes key(18);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(i + 1);
    std::array<std::size_t, 2> sizes{};
    for (const std::size_t distance : {4096u, 4097u}) {
        Bytes input(distance + key.size(), 0);
        std::copy(key.begin(), key.end(), input.begin());
        std::copy(key.begin(), key.end(), input.begin() + static_cast<long>(distance));
        const auto stream = lz10_compress(input);
        ASSERT_TRUE(stream);
        EXPECT_EQ(lz10_decompress(*stream), input);
        sizes[distance - 4096] = stream->size();
        if (distance == 4096)
            EXPECT_EQ(Bytes(stream->end() - 2, stream->end()), (Bytes{0xFF, 0xFF}));  // 18 at 4,096
        else
            EXPECT_EQ(stream->back(), 18);  // the second copy is written as literals
    }
    EXPECT_GT(sizes[1], sizes[0] + 15);
}

TEST(SaveImage, CompressorMatchesThePlainSearchAndRoundTrips) {
    std::vector<std::pair<std::string, Bytes>> inputs{
        {"random", random_bytes(17660, 7)},
        {"zeros", Bytes(17660, 0)},
        {"short", Bytes{1, 2, 1, 2, 1, 2, 1}},
        {"game-like", test::mixed_plain_data(17660, 3, 18)},
        {"game-like long runs", test::mixed_plain_data(9000, 4, 300)},
    };
    Bytes pattern(17660);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<u8>("kalimora"[i % 8]);
    inputs.emplace_back("pattern", pattern);
    // Two byte values: many candidates start with the byte to match.
    Bytes two(6000);
    std::mt19937 rng(11);
    for (u8& b : two) b = static_cast<u8>(rng() % 2);
    inputs.emplace_back("two values", two);
    for (std::size_t size = 0; size < 40; ++size)
        inputs.emplace_back("small " + std::to_string(size), Bytes(size, 3));

    for (const auto& [name, input] : inputs) {
        const auto fast = lz10_compress(input);
        EXPECT_EQ(fast, plain_search_compress(input)) << name;
        if (!fast) continue;
        const auto decoded = lz10_decompress(*fast);
        ASSERT_TRUE(decoded) << name;
        EXPECT_EQ(*decoded, input) << name;
    }
}

TEST(SaveImage, SaveFiles) {
    test::TempFolder dir;
    const Bytes odd_length(1234, 0x42);
    ASSERT_TRUE(write_save_file(dir / "s.sav", odd_length));
    EXPECT_EQ(read_save_file(dir / "s.sav"), odd_length);
    const auto missing = read_save_file(dir / "none.sav");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with((dir / "none.sav").string() + ": "))
        << missing.error().text;
    const auto unwritable = write_save_file(dir / "no/such/folder.sav", odd_length);
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().text.find("no/such/folder.sav"), std::string::npos);
}

}  // namespace
}  // namespace km::scene
