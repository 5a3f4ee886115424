#pragma once
// The scene player: one of the game's heroine scenes played natively from the content folder,
// without the guest machine. A host builds it once per scene from the content folder, an event
// id and its options; it holds the running scene, the heroine's models and face tables, the
// subtitle font, the camera presets and track, the backdrop and what the frames need between
// steps.
//
// The host then drives it from one thread: `advance` to the seconds since the scene began (game
// frames step at 59.8261 a second; the scene inputs change on update frames only), and for each
// picture `compose_frame`, which blends the heroine's pose between the last two updates, and
// `backdrop_image` when it draws a backdrop.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "content/font.hpp"
#include "content/static_image.hpp"
#include "model/camera.hpp"
#include "model/draw_list.hpp"
#include "model/face_tables.hpp"
#include "model/heroine.hpp"
#include "model/heroine_parts.hpp"
#include "model/model_view.hpp"
#include "model/render_look.hpp"
#include "nitro/nns3d_model.hpp"
#include "platform/error.hpp"
#include "scene/backdrop.hpp"
#include "scene/command_model.hpp"
#include "scene/save_maps.hpp"
#include "scene/scene.hpp"
#include "scene/scene_camera.hpp"
#include "scene/scene_record.hpp"

namespace km::scene {

// How a scene is played.
struct PlayerOptions {
    std::optional<u64> random_state;            // the game's random state at the scene's start
    std::string look = "soft-s";                // the render look's name
    std::vector<u32> answers;                   // the player's choices, in order
    std::optional<std::filesystem::path> save;  // a cartridge save to take the state from
    std::optional<std::string> player_name;     // the name the heroine calls the player by
    std::optional<SceneRecord> record;          // a reference run of the scene
    std::optional<u32> month;                   // 4 when none
    std::optional<u32> hour;                    // 12 when none
    u32 auto_advance = 1;                       // release fully shown text by itself
    u32 auto_advance_delay = 90;                // frames before that release
    bool interpolate = true;                    // blend the pose between updates
};

// The text of the player's name without a save or a name option.
inline constexpr std::string_view default_player_name = "あなた";

// The subtitle font and the heroines' face tables below the content folder.
inline constexpr std::string_view subtitle_font_path = "assets/test_font/LC12_UTF8_R90.NFTR";
inline constexpr std::string_view face_tables_path = "engine/face_tables.json";

// An entry of the effect log: an effect of the script or a voice start, at its frame.
struct LoggedEffect {
    i64 frame = 0;
    std::variant<Effect, SceneEvent::VoiceStart> entry;
};

// A prop model the heroine holds, with its block number and placement.
struct ModelBlock {
    std::shared_ptr<const NitroModel> model;
    u32 number = 0;
    std::array<float, 3> placement{};
    std::string file;  // the model's, as messages name it
};

// What the last subtitle was drawn from: the speaker, a byte 0x01 and the body, the revealed
// characters and the picture's size.
struct SubtitleKey {
    std::string text;
    u64 revealed = 0;
    u32 width = 0;
    u32 height = 0;

