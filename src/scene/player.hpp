#pragma once
// The scene player: one of the game's heroine scenes played natively from the content folder,
// without the guest machine. A host builds it once per scene from the content folder, an event
// id and its options; it holds the running scene, the heroine's models and face tables, the
// subtitle font, the camera presets and track, the backdrop and what the frames need between
// steps.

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
};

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
};

}  // namespace km::scene
