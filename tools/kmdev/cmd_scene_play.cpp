// The scene player driven as a host drives it.
//   kmdev scene-play CONTENT EVENT --seconds S [--fps F] [--size WxH] [--png DIR]
//       [--save F] [--name N] [--look L] [--month M] [--hour H] [--answers LIST] [--prefixes abc]
// builds the player (with kmdev scene-new's options) and, for pictures k = 1, 2, ... while k / F
// is at most S, advances it to k / F seconds and composes picture k (F 60, size 480x640 unless
// given). Then it prints "{frames} frames, {updates} updates" and the effect log, one
// "{frame} {entry}" line per entry. With --png each picture is drawn by the model renderer on a
// device of its own, over the backdrop and under the subtitle and the fade, into DIR/{k}.png.
// Pictures before the first update are not composed.

#include <cmath>
#include <filesystem>
#include <optional>

#include "kmdev.hpp"
#include "model/model_frame.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "render3d/worker_pool.hpp"
#include "scene/player.hpp"
#include "scene_options.hpp"
#include "support/vulkan_libraries.hpp"

namespace {

using namespace km;
using namespace km::scene;

int run_scene_play(const kmdev::Args& args);
const kmdev::Command scene_play_command{
    "scene-play",
    "CONTENT EVENT --seconds S [--fps F] [--size WxH] [--png DIR] [--save F] [--name N] "
    "[--look L] [--month M] [--hour H] [--answers LIST] [--prefixes abc]",
    run_scene_play};

struct PlayOptions {
    double seconds = 0;
    double fps = 60;
    u32 width = 480;
    u32 height = 640;
    std::optional<std::filesystem::path> png;
};

std::optional<PlayOptions> play_options(const std::map<std::string, std::string>& parsed) {
    PlayOptions play;
    const auto seconds = parsed.find("--seconds");
    if (seconds == parsed.end() || !kmdev::parse_float(seconds->second, play.seconds) ||
        !std::isfinite(play.seconds) || play.seconds < 0)
        return std::nullopt;
    if (const auto fps = parsed.find("--fps"); fps != parsed.end())
        if (!kmdev::parse_float(fps->second, play.fps) || !std::isfinite(play.fps) || play.fps <= 0)
            return std::nullopt;
    if (const auto size = parsed.find("--size"); size != parsed.end())
        if (!kmdev::parse_size(size->second, play.width, play.height) || play.width == 0 ||
            play.height == 0)
            return std::nullopt;
    if (const auto png = parsed.find("--png"); png != parsed.end()) play.png = png->second;
    return play;
}

// The renderer of the pictures written with --png, made for the first one.
struct PictureWriter {
    model::RenderDevice device;
    model::ModelRenderer renderer;

    static Result<PictureWriter> create(const PlayOptions& play, const model::RenderLook& look) {
        auto device = model::create_render_device();
        if (!device) return fail("no GPU device");
        test::keep_vulkan_libraries_loaded();
        model::ModelRenderer renderer =
            KM_TRY(model::new_model_renderer(device->device, device->queue, play.width, play.height,
                                             gpu::TextureFormat::Rgba8Unorm));
        model::set_render_look(renderer, look);
        return PictureWriter{std::move(*device), std::move(renderer)};
    }

    // The frame over the player's backdrop when it changed, its subtitle and fade, as a host
    // lays them.
    Status write(ScenePlayer& player, const SceneFrame& frame, const PlayOptions& play,
                 const std::filesystem::path& path) {
        if (const auto backdrop = player.backdrop_image(play.width, play.height))
            KM_CHECK(model::set_backdrop_image(renderer, *backdrop));
        if (frame.subtitle)
            KM_CHECK(model::set_overlay_image(renderer, *frame.subtitle));
        else if (frame.clear_subtitle)
            model::clear_overlay_image(renderer);
        model::set_fade(renderer, frame.fade);
        const RgbaImage image = KM_TRY(
            model::render_to_image(renderer, frame.draw_list, frame.view, play.width, play.height));
        const Bytes png = KM_TRY(encode_png_rgba8(image.width, image.height, image.pixels));
        return write_file_whole(path, png);
    }
};

std::string entry_text(const LoggedEffect& logged) {
    if (const auto* voice = std::get_if<SceneEvent::VoiceStart>(&logged.entry))
        return fmt::format("voice start {}", voice->clip);
    return std::get<Effect>(logged.entry).text();
}

Status play_scene(ScenePlayer& player, const PlayOptions& play) {
    std::optional<PictureWriter> writer;
    if (play.png) {
        std::error_code error;
        std::filesystem::create_directories(*play.png, error);
        if (error) return fail("{}: {}", play.png->string(), error_text(error));
    }
    for (u64 k = 1; static_cast<double>(k) / play.fps <= play.seconds; ++k) {
        const double seconds = static_cast<double>(k) / play.fps;
        player.advance(seconds);
        if (!player.current_inputs) continue;
        // How far the time lies past the start of the last stepped frame.
        const auto stepped = static_cast<double>(player.scene.frame - player.start_frame);
        const double fraction = std::clamp(seconds * scene_frame_rate - (stepped - 1), 0.0, 1.0);
        const SceneFrame frame = KM_TRY(player.compose_frame(play.width, play.height, fraction));
        if (!play.png) continue;
        if (!writer) writer = KM_TRY(PictureWriter::create(play, player.look));
        KM_CHECK(writer->write(player, frame, play, *play.png / fmt::format("{}.png", k)));
    }
    return {};
}

int run_scene_play(const kmdev::Args& args) {
    kmdev::Parsed parsed;
    u32 event = 0;
    if (!kmdev::parse_options(args,
                              {"--seconds", "--fps", "--size", "--png", "--save", "--name",
                               "--look", "--month", "--hour", "--answers", "--prefixes"},
                              parsed) ||
        parsed.positional.size() != 2 || !kmdev::parse_u32(parsed.positional[1], event))
        return kmdev::usage(scene_play_command);
    const auto play = play_options(parsed.options);
    PlayerOptions options;
    HeroineConfig config;
    if (!play || !kmdev::read_player_options(parsed.options, options, config))
        return kmdev::usage(scene_play_command);
    auto player = ScenePlayer::create(parsed.positional[0], event, std::move(options), config);
    if (!player) return kmdev::fail(player.error().text);

    Status played;
    run_on_worker_pool([&] { played = play_scene(*player, *play); });
    if (!played) return kmdev::fail(played.error().text);
    std::string out = fmt::format("{} frames, {} updates\n",
                                  player->scene.frame - player->start_frame, player->scene.update);
    for (const LoggedEffect& logged : player->effect_log)
        out += fmt::format("{} {}\n", logged.frame, entry_text(logged));
    fmt::print("{}", out);
    return 0;
}

const kmdev::Register registered_scene_play{scene_play_command};

}  // namespace
