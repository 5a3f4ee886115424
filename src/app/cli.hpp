#pragma once
// The command line. Each option is read by its own scan of the argument list at the step of
// start-up that needs it; there is no separate parser. A malformed option yields a CliExit:
// the line to print on the error console and the exit code.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace km::app {

inline constexpr std::string_view usage_text =
    "usage: game [CONTENT] [--save BACKUP.sav] [--scale N] [--res N] [--mute] [--settings PATH] "
    "[--audio-ms N] [--smooth] [--cpu] [--mods DIR] [--dump-textures DIR] [--profile OUT.csv] "
    "[--tex-sharpness S] [--tex-denoise D] [--bg-sharpness S] [--bg-denoise D] [--no-record]";

struct CliExit {
    int code;
    std::string message;

    friend bool operator==(const CliExit&, const CliExit&) = default;
};

template <class T>
using CliResult = std::expected<T, CliExit>;

// All arguments, the program's own name first.
using Args = std::span<const std::string>;

// The content folder: argument 1 when it starts with neither "--" nor "-psn".
std::optional<std::string> content_arg(Args args);

// A flag is present when any argument, index 0 included, equals it exactly.
bool has_flag(Args args, std::string_view flag);

// "-h" or "--help" anywhere: print the usage text and exit 0.
bool wants_help(Args args);

// A value option that needs its value: missing, or followed by an option ("--x"), is
// "{} needs a value". Nothing when the option is absent; the first match wins.
CliResult<std::optional<std::string>> value_option(Args args, std::string_view name);

// "--settings" and "--profile": the next argument whatever it is; absent when last.
std::optional<std::string> loose_option(Args args, std::string_view name);

// Unsigned decimal numbers: an optional "+", digits, no overflow; else "{} needs a number".
CliResult<std::optional<std::uint32_t>> u32_option(Args args, std::string_view name);
CliResult<std::optional<std::uint64_t>> u64_option(Args args, std::string_view name);

// A decimal 32-bit float (sign, fraction, exponent, inf, infinity, nan in any case); the
// default when absent; else "{} needs a number".
CliResult<float> float_option(Args args, std::string_view name, float fallback);

// The number rules on their own, for reuse and tests.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
std::optional<float> parse_float(std::string_view text);

}  // namespace km::app