    friend bool operator==(const SubtitleKey&, const SubtitleKey&) = default;
};

// What one picture of the scene shows.
struct SceneFrame {
    model::ModelView view;  // the framing, seen through the scene camera when it gives a view
    model::DrawList draw_list;
    std::string model_prefix;
    std::optional<RgbaImage> subtitle;  // a new overlay of the picture's size, when it changed
    float fade = 0;                     // the black laid over the picture, 0 none to 1 black
    bool clear_subtitle = false;        // the overlay shown so far must go
};

// Game frames a second.
inline constexpr double scene_frame_rate = 59.8261;

struct ScenePlayer {
    SceneState scene;
    model::RenderLook look;
    PlayerOptions options;
    std::optional<model::ModelView> framing;  // computed by the first frame
    model::HeroineModel model;
    model::FaceTables face_tables;
    Font font;
    std::vector<LoggedEffect> effect_log;
    std::vector<SchedulerItem> camera_effect_log;
    std::filesystem::path arc_folder;
    SceneCamera camera;
    std::optional<SceneInputs> previous_inputs;
    std::optional<SceneInputs> current_inputs;
    std::optional<Backdrop> backdrop;
    std::shared_ptr<const StaticImage> image;
    model::TextureCache texture_cache;
    std::map<i32, model::CameraPreset> camera_presets;
    u64 pending_presses = 0;                // text releases decided for the next step
    double camera_lift = 0;                 // how far camera views raise the model
    i64 start_frame = 0;                    // the record's first frame, 0 without one
    std::optional<ModelBlock> model_block;  // the prop the heroine holds
    std::optional<model::BackdropScroll> last_backdrop_scroll;
    u32 heroine = 0;
    u32 tessellation_level = 1;
    u32 frames_since_update = 0;
    bool subtitle_shown = false;
    std::array<u8, 3> volumes{};
    std::optional<SubtitleKey> subtitle_cache;

    // The player of `event` from the content folder. The config names the heroines and their
    // model prefixes. A save is read through the build's save block maps. Errors: "event {:08x}
    // names no heroine", "unknown look {}", "{}: {}" (a file's path and the system's text), and
    // the texts of the static image, the scripts, the save, the text map, the scene state, the
    // face tables and the font.
    static Result<ScenePlayer> create(const std::filesystem::path& content, u32 event,
                                      PlayerOptions options, const HeroineConfig& config = {});
    // The same, reading a save through these maps.
    static Result<ScenePlayer> create(const std::filesystem::path& content, u32 event,
                                      PlayerOptions options, const HeroineConfig& config,
                                      const SaveMaps& maps);

    // Steps frames until the scene time reaches `seconds` or the scene has ended; the first
    // frame always runs. An infinite time steps nothing.
    void advance(double seconds);
    // One game frame: the text releases due on it, the scene inputs, the events queued into the
    // logs and the camera, and on an update the prop the heroine holds and the new inputs.
    void step();
    // The picture at `fraction` (0 to 1) of a frame past the last stepped one. Errors: "no
    // update simulated yet" and the posing's texts; the player is unchanged then.
    Result<SceneFrame> compose_frame(u32 width, u32 height, double fraction);
    // The backdrop for the camera at the last stepped frame, or none when its scroll has not
    // changed since the last picture (or there is no camera view): the backdrop's screen cut at
    // the scroll, turned upright and covering the picture, or the sky without a backdrop.
    std::optional<RgbaImage> backdrop_image(u32 width, u32 height);
    // The camera view at `fraction` of a frame past the last stepped one: the scene camera's
    // move while one runs, else the current inputs' preset; none without either.
    std::optional<model::CameraView> scene_camera(double fraction) const;

    // The parts of compose_frame. The blend between the last two updates (0 the previous pose,
    // 1 the current one); the motion layers at that blend that the heroine's model set has; and
    // the fade shown at it.
    double blend_factor(double fraction) const;
    std::vector<model::MotionLayer> motion_layers(double blend) const;
    float frame_fade(double blend) const;
};

// The 3:4 portrait part of a picture, centred: its size and top-left corner.
struct Viewport {
    u32 width = 0;
    u32 height = 0;
    u32 x = 0;
    u32 y = 0;

    friend bool operator==(const Viewport&, const Viewport&) = default;
};
Viewport portrait_viewport(u32 width, u32 height);

// The sky behind a scene without a backdrop: blue at the top, through lilac at 60 % of the
// height to a warm colour at the bottom.
RgbaImage sky_gradient(u32 width, u32 height);

// The image scaled bilinearly to cover width x height, centred and cut to it, opaque (the
// source's alpha is not read), each channel rounded half away from zero. A source without
// pixels gives the sky of that size; an empty target gives an empty image.
RgbaImage cover_resample(const RgbaImage& image, u32 width, u32 height);

}  // namespace km::scene
