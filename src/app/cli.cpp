/*
 * Reads options by scanning the whole argument list afresh for each one, matching arguments
 * exactly. value_option takes the argument after an option as its value, and the typed options
 * parse that text and turn any failure into a CliExit with code 1. Both number parsers check the
 * whole text by hand, so text such as "12abc" is refused rather than cut short.
 */
#include "app/cli.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace km::app {
namespace {

// Index of the first argument equal to name, the program name at index 0 included.
std::optional<std::size_t> find_option(Args args, std::string_view name) {
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == name) return i;
    return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

CliExit needs_number(std::string_view name) {
    return {1, fmt::format("{} needs a number", name)};
}

// Three outcomes: an error passed on from value_option, nothing when the option is absent, or a
// number bounded by T's maximum, so the cast cannot narrow.
template <class T>
CliResult<std::optional<T>> unsigned_option(Args args, std::string_view name) {
    auto value = value_option(args, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::optional<T>{};
    auto number = parse_unsigned(**value, std::numeric_limits<T>::max());
    if (!number) return std::unexpected(needs_number(name));
    return std::optional<T>{static_cast<T>(*number)};
}

}  // namespace

std::optional<std::string> content_arg(Args args) {
    if (args.size() < 2) return std::nullopt;
    const std::string& first = args[1];
    if (first.starts_with("--") || first.starts_with("-psn")) return std::nullopt;
    return first;
}

bool has_flag(Args args, std::string_view flag) {
    return find_option(args, flag).has_value();
}

bool wants_help(Args args) {
    return has_flag(args, "-h") || has_flag(args, "--help");
}

CliResult<std::optional<std::string>> value_option(Args args, std::string_view name) {
    const auto at = find_option(args, name);
    if (!at) return std::optional<std::string>{};
    if (*at + 1 >= args.size())
        return std::unexpected(CliExit{1, fmt::format("{} needs a value", name)});
    const std::string& next = args[*at + 1];
    // Only a leading "--" counts as another option, so a value such as "-3" or "-" is accepted.
    if (next.size() >= 2 && next.starts_with("--"))
        return std::unexpected(CliExit{1, fmt::format("{} needs a value", name)});
    return std::optional<std::string>{next};
}

std::optional<std::string> loose_option(Args args, std::string_view name) {
    const auto at = find_option(args, name);
    if (!at || *at + 1 >= args.size()) return std::nullopt;
    return args[*at + 1];
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Refuses when value * 10 + digit would exceed max, tested without overflowing: with max
        // 255 and value 25, digit 5 gives 250 / 10 = 25 and passes to 255, while digit 6 gives 249
        // / 10 = 24 and refuses 256.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<float> parse_float(std::string_view text) {
    bool negative = false;
    // The sign is removed before from_chars, which refuses a leading '+', and is applied at the
    // end.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (iequals(text, "inf") || iequals(text, "infinity")) return negative ? -inf : inf;
    // A sign before nan is accepted and dropped.
    if (iequals(text, "nan")) return std::numeric_limits<float>::quiet_NaN();

    // digits [. digits] | . digits, then an optional exponent.
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." does not.
    if (mantissa == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        // An exponent marker needs digits after its optional sign, so "1e" and "1e+" are refused.
        if (digits() == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    float value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec == std::errc::result_out_of_range) {
        // Too large becomes infinity, too small becomes zero, as a float parse rounds. Which
        // it is follows from the power of ten of the first digit that is not zero (written
        // digits and exponent together; "0.000...01" is small without an exponent).
        const std::size_t e = text.find_first_of("eE");
        // Example "0.0001e-50": the written part "0.0001" has its point at 1 and its first nonzero
        // digit at 5, giving power -4, and the exponent brings it to -54, which gives zero; "1e50"
        // gives power 50 and infinity.
        const std::string_view written = text.substr(0, e);
        const std::size_t point = std::min(written.find('.'), written.size());
        const std::size_t first = written.find_first_of("123456789");
        if (first == std::string_view::npos) return negative ? -0.0f : 0.0f;
        long long power = first < point ? static_cast<long long>(point - first - 1)
                                        : -static_cast<long long>(first - point);
        if (e != std::string_view::npos) {
            std::string_view exponent = text.substr(e + 1);
            const bool down = exponent.starts_with('-');
            if (down || exponent.starts_with('+')) exponent.remove_prefix(1);
            long long x = 0;
            // Capping keeps a very long exponent from overflowing x.
            for (const char c : exponent) x = std::min(x * 10 + (c - '0'), 1'000'000'000LL);
            power += down ? -x : x;
        }
        // Out of range with a power of zero or more can only be too large; otherwise it is too
        // small.
        value = power >= 0 ? inf : 0.0f;
    } else if (parsed.ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

CliResult<std::optional<std::uint32_t>> u32_option(Args args, std::string_view name) {
    return unsigned_option<std::uint32_t>(args, name);
}

CliResult<std::optional<std::uint64_t>> u64_option(Args args, std::string_view name) {
    return unsigned_option<std::uint64_t>(args, name);
}

CliResult<float> float_option(Args args, std::string_view name, float fallback) {
    auto value = value_option(args, name);
    if (!value) return std::unexpected(value.error());
    // An absent option gives the fallback unparsed.
    if (!*value) return fallback;
    auto number = parse_float(**value);
    if (!number) return std::unexpected(needs_number(name));
    return *number;
}

}  // namespace km::app
