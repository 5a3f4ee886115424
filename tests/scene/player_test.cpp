#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>
#include <system_error>

#include "platform/files.hpp"
#include "scene/player.hpp"
#include "scene/save_image.hpp"
#include "support/event_scripts.hpp"
#include "support/machine_fixture.hpp"
#include "support/run.hpp"
#include "support/save_fixture.hpp"
#include "support/scene_content_test.hpp"
#include "support/scene_play_fixture.hpp"
#include "support/scene_resource_fixture.hpp"
#include "synthetic_scripts.hpp"

namespace km::scene {
namespace {

namespace fs = std::filesystem;
using test::heroine_scene_event;

// Every heroine with the model archives of prefix "a".
const HeroineConfig one_prefix{.model_prefixes = {"a", "a", "a"}};

class ScenePlayerTest : public test::SceneContentTest {
  protected:
    Result<ScenePlayer> create(u32 event, PlayerOptions options = {}) const {
        return ScenePlayer::create(content, event, std::move(options), one_prefix);
    }

    // The fixture's heroine scene, built or failing the test.
    ScenePlayer scene(PlayerOptions options = {}) const {
        auto player = create(heroine_scene_event, std::move(options));
        EXPECT_TRUE(player) << player.error().text;
        return std::move(*player);
    }

    // Steps up to and including the next update.
    static void step_to_update(ScenePlayer& player) {
        const u64 updates = player.scene.update;
        while (player.scene.update == updates) player.step();
    }

    // The player with the fixture save read through the fixture's save block maps.
    Result<ScenePlayer> with_save(PlayerOptions options) const {
        test::write_save_fixture(dir / "save");
        const auto maps = parse_save_maps(test::save_maps_text());
        EXPECT_TRUE(maps) << maps.error().text;
        options.save = dir / "save/kalimora.sav";
        return ScenePlayer::create(content, heroine_scene_event, std::move(options), one_prefix,
                                   *maps);
    }

