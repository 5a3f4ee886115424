/*
 * Assembles SBIN containers in memory. op and its helpers append instruction bytes to code_, while
 * labels, jumps, entries, pairs, references and strings are only recorded. build patches each
 * jump, lays out the tables after the code and writes the header. Label offsets depend on the
 * entry count, so every entry must be added before offset or build is called.
 */
#include "support/sbin_writer.hpp"

#include <stdexcept>

namespace km::test {

namespace {

void append_be16(Bytes& bytes, u32 value) {
    bytes.push_back(static_cast<u8>(value >> 8));
    bytes.push_back(static_cast<u8>(value));
}

void append_be32(Bytes& bytes, u32 value) {
    append_be16(bytes, value >> 16);
    append_be16(bytes, value & 0xFFFF);
}

}  // namespace

void put_be32(Bytes& bytes, u64 at, u32 value) {
    // The high byte goes first. at() throws std::out_of_range unless all four bytes already exist.
    for (u64 k = 0; k < 4; ++k) bytes.at(at + k) = static_cast<u8>(value >> (24 - 8 * k));
}

SbinWriter& SbinWriter::op(u8 opcode, const std::vector<u16>& operands) {
    code_.push_back(opcode);
    // Encoding is the opcode byte, an operand count byte, then each operand as a big-endian u16;
    // op(17, {5}) gives 11 01 00 05.
    code_.push_back(static_cast<u8>(operands.size()));
    for (const u16 operand : operands) append_be16(code_, operand);
    return *this;
}

SbinWriter& SbinWriter::op32(u8 opcode, u32 value) {
    // Example: 0x12345678 becomes operands 0x1234 and 0x5678.
    return op(opcode, {static_cast<u16>(value >> 16), static_cast<u16>(value)});
}

SbinWriter& SbinWriter::jump(u8 opcode, const std::string& label) {
    // Records the operand's position, two bytes past the opcode and count, and emits 0 for build
    // to overwrite.
    jumps_.emplace_back(code_.size() + 2, label);
    return op(opcode, {0});
}

SbinWriter& SbinWriter::text(u16 list, std::string_view text) {
    const u32 reference = string(text);
    return op(sbin::add_text,
              {list, static_cast<u16>(reference >> 16), static_cast<u16>(reference)});
}

SbinWriter& SbinWriter::host_command(u32 id, const std::vector<i32>& args) {
    // Each argument is set as a 32-bit value and pushed, then the count is pushed and the command
    // runs. The final drop of args+1 removes the arguments and the count; two arguments end with
    // drop 3.
    for (const i32 arg : args) op32(sbin::set32, static_cast<u32>(arg)).op(sbin::push);
    op(sbin::set16, {static_cast<u16>(args.size())}).op(sbin::push).op32(sbin::command, id);
    return op(sbin::drop, {static_cast<u16>(args.size() + 1)});
}

SbinWriter& SbinWriter::show_text(std::string_view speaker, std::string_view body,
                                  std::optional<u16> mode) {
    op(sbin::clear_text, {0}).op(sbin::clear_text, {2}).text(2, speaker).text(0, body);
    return mode ? op(sbin::show_id, {*mode}) : op(sbin::show);
}

SbinWriter& SbinWriter::raw(const Bytes& bytes) {
    code_.insert(code_.end(), bytes.begin(), bytes.end());
    return *this;
}

SbinWriter& SbinWriter::label(const std::string& name) {
    // Stores a code-relative offset, and a repeated name replaces the earlier one.
    labels_[name] = code_.size();
    return *this;
}

SbinWriter& SbinWriter::entry(const std::string& label) {
    entries_.push_back(label);
    return *this;
}

SbinWriter& SbinWriter::pair(u32 key, u32 value) {
    pairs_.emplace_back(key, value);
    return *this;
}

SbinWriter& SbinWriter::reference(u32 reference) {
    references_.push_back(reference);
    return *this;
}

u32 SbinWriter::string(std::string_view text) {
    // Lengths 0-127 take one byte. Lengths 128-383 take 0x80 then length-128, so 200 is stored as
    // 80 48. Longer texts throw.
    if (text.size() > 127 + 256) throw std::invalid_argument("SBIN string too long");
    // The reference is the string's byte offset within the string table, not its index.
    const u32 reference = static_cast<u32>(strings_.size());
    if (text.size() < 0x80) {
        strings_.push_back(static_cast<u8>(text.size()));
    } else {
        strings_.push_back(0x80);
        strings_.push_back(static_cast<u8>(text.size() - 128));
    }
    strings_.insert(strings_.end(), text.begin(), text.end());
    return reference;
}

u64 SbinWriter::offset(const std::string& label) const {
    const auto it = labels_.find(label);
    if (it == labels_.end()) throw std::invalid_argument("no SBIN label " + label);
    // Adds the header and entry table size: 64 plus 4 per entry.
    return code_base() + it->second;
}

Bytes SbinWriter::build() const {
    Bytes code = code_;
    for (const auto& [at, label] : jumps_) {
        const u64 next = at + 2;  // the jump has one operand
        const auto distance =
            static_cast<i64>(offset(label) - code_base()) - static_cast<i64>(next);
        code.at(at) = static_cast<u8>(static_cast<u16>(distance) >> 8);
        code.at(at + 1) = static_cast<u8>(distance);
    }
    // The tables follow the code in this order: references (4 bytes each), pairs (8 bytes each),
    // strings.
    const u64 references_at = code_base() + code.size();
    const u64 pairs_at = references_at + 4 * references_.size();
    const u64 strings_at = pairs_at + 8 * pairs_.size();

    // Header layout: magic, a zero word, entry count at 8 and string table offset at 12, zeros to
    // 32. Then come the reference table offset, 0, reference count, pair table offset (0 without
    // pairs) and pair count, padded to 64.
    Bytes file = {'S', 'B', 'I', 'N', 0, 0, 0, 0};
    append_be32(file, static_cast<u32>(entries_.size()));
    append_be32(file, static_cast<u32>(strings_at));
    file.resize(32, 0);
    append_be32(file, static_cast<u32>(references_at));
    append_be32(file, 0);
    append_be32(file, static_cast<u32>(references_.size()));
    append_be32(file, pairs_.empty() ? 0 : static_cast<u32>(pairs_at));
    append_be32(file, static_cast<u32>(pairs_.size()));
    file.resize(64, 0);
    // Each entry holds its label's absolute file offset.
    for (const auto& label : entries_) append_be32(file, static_cast<u32>(offset(label)));
    file.insert(file.end(), code.begin(), code.end());
    for (const u32 reference : references_) append_be32(file, reference);
    for (const auto& [key, value] : pairs_) {
        append_be32(file, key);
        append_be32(file, value);
    }
    file.insert(file.end(), strings_.begin(), strings_.end());
    return file;
}

Bytes directory_script(const std::vector<std::pair<u32, u32>>& records, u32 total) {
    SbinWriter writer;
    for (const auto& [key, reference] : records) writer.pair(key, reference);
    // Filler keys continue from 0xFFFF0000 plus the record count: with 2 records and total 1001
    // they run from 0xFFFF0002 to 0xFFFF03E8, all with reference 0. When records already reach
    // total, no filler is added.
    for (u32 i = static_cast<u32>(records.size()); i < total; ++i) writer.pair(0xFFFF0000u + i, 0);
    return writer.build();
}

}  // namespace km::test
