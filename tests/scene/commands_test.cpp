/*
 * Tests the command table. builtin_commands parses the table carried in the program into a map
 * from id to CommandInfo and returns the same object on every call, and command_info looks up one
 * id, returning null when the id is absent. parse_commands applies per-entry key rules, skipping
 * entries it cannot use, and reports whole-document errors with a "commands.json: " prefix.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "scene/commands.hpp"

namespace km::scene {
namespace {

TEST(CommandTable, BuiltInTable) {
    const CommandTable& table = builtin_commands();
    // The same address on two calls shows there is one shared table, not a fresh parse each time.
    EXPECT_EQ(&table, &builtin_commands());  // parsed once
    EXPECT_EQ(table.size(), 393u);
    EXPECT_EQ(std::ranges::count_if(table, [](const auto& c) { return c.second.query; }), 168);
    EXPECT_EQ(std::ranges::count_if(table, [](const auto& c) { return c.second.acc; }), 158);
    // These ids are queries that do not carry the acc mark.
    for (const u32 id : {76, 193, 194, 195, 301, 327, 412, 413, 423, 507}) {
        const CommandInfo* info = command_info(table, id);
        ASSERT_TRUE(info) << id;
        EXPECT_TRUE(info->query && !info->acc) << id;
    }
    EXPECT_EQ(table.begin()->first, 1u);
    EXPECT_EQ(table.rbegin()->first, 552u);
    // Id 4 has no entry, so lookups return null rather than a default row.
    EXPECT_EQ(command_info(table, 4), nullptr);

    // Two ids of one name, each an entry of its own.
    const CommandInfo* first = command_info(table, 195);
    const CommandInfo* second = command_info(table, 205);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->name, "get_flags_4");
    EXPECT_EQ(second->name, "get_flags_4");
    EXPECT_TRUE(second->acc);

    // Modelled rows carry every column; the others only their name and marks.
    const std::pair<u32, CommandInfo> rows[] = {
        {1, {"yield", "flow", "V", "", false, false}},
        {105, {"se", "sound", "M", "player, se_id [, volume [, frames]]", false, false}},
        {369, {"cmd_171", "clock", "E", "", true, true}},
        {507, {"get_current_slot", "actor", "L", "n 1..5", false, true}},
        {552, {"cmd_228", "", "", "", true, true}},
        {9, {"cmd_009", "", "", "", false, false}},
    };
    for (const auto& [id, info] : rows) {
        ASSERT_TRUE(command_info(table, id)) << id;
        EXPECT_EQ(*command_info(table, id), info) << id;
    }
    // 37 of the 393 entries carry a conf column.
    EXPECT_EQ(std::ranges::count_if(table, [](const auto& c) { return !c.second.conf.empty(); }),
              37);
}

// The table the program carries is the file of the source tree, in ascending id order.
TEST(CommandTable, BuiltInIsTheSourceFile) {
    // The path is relative to the tests' source folder, so this test needs the source tree
    // present.
    const auto text = read_text_file(fs::path(TEST_SOURCE_DIR) / "../src/scene/data/commands.json");
    ASSERT_TRUE(text) << text.error().text;
    const auto parsed = parse_commands(*text);
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(*parsed, builtin_commands());
    const Json json = parse_json(*text).value();
    ASSERT_EQ(json.size(), 393u);
    // Strictly ascending ids also mean the file has no duplicate id.
    for (std::size_t i = 1; i < json.size(); ++i)
        EXPECT_LT(json[i - 1]["id"].get<u32>(), json[i]["id"].get<u32>()) << i;
}

TEST(CommandTable, KeyRules) {
    // Only a desc starting with "Query" marks a query, so "Quer" and lowercase "query" do not. A
    // non-boolean acc and a non-string name are ignored. A later entry for an id replaces the
    // earlier one whole, so id 4 loses acc. 4294967301 wraps to 4294967301 - 2^32 = 5, and
    // negative, fractional or missing ids and non-objects are skipped.
    const auto table = parse_commands(R"([
        {"id": 1, "acc": false, "desc": "Quer"},
        {"id": 2, "acc": false, "desc": "Query"},
        {"id": 3, "acc": 1, "desc": "query lower case", "name": 7},
        {"id": 4, "acc": true, "name": "first"},
        {"id": 4, "name": "second", "category": "c", "conf": "E", "args": "a, b"},
        {"id": 4294967301, "desc": "Query the state"},
        {"id": -1, "name": "negative"},
        {"id": 2.5, "name": "fraction"},
        {"name": "no id"},
        7
    ])");
    ASSERT_TRUE(table) << table.error().text;
    const CommandTable expected = {
        {1, {}},
        {2, {.query = true}},
        {3, {}},
        {4, {"second", "c", "E", "a, b", false, false}},
        {5, {.query = true}},
    };
    EXPECT_EQ(*table, expected);

    EXPECT_EQ(parse_commands("{}").error().text, "commands.json: not an array");
    EXPECT_TRUE(parse_commands("[").error().text.starts_with("commands.json: line 1, column "));
}

}  // namespace
}  // namespace km::scene
