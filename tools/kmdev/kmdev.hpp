#pragma once
// Subcommands of the developer tool. A subcommand receives the arguments that follow its name
// and returns the exit code; errors go to the error console as the system's texts, exit 1.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// The same for a 32-bit value.
bool parse_i32(std::string_view text, std::int32_t& value);

// A number taking the whole text: an integer in `base` (decimal unless told), without a prefix,
// or a decimal floating-point number.
template <class T>
bool parse_whole(std::string_view text, T& value, int base = 10) {
    if (text.empty()) return false;
    std::from_chars_result result;
    if constexpr (std::is_floating_point_v<T>) {
        result = std::from_chars(text.data(), text.data() + text.size(), value);
    } else {
        result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    }
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

// "WxH" as two 32-bit numbers.
bool parse_size(std::string_view text, std::uint32_t& width, std::uint32_t& height);

// A decimal number with an optional fraction and exponent.
bool parse_float(std::string_view text, float& value);
bool parse_float(std::string_view text, double& value);

// A file placed in guest memory, given as ADDRESS:FILE.
struct Load {
    std::uint32_t address = 0;
    std::string file;
};

// False when the text is not ADDRESS:FILE.
bool parse_load(std::string_view text, Load& load);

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
