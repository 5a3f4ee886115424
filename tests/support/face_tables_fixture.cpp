#include "support/face_tables_fixture.hpp"

#include "support/temp_folder.hpp"

namespace km::test {

std::string face_tables_fixture_text() {
    // Viseme 5 takes mode 3, mode 3 column 3, and column 3 of both mouth rows holds cell 3.
    return R"({
  "moods": [
    {"brow": 0, "mouth_row": 0, "cheek": 0},
    {"brow": 1, "mouth_row": 1, "cheek": 1}
  ],
  "mouth_rows": [[0, 1, 2, 3], [1, 2, 0, 3]],
  "eye_table": [[0, 1, 2], [1, 2, 3]],
  "viseme": {"col": [0, 1, 2, 3], "next_mode": [0, 1, 2, 1, 2, 3]},
  "blink": {"closed_column": 2, "interval": [120, 180, 240], "hold": [4, 6]}
}
)";
}

void write_face_tables_fixture(const std::filesystem::path& content) {
    write_test_file(content / "engine" / "face_tables.json", face_tables_fixture_text());
}

}  // namespace km::test
