/*
 * Builds the heroine motion fixture in two separate parts. put_motion_tables writes the
 * family-length and eye-map words into a SyntheticContent image. write_motion_fixture writes the
 * motion table JSON, the model block table and three animation bundles under a content folder. The
 * bundle bytes come from the nitro_writer and nitro_anim_writer builders, and the walk visibility
 * bundle reuses the heroine fixture's tracks with one eye track added. The image and the files are
 * written independently, so a test that needs both calls both functions.
 */
#include "support/motion_fixture.hpp"

#include <string>
#include <vector>

#include "support/heroine_fixture.hpp"
#include "support/nitro_anim_writer.hpp"
#include "support/nitro_writer.hpp"

namespace km::test {
namespace {

// Guest address of the nine family lengths, one u32 word per kind at 4-byte steps.
constexpr u32 family_lengths_address = 0x2102E08;
// Guest address of the eye map, one u32 word per entry at 4-byte steps.
constexpr u32 eye_map_address = 0x2102E64;
// Entry v is written as fixture_eye(v), so entry 5 holds 15 and the last entry, 21, holds 31.
constexpr u32 eye_map_entries = 22;

// Turns the byte vector into a std::string holding the same bytes, because write_test_file takes a
// string.
void put(const std::filesystem::path& path, const Data& bytes) {
    write_test_file(path, std::string(bytes.begin(), bytes.end()));
}

// A BCA0 file whose JNT0 block holds one animation without tracks.
Data body_animation(const std::string& name, std::uint16_t frames) {
    // The plan has no tracks, pivots or full entries, so only the frame count and the name
    // distinguish these animations.
    return nitro3d_file("BCA0", {jnt0_block({JointAnimationPlan{name, frames, {}, {}, {}}})});
}

// Sets bit f * 8 + node for each node shown at frame f. 24 frames of 8 nodes make 192 bits, so
// (192 + 31) / 32 gives 6 words.
VisAnimationPlan eye_track() {
    constexpr std::uint32_t frames = 24;
    std::vector<std::uint32_t> words((frames * fixture_eye_track_nodes + 31) / 32, 0);
    for (std::uint32_t f = 0; f < frames; ++f) {
        // The frame split at 12 matches the node sets that the header documents for "walk_eye00".
        const std::vector<std::uint32_t> shown = f < 12 ? std::vector<std::uint32_t>{0, 2, 3, 4, 6}
                                                        : std::vector<std::uint32_t>{0, 1, 2, 3, 4};
        for (const std::uint32_t node : shown) {
            // Example: frame 12, node 1 gives bit 97, which is bit 1 of word 3.
            const std::uint32_t bit = f * fixture_eye_track_nodes + node;
            words[bit / 32] |= 1u << (bit % 32);
        }
    }
    // data_size is left empty, so vis0_block derives it from the 6 words as 12 + 24 = 36.
    return {"walk_eye00", frames, fixture_eye_track_nodes, std::nullopt, words};
}

}  // namespace

// The index into fixture_family_lengths is the kind, and each i32 length is stored as a u32 word
// in that kind's 4-byte slot.
void put_motion_tables(SyntheticContent& image) {
    for (u32 kind = 0; kind < fixture_family_lengths.size(); ++kind)
        image.put_word(family_lengths_address + 4 * kind,
                       static_cast<u32>(fixture_family_lengths[kind]));
    for (u32 v = 0; v < eye_map_entries; ++v)
        image.put_word(eye_map_address + 4 * v, fixture_eye(v));
}

void write_motion_fixture(const std::filesystem::path& content) {
    // A record's index is its position in "records", so "stand" is record 1 and "nod_up" is record
    // 9; these indices must agree with fixture_motion_map and the header's record list.
    write_test_file(content / "engine/motion_table.json", R"({"records": [
        {"stem": "walk", "bundle": 0, "info": [0]},
        {"stem": "stand", "bundle": 1, "info": [0, 3]},
        {"stem": "wave_in", "bundle": 2, "info": [2]},
        {"stem": "wave_loop", "bundle": 2, "info": [2]},
        {"stem": "sit_down", "bundle": 3, "info": [4, 1]},
        {"stem": "sit_loop", "bundle": 3, "info": [4]},
        {"stem": "sit_shift", "bundle": 3, "info": [4]},
        {"stem": "sit_rest", "bundle": 3, "info": [4]},
        {"stem": "nod_down", "bundle": 4, "info": [8]},
        {"stem": "nod_up", "bundle": 4, "info": [8]}
    ]})");

    const std::filesystem::path arc = content / "assets/arc";
    // A 4-byte zero header followed by 36 bytes per motion (nine 4-byte slots). For 655 motions
    // that is 4 + 23580 = 23584 bytes.
    Data table(4 + 36 * static_cast<std::size_t>(fixture_motion_count), 0);
    for (std::int32_t m = 0; m < fixture_motion_count; ++m)
        for (std::size_t slot = 0; slot < 9; ++slot) {
            // Every slot of a motion gets the same bytes. Byte 0 is the face mood, byte 1 stays 0,
            // and bytes 2-3 hold the record little-endian.
            const std::size_t entry = 4 + 36 * static_cast<std::size_t>(m) + 4 * slot;
            // Motions not in the map give -1, which becomes 0xFFFF after the u16 cast. Motion 535
            // gives record 1, so its bytes 2-3 are 01 00.
            const auto record = static_cast<std::uint16_t>(fixture_motion_record(m));
            table[entry] = m == 1 ? 6 : 0xFF;
            table[entry + 2] = static_cast<std::uint8_t>(record);
            table[entry + 3] = static_cast<std::uint8_t>(record >> 8);
        }
    put(arc / "tm_model_block_base.arc/0101.bin", table);

    const std::filesystem::path animations = arc / "async3d.arc";
    // No files are written for bundles 3 and 4, so the records in those families have no animation
    // data.
    put(animations / "0001.bin", named_bundle({{"stand.nsbca", body_animation("stand_body", 6)}}));
    put(animations / "0002.bin",
        named_bundle({{"wave_in.nsbca", body_animation("wave_in_body", 3)},
                      {"wave_loop.nsbca", body_animation("wave_loop_body", 4)}}));
    // The walk's visibility: the heroine fixture's tracks, which the model loader also reads
    // from here, and the eye track.
    std::vector<VisAnimationPlan> tracks = heroine_plan("a", false).walk_visibility;
    // The eye track is appended after the heroine tracks, so it is the last animation in the VIS0
    // block and its words end the block.
    tracks.push_back(eye_track());
    put(animations / "0549.bin",
        named_bundle({{"walk.nsbva", nitro3d_file("BVA0", {vis0_block(tracks)})}}));
}

}  // namespace km::test
