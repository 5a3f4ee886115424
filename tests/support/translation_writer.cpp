/*
 * Encodes translation operations as LEB128-tagged literals and copies, collects each entry's
 * stream into one buffer, records each stream's length in a JSON header, and writes magic, header
 * length, header and the zlib-compressed streams.
 */
#include "support/translation_writer.hpp"

#include <zlib.h>

namespace km::test {

void put_leb128(Data& out, std::uint64_t value) {
    do {
        // Seven bits at a time, low first, with the high bit set while more follow: 300 becomes AC
        // 02. The do-while writes a single 00 for zero.
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
}

Data encode_op(const TranslationOp& op) {
    Data out;
    if (op.literal) {
        // Odd tags are literals, the byte count × 2 + 1, so 3 bytes give 7. Even tags are copies,
        // the count × 2, followed by the offset.
        put_leb128(out, op.bytes.size() * 2 + 1);
        out.insert(out.end(), op.bytes.begin(), op.bytes.end());
    } else {
        put_leb128(out, op.count * 2);
        put_leb128(out, op.offset);
    }
    return out;
}

Data zlib_compress(const Data& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Data out(size);
    // `size` goes in as the buffer's capacity and comes out as the compressed length; the buffer
    // is then trimmed to it.
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(size);
    return out;
}

Data write_translation_raw(const nlohmann::json& header, const Data& inflated) {
    const std::string text = header.dump();
    Data out{'K', 'M', 'D', 'E', 'L', 'T', 'A', '1'};
    // The header's length goes in four bytes, low first, right after the 8-byte magic.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(text.size() >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
    const Data packed = zlib_compress(inflated);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

Data write_translation(const std::vector<TranslationEntry>& entries, const std::string& rom_sha1,
                       const nlohmann::json& extra_header) {
    nlohmann::json header = {
        {"version", 1}, {"rom_sha1", rom_sha1}, {"files", nlohmann::json::array()}};
    Data inflated;
    for (const auto& entry : entries) {
        Data stream;
        for (const auto& op : entry.ops) {
            const Data bytes = encode_op(op);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        }
        header["files"].push_back(
            {{"path", entry.path},
             {"ops", stream.size()},
             {"ref", entry.ref ? nlohmann::json(*entry.ref) : nlohmann::json(nullptr)},
             {"sha1", entry.sha1},
             {"size", 0}});
        inflated.insert(inflated.end(), stream.begin(), stream.end());
    }
    // update() replaces top-level keys, so `extra_header` can override version, rom_sha1 or even
    // files.
    header.update(extra_header);
    return write_translation_raw(header, inflated);
}

}  // namespace km::test
