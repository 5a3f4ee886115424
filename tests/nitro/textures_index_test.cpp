/*
 * Tests the textures index built from model files and from bundle files. Model files are found by
 * their block magic, not their extension. Bundle files hold fixed-size records that pair texels
 * with palettes. The expected keys are recomputed with texture_key from the same bytes the index
 * reads. So the tests check which texture and palette pairs get keys, and under what names, rather
 * than the hash itself. The JSON writer and loader are then checked against the built map.
 */
#include <gtest/gtest.h>

#include "assets_fixture.hpp"
#include "nitro/assetindex.hpp"
#include "nitro/nns3d.hpp"
#include "platform/files.hpp"
#include "render3d/texture.hpp"
#include "support/nitro_writer.hpp"

namespace km {
namespace {

using test::Data;
using NameMap = std::map<u64, std::string>;

// Size codes of 1 at bits 20 and 23 make a 16x16 texture. The format sits at bit 26 and the
// offset, in 8-byte units, in the low bits.
constexpr u32 param(u32 format, u32 offset_units = 0) {
    return offset_units | (1u << 20) | (1u << 23) | (format << 26);
}

// Values wrap to 8 bits, giving each seed its own repeating pattern of data.
Data bytes_of(std::size_t n, u8 seed) {
    Data d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<u8>(seed + i * 13);
    return d;
}

using TexturesIndexTest = test::AssetsFixture;

TEST_F(TexturesIndexTest, ModelFilesAndBundles) {
    // obj/box: a 16-colour texture "lid" with three palettes, a direct-colour "sky", a format-0
    // "none". The texel area holds lid's 16x16 4-bit texels (128 bytes) then sky's.
    test::Tex0Plan box;
    // Sky's offset of 16 units is 16 * 8 = 128 bytes, just past lid's 128 bytes of 4-bit texels.
    box.textures = {{"lid", param(3)}, {"sky", param(7, 16)}, {"none", param(0)}};
    // Palette offsets 0, 4 and 8 units are bytes 0, 32 and 64 of the palette data.
    box.palettes = {{"pa", 0}, {"pb", 4}, {"pc", 8}};
    box.texture_data = bytes_of(128 + 512, 1);
    box.palette_data = bytes_of(96, 50);
    const Data box_file = test::nitro3d_file("BMD0", {test::tex0_block(box)});
    // The unusual extension is indexed anyway because the file starts with BMD0. The XMD0 file
    // below is not.
    put("obj/box.weird", box_file);

    // obj/chest: another "lid" with its own parameter; no palettes, so no key of its own.
    test::Tex0Plan chest;
    chest.textures = {{"lid", param(2) | (1u << 29)}};
    chest.texture_data = bytes_of(64, 7);
    put("obj/chest.nsbtx", test::nitro3d_file("BTX0", {test::tex0_block(chest)}));
    put("obj/fake.nsbmd", Data{'X', 'M', 'D', '0', 0, 0, 0, 0});

    // A bundle: a palette record lid_02.tmbpl and a texture record lid_02.
    const Data loose_texels = bytes_of(40, 90), loose_palette = bytes_of(32, 120);
    // Record offsets are absolute positions in the file, so the payload begins after a header
    // sized for two records.
    const std::size_t data_at = test::bundle_header_size(2);
    Data payload = loose_texels;
    payload.insert(payload.end(), loose_palette.begin(), loose_palette.end());
    const Data name_field(std::string_view("lid_02.tmbpl").begin(),
                          std::string_view("lid_02.tmbpl").end());
    // The first record names a palette of 32 bytes at data_at + 40. The second is a texture record
    // whose texels are the 40 bytes at data_at and whose palette is that same spot.
    put("pack/bundle.bin",
        test::bundle_file({{static_cast<u32>(data_at + 40), 32, name_field},
                           {0, 0,
                            test::texture_record_field("lid_02", static_cast<u32>(data_at),
                                                       static_cast<u32>(data_at + 40), 40, 32)}},
                          payload));

    const auto index = build_textures_index(content_);

    const ByteSpan file(box_file);
    const auto tex0_at = read_nitro_3d_blocks(file)->at("TEX0").offset;
    const auto set = parse_tex0(std::make_shared<const Bytes>(box_file), tex0_at).value();
    const ByteSpan texels = tail_from(file, set.texture_data);
    std::map<u64, std::string> expected;
    // A paletted texture gets one key per palette, named texture@palette.
    for (auto [name, offset] : {std::pair{"pa", 0}, {"pb", 32}, {"pc", 64}})
        expected[texture_key(param(3), texels, {}, tail_from(file, set.palette_data + offset))] =
            std::string("obj/box/lid@") + name;
    // The direct-colour texture takes no palette and keeps its plain name.
    expected[texture_key(param(7, 16), tail_from(file, set.texture_data + 128), {}, {})] =
        "obj/box/sky";
    // Bundle keys: with box's parameter (chest's "lid" never got a key, so it is not listed).
    expected.try_emplace(texture_key(param(3), texels, {}, loose_palette), "obj/box/lid@lid_02");
    expected.try_emplace(texture_key(param(3), loose_texels, {}, loose_palette), "obj/box/lid_02");

    std::map<u64, std::string> actual;
    // Only the names are compared; the entries may hold more than a name.
    for (const auto& [key, entry] : index) actual[key] = entry.name;
    EXPECT_EQ(actual, expected);

    fs::create_directories(content_ / "index");
    ASSERT_TRUE(
        write_file_whole(content_ / "index" / "textures.json", textures_index_to_json(index)));
    const TexturesIndex loaded = load_textures_index(content_);
    EXPECT_EQ(NameMap(loaded.begin(), loaded.end()), expected);
}

TEST_F(TexturesIndexTest, BundleLimits) {
    // Record counts 4,095 (read) and 4,096 / 0 (not read), and record size 40 only.
    const auto bundle = [](u32 count, u32 size) {
        // The layout is an 8-byte header with the record count in bytes 0 and 1, little-endian,
        // and the record size in byte 4, followed by 40 bytes per record.
        Data d(8 + 40 * static_cast<std::size_t>(count), 0);
        d[0] = static_cast<u8>(count), d[1] = static_cast<u8>(count >> 8);
        d[4] = static_cast<u8>(size);
        return d;
    };
    test::Tex0Plan plan;
    plan.textures = {{"t", param(7)}};
    plan.texture_data = bytes_of(512, 3);
    put("m/t.nsbtx", test::nitro3d_file("BTX0", {test::tex0_block(plan)}));
    const Data loose = bytes_of(16, 1);
    for (auto [count, size, keys] :
         {std::tuple{4095u, 40u, 2u}, {4096u, 40u, 1u}, {0u, 40u, 1u}, {1u, 36u, 1u}}) {
        Data file = bundle(count, size);
        if (count > 0) {
            // Texel and palette offsets both equal the file size before the 16 loose bytes are
            // appended, so both point at those bytes. The field goes 16 bytes in, 8 bytes into the
            // first record.
            const Data field = test::texture_record_field("t_1", static_cast<u32>(file.size()),
                                                          static_cast<u32>(file.size()), 16, 16);
            std::copy(field.begin(), field.end(), file.begin() + 16);
        }
        file.insert(file.end(), loose.begin(), loose.end());
        put("b/bundle.bin", file);
        EXPECT_EQ(build_textures_index(content_).size(), keys) << count << " " << size;
    }
}

TEST_F(TexturesIndexTest, LoadingSkipsBadMembers) {
    fs::create_directories(content_ / "index");
    ASSERT_TRUE(
        write_file_whole(content_ / "index" / "textures.json",
                         std::string(R"({"00ff": "a", "ff": "b", "zz": "c", "1": 5, "+2": "d"})")));
    const TexturesIndex loaded = load_textures_index(content_);
    // 00ff and ff are the same key, so the later b replaces a. The non-hex key and the non-string
    // value are skipped, and the plus sign is accepted.
    EXPECT_EQ(NameMap(loaded.begin(), loaded.end()), (NameMap{{0xff, "b"}, {2, "d"}}));
    ASSERT_TRUE(write_file_whole(content_ / "index" / "textures.json", std::string("[]")));
    EXPECT_TRUE(load_textures_index(content_).empty());
    EXPECT_EQ(textures_index_to_json({}), "{}");
}

}  // namespace
}  // namespace km

