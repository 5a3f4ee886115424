/*
 * Writes the face fixture's data: eye, blink-interval, mood-cell and mouth-shape tables go into
 * the synthetic static image at fixed guest addresses, and a clip index and shape bytes go into
 * the lip-sync files.
 */
#include "support/face_fixture.hpp"

#include <array>

#include "support/machine_fixture.hpp"
#include "support/sound_build.hpp"
#include "support/temp_folder.hpp"

namespace km::test {
namespace {

Bytes signed_bytes(std::initializer_list<int> values) {
    Bytes bytes;
    for (const int v : values) bytes.push_back(static_cast<u8>(v));
    return bytes;
}

}  // namespace

void put_face_tables(SyntheticContent& image) {
    Bytes eyes = signed_bytes({60, 61});
    // Column e holds (2e + 3) mod 18: e = 0 gives 3, e = 8 gives 1.
    for (int e = 0; e < 18; ++e) eyes.push_back(static_cast<u8>((2 * e + 3) % 18));
    const Bytes intervals = signed_bytes({5, 9, 3, 7, 4, 6, 2, 8, 1, 10,  // blinks
                                          3, 5, 2, 6, 4, 7, 1, 8, 0, 9});
    eyes.insert(eyes.end(), intervals.begin(), intervals.end());
    image.put_bytes(0x2103540, eyes);

    Bytes cells;
    for (int m = 0; m < 46; ++m)
        for (int c = 0; c < 18; ++c)
            cells.push_back(static_cast<u8>(c == 2 ? 60 + m % 2 : 20 * (m % 3) + c));
    image.put_bytes(0x2127AE4, cells);

    for (u32 i = 0; i < 16; ++i) image.put_word(0x21046F4 + 4 * i, 100 + i);
}

void write_lipsync_files(const std::filesystem::path& content) {
    const std::array<std::array<u32, 2>, 4> clips{{{0, 6}, {4, 1}, {250, 4}, {6, 4}}};
    Data index;
    for (const auto& [offset, length] : clips) {
        append_u32(index, offset);
        append_u32(index, length);
    }
    write_test_file(content / "assets/lipsync/lipsync_add.dat",
                    std::string(index.begin(), index.end()));
    write_test_file(content / "assets/lipsync/lipsync.dat",
                    std::string("\x01\x05\x03\x00\xff\xff\x02\x04\xff\xff", 10));
}

}  // namespace km::test
