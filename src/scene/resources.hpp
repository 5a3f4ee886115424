#pragma once
// The small values a scene takes from the game's resource files and tables: its text map (the
// player's and heroines' names and forms of address), the heroine's hair label, the model label
// files, the heroine's base model block and the text speeds. Nothing is kept between calls: a
// later call reads the files again.
//
// The readers that take the static image read the game's tables in it by guest address; the
// scene checks the image with check_scene_tables before it uses them.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "content/bytes.hpp"
#include "content/static_image.hpp"
#include "platform/error.hpp"

namespace km::scene {

// Texts by key: 0 and 28 the player's name, 1 the player's title, 2h + 2 and 2h + 3 heroine h's
// texts, 26 the player's form of address, 27 the second profile name, 34 the scene heroine's
// chosen form of address. Keys whose text is empty are left out.
using TextMap = std::map<u16, std::string>;

// The text resource the map's groups come from, below the content folder.
inline constexpr std::string_view text_resource_path = "assets/text/gd_textres07_jpn.txrc";
// The game bytes choosing the entries of group 1 for keys 2, 4 and 6.
inline constexpr std::array<u32, 3> heroine_text_addresses{0x2102994, 0x2102996, 0x2102998};

// Each heroine's nickname table: its guest address and number of choices. Choice 0 also gives
// the text of key 2h + 3 when the player chose none.
struct NicknameTable {
    u32 address = 0;
    u32 choices = 0;
};
inline constexpr std::array<NicknameTable, 3> nickname_tables{{
    {0x21029C2, 34},
    {0x21029EF, 34},
    {0x2102A1C, 38},
}};

// Where the five text speeds lie in the image.
inline constexpr u32 text_speeds_address = 0x21274E0;

// Offsets into the player's profile record (the first field of the save's game-state block):
// two 16-byte names, the choice of name for the form of address, the title, the nickname choice
// and the flag that a nickname was chosen.
inline constexpr u64 profile_second_name = 8;
inline constexpr u64 profile_player_name = 24;
inline constexpr u64 profile_address_choice = 112;
inline constexpr u64 profile_title = 113;
inline constexpr u64 profile_nickname = 114;
inline constexpr u64 profile_nickname_chosen = 120;

// The scene's texts from the text resource, the game's bytes and the profile (none without a
// save) for heroine 0, 1 or 2. Errors: "gd_textres07: {}" with the system's text when the
// resource cannot be read, the reader's text when it is not a text resource. A profile too short
// for a byte it is asked for reads 0 there.
Result<TextMap> load_text_map(const std::filesystem::path& content, const StaticImage& image,
                              std::optional<ByteSpan> profile, u32 heroine);

// The 16 bytes at `offset` of the profile, cut at the first zero byte, as UTF-8 with invalid
// sequences replaced; the default without a profile or when it ends before offset + 16.
std::string read_profile_text(std::optional<ByteSpan> profile, u64 offset,
                              std::string_view default_text = {});

// The label of the heroine's hair from "assets/fashion/fashion_hair_param_{heroine}.bin": that of
// the first entry with keys (a, b), else of the first with (a, 0), else -1. An entry that does
// not lie wholly in the file is not read. A file that cannot be read fails with "{}: {}" (the
// path, the system's text).
Result<i32> hair_label(const std::filesystem::path& content, u32 heroine, i8 key_a, i8 key_b);

// The bytes of "tm_model_label.arc/{number:04}.bin" below the arc folder, or
// "tm_model_label {}: {}" with the number and the system's text.
Result<Bytes> read_model_label(const std::filesystem::path& arc_folder, u32 number);
// The file's first and second u16: the base block's bundle file number and a further label
// value. A file too short for it: "tm_model_label {}: file too short".
Result<u32> model_label_first(const std::filesystem::path& arc_folder, u32 number);
Result<u32> model_label_second(const std::filesystem::path& arc_folder, u32 number);

// The heroine's base model block for a label number: the bundle named by the label file's first
// value in "{prefix}_block3d_00.arc" (with `base_archive`) or "{prefix}_block3d_01.arc", whose
// first entry is named "x_y_{block}_..." with the block number in decimal. Errors: the label
// file's, "{}: {}" (the bundle's path, the system's text), "label base entry is not a bundle",
// "empty bundle", "unexpected shading bundle name {}".
Result<u32> base_block_number(const std::filesystem::path& arc_folder, std::string_view prefix,
                              u32 label_number, bool base_archive);

// The five text speeds: consecutive u32 from text_speeds_address.
std::array<u32, 5> read_text_speeds(const StaticImage& image);

}  // namespace km::scene