#include "support/run.hpp"

namespace km {
namespace {

TEST_F(TexturesIndexTest, AssetIndexProgramWritesBothFiles) {
    test::Tex0Plan plan;
    plan.textures = {{"t", param(7)}};
    plan.texture_data = bytes_of(512, 3);
    put("m/t.nsbtx", test::nitro3d_file("BTX0", {test::tex0_block(plan)}));
    put("bg/a.ncgr", test::ncgr_file(bytes_of(256, 1)));
    put("bg/b.nscr", test::nscr_file(bytes_of(512, 2)));
    const auto run = test::run_program(ASSET_INDEX_PATH, {content_.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const TexturesIndex textures = load_textures_index(content_);
    ASSERT_EQ(textures.size(), 1u);
    // Names are the asset name without extension followed by the texture name.
    EXPECT_EQ(textures.begin()->second, "m/t/t");
    const PlanesIndex planes = load_planes_index(content_);
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_EQ(planes.begin()->second.at(0).second, "bg/b");
    // The program's planes file loads back equal to a fresh build over the same folder.
    EXPECT_EQ(planes, build_planes_index(content_));
    // Without a content folder argument the program exits with status 1.
    EXPECT_EQ(test::run_program(ASSET_INDEX_PATH, {}).exit_code, 1);
}

}  // namespace
}  // namespace km
