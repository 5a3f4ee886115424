#pragma once
// The game's event-script host commands (the ids a script's command instruction names), from
// the table built into the program: each command's name, category, grade letter and argument
// note, and whether it is a query, one whose result the script receives in its accumulator.

#include <map>
#include <string>
#include <string_view>

#include "content/bytes.hpp"
#include "platform/error.hpp"

namespace km::scene {

struct CommandInfo {
    std::string name;
    std::string category;
    std::string conf;  // the grade letter
    std::string args;  // a note of the argument names
    bool acc = false;  // marked as leaving a result in the accumulator
    bool query = false;

    friend bool operator==(const CommandInfo&, const CommandInfo&) = default;
};

using CommandTable = std::map<u32, CommandInfo>;

// A table in the built-in's form: a JSON array of objects with "id" (its low 32 bits the key),
// "acc", "name", "category", "conf", "args" and "desc". A command is a query when "acc" is true
// or "desc" begins with "Query"; a later element replaces an earlier one of the same id;
// elements without a non-negative integer id are left out. Fails with "commands.json: " and
// the JSON error, or "commands.json: not an array".
Result<CommandTable> parse_commands(std::string_view text);

// The built-in table, parsed once for the whole process and shared read-only.
const CommandTable& builtin_commands();

// The command of that id, or null.
const CommandInfo* command_info(const CommandTable& table, u32 id);

}  // namespace km::scene
