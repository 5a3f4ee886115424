#pragma once
// Subcommands of the developer tool. A subcommand receives the arguments that follow its name
// and returns the exit code; errors go to the error console as the system's texts, exit 1.

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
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

// The arguments apart from the named options, and the value that follows each named option.
struct Parsed {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
};

// False when an option lacks its value or is given twice.
bool parse_options(const Args& args, std::initializer_list<std::string_view> names, Parsed& parsed);

// Raw bytes to the standard output.
void write_stdout(std::span<const std::uint8_t> bytes);

// A number written in decimal or with a 0x prefix.
bool parse_number(std::string_view text, std::uint64_t& value);

// The same for a 32-bit value.
bool parse_u32(std::string_view text, std::uint32_t& value);

// A number with an optional minus sign, in decimal or with a 0x prefix.
bool parse_i64(std::string_view text, std::int64_t& value);

// "WxH" as two 32-bit numbers.
bool parse_size(std::string_view text, std::uint32_t& width, std::uint32_t& height);

// A decimal number with an optional fraction and exponent.
bool parse_float(std::string_view text, float& value);
bool parse_float(std::string_view text, double& value);

// Four decimals, without the sign of a negative zero.
inline std::string fixed(double value) {
    return fmt::format("{:.4f}", value + 0.0);
}

// Values at four decimals, separated by spaces.
template <std::size_t N>
std::string fixed_list(const std::array<double, N>& values) {
    std::string text;
    for (std::size_t i = 0; i < N; ++i) text += (i ? " " : "") + fixed(values[i]);
    return text;
}

}  // namespace kmdev
