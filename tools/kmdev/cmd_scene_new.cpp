// The scene player's construction and its subtitles.
//   kmdev scene-new CONTENT EVENT [--save F] [--name N] [--look L] [--month M] [--hour H]
//       [--answers LIST] [--prefixes abc]
// builds the player and prints "heroine", "prefix", "presets" (their number), "preset" (the
// scene's camera preset), "backdrop" (archive and index, or none) and "lift" as "name value"
// lines, then "key {k} {text}" for the text keys 0, 26, 27 and 28.
//   kmdev subtitle FONT --size WxH [--name N] --text T --revealed R OUT.png
// draws the message box into a transparent image of that size, writes it and prints its layout.

#include "content/font.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "scene/player.hpp"
#include "scene/subtitle.hpp"
#include "scene_options.hpp"

namespace {

using namespace km;
using namespace km::scene;

int run_scene_new(const kmdev::Args& args);
int run_subtitle(const kmdev::Args& args);

const kmdev::Command scene_new_command{
    "scene-new",
    "CONTENT EVENT [--save F] [--name N] [--look L] [--month M] [--hour H] [--answers LIST] "
    "[--prefixes abc]",
    run_scene_new};
const kmdev::Command subtitle_command{
    "subtitle", "FONT --size WxH [--name N] --text T --revealed R OUT.png", run_subtitle};

int run_scene_new(const kmdev::Args& args) {
    kmdev::Parsed parsed;
    u32 event = 0;
    if (!kmdev::parse_options(
            args, {"--save", "--name", "--look", "--month", "--hour", "--answers", "--prefixes"},
            parsed) ||
        parsed.positional.size() != 2 || !kmdev::parse_u32(parsed.positional[1], event))
        return kmdev::usage(scene_new_command);
    PlayerOptions options;
    HeroineConfig config;
    if (!kmdev::read_player_options(parsed.options, options, config))
        return kmdev::usage(scene_new_command);
    const auto player =
        ScenePlayer::create(parsed.positional[0], event, std::move(options), config);
    if (!player) return kmdev::fail(player.error().text);
    std::string out = fmt::format("heroine {}\nprefix {}\npresets {}\npreset {}\n", player->heroine,
                                  player->model.prefix, player->camera_presets.size(),
                                  player->scene.camera_preset);
    if (player->backdrop)
        out += fmt::format("backdrop {} {}\n", player->backdrop->choice.archive,
                           player->backdrop->choice.index);
    else
        out += "backdrop none\n";
    out += fmt::format("lift {}\n", player->camera_lift);
    const auto& texts = player->scene.scheduler.host.texts;
    for (const u16 key : {0, 26, 27, 28}) {
        const auto text = texts.find(key);
        out += fmt::format("key {} {}\n", key, text == texts.end() ? "" : text->second);
    }
    fmt::print("{}", out);
    return 0;
}

int run_subtitle(const kmdev::Args& args) {
    kmdev::Parsed parsed;
    u32 width = 0, height = 0;
    u64 revealed = 0;
    if (!kmdev::parse_options(args, {"--size", "--name", "--text", "--revealed"}, parsed) ||
        parsed.positional.size() != 2 || !parsed.options.contains("--size") ||
        !parsed.options.contains("--text") || !parsed.options.contains("--revealed") ||
        !kmdev::parse_size(parsed.options.at("--size"), width, height) ||
        !kmdev::parse_number(parsed.options.at("--revealed"), revealed))
        return kmdev::usage(subtitle_command);
    const auto file = read_file(parsed.positional[0]);
    if (!file) return kmdev::fail(file.error().text);
    const auto font = load_nftr(*file);
    if (!font) return kmdev::fail(font.error().text);
    RgbaImage image{width, height, Bytes(u64{width} * height * 4, 0)};
    const auto name = parsed.options.find("--name");
    draw_subtitle(image, name == parsed.options.end() ? "" : name->second,
                  parsed.options.at("--text"), revealed, *font);
    const auto png = encode_png_rgba8(width, height, image.pixels);
    if (!png) return kmdev::fail(png.error().text);
    if (const auto written = write_file_whole(parsed.positional[1], *png); !written)
        return kmdev::fail(written.error().text);
    const SubtitleLayout l = subtitle_layout(width, height);
    fmt::print("top={} bottom={} left={} right={} scale={} border={}\n", l.top, l.bottom, l.left,
               l.right, l.scale, l.border);
    return 0;
}

const kmdev::Register registered_scene_new[] = {kmdev::Register(scene_new_command),
                                                kmdev::Register(subtitle_command)};

}  // namespace
