/*
 * Collects one JSON object for each guest write, in call order, and text() joins them into a
 * "writes" array. Each writer method returns *this so calls can be chained. Addresses and values
 * are written as 0x-prefixed hex strings, and values are not masked to their width.
 */
#include "support/scene_writer.hpp"

#include <fmt/format.h>

namespace km::test {

SceneWriter& SceneWriter::u8(std::uint32_t address, std::uint32_t value) {
    // {:#x} adds the 0x prefix, so u8(0x4000000, 3) gives {"address": "0x4000000", "u8": ["0x3"]},
    // and a value of 0 gives "0x0".
    writes_.push_back(fmt::format(R"({{"address": "{:#x}", "u8": ["{:#x}"]}})", address, value));
    return *this;
}

SceneWriter& SceneWriter::u16(std::uint32_t address, std::uint32_t value) {
    writes_.push_back(fmt::format(R"({{"address": "{:#x}", "u16": ["{:#x}"]}})", address, value));
    return *this;
}

SceneWriter& SceneWriter::u32(std::uint32_t address, std::uint32_t value) {
    writes_.push_back(fmt::format(R"({{"address": "{:#x}", "u32": ["{:#x}"]}})", address, value));
    return *this;
}

SceneWriter& SceneWriter::fill(std::uint32_t address, std::uint32_t byte, std::uint32_t count) {
    writes_.push_back(fmt::format(R"({{"address": "{:#x}", "u8": ["{:#x}"], "repeat": {}}})",
                                  address, byte, count));
    return *this;
}

SceneWriter& SceneWriter::bytes(std::uint32_t address, std::span<const std::uint8_t> data) {
    std::string hex;
    // Two lowercase hex digits for each byte: {0xAB, 0x01} becomes "ab01", and an empty span gives
    // "".
    for (std::uint8_t b : data) hex += fmt::format("{:02x}", b);
    writes_.push_back(fmt::format(R"({{"address": "{:#x}", "hex": "{}"}})", address, hex));
    return *this;
}

std::string SceneWriter::text() const {
    std::string out = "{\"writes\": [\n";
    // A comma follows every write except the last; with no writes the text is {"writes": [
    // followed by a newline and ]}.
    for (std::size_t i = 0; i < writes_.size(); ++i)
        out += "  " + writes_[i] + (i + 1 < writes_.size() ? ",\n" : "\n");
    return out + "]}\n";
}

}  // namespace km::test
