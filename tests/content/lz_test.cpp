#include <gtest/gtest.h>

#include <random>

#include "content/bytes.hpp"
#include "content/lz.hpp"
#include "support/lz_encode.hpp"

namespace km {
namespace {

using test::Data;

Data mixed_data(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Data data;
    while (data.size() < size) {
        switch (rng() % 3) {
            case 0:  // literals
                for (int i = 0; i < 5; ++i) data.push_back(static_cast<u8>(rng()));
                break;
            case 1:  // a run
                data.insert(data.end(), 3 + rng() % 40, static_cast<u8>(rng()));
                break;
            default:  // repeat something earlier
                if (data.size() > 8) {
                    const std::size_t from = rng() % data.size(), length = 3 + rng() % 60;
                    for (std::size_t i = 0; i < length; ++i)
                        data.push_back(data[from + i % (data.size() - from)]);
                }
        }
    }
    data.resize(size);
    return data;
}

TEST(ByteReaders, ReadsInsideAndFailsPastTheEnd) {
    const Data bytes{0x11, 0x22, 0x33};
    EXPECT_EQ(read_u16_at(bytes, 1).value(), 0x3322);
    EXPECT_EQ(read_u16_at(bytes, 2).error().text, "read past end at 0x2");
    EXPECT_EQ(read_u8_at(bytes, 3).error().text, "read past end at 0x3");
    EXPECT_EQ(read_i16_at(Data{0xFE, 0xFF}, 0).value(), -2);
    EXPECT_EQ(read_i32_at(Data{0xFF, 0xFF, 0xFF, 0xFF}, 0).value(), -1);
    EXPECT_EQ(read_u32_at(Data(28, 0), 28).error().text, "read past end at 0x1c");
    // A position near 2^64 fails rather than wrapping round to the start.
    EXPECT_FALSE(read_u32_at(bytes, ~u64{0} - 1).has_value());
    EXPECT_FALSE(read_u16_at(bytes, ~u64{0}).has_value());
}

TEST(Hex, AppendsLowerCaseDigits) {
    std::string text = "x";
    append_hex(Data{0x00, 0xAB, 0x10}, text);
    EXPECT_EQ(text, "x00ab10");
}

TEST(Lz10, HandMadeStreams) {
    // Size 0: empty even with no flag byte.
    EXPECT_EQ(lz10_decompress(Data{0x10, 0, 0, 0}).value(), Data{});
    // 'a', then a copy of 5 with displacement field 0: a run of the previous byte.
    EXPECT_EQ(lz10_decompress(Data{0x10, 6, 0, 0, 0x40, 'a', 0x20, 0x00}).value(), Data(6, 'a'));
    // The last copy passes the size: lz10 keeps all of it, lz cuts to the size.
    const Data over{0x10, 4, 0, 0, 0x40, 'b', 0xF0, 0x00};
    EXPECT_EQ(lz10_decompress(over)->size(), 19u);
    EXPECT_EQ(lz_decompress(over).value(), Data(4, 'b'));
    // A displacement field equal to the output length reads before the start.
    EXPECT_FALSE(lz10_decompress(Data{0x10, 4, 0, 0, 0x40, 'a', 0x00, 0x01}));
    // Cut short, wrong type, too short.
    EXPECT_FALSE(lz10_decompress(Data{0x10, 4, 0, 0, 0x00, 'a'}));
    EXPECT_FALSE(lz10_decompress(Data{0x11, 0, 0, 0}));
    EXPECT_FALSE(lz_decompress(Data{0x10, 0, 0}));
    EXPECT_FALSE(lz_decompress(Data{0x12, 0, 0, 0}));
}

TEST(Lz11, CopyForms) {
    // Nibble 1 form with d = 0x10, e = 0, f = 0: 273 copies of the previous byte.
    const Data long_form{0x11, 0x12, 0x01, 0, 0x40, 'z', 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(lz_decompress(long_form).value(), Data(274, 'z'));
    // Nibble 0 form: count ((0 << 4) | 1) + 0x11 = 18.
    const Data middle_form{0x11, 19, 0, 0, 0x40, 'y', 0x00, 0x10, 0x00};
    EXPECT_EQ(lz_decompress(middle_form).value(), Data(19, 'y'));
    // Short form: count (d >> 4) + 1.
    EXPECT_EQ(lz_decompress(Data{0x11, 4, 0, 0, 0x40, 'x', 0x20, 0x00}).value(), Data(4, 'x'));
    // A token cut short inside the input.
    EXPECT_FALSE(lz_decompress(Data{0x11, 30, 0, 0, 0x40, 'x', 0x10, 0x00}));
}

TEST(Lz, RoundTripsThroughTheTestEncoders) {
    for (std::size_t size : {1u, 17u, 4096u, 70000u}) {
        const Data plain = mixed_data(size, static_cast<unsigned>(size));
        EXPECT_EQ(lz_decompress(test::lz10_encode(plain)).value(), plain) << size;
        EXPECT_EQ(lz_decompress(test::lz11_encode(plain)).value(), plain) << size;
        const auto raw = lz10_decompress(test::lz10_encode(plain)).value();
        EXPECT_EQ(Data(raw.begin(), raw.begin() + static_cast<long>(size)), plain);
    }
    const Data long_run(100000, 7);
    EXPECT_EQ(lz_decompress(test::lz11_encode(long_run)).value(), long_run);
}

TEST(Blz, FooterCases) {
    const auto damaged = ExtractError::damaged("BLZ stream");
    // C = 0 and G = 0: the span comes back unchanged; bytes past `end` are not part of it.
    Data span{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 99};
    EXPECT_EQ(blz_decompress(span, 12).value(), Data(span.begin(), span.begin() + 12));
    // C = 0 with G > 0 fails.
    Data grows{1, 2, 3, 4, 0, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(blz_decompress(grows, 12).error(), damaged);
    EXPECT_EQ(blz_decompress(Data(7, 0), 7).error(), damaged);
    EXPECT_EQ(blz_decompress(Data(8, 0), 9).error(), damaged);
    // A footer larger than the span, and a growth past the output limit.
    EXPECT_EQ(blz_decompress(Data{0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, 12).error(), damaged);
    Data huge{0, 0, 0, 0, 12, 0, 0, 8, 0, 0, 0, 0x40};
    EXPECT_EQ(blz_decompress(huge, 12).error(), damaged);
    EXPECT_EQ(damaged.display(), "the ROM looks damaged (BLZ stream)");
}

TEST(Blz, RoundTripsThroughTheTestEncoder) {
    for (std::size_t size : {64u, 1000u, 50000u}) {
        const Data plain = mixed_data(size, 99 + static_cast<unsigned>(size));
        Data packed = test::blz_encode(plain);
        ASSERT_LT(packed.size(), plain.size());
        EXPECT_EQ(blz_decompress(packed, packed.size()).value(), plain) << size;
        // Truncating the stream is caught.
        packed[packed.size() - 8] = static_cast<u8>(packed[packed.size() - 8] + 1);
        EXPECT_FALSE(blz_decompress(packed, packed.size()).has_value());
    }
}

}  // namespace
}  // namespace km

#include "platform/files.hpp"
#include "support/run.hpp"

namespace km {
namespace {

TEST(KmdevLz, DecodesAFileToStandardOutput) {
    const fs::path dir = fs::path(TEST_BINARY_DIR) / "scratch" / "kmdev_lz";
    fs::create_directories(dir);
    const Data plain = mixed_data(5000, 5);
    ASSERT_TRUE(write_file_whole(dir / "a.lz10", test::lz10_encode(plain)));
    ASSERT_TRUE(write_file_whole(dir / "a.blz", test::blz_encode(plain)));
    for (const char* command : {"lz", "lz10"}) {
        const auto run = test::run_program(KMDEV_PATH, {command, (dir / "a.lz10").string()});
        EXPECT_EQ(run.exit_code, 0) << command;
        EXPECT_EQ(run.out.substr(0, plain.size()), std::string(plain.begin(), plain.end()))
            << command;
    }
    const auto blz = test::run_program(KMDEV_PATH, {"blz", (dir / "a.blz").string()});
    EXPECT_EQ(blz.out, std::string(plain.begin(), plain.end()));
    ASSERT_TRUE(write_file_whole(dir / "bad", Data{1, 2, 3}));
    const auto bad = test::run_program(KMDEV_PATH, {"blz", (dir / "bad").string()});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "the file looks damaged (BLZ stream)\n");

    // Valid streams of length 0 print nothing.
    const std::pair<const char*, Data> empty[] = {
        {"lz", Data{0x10, 0, 0, 0}}, {"lz", Data{0x11, 0, 0, 0}}, {"lz10", Data{0x10, 0, 0, 0}}};
    for (const auto& [command, stream] : empty) {
        ASSERT_TRUE(write_file_whole(dir / "empty", stream));
        const auto run = test::run_program(KMDEV_PATH, {command, (dir / "empty").string()});
        EXPECT_EQ(run.exit_code, 0) << command << " " << int{stream[0]} << ": " << run.err;
        EXPECT_EQ(run.out, "") << command;
    }
}

}  // namespace
}  // namespace km
