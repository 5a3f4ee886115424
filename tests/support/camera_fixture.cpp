/*
 * Produces camera test content: a 4096-entry sine and cosine table placed in a synthetic static
 * image, and preset files in folders under assets/arc. Each preset is 41 words written
 * little-endian. Its words hold the preset number, then the eye and the target scaled by 4096, so
 * positions are fixed point with 12 fraction bits. write_camera_content puts the table into the
 * image before writing the image, then adds the preset folders.
 */
#include "support/camera_fixture.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "support/temp_folder.hpp"

namespace km::test {
namespace {

constexpr u32 sine_table = 0x020FC090;
constexpr i32 one = 4096;  // 12 fraction bits

void put_file(const std::filesystem::path& path, const Bytes& bytes) {
    write_test_file(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

PresetWordList camera_preset_words(i32 number, std::array<i32, 3> eye, std::array<i32, 3> target) {
    PresetWordList words{};
    words[0] = number;
    for (std::size_t i = 0; i < 3; ++i) {
        // Example: an eye z of 5 becomes 5 × 4096 = 20480; words 7 to 40 stay 0.
        words[1 + i] = eye[i] * one;
        words[4 + i] = target[i] * one;
    }
    return words;
}

Bytes camera_preset_file(const PresetWordList& words) {
    Bytes bytes;
    for (i32 word : words)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<u8>(static_cast<u32>(word) >> shift));
    return bytes;
}

void put_camera_tables(SyntheticContent& image) {
    Bytes table;
    for (int k = 0; k < 4096; ++k) {
        const double radians = k * 2.0 * std::numbers::pi / 4096.0;
        for (double value : {std::sin(radians), std::cos(radians)}) {
            // Each value is rounded and stored as a signed 16-bit number, low byte first, with
            // sine before cosine. Entry k = 1024 gives 4096 then 0, and the whole table takes 4096
            // × 4 = 16384 bytes.
            const auto half = static_cast<u16>(static_cast<i16>(std::lround(4096.0 * value)));
            table.push_back(static_cast<u8>(half));
            table.push_back(static_cast<u8>(half >> 8));
        }
    }
    image.put_bytes(sine_table, table);
}

void write_camera_presets(const std::filesystem::path& content) {
    const std::filesystem::path arc = content / "assets/arc";
    const PresetWordList front = camera_preset_words(0, {0, 0, 5}, {1, 0, 0});
    put_file(arc / "camera_data_00.bin/0000.bin", camera_preset_file(front));
    put_file(arc / "camera_data_00.bin/0001.bin",
             camera_preset_file(camera_preset_words(1, {}, {})));
    Bytes short_file = camera_preset_file(camera_preset_words(2, {0, 0, 5}, {1, 0, 0}));
    short_file.pop_back();
    put_file(arc / "camera_data_00.bin/0002.bin", short_file);
    Bytes long_file = camera_preset_file(camera_preset_words(3, {0, 0, 5}, {1, 0, 0}));
    long_file.push_back(0);
    put_file(arc / "camera_data_00.bin/0003.bin", long_file);

    PresetWordList turned = camera_preset_words(1, {0, 0, 5}, {1, 0, 0});
    turned[7] = 16384;
    for (std::size_t light = 0; light < 3; ++light) {
        turned[8 + light] = 30;   // a
        turned[11 + light] = 60;  // b
    }
    put_file(arc / "camera_data_01.bin/0000.bin", camera_preset_file(turned));

    put_file(arc / "camera_data_x.dat/0000.bin",
             camera_preset_file(camera_preset_words(9, {0, 0, 5}, {1, 0, 0})));
}

void write_heroine_camera_preset(const std::filesystem::path& content) {
    put_file(content / "assets/arc/camera_data_03.bin/0000.bin",
             camera_preset_file(camera_preset_words(heroine_camera_preset, {2, 3, 20}, {2, 3, 0})));
}

void write_camera_content(const std::filesystem::path& content) {
    SyntheticContent image(content);
    put_camera_tables(image);
    image.write();
    write_camera_presets(content);
}

}  // namespace km::test
