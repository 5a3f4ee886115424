#include "scene/script.hpp"

#include "content/script.hpp"
#include "content/text.hpp"

namespace km::scene {

namespace {

// Header fields: the entry count, the string base, the variable-reference table (offset and
// count) and the pair table (offset and count).
constexpr u64 header_size = 64;
constexpr u64 entry_count_at = 8, string_base_at = 12;
constexpr u64 references_at = 32, reference_count_at = 40;
constexpr u64 pairs_at = 44, pair_count_at = 48;

}  // namespace

std::optional<u32> be_u32(ByteSpan bytes, u64 index) {
    if (!fits(bytes.size(), index, 4)) return std::nullopt;
    const u8* p = bytes.data() + index;
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
           static_cast<u32>(p[2]) << 8 | static_cast<u32>(p[3]);
}

std::optional<Script> parse_script(Bytes bytes) {
    if (bytes.size() < header_size) return std::nullopt;
    const auto header = [&](u64 at) { return *be_u32(bytes, at); };
    Script script;
    const u64 entry_count = header(entry_count_at);
    // The whole table must lie in the file; checking its end first keeps a huge count from
    // reserving memory the file cannot fill.
    if (!fits(bytes.size(), header_size, 4 * entry_count)) return std::nullopt;
    script.entries.reserve(entry_count);
    for (u64 i = 0; i < entry_count; ++i) script.entries.push_back(header(header_size + 4 * i));

    const u64 pair_offset = header(pairs_at), pair_count = header(pair_count_at);
    if (pair_offset != 0 && pair_count != 0) {
        // A record that runs past the end is skipped; every later record lies further out, so
        // the reading stops there.
        for (u64 i = 0; i < pair_count && fits(bytes.size(), pair_offset + 8 * i, 8); ++i) {
            const u64 at = pair_offset + 8 * i;
            script.pairs.insert_or_assign(header(at), header(at + 4));
        }
    }

    const u64 reference_offset = header(references_at),
              reference_count = header(reference_count_at);
    if (reference_count != 0 && fits(bytes.size(), reference_offset, 4 * reference_count)) {
        script.references.reserve(reference_count);
        for (u64 i = 0; i < reference_count; ++i)
            script.references.push_back(header(reference_offset + 4 * i));
    }

    script.string_base = header(string_base_at);
    script.bytes = std::move(bytes);
    return script;
}

std::optional<Script> load_scrambled_script(ByteSpan bytes) {
    return parse_script(descramble_script(bytes));
}

std::optional<std::string> script_string(const Script& script, u32 reference) {
    const ByteSpan bytes = script.bytes;
    const u64 p = script.string_base + (reference & 0x7FFFFFFFu);
    if (p >= bytes.size()) return std::nullopt;
    u64 length = bytes[p], start = p + 1;
    if (length >= 0x80) {
        if (p + 1 >= bytes.size()) return std::nullopt;
        length = u64{bytes[p + 1]} + 128;
        start = p + 2;
    }
    if (start >= bytes.size()) return std::string();
    return utf8_lossy(bytes.subspan(start, std::min(length, bytes.size() - start)));
}

}  // namespace km::scene
