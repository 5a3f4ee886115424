#pragma once
// The game's event-script container ("SBIN"): one script's bytecode with its entry table, the
// references into its work memory, a table of 32-bit key/value pairs and its strings. Every
// number in the container is big-endian. The content folder holds the scripts descrambled; a
// script taken from the game's own files is descrambled first (load_scrambled_script).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "content/bytes.hpp"

namespace km::scene {

struct Script {
    Bytes bytes;                  // the whole file
    std::vector<u32> entries;     // file offsets of the entry points, in file order
    std::vector<u32> references;  // the variable-reference table, in file order
    std::map<u32, u32> pairs;     // a key given twice keeps its later value
    u64 string_base = 0;          // file offset the string references count from
};

// The container in `bytes`, or nothing when it is shorter than its 64-byte header or its entry
// table runs past the end. Damaged pair records are skipped, and a variable-reference table
// that runs past the end reads as empty.
std::optional<Script> parse_script(Bytes bytes);

// The same for a file as it lies in the game's file system, still scrambled.
std::optional<Script> load_scrambled_script(ByteSpan bytes);

// The string at reference `reference` (bit 31 ignored), cut short at the end of the file, its
// invalid UTF-8 replaced; nothing when it starts outside the file or its second length byte is
// missing.
std::optional<std::string> script_string(const Script& script, u32 reference);

// The big-endian word at `index`, or nothing when its four bytes do not all lie in `bytes`.
std::optional<u32> be_u32(ByteSpan bytes, u64 index);

}  // namespace km::scene
