#include <gtest/gtest.h>

#include "nitro/bundle.hpp"
#include "support/nitro_writer.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::Data;

// A header of `count` records of `size` bytes and a table of that many zero records.
Data bundle_of(u32 count, u32 size, std::size_t table_records) {
    Data d(8 + 40 * table_records, 0);
    for (int i = 0; i < 4; ++i) {
        d[i] = static_cast<u8>(count >> (8 * i));
        d[4 + i] = static_cast<u8>(size >> (8 * i));
    }
    return d;
}

Data name_field(std::string_view text) {
    return Data(text.begin(), text.end());
}

TEST(Bundle, HeaderChecks) {
    struct Case {
        Data file;
        bool bundle;
    };
    const Case cases[] = {
        {bundle_of(1, 40, 0), false},        // 8 bytes: the record is missing
        {bundle_of(1, 40, 1), true},         // 48 bytes
        {bundle_of(0, 40, 0), false},        // no records
        {bundle_of(4096, 40, 4096), true},   // the most records
        {bundle_of(4097, 40, 4097), false},  // one too many
        {bundle_of(1, 32, 2), false},        // record sizes other than 40, table or not
        {bundle_of(1, 48, 2), false},       {Data(7, 0), false},
    };
    for (const Case& c : cases) {
        const auto entries = parse_bundle(c.file);
        EXPECT_EQ(entries.has_value(), c.bundle) << c.file.size();
        if (entries) {
            EXPECT_EQ(entries->size(), c.file.size() / 40);
        }
    }
    // The record limit is the caller's: the model archives' and the animation bundles'.
    EXPECT_FALSE(bundle_record_count(bundle_of(4096, 40, 4096), kModelBundleMaxRecords));
    EXPECT_EQ(bundle_record_count(bundle_of(4095, 40, 4095), kModelBundleMaxRecords), 4095u);
    EXPECT_FALSE(bundle_record_count(bundle_of(17, 40, 17), kAnimationBundleMaxRecords));
    EXPECT_EQ(bundle_record_count(bundle_of(16, 40, 16), kAnimationBundleMaxRecords), 16u);
}

TEST(Bundle, NamesAreLatin1UpToTheFirstZeroByte) {
    const Data full(32, 'x');
    Data leading_zero = name_field("name");
    leading_zero.insert(leading_zero.begin(), 0);
    const Data accented = {'c', 'a', 'f', 0xE9, 0, 'z'};
    const auto entries =
        parse_bundle(test::bundle_file({{0, 0, full}, {0, 0, leading_zero}, {0, 0, accented}}, {}));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, std::string(32, 'x'));
    EXPECT_EQ((*entries)[1].name, "");
    EXPECT_EQ((*entries)[2].name, "caf\xC3\xA9");  // U+00E9 as UTF-8
}

TEST(Bundle, RangesAreCutAtTheEndAndViewTheFile) {
    const std::size_t table = test::bundle_header_size(5);
    const Data payload = {1, 2, 3, 4, 5, 6};
    const auto length = static_cast<u32>(table + payload.size());
    const auto at = static_cast<u32>(table);
    const Data file = test::bundle_file({{length, 4, name_field("at_end")},
                                         {length + 1, 4, name_field("beyond")},
                                         {at + 4, 10, name_field("cut")},
                                         {at + 1, 3, name_field("one")},
                                         {at + 1, 3, name_field("two")}},
                                        payload);
    const auto entries = parse_bundle(file);
    ASSERT_TRUE(entries);
    const auto data = [&](std::size_t i) {
        const ByteSpan d = (*entries)[i].data;
        return Data(d.begin(), d.end());
    };
    EXPECT_EQ(data(0), Data{});
    EXPECT_EQ(data(1), Data{});
    EXPECT_EQ(data(2), (Data{5, 6}));
    EXPECT_EQ(data(3), (Data{2, 3, 4}));
    EXPECT_EQ(data(4), (Data{2, 3, 4}));
    // Both records of one range see the file's own bytes: nothing is copied, so thousands of
    // records over one large range cost no more than the file.
    EXPECT_EQ((*entries)[3].data.data(), file.data() + at + 1);
    EXPECT_EQ((*entries)[4].data.data(), file.data() + at + 1);
}

TEST(Bundle, TextureRecordName) {
    // The name is cut to 16 bytes before it is read; the ranges follow it.
    const Data field = test::texture_record_field("abcdefghijklmnop", 0x30, 0x50, 32, 8);
    const Data file = test::bundle_file({{0, 0, field}}, {});
    const auto records = read_bundle_records(file, kModelBundleMaxRecords);
    ASSERT_TRUE(records);
    const BundleRecord& record = (*records)[0];
    EXPECT_EQ(record.name, "abcdefghijklmnop0");  // the whole field up to its first zero byte
    EXPECT_EQ(bundle_texture_name(record), "abcdefghijklmnop");
    const BundleTextureRanges ranges = bundle_texture_ranges(record);
    EXPECT_EQ(ranges.texel_offset, 0x30u);
    EXPECT_EQ(ranges.palette_offset, 0x50u);
    EXPECT_EQ(ranges.texel_size, 32u);
    EXPECT_EQ(ranges.palette_size, 8u);
}

TEST(Bundle, KmdevListsEntries) {
    test::TempFolder folder;
    const auto path = (folder / "pack.bin").string();
    const Data bundle = test::named_bundle({{"walk.nsbca", Data(12, 1)}, {"walk.nsbva", {}}});
    test::write_test_file(path, std::string(bundle.begin(), bundle.end()));
    auto run = test::run_program(KMDEV_PATH, {"bundle", path});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "0 walk.nsbca 12\n1 walk.nsbva 0\n");

    const Data model = test::nitro3d_file("BMD0", {test::mdl0_block({test::sample_model()})});
    test::write_test_file(path, std::string(model.begin(), model.end()));
    run = test::run_program(KMDEV_PATH, {"bundle", path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "not a bundle\n");
}

}  // namespace
}  // namespace km
