/*
 * Builds scene states from the shared fixture content through load_scene_state and checks the
 * values a new scene starts with. It also covers how the camera preset left by the preceding event
 * is found, how hair keys choose the base block, and which missing or damaged inputs become error
 * texts. Each test starts from setup(), changes one part of the SceneSetup and moves it into the
 * loader. find_previous_preset is also called on its own, with the fixture machine or a synthetic
 * one.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "platform/files.hpp"
#include "scene/scene.hpp"
#include "support/event_scripts.hpp"
#include "support/scene_content_test.hpp"
#include "support/scene_resource_fixture.hpp"
#include "support/scene_rule_tables.hpp"
#include "synthetic_scripts.hpp"

namespace km::scene {
namespace {

namespace fs = std::filesystem;
using namespace test::sbin;
using test::heroine_scene_event;
using test::SbinWriter;

class SceneStateTest : public test::SceneContentTest {
  protected:
    // Gives a fresh SceneSetup for the event over the fixture's image, script machine and content
    // folder, with three model prefixes, so each case can change a field before moving it into the
    // loader.
    SceneSetup setup(u32 event = heroine_scene_event) const {
        SceneSetup s{.image = std::make_shared<const StaticImage>(image),
                     .machine = machine,
                     .content = content,
                     .event = event};
        s.config.model_prefixes = {"a", "b", "c"};
        return s;
    }
};

// Builds the loader's text for an absent file: the name as given, then the system's text for
// no_such_file_or_directory.
std::string missing_file_text(std::string_view name) {
    return fmt::format("{}: {}", name,
                       error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST_F(SceneStateTest, BuildsTheFixtureScene) {
    SceneSetup with_texts = setup();
    with_texts.texts = {{0, "Kai"}, {26, "Kaiくん"}};
    with_texts.text_speed = 3;
    const auto scene = load_scene_state(std::move(with_texts));
    ASSERT_TRUE(scene) << scene.error().text;

    const ScriptHost& host = scene->scheduler.host;
    ASSERT_TRUE(host.command_tables);
    // The fixture's command tables hold 1 to 16 as thresholds and 0 to 47 as rows, so each value
    // shows its own index.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(host.command_tables->thresholds[i], i + 1);
    for (std::size_t i = 0; i < 48; ++i) EXPECT_EQ(host.command_tables->rows[i], i8(i));
    EXPECT_EQ(host.texts.at(0), "Kai");  // replaces the save state's name
    EXPECT_EQ(host.texts.at(26), "Kaiくん");
    EXPECT_EQ(host.save_state, default_heroine_save_state(1));
    EXPECT_EQ(scene->scheduler.speed_index, 3);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(scene->scheduler.text_speeds[i], i32(test::fixture_text_speeds[i]));

    // Hair keys (0, 0): label 2, whose bundle 5 in the base archive names the block.
    EXPECT_EQ(scene->base_block, test::fixture_base_block(5, true));
    EXPECT_EQ(scene->heroine, 0u);
    EXPECT_EQ(scene->camera_preset, test::scene_previous_preset);
    constexpr std::array<u32, 3> periods{2, 0, 1};
    // The period is the image's day phase for the arguments 4 and 12, mapped so that 0 gives 2, 1
    // gives 0 and 2 gives 1.
    EXPECT_EQ(scene->period, periods[day_phase_by_month(image, 4, 12)]);
    EXPECT_EQ(scene->frame, 0);
    EXPECT_EQ(scene->update, 0u);
    // A fresh scene has run no phase yet, has the default fade, mouth cell 5 and eyes on the first
    // closing cell, and holds no voice peaks or events.
    EXPECT_EQ(scene->phase_runs, -1);
    EXPECT_EQ(scene->fade, FadeState{});
    EXPECT_EQ(scene->mouth, 5);
    EXPECT_EQ(scene->eyes.cell, scene->eye_tables.closing[0]);
    EXPECT_EQ(scene->motion.heroine, 0u);
    EXPECT_FALSE(scene->voices.table.empty());
    EXPECT_TRUE(scene->voices.peaks.empty());
    EXPECT_TRUE(scene->events.empty());
}

TEST_F(SceneStateTest, PreviousPreset) {
    struct Case {
        u32 event;
        std::optional<i32> recorded;
        i32 expected;
    };
    const Case cases[] = {
        {heroine_scene_event, std::nullopt, test::scene_previous_preset},  // the second of two
        {test::plain_event, std::nullopt, -1},  // the event before it is not in the directory
        {heroine_scene_event, 0, 0},            // the record's, without running anything
    };
    for (const Case& c : cases) {
        SceneSetup s = setup(c.event);
        s.previous_preset = c.recorded;
        s.config.model_prefixes = {"a", "a", "a"};
        const auto scene = load_scene_state(std::move(s));
        ASSERT_TRUE(scene) << scene.error().text;
        EXPECT_EQ(scene->camera_preset, c.expected) << std::hex << c.event;
    }
    // Called directly with no recorded preset, the search gives the same value the scene took in
    // the first case.
    EXPECT_EQ(find_previous_preset(machine, heroine_scene_event, default_heroine_save_state(1), {}),
              test::scene_previous_preset);
}

TEST_F(SceneStateTest, PreviousPresetOfChoicesAndEndlessScripts) {
    // Choices are answered 1 and flow on; a camera command without arguments forgets the preset;
    // a script that never ends stops after 20,000 steps with what it found.
    SbinWriter before;
    before.label("choose").host_command(6, {4}).show_text("", "A or B?", 2);
    before.op(get_a, {0}).op(push).op(one).op(push).op32(command, 6).op(drop, {2});
    before.op(zero).op(ret);
    before.label("forget").host_command(6, {4}).host_command(6).op(zero).op(ret);
    before.label("loop").host_command(6, {8}).jump(jump, "loop");
    before.label("scene").op(zero).op(ret);
    before.entry("choose").entry("forget").entry("loop").entry("scene");
    // Each directory triple gives event id, script and entry. Events 11, 21 and 31 point at the
    // plain scene entry, and the search for each runs the event listed just before it: 10, 20 or
    // 30, which run choose, forget or loop.
    const auto synthetic_machine = synthetic(
        {before}, {{10, 0, 0}, {11, 0, 3}, {20, 0, 1}, {21, 0, 3}, {30, 0, 2}, {31, 0, 3}});
    const HeroineSaveState state = default_heroine_save_state(1);
    // In choose, the later command 6 takes the pushed 1 and replaces the earlier 4.
    EXPECT_EQ(find_previous_preset(synthetic_machine, 11, state, {}), 1);
    EXPECT_EQ(find_previous_preset(synthetic_machine, 21, state, {}), std::nullopt);
    EXPECT_EQ(find_previous_preset(synthetic_machine, 31, state, {}), 8);
}

TEST_F(SceneStateTest, WithARecord) {
    SceneSetup s = setup();
    const SceneRecord record{.first_frame = 500, .phases = "0120", .script_start_update = 3};
    // The record's phases, first frame and start update are passed separately. The scene starts at
    // the first frame while its update count still starts at 0.
    s.phases = PhaseSource(record);
    s.first_frame = record.first_frame;
    s.script_start_update = record.script_start_update;
    const auto scene = load_scene_state(std::move(s));
    ASSERT_TRUE(scene) << scene.error().text;
    EXPECT_EQ(scene->frame, 500);
    EXPECT_EQ(scene->first_frame, 500);
    EXPECT_EQ(scene->update, 0u);
    EXPECT_EQ(scene->script_start_update, 3u);
}

TEST_F(SceneStateTest, HairKeys) {
    // Entries (label, a, b): (2, 0, 0), (11, 2, 0), (12, 2, 1), (13, 2, 1), (-5, -1, 0). Label
    // 11's base bundle is misnamed and label 12 has no file, so each lookup shows in its error.
    struct Case {
        u8 first;
        u8 second;
        u8 calendar;
        std::string expected;  // the base block, or the error
    };
    // With the flag clear the second key is ignored, so (2, 1) looks up (2, 0), which is label 11,
    // and fails on its bundle name. With the flag set it finds label 12, whose file is missing.
    // 255 reads as -1 and picks the entry with label -5.
    const Case cases[] = {
        {2, 1, 0, "unexpected shading bundle name a_b"},  // the second key only with the flag
        {2, 1, 1,
         "tm_model_label 12: " +
             error_text(std::make_error_code(std::errc::no_such_file_or_directory))},
        {255, 0, 0, std::to_string(test::fixture_base_block(3, true))},  // -1: label -5 as 0
    };
    for (const Case& c : cases) {
        SceneSetup s = setup();
        s.hair_first[0] = c.first;
        s.hair_second[0] = c.second;
        s.calendar_flag = c.calendar;
        const auto scene = load_scene_state(std::move(s));
        // A success is compared by its base block number and a failure by its text, so one
        // expected string covers both.
        EXPECT_EQ(scene ? std::to_string(scene->base_block) : scene.error().text, c.expected)
            << int{c.first} << " " << int{c.second} << " " << int{c.calendar};
    }
}

TEST_F(SceneStateTest, Errors) {
    // 0x10000001 names no heroine, an empty config fails, and an event id missing from the
    // directory is named in hex.
    SceneSetup no_heroine = setup(0x10000001);
    EXPECT_EQ(load_scene_state(std::move(no_heroine)).error().text, "event id names no heroine");

    SceneSetup no_prefix = setup();
    no_prefix.config = {};
    EXPECT_FALSE(load_scene_state(std::move(no_prefix)));

    SceneSetup not_an_event = setup(0xA0000100);
    EXPECT_EQ(load_scene_state(std::move(not_an_event)).error().text,
              "event id a0000100 is not in the script directory");

    // The voice files are named relative to the content folder.
    for (const std::string_view name : {voice_pack_path, voice_table_path, voice_data_path}) {
        const fs::path path = content / name;
        const fs::path aside = path.string() + ".aside";
        // Each voice file is moved aside in turn and then put back, so each later load sees the
        // other two in place.
        fs::rename(path, aside);
        EXPECT_EQ(load_scene_state(setup()).error().text, missing_file_text(name));
        fs::rename(aside, path);
    }
    // A voice pack holding only four bytes fails to load.
    ASSERT_TRUE(write_file_whole(content / voice_pack_path, std::string_view("KMTB")));
    EXPECT_FALSE(load_scene_state(setup()));
}

TEST_F(SceneStateTest, ShortImageIsAnError) {
    // The image ends where the eye cells begin.
    Bytes bytes = image.bytes;
    // Cutting the bytes at 0x2127AE4 minus the image base makes that address the first one outside
    // the image.
    bytes.resize(0x2127AE4 - image.base);
    SceneSetup s = setup();
    s.image = std::make_shared<const StaticImage>(static_image_from_bytes(bytes, image.base));
    EXPECT_EQ(load_scene_state(std::move(s)).error().text,
              "address 0x2127ae4 outside the static image");
}

}  // namespace
}  // namespace km::scene
