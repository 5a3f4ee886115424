// kmdev scene-text CONTENT --heroine H [--profile FILE]: the text map of a scene of heroine H
// (0 to 2), without a save or with the profile record read from FILE, one "{key} {text}" line
// per text in key order.

#include <optional>

#include "content/static_image.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"
#include "scene/resources.hpp"
#include "scene/scene_image.hpp"

namespace {

int run_scene_text(const kmdev::Args& args);

const kmdev::Command scene_text_command{"scene-text", "CONTENT --heroine H [--profile FILE]",
                                        run_scene_text};
const kmdev::Register scene_text{scene_text_command};

int run_scene_text(const kmdev::Args& args) {
    kmdev::Parsed parsed;
    std::uint32_t heroine = 0;
    if (!kmdev::parse_options(args, {"--heroine", "--profile"}, parsed) ||
        parsed.positional.size() != 1 || !parsed.options.contains("--heroine") ||
        !kmdev::parse_u32(parsed.options.at("--heroine"), heroine) || heroine > 2)
        return kmdev::usage(scene_text_command);
    const std::string& content = parsed.positional[0];

    std::optional<km::Bytes> profile;
    if (const auto file = parsed.options.find("--profile"); file != parsed.options.end()) {
        auto bytes = km::read_file(file->second);
        if (!bytes) return kmdev::fail(bytes.error().text);
        profile = std::move(*bytes);
    }
    const auto image = km::load_static_image(content);
    if (!image) return kmdev::fail(image.error().text);
    if (const auto checked = km::scene::check_scene_tables(*image); !checked)
        return kmdev::fail(checked.error().text);
    const auto texts = km::scene::load_text_map(
        content, *image, profile ? std::optional<km::ByteSpan>(*profile) : std::nullopt, heroine);
    if (!texts) return kmdev::fail(texts.error().text);
    for (const auto& [key, text] : *texts) fmt::print("{} {}\n", key, text);
    return 0;
}

}  // namespace
