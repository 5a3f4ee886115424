#pragma once
// A test-side writer of translation files: magic, JSON header, and the entries' operation
// streams (literals and copies, LEB128 numbers) in one zlib stream.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace km::test {

using Data = std::vector<std::uint8_t>;

struct TranslationOp {
    bool literal = true;
    Data bytes;                // literal
    std::uint64_t offset = 0;  // copy
    std::uint64_t count = 0;   // copy
};

inline TranslationOp literal_op(Data bytes) {
    return {true, std::move(bytes), 0, 0};
}
inline TranslationOp copy_op(std::uint64_t offset, std::uint64_t count) {
    return {false, {}, offset, count};
}

// One operation's bytes.
Data encode_op(const TranslationOp& op);
void put_leb128(Data& out, std::uint64_t value);

struct TranslationEntry {
    std::string path;
    std::optional<std::string> ref;  // null in the header when absent
    std::vector<TranslationOp> ops;
    std::string sha1;  // of the file the operations rebuild
};

// The file; `extra_header` members are merged into the JSON header (to test odd headers).
Data write_translation(const std::vector<TranslationEntry>& entries,
                       const std::string& rom_sha1 = "",
                       const nlohmann::json& extra_header = nlohmann::json::object());

// The same with the operation streams given as raw bytes per entry (ops counted from them).
Data write_translation_raw(const nlohmann::json& header, const Data& inflated);

Data zlib_compress(const Data& data);

}  // namespace km::test
