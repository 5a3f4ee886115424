#pragma once
// Option values the scene commands share: answer lists, the heroines' model prefixes,
// reference records and the options of the scene player.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "scene/command_model.hpp"
#include "scene/player.hpp"
#include "scene/scene_record.hpp"

namespace kmdev {

// "3,1": numbers separated by commas; none when one is not a number.
std::optional<std::vector<km::u32>> parse_answer_list(std::string_view text);

// "abc": the model prefixes of heroines 0, 1 and 2, one character each; none for any other
// length.
std::optional<km::scene::HeroineConfig> parse_prefixes(std::string_view text);

// The record of a JSON file. Errors: the read error, "{path}: {}" with the JSON reader's text,
// "no record" when the object is not a record.
km::Result<km::scene::SceneRecord> read_record_file(const std::string& path);

// The scene player's options among the parsed ones: --save F, --name N, --look L, --month M,
// --hour H, --answers LIST and --prefixes abc (into the config). Other options are left alone;
// false when a value does not read.
bool read_player_options(const std::map<std::string, std::string>& parsed,
                         km::scene::PlayerOptions& options, km::scene::HeroineConfig& config);

}  // namespace kmdev
