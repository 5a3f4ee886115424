#pragma once
// The scene fixture's face tables and lip-sync files.
//
// Eye tables in the static image (signed bytes):
//   0x2103540  closing pair 60, 61
//   0x2103542  columns of eyes 0..17: (2e + 3) mod 18; the column map's entries 18..31 are the
//              bytes of the two interval tables that follow, as in the game
//   0x2103554  blink intervals 5, 9, 3, 7, 4, 6, 2, 8, 1, 10
//   0x210355E  special intervals 3, 5, 2, 6, 4, 7, 1, 8, 0, 9
//   0x2127AE4  46 mood rows of 18 cells: 20 (m mod 3) + c in column c, and in column 2 (the
//              closed eye) 60 + (m mod 2)
// Mouth shape table at 0x21046F4: 16 words, entry i is 100 + i.
//
// assets/lipsync/lipsync_add.dat indexes four clips in assets/lipsync/lipsync.dat (bytes
// 1 5 3 0 ff ff 2 4 ff ff): clip 0 the shapes 1 5 3 0; clip 1 length 1 (none); clip 2 past the
// end of the data (none); clip 3 the shapes 2 4.

#include <filesystem>

namespace km::test {

class SyntheticContent;

void put_face_tables(SyntheticContent& image);
void write_lipsync_files(const std::filesystem::path& content);

}  // namespace km::test
