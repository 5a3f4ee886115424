#pragma once
// The recogniser's stand-in for the game's overlay 6 (recogniser_overlay.S, assembled while
// building): three Thumb routines at the recogniser's addresses. The work-size routine answers
// the word at recogniser_work_size_word (64), initialisation the word at recogniser_init_word
// (0), and recognition writes its five argument addresses and the header's stroke count into the
// output as u16 halves (low half first) and answers the word at recogniser_result_word (0).
// Shared by the tests and `kmdev fixture-recogniser`.

#include <filesystem>

#include "content/bytes.hpp"
#include "platform/error.hpp"

namespace km::test {

inline constexpr u32 recogniser_overlay_base = 0x216AA00;
inline constexpr u32 recogniser_work_size_word = 0x216AA00;
inline constexpr u32 recogniser_init_word = 0x216AA04;
inline constexpr u32 recogniser_result_word = 0x216AA08;
// The dictionary of the fixture folder: this many bytes.
inline constexpr u32 recogniser_fixture_dictionary_size = 100;

// The overlay's bytes, from recogniser_overlay_base.
Result<Bytes> recogniser_overlay();

// A content folder at `dest` with a small static image, the stand-in as overlay 6 and a small
// assets/dltjdb.dat.
Status write_recogniser_fixture(const std::filesystem::path& dest);

}  // namespace km::test
