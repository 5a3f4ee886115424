#include <gtest/gtest.h>

#include <system_error>

#include "platform/files.hpp"
#include "scene/player.hpp"
#include "scene/save_image.hpp"
#include "support/event_scripts.hpp"
#include "support/save_fixture.hpp"
#include "support/scene_content_test.hpp"
#include "support/scene_resource_fixture.hpp"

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
}

}  // namespace
}  // namespace km::scene
