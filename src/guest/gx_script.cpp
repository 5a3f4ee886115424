/*
 * Turns script text into checked commands and replays them into a geometry engine. parse_gx_script
 * reads one line at a time, drops text after '#', splits the rest at blanks and reads each token
 * as a hexadecimal word no larger than 32 bits. The first word is the command byte and the rest
 * are its parameters, whose number must equal gx_param_count. Parsing stops at the first bad line
 * and returns an error instead of a partial list. run_gx_script writes each command word and then
 * its parameters to the FIFO, in script order.
 */
#include "guest/gx_script.hpp"

#include <charconv>
#include <string>

namespace km {
namespace {

// Removes one 0x or 0X prefix, because from_chars in base 16 does not accept one. A bare "0x", a
// sign or a trailing character, such as the z in "1Fz", makes the parse fail.
bool parse_hex(std::string_view text, std::uint64_t& value) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Result<std::vector<GxScriptCommand>> parse_gx_script(std::string_view text) {
    std::vector<GxScriptCommand> commands;
    // Every line counts from 1, blank and comment lines included, so an error names the line as it
    // appears in the text.
    int number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline takes the rest of the text. A trailing newline ends the
        // loop without adding an empty line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (const auto hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);

        std::vector<std::uint64_t> words;
        std::size_t at = 0;
        while (true) {
            while (at < line.size() && is_blank(line[at])) ++at;
            if (at == line.size()) break;
            std::size_t stop = at;
            while (stop < line.size() && !is_blank(line[stop])) ++stop;
            const std::string_view token = line.substr(at, stop - at);
            std::uint64_t value = 0;
            if (!parse_hex(token, value) || value > 0xFFFFFFFF)
                return fail("line {}: not a hexadecimal word: {}", number, token);
            words.push_back(value);
            at = stop;
        }
        if (words.empty()) continue;
        if (words[0] > 0xFF) return fail("line {}: not a command: {:#x}", number, words[0]);
        const auto command = static_cast<std::uint8_t>(words[0]);
        const std::uint64_t wanted = gx_param_count(command);
        if (words.size() - 1 != wanted)
            return fail("line {}: command {:#04x} takes {} parameters, not {}", number, command,
                        wanted, words.size() - 1);
        GxScriptCommand parsed{command, {}};
        for (std::size_t i = 1; i < words.size(); ++i)
            parsed.params.push_back(static_cast<std::uint32_t>(words[i]));
        commands.push_back(std::move(parsed));
    }
    return commands;
}

void run_gx_script(GeometryEngine& engine, const std::vector<GxScriptCommand>& commands) {
    for (const GxScriptCommand& c : commands) {
        gx_fifo_write(engine, c.command);
        for (std::uint32_t word : c.params) gx_fifo_write(engine, word);
    }
}

}  // namespace km
