#pragma once
// JSON values. Objects keep their keys sorted, so every file the system writes lists them in
// order; text that is not valid UTF-8 is written with U+FFFD rather than failing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace km {

using Json = nlohmann::json;

enum class JsonStyle { Compact, Indented };

// Compact, or with two-space indentation (each member and element on a line of its own).
std::string json_text(const Json& value, JsonStyle style);

// How deep objects and arrays may nest in a text parse_json reads: the copies, comparisons and
// writes of a value recurse once a level.
inline constexpr std::size_t json_depth_limit = 256;

// Parses a JSON text; an error reads "line {}, column {}: {}" with the reason ("unexpected
// ','; expected '[', '{', or a literal", "nested more than 256 levels deep").
Result<Json> parse_json(std::string_view text);

// The low 32 bits of a non-negative JSON integer; none for anything else.
std::optional<std::uint32_t> json_u32(const Json& value);

}  // namespace km
