/*
 * Writes the scene fixture's resource files below a content folder and puts the text-selection
 * bytes into the static image. write_scene_resource_fixture writes, in order, the text resource,
 * three identical hair files, the model label and block bundle files, and the backdrop files.
 * put_scene_resource_tables works on the image instead, placing each heroine's name byte, her
 * nickname table and the text speeds. Every number in the written files goes through append_u16 or
 * append_u32, so all of them are little-endian.
 */
#include "support/scene_resource_fixture.hpp"

#include <fmt/format.h>

#include "support/archive_writer.hpp"
#include "support/nitro_writer.hpp"
#include "support/temp_folder.hpp"

namespace km::test {
namespace {

constexpr std::array<u32, 3> heroine_name_addresses{0x2102994, 0x2102996, 0x2102998};
// Pairs of (table address, table length in bytes). Each byte of a table is filled from
// fixture_nickname_entry.
constexpr std::array<std::pair<u32, u32>, 3> nickname_tables{
    {{0x21029C2, 34}, {0x21029EF, 34}, {0x2102A1C, 38}}};
constexpr u32 text_speeds_address = 0x21274E0;

// Tiles of a 384 x 256 backdrop, 4 bits a pixel.
constexpr std::size_t backdrop_tiles = 48 * 32;
// At 4 bits a pixel, an 8 x 8 tile takes 64 * 4 / 8 = 32 bytes, so a backdrop's characters take
// 1536 * 32 = 49152 bytes.
constexpr std::size_t tile_bytes = 32;

// Copies the bytes into a std::string because write_test_file takes text.
void write_data(const std::filesystem::path& path, const Data& bytes) {
    write_test_file(path, std::string(bytes.begin(), bytes.end()));
}

// Low byte first, and only the low 16 bits are kept: 0x1234 is written as 34 12.
void append_u16(Data& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The low half goes first, so 0xA0000020 is written as 20 00 00 A0.
void append_u32(Data& out, std::uint32_t value) {
    append_u16(out, value & 0xFFFF);
    append_u16(out, value >> 16);
}

// Layout: a u32 count, then 8 bytes for each entry (u32 event, u16 number, u16 0xFFFF). The count
// is written exactly as given, not taken from entries.size(), so a file can claim more entries
// than it holds.
Data event_file(std::uint32_t count,
                const std::vector<std::pair<std::uint32_t, std::uint16_t>>& entries) {
    Data out;
    append_u32(out, count);
    for (const auto& [event, number] : entries) {
        append_u32(out, event);
        append_u16(out, number);
        append_u16(out, 0xFFFF);
    }
    return out;
}

// A u32 count N followed by N u32 thresholds; the class-6 file comes to 4 + 3 * 4 = 16 bytes.
template <std::size_t N>
Data threshold_file(const std::array<std::uint32_t, N>& thresholds) {
    Data out;
    append_u32(out, static_cast<std::uint32_t>(N));
    for (const std::uint32_t t : thresholds) append_u32(out, t);
    return out;
}

// Builds {"records": [{}, ..., {"base": 60500, "mode": 5, "param": 2}], "archives": [...]}: 143
// records, and only the last one, index 142, has fields. The doubled braces are fmt escapes for
// literal braces.
std::string bg_select_json() {
    std::string records;
    for (int k = 0; k < 143; ++k) {
        if (k != 0) records += ", ";
        records += k == 142 ? fmt::format(R"({{"base": {}, "mode": 5, "param": 2}})",
                                          fixture_record_142_base)
                            : "{}";
    }
    std::string archives;
    // A separator goes before every name except the first, which is why the same string is tested
    // for emptiness.
    for (const char* name : fixture_backdrop_archives)
        archives += fmt::format("{}\"{}\"", archives.empty() ? "" : ", ", name);
    return fmt::format(R"({{"records": [{}], "archives": [{}]}})", records, archives);
}

void write_backdrops(const std::filesystem::path& content) {
    write_test_file(content / "engine/bg_select.json", bg_select_json());
    const std::filesystem::path arc = content / "assets/arc";
    write_data(arc / "tmx_bbin.arc/0000.bin",
               event_file(2, {{fixture_event_in_both, 20001}, {0xA0000020, 146}}));
    // The count says 3, but after the two full entries only one u32 follows, so the file ends 4
    // bytes into its third 8-byte entry.
    Data second = event_file(3, {{fixture_event_in_both, 50}, {fixture_event_in_second, 142}});
    append_u32(second, 0xA0000040);
    write_data(arc / "tmx_bbin.arc/0001.bin", second);
    write_data(arc / "bg_file_no_06.bin", threshold_file(fixture_class6_thresholds));
    write_data(arc / "bg_file_no_02.bin", threshold_file(fixture_class2_thresholds));

    const std::filesystem::path town = arc / "bg_town.bin";
    // 0x11 puts colour index 1 in both nibbles of every byte, so every pixel of every tile uses
    // palette colour 1.
    const Data characters(backdrop_tiles * tile_bytes, 0x11);  // colour 1 everywhere
    for (std::size_t i = 0; i < fixture_backdrop_colours.size(); ++i) {
        // Backdrop i takes files 3i to 3i + 2; for i = 1 these are 0003.ncgr, 0004.nclr and
        // 0005.nscr.
        const auto name = [&](std::size_t k, const char* extension) {
            return town / fmt::format("{:04}.{}", 3 * i + k, extension);
        };
        write_data(name(0, "ncgr"), ncgr_file(characters));
        // The palette lists 0 and then the backdrop's colour, so colour 1 is
        // fixture_backdrop_colours[i].
        write_data(
            name(1, "nclr"),
            nitro2d_file("NCLR", {{"PLTT", pltt_block(3, {0, fixture_backdrop_colours[i]})}}));
        // Every entry of the screen map is zero.
        write_data(name(2, "nscr"), nscr_file(Data(2048, 0)));
    }
}

// A u32 count, then 8 bytes for each entry: the i16 label (-5 is stored as 0xFFFB), key B, a
// filler byte 0xEE, key A, and three more 0xEE bytes. Key B comes before key A.
Data hair_file() {
    Data out;
    append_u32(out, static_cast<std::uint32_t>(fixture_hair_entries.size()));
    for (const FixtureHairEntry& entry : fixture_hair_entries) {
        append_u16(out, static_cast<std::uint16_t>(entry.label));
        out.push_back(static_cast<std::uint8_t>(entry.key_b));
        out.push_back(0xEE);
        out.push_back(static_cast<std::uint8_t>(entry.key_a));
        out.insert(out.end(), {0xEE, 0xEE, 0xEE});
    }
    return out;
}

// The base block bundles of the label files' first values, in both block archives; the base
// archive's bundle 6 is named with two parts only.
void write_model_blocks(const std::filesystem::path& arc) {
    // Each label file holds its first and second values as two u16s, 4 bytes in all.
    for (const FixtureModelLabel& label : fixture_model_labels) {
        Data file;
        append_u16(file, label.first);
        append_u16(file, label.second);
        write_data(arc / fmt::format("tm_model_label.arc/{:04}.bin", label.number), file);
        // Each label writes one bundle in each archive. For first value 3 the entries are named
        // "a_00_013_1.tmbsd" and "a_01_023_1.tmbsd"; a base bundle with first value 6 is named
        // "a_b" instead.
        for (const bool base : {true, false}) {
            const std::string entry = base && label.first == 6
                                          ? std::string("a_b")
                                          : fmt::format("a_{:02}_{:03}_1.tmbsd", base ? 0 : 1,
                                                        fixture_base_block(label.first, base));
            // Four bytes of data: no shading table, so the heroine's model ignores the bundle.
            write_data(
                arc / fmt::format("a_block3d_{:02}.arc/{:04}.bin", base ? 0 : 1, label.first),
                named_bundle({{entry, Data(4, 0)}}));
        }
    }
    // Label 4's file is 2 bytes long: only the first value, 3.
    Data short_label;
    append_u16(short_label, 3);
    write_data(arc / fmt::format("tm_model_label.arc/{:04}.bin", fixture_short_label), short_label);
}

}  // namespace

// For heroine h this puts one name byte at her name address, then her nickname table, then the
// text speeds as words 4 bytes apart.
void put_scene_resource_tables(SyntheticContent& image) {
    for (std::size_t h = 0; h < 3; ++h) {
        const Data entry{fixture_heroine_name_entries[h]};
        image.put_bytes(heroine_name_addresses[h], entry);
        const auto [address, choices] = nickname_tables[h];
        Data table(choices);
        // Byte v is (v + 1) % 3, so each table runs 1, 2, 0, 1, 2, 0, ... for its 34 or 38 bytes.
        for (u32 v = 0; v < choices; ++v) table[v] = fixture_nickname_entry(v);
        image.put_bytes(address, table);
    }
    // The five speeds land at 0x21274E0 through 0x21274F0.
    for (u32 i = 0; i < fixture_text_speeds.size(); ++i)
        image.put_word(text_speeds_address + 4 * i, fixture_text_speeds[i]);
}

void write_scene_resource_fixture(const std::filesystem::path& content) {
    write_data(content / "assets/text/gd_textres07_jpn.txrc", write_txrc(fixture_text_groups));
    // All three heroines get the same hair entries.
    for (int h = 0; h < 3; ++h)
        write_data(content / fmt::format("assets/fashion/fashion_hair_param_{}.bin", h),
                   hair_file());
    write_model_blocks(content / "assets/arc");
    write_backdrops(content);
}

}  // namespace km::test
