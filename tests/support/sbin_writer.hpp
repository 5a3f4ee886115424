#pragma once
// A writer of the game's event-script containers ("SBIN", descrambled), from the layout: a
// 64-byte header of big-endian words, the entry table at 64, then the bytecode, the
// variable-reference table, the pair table and the string table. Code is assembled from
// opcodes with big-endian u16 operands; jumps and entries name labels, resolved when the file
// is built.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content/bytes.hpp"

namespace km::test {

// Opcodes by what they do.
namespace sbin {
inline constexpr u8 nop = 0, push = 1, pop = 2, drop = 3, jump = 16, jump_if = 17, jump_unless = 18,
                    ret = 19, ret_key = 20, call = 22, flag_acc = 32, flag_top = 33, zero = 48,
                    one = 49, set16 = 50, set32 = 51, truth = 52, negate = 53, get_a = 64,
                    get_b = 65, load = 66, set_a = 67, set_b = 68, store = 69, add = 80, sub = 81,
                    mul = 82, div = 83, band = 84, bor = 85, bxor = 86, eq = 87, ne = 88, lt = 89,
                    le = 90, gt = 91, ge = 92, clear_text = 128, add_text = 129, add_id = 130,
                    show = 131, show_id = 132, command = 135, yield = 136;
}  // namespace sbin

// Variable references: a value of 1, 2 or 4 bytes, or one bit, at a work-memory offset.
constexpr u32 value_ref(u32 size, u32 offset) {
    return 0x40000000u | size << 24 | offset;
}
constexpr u32 bit_ref(u32 bit, u32 offset) {
    return 0x80000000u | bit << 24 | offset;
}

// A script directory's packed reference.
constexpr u32 pack_script_ref(u32 slot, u32 script, u32 entry) {
    return slot << 24 | script << 12 | entry;
}

class SbinWriter {
  public:
    // An instruction with its operands.
    SbinWriter& op(u8 opcode, const std::vector<u16>& operands = {});
    // An instruction whose operands are a 32-bit value: high half, then low half.
    SbinWriter& op32(u8 opcode, u32 value);
    // A jump (16, 17, 18) to a label.
    SbinWriter& jump(u8 opcode, const std::string& label);
    // Opcode 129: appends the text to list `list`, the string added to the table here.
    SbinWriter& text(u16 list, std::string_view text);
    // Opcode 135 for host command `id`, its arguments pushed before it, then their count; the
    // stack is left as it was.
    SbinWriter& host_command(u32 id, const std::vector<i32>& args = {});
    // Text lists 0 and 2 replaced by the body and the speaker, then shown: with opcode 132 and
    // the mode when one is given, else with opcode 131.
    SbinWriter& show_text(std::string_view speaker, std::string_view body,
                          std::optional<u16> mode = std::nullopt);
    // Bytes of code as they are (a damaged instruction, say).
    SbinWriter& raw(const Bytes& bytes);
    // Names the offset of the next instruction.
    SbinWriter& label(const std::string& name);

    // The next entry of the entry table, at a label.
    SbinWriter& entry(const std::string& label);
    SbinWriter& pair(u32 key, u32 value);
    SbinWriter& reference(u32 reference);
    // A string of the string table; the result is its reference. Texts of 128 bytes and more
    // take the two-byte length.
    u32 string(std::string_view text);

    // The file offset of a label, once every entry has been added.
    u64 offset(const std::string& label) const;
    Bytes build() const;

  private:
    u64 code_base() const { return 64 + 4 * entries_.size(); }

    Bytes code_;
    std::map<std::string, u64> labels_;               // offset within the code
    std::vector<std::pair<u64, std::string>> jumps_;  // operand position, label
    std::vector<std::string> entries_;
    std::vector<std::pair<u32, u32>> pairs_;
    std::vector<u32> references_;
    Bytes strings_;
};

// Writes the big-endian word at `at` (growing nothing: the place must exist).
void put_be32(Bytes& bytes, u64 at, u32 value);

// A master directory script: its pair table holds each (key, packed reference) record and as
// many filler records (keys from 0xFFFF0000 up) as make `total` in all.
Bytes directory_script(const std::vector<std::pair<u32, u32>>& records, u32 total = 1001);

}  // namespace km::test