    static std::map<u16, std::string> names(const ScenePlayer& player) {
        std::map<u16, std::string> keys;
        for (const u16 key : {0, 26, 27, 28})
            if (const auto text = player.scene.scheduler.host.texts.find(key);
                text != player.scene.scheduler.host.texts.end())
                keys[key] = text->second;
        return keys;
    }
};

TEST_F(ScenePlayerTest, BuildsTheFixtureScene) {
    const auto player = create(heroine_scene_event);
    ASSERT_TRUE(player) << player.error().text;
    EXPECT_EQ(player->heroine, 0u);
    EXPECT_EQ(player->model.prefix, "a");
    EXPECT_FALSE(player->model.models.empty());
    EXPECT_FALSE(player->face_tables.moods.empty());
    EXPECT_EQ(player->font.glyph_for('A'), 1u);
    EXPECT_EQ(player->look, model::parse_look("soft-s"));
    EXPECT_EQ(player->tessellation_level, 4u);
    EXPECT_EQ(player->camera_presets.size(), 3u);
    EXPECT_EQ(player->scene.camera_preset, test::scene_previous_preset);
    EXPECT_EQ(player->camera_lift, 0.0);
    EXPECT_EQ(player->arc_folder, content / "assets/arc");
    EXPECT_FALSE(player->backdrop);
    EXPECT_EQ(player->volumes, (std::array<u8, 3>{15, 15, 15}));
    EXPECT_EQ(player->scene.scheduler.speed_index, 1);
    EXPECT_EQ(player->start_frame, 0);
    EXPECT_EQ(player->scene.frame, 0);
    EXPECT_EQ(player->options.auto_advance_delay, 90u);
    EXPECT_TRUE(player->options.interpolate);
    EXPECT_FALSE(player->camera.running());
    EXPECT_FALSE(player->current_inputs);
    EXPECT_FALSE(player->framing);
    EXPECT_FALSE(player->model_block);
    EXPECT_EQ(player->pending_presses, 0u);
    EXPECT_FALSE(player->subtitle_shown);

    // The event of backdrop 142 plays the same scene in front of its backdrop.
    const auto with_backdrop = create(test::fixture_event_in_second);
    ASSERT_TRUE(with_backdrop) << with_backdrop.error().text;
    ASSERT_TRUE(with_backdrop->backdrop);
    EXPECT_EQ(with_backdrop->backdrop->choice.archive, "bg_town");
    EXPECT_EQ(with_backdrop->scene.camera_preset, -1);
}

TEST_F(ScenePlayerTest, HeroineOfTheEvent) {
    const auto heroine = [&](u32 event) -> std::string {
        const auto player = create(event);
        return player ? std::to_string(player->heroine) : player.error().text;
    };
    EXPECT_EQ(heroine(heroine_scene_event), "0");
    EXPECT_EQ(heroine(test::plain_event), "1");
    // The third heroine's top bytes pass the check; the fixture has no such event.
    EXPECT_EQ(heroine(0x0F000000), "event id 0f000000 is not in the script directory");
    EXPECT_EQ(heroine(0xA1000000), "event a1000000 names no heroine");
    // The check comes before the save is read.
    PlayerOptions missing_save{.save = dir / "none.sav"};
    EXPECT_EQ(create(0xA1000000, missing_save).error().text, "event a1000000 names no heroine");
}

TEST_F(ScenePlayerTest, PlayerName) {
    struct Case {
        u32 event;
        std::optional<std::string> name;
        std::map<u16, std::string> expected;
    };
    const Case cases[] = {
        {heroine_scene_event,
         std::nullopt,
         {{0, "あなた"}, {26, "あなたくん"}, {27, "あなた"}, {28, "あなた"}}},
        {test::plain_event,
         std::nullopt,
         {{0, "あなた"}, {26, "あなた"}, {27, "あなた"}, {28, "あなた"}}},
        {heroine_scene_event, "Kai", {{0, "Kai"}, {26, "Kaiくん"}, {27, "Kai"}, {28, "Kai"}}},
    };
    for (const Case& c : cases) {
        const auto player = create(c.event, {.player_name = c.name});
        ASSERT_TRUE(player) << player.error().text;
        EXPECT_EQ(names(*player), c.expected) << std::hex << c.event;
    }
}

TEST_F(ScenePlayerTest, FromASave) {
    // The profile's names stay without a name option (its second name is empty, so no key 27);
    // a name option replaces them.
    const auto saved = with_save({});
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(names(*saved),
              (std::map<u16, std::string>{{0, "みらい"}, {26, "みらいくん"}, {28, "みらい"}}));
    const test::SaveFixtureFields fields;
    EXPECT_EQ(saved->volumes, fields.volumes);
    EXPECT_EQ(saved->scene.scheduler.speed_index, fields.text_speed);
    EXPECT_EQ(saved->scene.scheduler.host.save_state.player_name, "みらい");
    EXPECT_EQ(saved->scene.scheduler.host.save_state.heroine, 0u);

    const auto named = with_save({.player_name = "Kai"});
    ASSERT_TRUE(named) << named.error().text;
    EXPECT_EQ(names(*named),
              (std::map<u16, std::string>{{0, "Kai"}, {26, "Kaiくん"}, {27, "Kai"}, {28, "Kai"}}));

    // The build's own maps, when it has none.
    if (const auto maps = save_maps(); !maps) {
        test::write_save_fixture(dir / "save");
        EXPECT_EQ(create(heroine_scene_event, {.save = dir / "save/kalimora.sav"}).error().text,
                  maps.error().text);
    }
    EXPECT_EQ(create(heroine_scene_event, {.save = dir / "none.sav"}).error().text,
              read_save_file(dir / "none.sav").error().text);
}

TEST_F(ScenePlayerTest, AnswersAndRecord) {
    const SceneRecord record{.first_frame = 300, .phases = "0122", .previous_preset = 0};
    auto player = create(heroine_scene_event, {.answers = {3, 1}, .record = record});
    ASSERT_TRUE(player) << player.error().text;
    ScriptedAnswers& answers = player->scene.scheduler.answers;
    EXPECT_EQ(answers.choice("", "", 2), 3u);
    EXPECT_EQ(answers.choice("", "", 6), std::nullopt);  // no choice: uses none
    EXPECT_EQ(answers.choice("", "", 5), 1u);
    EXPECT_EQ(answers.choice("", "", 3), 1u);
    EXPECT_EQ(player->start_frame, 300);
    EXPECT_EQ(player->scene.frame, 300);
    EXPECT_EQ(player->scene.camera_preset, 0);
}

TEST_F(ScenePlayerTest, Errors) {
    EXPECT_EQ(create(heroine_scene_event, {.look = "Soft-s"}).error().text, "unknown look Soft-s");
    EXPECT_EQ(create(heroine_scene_event, {.look = "wide"})->tessellation_level, 4u);
    EXPECT_EQ(create(heroine_scene_event, {.look = "clean"})->tessellation_level, 1u);

    const auto missing = [](const fs::path& path) {
        return fmt::format("{}: {}", path.string(),
                           error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    };
    const fs::path font = content / subtitle_font_path;
    fs::rename(font, font.string() + ".aside");
    EXPECT_EQ(create(heroine_scene_event).error().text, missing(font));
    fs::rename(font.string() + ".aside", font);

    fs::remove(content / face_tables_path);
    EXPECT_EQ(create(heroine_scene_event).error().text, missing(content / face_tables_path));
    ASSERT_TRUE(write_file_whole(content / face_tables_path, std::string_view("{\"moods\": 1}")));
    EXPECT_EQ(create(heroine_scene_event).error().text, "moods");
    ASSERT_TRUE(write_file_whole(content / face_tables_path, std::string_view("{")));
    EXPECT_FALSE(create(heroine_scene_event));

    // A scene that fails to build fails the player with its text: without the built-in config's
    // prefixes the base block's archive has no name.
    EXPECT_NE(ScenePlayer::create(content, heroine_scene_event, {})
                  .error()
                  .text.find("/assets/arc/_block3d_00.arc/"),
              std::string::npos);

    // A code image that ends before the text map's bytes: the tables are checked before anything
    // reads them.
    test::cut_static_image(content, 0x2102994 - 0x2000000);
    EXPECT_EQ(create(heroine_scene_event).error().text,
              "address 0x2102994 outside the static image");
}

// --- Stepping

TEST_F(ScenePlayerTest, AdvanceStepsGameFramesUntilTheTimeOrTheEnd) {
    // 60 / 59.8261 >= 1.0 > 59 / 59.8261; an update every fourth frame.
    ScenePlayer player = scene();
    player.advance(1.0);
    EXPECT_EQ(player.scene.frame, 60);
    EXPECT_EQ(player.scene.update, 15u);
    player.advance(1.0);
    EXPECT_EQ(player.scene.frame, 60);
    // An infinite time steps nothing: a scene waiting for a press would never reach it.
    player.advance(std::numeric_limits<double>::infinity());
    player.advance(std::nan(""));
    EXPECT_EQ(player.scene.frame, 60);

    // A script that ends in the first frame stops the scene after it; a scene over before its
    // first frame still steps once.
    test::SbinWriter end;
    end.label("main").op(test::sbin::zero).op(test::sbin::ret).entry("main");
    ScenePlayer ending = scene();
    ending.scene.scheduler.run = start_event(synthetic({end}, {{1, 0, 0}}), 1).value();
    ending.advance(1.0);
    EXPECT_EQ(ending.scene.scheduler.state, SchedulerState::Ended);
    EXPECT_EQ(ending.scene.frame, 1);
    ScenePlayer over = scene();
    over.scene.scheduler.state = SchedulerState::Ended;
    over.advance(1.0);
    EXPECT_EQ(over.scene.frame, 1);
}

TEST_F(ScenePlayerTest, TextReleasesByAutoAdvanceOrRecord) {
    // The scene's last text is released 90 frames after it is complete (or at the record's
    // release frame), and the scene then ends; without either it waits for ever.
    struct Case {
        PlayerOptions options;
        bool ends;
    };
    const SceneRecord record{.phases = "0122", .releases = {150, 150}};
    const Case cases[] = {
        {{}, true},
        {{.auto_advance = 0}, false},
        {{.record = record}, true},
    };
    for (const Case& c : cases) {
        ScenePlayer player = scene(c.options);
        player.advance(10.0);
        const auto& display = player.scene.scheduler.text_display;
        ASSERT_EQ(player.scene.scheduler.state == SchedulerState::Ended, c.ends) << c.ends;
        if (!c.ends) {
            EXPECT_EQ(player.scene.frame, 599);  // 599 / 59.8261 >= 10
            ASSERT_TRUE(display && display->completed);
            continue;
        }
        EXPECT_LT(player.scene.frame, 599);
        EXPECT_TRUE(
            std::holds_alternative<SchedulerItem::End>(player.camera_effect_log.back().kind));
    }
    ScenePlayer automatic = scene();
    automatic.advance(10.0);
    ScenePlayer recorded = scene({.record = record});
    recorded.advance(10.0);
    EXPECT_GT(automatic.scene.frame, 90);
    EXPECT_GT(recorded.scene.frame, 150);
}

TEST_F(ScenePlayerTest, EventsGoIntoTheLogsAndTheCamera) {
    ScenePlayer player = scene();
    player.advance(1.0);
    // The music and the voice start; the voice starts four updates after its command.
    ASSERT_EQ(player.effect_log.size(), 2u);
    EXPECT_EQ(player.effect_log[0].frame, 0);
    const auto* bgm = std::get_if<Effect>(&player.effect_log[0].entry);
    ASSERT_TRUE(bgm);
    EXPECT_EQ(bgm->text(), "bgm 3 fade 30");
    const auto* voice = std::get_if<SceneEvent::VoiceStart>(&player.effect_log[1].entry);
    ASSERT_TRUE(voice);
    EXPECT_EQ(player.effect_log[1].frame, 16);
    EXPECT_EQ(voice->clip, static_cast<u32>(test::scene_voice_clip));

    // The camera move starts at the frame of the update that ran it.
    const auto move = std::ranges::find_if(player.camera_effect_log, [](const SchedulerItem& i) {
        const auto* command = std::get_if<SchedulerItem::Command>(&i.kind);
        return command && command->id == 7;
    });
    ASSERT_NE(move, player.camera_effect_log.end());
    ASSERT_TRUE(player.camera.running());
    EXPECT_EQ(player.camera.to->number, test::scene_camera_move_preset);
    EXPECT_EQ(player.camera.duration, test::scene_camera_move_frames);
    EXPECT_EQ(player.camera.start, 4 * std::get<SchedulerItem::Command>(move->kind).update);
    EXPECT_EQ(current_preset(player.camera), test::scene_camera_move_preset);
}

TEST_F(ScenePlayerTest, PropDispatchRetriedUntilItsModelFileAppears) {
    ScenePlayer player = scene();
    player.advance(1.0);
    ASSERT_EQ(player.current_inputs->dispatch, test::scene_prop_block);
    EXPECT_FALSE(player.model_block);
    // Dressed in the fixture heroine's outfit, whose body has the head the prop hangs from.
    player.current_inputs->block = 1;
    const auto before = player.compose_frame(64, 64, 0);
    ASSERT_TRUE(before) << before.error().text;

    test::write_scene_prop_model(content);
    step_to_update(player);
    ASSERT_TRUE(player.model_block);
    EXPECT_EQ(player.model_block->number, test::scene_prop_block);
    EXPECT_EQ(player.model_block->model->name, "prop");
    // The placement file's fourth record, heroine 0.
    EXPECT_EQ(player.model_block->placement, (std::array<float, 3>{30.5f, 31.5f, 32.5f}));
    EXPECT_TRUE(player.model.textures.names.contains("prop"));
    player.current_inputs->block = 1;
    const auto with_prop = player.compose_frame(64, 64, 0);
    ASSERT_TRUE(with_prop) << with_prop.error().text;
    EXPECT_EQ(with_prop->draw_list.ranges.size(), before->draw_list.ranges.size() + 1);

    // The same dispatch on later updates keeps the block without reading it again.
    const auto held = player.model_block->model;
    step_to_update(player);
    EXPECT_EQ(player.model_block->model, held);
}

// --- Pictures

TEST_F(ScenePlayerTest, ComposeFrame) {
    ScenePlayer player = scene();
    EXPECT_EQ(player.compose_frame(64, 64, 0).error().text, "no update simulated yet");
    EXPECT_FALSE(player.framing);
    EXPECT_FALSE(player.subtitle_cache);

    player.advance(1.0);
    const auto frame = player.compose_frame(96, 128, 0.5);
    ASSERT_TRUE(frame) << frame.error().text;
    EXPECT_EQ(frame->model_prefix, "a");
    EXPECT_FALSE(frame->draw_list.vertices.empty());
    // The framing is computed once, from yaw pi, and seen through the scene camera.
    ASSERT_TRUE(player.framing);
    EXPECT_EQ(player.framing->yaw, std::numbers::pi);
    EXPECT_FALSE(player.framing->camera);
    EXPECT_EQ(frame->view.centre, player.framing->centre);
    ASSERT_TRUE(frame->view.camera);
    EXPECT_EQ(frame->view.camera->eye, player.scene_camera(0.5)->eye);
    const model::ModelView first = *player.framing;
    player.advance(2.0);
    ASSERT_TRUE(player.compose_frame(96, 128, 0));
    EXPECT_EQ(player.framing->centre, first.centre);
    EXPECT_EQ(player.framing->radius, first.radius);

    // The look "soft-s" tessellates at level 4, "clean" not at all.
    ScenePlayer clean = scene({.look = "clean"});
    ScenePlayer soft = scene();
    clean.advance(0.5);
    soft.advance(0.5);
    const auto flat = clean.compose_frame(96, 128, 0);
    const auto curved = soft.compose_frame(96, 128, 0);
    ASSERT_TRUE(flat && curved);
    EXPECT_EQ(curved->draw_list.vertices.size(), 16 * flat->draw_list.vertices.size());
}

TEST_F(ScenePlayerTest, BlendFactorAndMotionLayers) {
    ScenePlayer player = scene();
    const SceneInputs previous{.channels = {{"walk", 0, 7, 4096}}};
    const SceneInputs current{.channels = {{"walk", 0, 3, 4096},
                                           {"unknown", 0, 1, 4096},
                                           {"walk", 0, -2, 2048},
                                           {"walk", 0, 5, 0}}};
    player.current_inputs = current;
    player.previous_inputs = previous;
    player.frames_since_update = 2;
    EXPECT_EQ(player.blend_factor(0.5), 0.625);
    player.frames_since_update = 5;
    EXPECT_EQ(player.blend_factor(0.5), 1.0);

    using Layers = std::vector<model::MotionLayer>;
    const auto layers = [](const Layers& list) {
        std::vector<std::tuple<std::string, u64, double>> out;
        for (const auto& l : list) out.emplace_back(l.motion, l.frame, l.weight);
        return out;
    };
    // Layers without weight or without an animation of the model set are left out.
    EXPECT_EQ(layers(player.motion_layers(0.625)),
              layers({{"walk", 3, 0.625}, {"walk", 0, 0.3125}, {"walk", 7, 0.375}}));
    EXPECT_EQ(layers(player.motion_layers(1.0)), layers({{"walk", 3, 1}, {"walk", 0, 0.5}}));

    player.frames_since_update = 2;
    player.options.interpolate = false;
    EXPECT_EQ(player.blend_factor(0.5), 1.0);
    player.options.interpolate = true;
    player.previous_inputs.reset();
    EXPECT_EQ(player.blend_factor(0.5), 1.0);
}

TEST_F(ScenePlayerTest, Fade) {
    struct Case {
        i32 ahead;
        std::optional<i32> previous_ahead;
        bool interpolate;
        double blend;
        float fade;
    };
    const Case cases[] = {
        {-40'000, std::nullopt, false, 1, 0.5625f},  // -40,000 / 4096 -> -9, x -0.0625
        {-40'000, std::nullopt, true, 1, 40'000.0f / 65'536.0f},
        {0, -65'536, true, 0.25, 0.75f},
        {-65'536, std::nullopt, false, 1, 1.0f},
        {0, std::nullopt, true, 0.5, 0.0f},
    };
    ScenePlayer player = scene();
    for (const Case& c : cases) {
        player.options.interpolate = c.interpolate;
        player.current_inputs = SceneInputs{.fade_ahead = c.ahead};
        player.previous_inputs.reset();
        if (c.previous_ahead) player.previous_inputs = SceneInputs{.fade_ahead = *c.previous_ahead};
        EXPECT_EQ(player.frame_fade(c.blend), c.fade) << c.ahead;
    }
}

TEST_F(ScenePlayerTest, SubtitleDrawnOnlyWhenItChanges) {
    ScenePlayer player = scene();
    player.advance(0.01);
    struct Step {
        std::optional<u64> revealed;  // none: no text on screen
        u32 width;
        bool image;
        bool clear;
    };
    const Step steps[] = {
        {3, 64, true, false},
        {3, 64, false, false},  // the same text, count and size
        {4, 64, true, false},
        {4, 80, true, false},
        {std::nullopt, 80, false, true},  // the text box closed
        {std::nullopt, 80, false, false},
        {std::nullopt, 64, false, false},  // nothing shown, nothing to clear
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        player.scene.scheduler.text_display.reset();
        if (s.revealed)
            player.scene.scheduler.text_display =
                TextDisplay{.speaker = "Mio", .body = "Hello.", .revealed = *s.revealed};
        const auto frame = player.compose_frame(s.width, 48, 0);
        ASSERT_TRUE(frame) << frame.error().text;
        EXPECT_EQ(frame->subtitle.has_value(), s.image) << i;
        EXPECT_EQ(frame->clear_subtitle, s.clear) << i;
        if (frame->subtitle) {
            EXPECT_EQ(frame->subtitle->width, s.width);
            EXPECT_EQ(frame->subtitle->height, 48u);
        }
    }
}

TEST_F(ScenePlayerTest, BackdropOnlyWhenItsScrollChanges) {
    // Without a backdrop the sky, once for a camera that does not move.
    ScenePlayer player = scene();
    EXPECT_FALSE(player.backdrop_image(24, 32)) << "no camera before the first update";
    player.advance(0.01);
    const auto sky = player.backdrop_image(24, 32);
    ASSERT_TRUE(sky);
    EXPECT_EQ(sky->pixels, sky_gradient(24, 32).pixels);
    EXPECT_FALSE(player.backdrop_image(24, 32));

    // The event of backdrop 142 has no camera until its move; then its backdrop's view, upright
    // and covering the picture.
    auto backdrop = create(test::fixture_event_in_second);
    ASSERT_TRUE(backdrop) << backdrop.error().text;
    backdrop->advance(0.01);
    EXPECT_FALSE(backdrop->backdrop_image(192, 256));
    backdrop->advance(1.0);
    const auto view = backdrop->backdrop_image(192, 256);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->width, 192u);
    EXPECT_EQ(view->height, 256u);
    EXPECT_NE(view->pixels, sky_gradient(192, 256).pixels);
    EXPECT_FALSE(backdrop->backdrop_image(192, 256));
}

// --- Picture helpers

TEST(ScenePictures, PortraitViewport) {
    struct Case {
        u32 width, height;
        Viewport expected;
    };
    const Case cases[] = {
        {1920, 1080, {810, 1080, 555, 0}},
        {300, 1000, {300, 400, 0, 300}},
        {1, 1, {1, 1, 0, 0}},
        {3, 4, {3, 4, 0, 0}},
        {0, 0, {1, 1, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(portrait_viewport(c.width, c.height), c.expected) << c.width << "x" << c.height;
}

TEST(ScenePictures, SkyGradient) {
    const RgbaImage sky = sky_gradient(3, 10);
    ASSERT_EQ(sky.pixels.size(), 3u * 10 * 4);
    const auto row = [&](u32 r) {
        const u8* p = sky.pixels.data() + r * 3 * 4;
        EXPECT_TRUE(std::equal(p, p + 4, p + 4) && std::equal(p, p + 4, p + 8)) << r;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(row(0), (std::array<int, 4>{86, 118, 190, 255}));
    EXPECT_EQ(row(3), (std::array<int, 4>{128, 139, 190, 255}));  // halfway to the second colour
    EXPECT_EQ(row(6), (std::array<int, 4>{170, 160, 190, 255}));
    EXPECT_EQ(row(9), (std::array<int, 4>{203, 167, 160, 255}));  // 3/4 of the way to the third
}

TEST(ScenePictures, CoverResampleAgreesWithTheOracle) {
    // Sources of 2 x 2 whose mixes land on halves, scaled to 3 x 5 (cut at the sides) and 5 x 3
    // (cut at the top and bottom); cover_oracle.py works the target out on its own.
    const std::vector<std::vector<u8>> sources = {
        {0, 0, 0, 255, 255, 255, 10, 20, 30, 40, 50, 61},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
        {255, 0, 128, 0, 255, 3, 77, 200, 1, 254, 99, 33},
    };
    for (const auto& rgb : sources) {
        RgbaImage source{2, 2, {}};
        for (std::size_t i = 0; i < rgb.size(); i += 3)
            source.pixels.insert(source.pixels.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 9});
        for (const auto& [w, h] : {std::pair<u32, u32>{3, 5}, {5, 3}}) {
            std::vector<std::string> args = {
                std::string(TEST_SOURCE_DIR) + "/scene/cover_oracle.py", "2", "2",
                std::to_string(w), std::to_string(h)};
            for (const u8 v : rgb) args.push_back(std::to_string(v));
            const auto run = test::run_program("/usr/bin/python3", args);
            ASSERT_EQ(run.exit_code, 0) << run.err;
            std::vector<int> expected;
            std::istringstream words(run.out);
            for (int v = 0; words >> v;) expected.push_back(v);
            const RgbaImage cover = cover_resample(source, w, h);
            std::vector<int> actual;
            for (std::size_t i = 0; i < cover.pixels.size(); i += 4) {
                actual.insert(actual.end(), cover.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                              cover.pixels.begin() + static_cast<std::ptrdiff_t>(i) + 3);
                EXPECT_EQ(cover.pixels[i + 3], 255);
            }
            EXPECT_EQ(actual, expected) << w << "x" << h;
        }
    }
}

TEST(ScenePictures, CoverResampleEdges) {
    const RgbaImage source{2, 1, {10, 20, 30, 0, 200, 100, 50, 7}};
    // The same size copies the colours and makes them opaque.
    EXPECT_EQ(cover_resample(source, 2, 1).pixels, (Bytes{10, 20, 30, 255, 200, 100, 50, 255}));
    // A wider target of the same height is cut from the middle of the scaled source.
    EXPECT_EQ(cover_resample(source, 1, 1).pixels, (Bytes{105, 60, 40, 255}));
    const RgbaImage empty_target = cover_resample(source, 0, 5);
    EXPECT_TRUE(empty_target.pixels.empty());
    EXPECT_EQ(cover_resample(RgbaImage{}, 4, 6).pixels, sky_gradient(4, 6).pixels);
}

}  // namespace
}  // namespace km::scene
