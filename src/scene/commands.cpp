/*
 * Turns a JSON array of command records into an id-keyed map, and keeps the table embedded in the
 * program parsed once, on first request. parse_commands skips malformed elements instead of
 * failing. builtin_commands feeds it the embedded bytes inside a function-local static, and aborts
 * the process if that parse fails. command_info is the lookup for either table.
 */
#include "scene/commands.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/embed.hpp"
#include "platform/json.hpp"

// The table, as it is.
#include "embedded/data_commands_json.hpp"
// Provides the km_commands_json_begin and km_commands_json_end bounds that builtin_commands reads
// the embedded text from.
KM_EMBED_FILE(km_commands_json, KM_DATA_COMMANDS_JSON_PATH, KM_DATA_COMMANDS_JSON_SHA1);

namespace km::scene {

namespace {

// A missing key and a non-string value both give an empty string, so an absent field never fails
// the parse.
std::string text_member(const Json& element, const char* key) {
    const auto it = element.find(key);
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<CommandTable> parse_commands(std::string_view text) {
    auto root = parse_json(text);
    if (!root) return fail("commands.json: {}", root.error().text);
    if (!root->is_array()) return fail_text("commands.json: not an array");
    CommandTable table;
    for (const Json& element : *root) {
        // Non-object elements, and those whose id is absent, negative or not an integer, are
        // skipped silently rather than failing the whole table.
        if (!element.is_object()) continue;
        const auto id = element.find("id");
        if (id == element.end() || !id->is_number_unsigned()) continue;
        const auto acc = element.find("acc");
        CommandInfo info{
            .name = text_member(element, "name"),
            .category = text_member(element, "category"),
            .conf = text_member(element, "conf"),
            .args = text_member(element, "args"),
            .acc = acc != element.end() && acc->is_boolean() && acc->get<bool>(),
        };
        // The prefix test is case-sensitive: with acc false, a desc of "Query flag" gives a query,
        // but "query flag" does not.
        info.query = info.acc || text_member(element, "desc").starts_with("Query");
        // Truncation to 32 bits makes ids 5 and 0x100000005 share key 5, and insert_or_assign lets
        // whichever comes later win.
        table.insert_or_assign(static_cast<u32>(id->get<u64>()), std::move(info));
    }
    return table;
}

const CommandTable& builtin_commands() {
    // A function-local static is initialised once even under concurrent first calls, so the
    // embedded text is parsed only once per process.
    static const CommandTable table = [] {
        const std::string_view text(
            reinterpret_cast<const char*>(km_commands_json_begin),
            static_cast<std::size_t>(km_commands_json_end - km_commands_json_begin));
        auto parsed = parse_commands(text);
        if (!parsed) {
            // The table is part of the program; the tests read it whole.
            std::fprintf(stderr, "the built-in command table: %s\n", parsed.error().text.c_str());
            // Aborts rather than returning an error, because every caller receives a plain
            // reference with no failure path.
            std::abort();
        }
        return std::move(*parsed);
    }();
    return table;
}

const CommandInfo* command_info(const CommandTable& table, u32 id) {
    const auto it = table.find(id);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace km::scene
