#pragma once
// Geometry commands written as text, for the developer tool and test scenes: one command a
// line, the command byte and its parameter words in hexadecimal (an optional 0x prefix); text
// after '#' is a comment and blank lines are skipped.

#include <cstdint>
#include <string_view>
#include <vector>

#include "guest/gx.hpp"
#include "platform/error.hpp"

namespace km {

struct GxScriptCommand {
    std::uint8_t command = 0;
    std::vector<std::uint32_t> params;  // exactly gx_param_count(command) words
};

// Fails with "line {n}: ..." naming the first line that is not a command with the right number
// of parameter words.
Result<std::vector<GxScriptCommand>> parse_gx_script(std::string_view text);

// Sends each command through the command FIFO: the command as a word of its own, then its
// parameter words.
void run_gx_script(GeometryEngine& engine, const std::vector<GxScriptCommand>& commands);

}  // namespace km
