/*
 * Reads the scene's text and model resources from the content folder and the static image.
 * `load_text_map` builds the numbered name texts from the text resource, the profile bytes and
 * tables in the image, falling back to defaults when there is no profile. `hair_label` looks up a
 * label in a heroine's fashion hair file, and the model label helpers read `tm_model_label` files,
 * whose first value also names the bundle `base_block_number` opens. Errors come back as Result
 * texts naming the file or number.
 */
#include "scene/resources.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "content/script.hpp"
#include "nitro/bundle.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace km::scene {
namespace {

// Each profile name field is a fixed slot of this many bytes.
constexpr u64 profile_name_size = 16;
// Hair file layout: a u32 count, then entries of this size, each with its label as an i16 at byte
// 0, key b at byte 2 and key a at byte 4.
constexpr u64 hair_entry_size = 8;

// The suffix of the player's form of address: heroine 1 uses the name alone.
constexpr std::string_view address_suffix(u32 heroine) {
    return heroine == 1 ? std::string_view{} : std::string_view{"くん"};
}

// Entry `index` of a group: the group's cells in row order, as text; empty when the group or
// the entry does not exist.
std::string group_entry(const TxrcResource& resource, u64 group, u64 index) {
    // The index runs on across rows: with rows of 3 and 2 cells, index 4 skips the first row and
    // gives cell 1 of the second.
    if (group >= resource.tables.size()) return {};
    for (const auto& row : resource.tables[group]) {
        if (index < row.size()) return utf8_lossy(as_chars(row[index]));
        index -= row.size();
    }
    return {};
}

u8 profile_byte(ByteSpan profile, u64 offset) {
    // Offsets past the profile read as 0, so short profiles act as all-zero fields.
    return offset < profile.size() ? profile[offset] : 0;
}

// The file's bytes, or "{}: {}" with its path and the system's text.
Result<Bytes> read_named(const std::filesystem::path& path) {
    auto bytes = read_file_or_reason(path);
    if (!bytes) return fail("{}: {}", path.string(), error_text(bytes.error()));
    return std::move(*bytes);
}

// The label of the first entry keyed (a, b), if any.
std::optional<i32> find_hair_entry(ByteSpan file, u32 count, i8 a, i8 b) {
    for (u64 i = 0; i < count; ++i) {
        const u64 at = 4 + hair_entry_size * i;
        // A count larger than the file stops the scan at the last whole entry instead of reading
        // past the end.
        if (!fits(file.size(), at, hair_entry_size)) break;
        if (static_cast<i8>(file[at + 4]) == a && static_cast<i8>(file[at + 2]) == b)
            return static_cast<i16>(load_u16(file.data() + at));
    }
    return std::nullopt;
}

Result<u32> model_label_value(const std::filesystem::path& arc_folder, u32 number, u64 offset) {
    const Bytes file = KM_TRY(read_model_label(arc_folder, number));
    const auto value = read_u16_at(file, offset);
    if (!value) return fail("tm_model_label {}: file too short", number);
    return u32{*value};
}

// The third underscore-separated part of a name as a decimal u32.
std::optional<u32> third_part_number(std::string_view name) {
    std::size_t start = 0;
    // Skips two underscores; "a_b_07_c" leaves start at "07".
    for (int part = 0; part < 2; ++part) {
        const std::size_t underscore = name.find('_', start);
        if (underscore == std::string_view::npos) return std::nullopt;
        start = underscore + 1;
    }
    // Without a third underscore, npos minus start is clamped by substr, so "a_b_12" gives "12".
    const std::string_view part = name.substr(start, name.find('_', start) - start);
    u32 value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Leading zeros parse, but any trailing non-digit, an empty part or an overflow gives none.
    if (part.empty() || error != std::errc{} || end != part.data() + part.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::string read_profile_text(std::optional<ByteSpan> profile, u64 offset,
                              std::string_view default_text) {
    if (!profile || !fits(profile->size(), offset, profile_name_size))
        return std::string(default_text);
    const ByteSpan field = profile->subspan(offset, profile_name_size);
    std::string_view text = as_chars(field);
    // A field with no NUL keeps all 16 bytes.
    text = text.substr(0, text.find('\0'));
    return utf8_lossy(text);
}

Result<TextMap> load_text_map(const std::filesystem::path& content, const StaticImage& image,
                              std::optional<ByteSpan> profile, u32 heroine) {
    auto file = read_file_or_reason(content / text_resource_path);
    if (!file) return fail("gd_textres07: {}", error_text(file.error()));
    const TxrcResource resource = KM_TRY(parse_txrc(*file));

    TextMap texts;
    // Keys 0 and 28 both hold the player's name; key 27 the second name.
    texts[0] = read_profile_text(profile, profile_player_name);
    texts[28] = texts[0];
    texts[27] = read_profile_text(profile, profile_second_name);

    const u8 title = profile ? profile_byte(*profile, profile_title) : 0;
    // A title byte above 1, or no profile, takes entry 0.
    texts[1] = group_entry(resource, 0, title <= 1 ? title : 0);

    // Keys 2, 4, 6 from group 1 and 3, 5, 7 from groups 2, 3, 4.
    for (u32 h = 0; h < 3; ++h) {
        texts[static_cast<u16>(2 * h + 2)] =
            group_entry(resource, 1, static_read_u8(image, heroine_text_addresses[h]));
        texts[static_cast<u16>(2 * h + 3)] =
            group_entry(resource, h + 2, static_read_u8(image, nickname_tables[h].address));
    }

    // Only a set nickname flag overrides the image's default for this heroine, replacing key 2h+3
    // from the loop and adding key 34; an out-of-range choice falls back to choice 0.
    if (profile && profile_byte(*profile, profile_nickname_chosen) != 0 &&
        heroine < nickname_tables.size()) {
        const NicknameTable& table = nickname_tables[heroine];
        i64 choice = static_cast<i8>(profile_byte(*profile, profile_nickname));
        if (choice < 0 || choice >= table.choices) choice = 0;
        const std::string nickname = group_entry(
            resource, heroine + 2, static_read_u8(image, table.address + static_cast<u32>(choice)));
        texts[static_cast<u16>(2 * heroine + 3)] = nickname;
        texts[34] = nickname;
    }

    const std::string_view suffix = address_suffix(heroine);
    // Without a profile key 26 is the suffix alone; with a profile whose address choice is above
    // 1, key 26 is not set.
    if (!profile) {
        texts[26] = std::string(suffix);
    } else if (const u8 choice = profile_byte(*profile, profile_address_choice); choice <= 1) {
        texts[26] =
            read_profile_text(profile, choice == 0 ? profile_player_name : profile_second_name) +
            std::string(suffix);
    }

    // Empty texts are dropped, so for heroine 1 without a profile key 26 is absent rather than
    // empty.
    std::erase_if(texts, [](const auto& entry) { return entry.second.empty(); });
    return texts;
}

Result<i32> hair_label(const std::filesystem::path& content, u32 heroine, i8 key_a, i8 key_b) {
    const Bytes file = KM_TRY(
        read_named(content / fmt::format("assets/fashion/fashion_hair_param_{}.bin", heroine)));
    // A file too short for the count reads as zero entries, giving -1.
    const u32 count = read_u32_at(file, 0).value_or(0);
    if (const auto label = find_hair_entry(file, count, key_a, key_b)) return *label;
    // When no entry matches both keys, an entry with key b 0 serves as the fallback for key a.
    if (key_b != 0)
        if (const auto label = find_hair_entry(file, count, key_a, 0)) return *label;
    return -1;
}

Result<Bytes> read_model_label(const std::filesystem::path& arc_folder, u32 number) {
    auto file =
        read_file_or_reason(arc_folder / "tm_model_label.arc" / fmt::format("{:04}.bin", number));
    if (!file) return fail("tm_model_label {}: {}", number, error_text(file.error()));
    return std::move(*file);
}

Result<u32> model_label_first(const std::filesystem::path& arc_folder, u32 number) {
    return model_label_value(arc_folder, number, 0);
}

Result<u32> model_label_second(const std::filesystem::path& arc_folder, u32 number) {
    return model_label_value(arc_folder, number, 2);
}

Result<u32> base_block_number(const std::filesystem::path& arc_folder, std::string_view prefix,
                              u32 label_number, bool base_archive) {
    const u32 label = KM_TRY(model_label_first(arc_folder, label_number));
    // The label's first value names the bin inside archive 00 for the base model and 01 otherwise.
    const std::filesystem::path path =
        arc_folder / fmt::format("{}_block3d_{:02}.arc", prefix, base_archive ? 0 : 1) /
        fmt::format("{:04}.bin", label);
    const Bytes file = KM_TRY(read_named(path));
    const auto entries = parse_bundle(file);
    if (!entries) return fail_text("label base entry is not a bundle");
    if (entries->empty()) return fail_text("empty bundle");
    const std::string& name = entries->front().name;
    // The block number is the third part of the first entry's name.
    const auto block = third_part_number(name);
    if (!block) return fail("unexpected shading bundle name {}", name);
    return *block;
}

std::array<u32, 5> read_text_speeds(const StaticImage& image) {
    std::array<u32, 5> speeds{};
    // Five u32 speeds sit back to back, 4 bytes apart, from the speeds address.
    for (u32 i = 0; i < speeds.size(); ++i)
        speeds[i] = static_read_u32(image, text_speeds_address + 4 * i);
    return speeds;
}

}  // namespace km::scene
