#pragma once
// The synthetic heroine's face tables, the content folder's "engine/face_tables.json". Two moods
// (brow, mouth row and cheek 0 and 1); viseme 5 gives mouth cell 3 in both; the eye rows hold
// cells 0-2 and 1-3, and the closed eyes are column 2.

#include <filesystem>
#include <string>

namespace km::test {

// The file's JSON text.
std::string face_tables_fixture_text();

// Writes `content`/engine/face_tables.json.
void write_face_tables_fixture(const std::filesystem::path& content);

}  // namespace km::test
