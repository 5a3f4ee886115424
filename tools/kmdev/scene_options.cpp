/*
 * Turns command-line option text into scene values: comma-separated number lists, per-heroine
 * model prefixes, a scene record read from a JSON file, and the scene player's options.
 * read_player_options walks the parsed option map and sends --answers and --prefixes through the
 * two parsers. It stops with false at the first value that does not read.
 */
#include "scene_options.hpp"

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace kmdev {

std::optional<std::vector<km::u32>> parse_answer_list(std::string_view text) {
    std::vector<km::u32> answers;
    // Each pass parses the text up to the next comma, and the piece without a comma ends the loop.
    // For "3,1" it reads 3, drops "3,", then reads "1" and returns {3, 1}.
    for (;;) {
        const auto comma = text.find(',');
        km::u32 answer = 0;
        // When no comma is left, substr(0, npos) takes the rest of the text.
        if (!parse_u32(text.substr(0, comma), answer)) return std::nullopt;
        answers.push_back(answer);
        if (comma == std::string_view::npos) return answers;
        text.remove_prefix(comma + 1);
    }
}

std::optional<km::scene::HeroineConfig> parse_prefixes(std::string_view text) {
    km::scene::HeroineConfig config;
    // The text needs exactly one character per prefix slot, and each character becomes a
    // one-character prefix string.
    if (text.size() != config.model_prefixes.size()) return std::nullopt;
    for (std::size_t h = 0; h < text.size(); ++h)
        config.model_prefixes[h] = std::string(1, text[h]);
    return config;
}

km::Result<km::scene::SceneRecord> read_record_file(const std::string& path) {
    const std::string text = KM_TRY(km::read_text_file(path));
    const auto json = km::parse_json(text);
    if (!json) return km::fail("{}: {}", path, json.error().text);
    auto record = km::scene::read_scene_record(*json);
    // This error, unlike the JSON one, does not carry the path.
    if (!record) return km::fail("no record");
    return std::move(*record);
}

bool read_player_options(const std::map<std::string, std::string>& parsed,
                         km::scene::PlayerOptions& options, km::scene::HeroineConfig& config) {
    // std::map yields each option name once, in key order.
    for (const auto& [name, value] : parsed) {
        km::u32 number = 0;
        if (name == "--save") {
            options.save = value;
        } else if (name == "--name") {
            options.player_name = value;
        } else if (name == "--look") {
            options.look = value;
        } else if (name == "--month" || name == "--hour") {
            if (!parse_u32(value, number)) return false;
            (name == "--month" ? options.month : options.hour) = number;
        } else if (name == "--answers") {
            auto answers = parse_answer_list(value);
            if (!answers) return false;
            options.answers = std::move(*answers);
        } else if (name == "--prefixes") {
            auto prefixes = parse_prefixes(value);
            if (!prefixes) return false;
            // The whole config is replaced, so its other fields take a fresh HeroineConfig's
            // defaults.
            config = std::move(*prefixes);
        }
    }
    return true;
}

}  // namespace kmdev
