// The command model: one script command modelled on its own, with a random state, the save
// state's heroine and a query answer as given.
//   kmdev scene-command ID [ARG ...] [--text I=TEXT] [--seed S] [--heroine H] [--answer V]

#include <map>
#include <optional>

#include <fmt/format.h>

#include "kmdev.hpp"
#include "scene/command_model.hpp"

namespace {

using namespace km;
using namespace km::scene;

// Declared ahead because scene_command_command names it before its definition.
int run_scene_command(const kmdev::Args& args);

const kmdev::Command scene_command_command{
    "scene-command", "ID [ARG ...] [--text I=TEXT] [--seed S] [--heroine H] [--answer V]",
    run_scene_command};

// Every bare number is collected in order. The first becomes the command ID and the rest become
// its arguments. For example, "5 10 20 --text 1=hi" gives ID 5, arguments [10, 20], and the text
// "hi" for argument 1.
int run_scene_command(const kmdev::Args& args) {
    std::vector<i32> numbers;
    std::map<u32, std::string> texts;
    // Used for the default heroine save state when no --seed is given.
    u64 seed = 1;
    std::optional<u32> heroine, answer;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option given as the last word has no value, so it falls through to the final usage
        // branch.
        const bool has_value = i + 1 < args.size();
        u32 number = 0;
        if (arg == "--text" && has_value) {
            const std::string& item = args[++i];
            const auto equals = item.find('=');
            if (equals == std::string::npos || !kmdev::parse_u32(item.substr(0, equals), number))
                return kmdev::usage(scene_command_command);
            // A repeated --text for the same index replaces the earlier text.
            texts[number] = item.substr(equals + 1);
        } else if (arg == "--seed" && has_value) {
            if (!kmdev::parse_number(args[++i], seed)) return kmdev::usage(scene_command_command);
        } else if ((arg == "--heroine" || arg == "--answer") && has_value) {
            if (!kmdev::parse_u32(args[++i], number)) return kmdev::usage(scene_command_command);
            (arg == "--heroine" ? heroine : answer) = number;
        } else if (!arg.starts_with("--") && kmdev::parse_u32(arg, number)) {
            numbers.push_back(static_cast<i32>(number));
        } else {
            return kmdev::usage(scene_command_command);
        }
    }
    // At least the command ID is required.
    if (numbers.empty()) return kmdev::usage(scene_command_command);
    const u32 id = static_cast<u32>(numbers.front());
    numbers.erase(numbers.begin());
    std::vector<std::optional<std::string>> argument_texts(numbers.size());
    // Text indices count arguments after the ID is removed. With two arguments, index 2 fails.
    for (const auto& [index, text] : texts) {
        if (index >= numbers.size()) return kmdev::fail("--text names no argument");
        argument_texts[index] = text;
    }

    // The machine is built from empty inputs, so only the host's save state, config and answers
    // shape the model.
    auto machine = ScriptMachine::synthetic({}, {});
    if (!machine) return kmdev::fail(machine.error().text);
    ScriptHost host(std::make_shared<const ScriptMachine>(std::move(*machine)),
                    default_heroine_save_state(seed), HeroineConfig{});
    if (heroine) host.save_state.heroine = *heroine;
    std::map<u32, u32> queries;
    // The answer is keyed by this command's ID, so it answers this command's own query.
    if (answer) queries[id] = *answer;
    ScriptedAnswers answers({}, std::move(queries));
    const CommandResult result =
        km::scene::model_command(host, id, numbers, argument_texts, answers);
    // Each effect's text goes on its own line, followed by "value=" only when the result carries
    // one.
    std::string out;
    for (const Effect& effect : result.effects) out += effect.text() + "\n";
    if (result.value) out += fmt::format("value={}\n", *result.value);
    fmt::print("{}", out);
    return 0;
}

const kmdev::Register registered_scene_command{scene_command_command};

}  // namespace
