#pragma once
// Subcommands of the developer tool. A subcommand receives the arguments that follow its name
// and returns the exit code; errors go to the error console as the system's texts, exit 1.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kmdev {

using Args = std::vector<std::string>;

struct Command {
    std::string_view name;
    std::string_view usage;  // the arguments, as shown in the help
    int (*run)(const Args& args);
};

// A static Register adds a subcommand: `static const kmdev::Register lz{{"lz", "FILE", run_lz}};`
struct Register {
    explicit Register(Command command);
};

// Prints the text on the error console; returns 1.
int fail(std::string_view text);

// Prints "usage: kmdev NAME USAGE"; returns 1.
int usage(const Command& command);

// Raw bytes to the standard output.
void write_stdout(std::span<const std::uint8_t> bytes);

// A number written in decimal or with a 0x prefix.
bool parse_number(std::string_view text, std::uint64_t& value);

// The same for a 32-bit value.
bool parse_u32(std::string_view text, std::uint32_t& value);

// A decimal number with an optional minus sign, as a 32-bit signed value.
bool parse_i32(std::string_view text, std::int32_t& value);

// A decimal number with an optional fraction and exponent.
bool parse_float(std::string_view text, float& value);

}  // namespace kmdev
