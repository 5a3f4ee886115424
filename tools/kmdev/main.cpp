/*
 * Every subcommand registers itself by constructing a static Register, which puts its Command into
 * one map keyed by name; main looks up argv[1] there and runs the command with the arguments after
 * it. The same file holds the helpers the subcommands share: error and usage printing, splitting
 * named options from positional arguments, and a family of number parsers in which parse_number
 * decides the base and the 32-bit and signed forms narrow or sign its result.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include "kmdev.hpp"

namespace kmdev {
namespace {

// A function-local static is built on first use, so Register constructors in other translation
// units can run before or after this file's statics and still find the map.
std::map<std::string_view, Command>& registry() {
    static std::map<std::string_view, Command> commands;
    return commands;
}

}  // namespace

Register::Register(Command command) {
    // On a duplicate name emplace keeps the first Command, and the later one is dropped without
    // notice.
    registry().emplace(command.name, command);
}

int fail(std::string_view text) {
    fmt::print(stderr, "{}\n", text);
    return 1;
}

int usage(const Command& command) {
    // The space before the usage text is printed only when the command has a usage text.
    fmt::print(stderr, "usage: kmdev {}{}{}\n", command.name, command.usage.empty() ? "" : " ",
               command.usage);
    return 1;
}

bool parse_options(const Args& args, std::initializer_list<std::string_view> names,
                   Parsed& parsed) {
    // An argument equal to one of `names` takes the next argument as its value, whatever that
    // argument looks like; a name given last or given twice fails, and every other argument is
    // kept as positional, in order.
    for (std::size_t i = 0; i < args.size(); ++i) {
        bool option = false;
        for (std::string_view name : names) {
            if (args[i] != name) continue;
            if (i + 1 >= args.size() || parsed.options.contains(args[i])) return false;
            parsed.options[args[i]] = args[i + 1];
            ++i;
            option = true;
        }
        if (!option) parsed.positional.push_back(args[i]);
    }
    return true;
}

void write_stdout(std::span<const std::uint8_t> bytes) {
    // An empty result may have no storage at all: fwrite must not see its null pointer.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

bool parse_number(std::string_view text, std::uint64_t& value) {
    int base = 10;
    // Only the prefix selects hex; "0x" alone leaves empty text, which parse_whole rejects, and a
    // leading minus fails because the target is unsigned.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    return parse_whole(text, value, base);
}

bool parse_i64(std::string_view text, std::int64_t& value) {
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    std::uint64_t magnitude = 0;
    if (!parse_number(text, magnitude)) return false;
    // The magnitude may reach 2^63 only when negative, so "-0x8000000000000000" gives the lowest
    // int64 value, while the same magnitude without the sign fails.
    const std::uint64_t limit = std::uint64_t{1} << 63;
    if (magnitude > (negative ? limit : limit - 1)) return false;
    value =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool parse_float(std::string_view text, float& value) {
    return parse_whole(text, value);
}

bool parse_float(std::string_view text, double& value) {
    return parse_whole(text, value);
}

bool parse_size(std::string_view text, std::uint32_t& width, std::uint32_t& height) {
    // The text splits at its first x, so a width with a 0x prefix splits after its 0 and does not
    // read.
    const std::size_t x = text.find('x');
    return x != std::string_view::npos && parse_u32(text.substr(0, x), width) &&
           parse_u32(text.substr(x + 1), height);
}

bool parse_u32(std::string_view text, std::uint32_t& value) {
    std::uint64_t wide = 0;
    // The value is read as 64 bits and then range-checked, so "0x100000000" fails instead of
    // wrapping.
    if (!parse_number(text, wide) || wide > 0xFFFFFFFF) return false;
    value = static_cast<std::uint32_t>(wide);
    return true;
}

bool parse_i32(std::string_view text, std::int32_t& value) {
    std::int64_t wide = 0;
    if (!parse_i64(text, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
    value = static_cast<std::int32_t>(wide);
    return true;
}

bool parse_load(std::string_view text, Load& load) {
    // The text splits at the first colon, so the file name may itself contain colons; an empty
    // file name is accepted.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !parse_u32(text.substr(0, colon), load.address))
        return false;
    load.file = std::string(text.substr(colon + 1));
    return true;
}

}  // namespace kmdev

int main(int argc, char** argv) {
    auto& commands = kmdev::registry();
    // With no command or an unknown one, all registered commands are listed with their usage, in
    // name order.
    if (argc < 2 || commands.find(argv[1]) == commands.end()) {
        fmt::print(stderr, "usage: kmdev COMMAND ARGS...\ncommands:\n");
        for (const auto& [name, command] : commands)
            fmt::print(stderr, "  {} {}\n", name, command.usage);
        return 1;
    }
    const kmdev::Command& command = commands.at(argv[1]);
    // The subcommand sees neither the program name nor its own name.
    const kmdev::Args args(argv + 2, argv + argc);
    return command.run(args);
}
