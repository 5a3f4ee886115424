#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "scene/resources.hpp"
#include "support/nitro_writer.hpp"
#include "support/scene_content_test.hpp"
#include "support/scene_resource_fixture.hpp"

namespace km::scene {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const test::Data& bytes) {
    test::write_test_file(path, std::string(bytes.begin(), bytes.end()));
}

// The fixture's text: entry `index` of group `group`, the cells counted in row order.
std::string fixture_text(std::size_t group, std::size_t index) {
    for (const auto& row : test::fixture_text_groups.at(group)) {
        if (index < row.size()) return row[index];
        index -= row.size();
    }
    ADD_FAILURE() << "no entry " << index << " in group " << group;
    return {};
}

std::string fixture_nickname(u32 heroine, u32 choice) {
    return fixture_text(heroine + 2, test::fixture_nickname_entry(choice));
}

// The texts every scene has, whatever the profile: the heroines' names and default nicknames.
TextMap fixed_texts() {
    TextMap texts;
    for (u32 h = 0; h < 3; ++h) {
        texts[static_cast<u16>(2 * h + 2)] = fixture_text(1, test::fixture_heroine_name_entries[h]);
        texts[static_cast<u16>(2 * h + 3)] = fixture_nickname(h, 0);
    }
    return texts;
}

// A profile record of 121 bytes with its two names and the choice bytes.
struct ProfilePlan {
    std::string player = "Taro";
    std::string second = "Yamada";
    u8 address_choice = 0;
    u8 title = 0;
    u8 nickname = 0;
    u8 nickname_chosen = 0;
};

Bytes profile_bytes(const ProfilePlan& plan) {
    Bytes profile(121, 0);
    std::memcpy(profile.data() + 24, plan.player.data(),
                std::min<std::size_t>(16, plan.player.size()));
    std::memcpy(profile.data() + 8, plan.second.data(),
                std::min<std::size_t>(16, plan.second.size()));
    profile[112] = plan.address_choice;
    profile[113] = plan.title;
    profile[114] = plan.nickname;
    profile[120] = plan.nickname_chosen;
    return profile;
}

class SceneResources : public test::SceneContentTest {
  protected:
    Result<TextMap> texts(std::optional<ByteSpan> profile, u32 heroine) const {
        return load_text_map(content, image, profile, heroine);
    }

    fs::path arc = content / "assets/arc";
};

TEST_F(SceneResources, TextMapWithoutASave) {
    // Keys 0, 27 and 28 come from the profile alone; key 1 is the first title; key 26 is the
    // suffix alone, an empty text (so no key) for heroine 1.
    for (u32 heroine = 0; heroine < 3; ++heroine) {
        TextMap expected = fixed_texts();
        expected[1] = fixture_text(0, 0);
        if (heroine != 1) expected[26] = "くん";
        const auto map = texts(std::nullopt, heroine);
        ASSERT_TRUE(map) << map.error().text;
        EXPECT_EQ(*map, expected) << "heroine " << heroine;
    }
}

TEST_F(SceneResources, TextMapFromAProfile) {
    struct Case {
        u32 heroine;
        ProfilePlan plan;
        TextMap changes;  // over fixed_texts(); an empty text removes the key
    };
    const std::vector<Case> cases{
        // Names, title 1, the form of address from the player's name.
        {0,
         {.title = 1},
         {{0, "Taro"}, {28, "Taro"}, {27, "Yamada"}, {1, fixture_text(0, 1)}, {26, "Taroくん"}}},
        // Title 7 is read as 0; the form of address from the second name; heroine 1 adds nothing.
        {1,
         {.address_choice = 1, .title = 7},
         {{0, "Taro"}, {28, "Taro"}, {27, "Yamada"}, {1, fixture_text(0, 0)}, {26, "Yamada"}}},
        // Address choice 2 leaves key 26 unset.
        {2,
         {.address_choice = 2},
         {{0, "Taro"}, {28, "Taro"}, {27, "Yamada"}, {1, fixture_text(0, 0)}}},
        // A chosen nickname replaces the heroine's key and sets key 34.
        {0,
         {.nickname = 1, .nickname_chosen = 1},
         {{0, "Taro"},
          {28, "Taro"},
          {27, "Yamada"},
          {1, fixture_text(0, 0)},
          {26, "Taroくん"},
          {3, fixture_nickname(0, 1)},
          {34, fixture_nickname(0, 1)}}},
        // Heroine 2 has 38 choices: 37 is one of them.
        {2,
         {.nickname = 37, .nickname_chosen = 5},
         {{0, "Taro"},
          {28, "Taro"},
          {27, "Yamada"},
          {1, fixture_text(0, 0)},
          {26, "Taroくん"},
          {7, fixture_nickname(2, 37)},
          {34, fixture_nickname(2, 37)}}},
        // Heroine 0 has 34: choice 34 and choice -1 both read as choice 0 (byte 34 of her table
        // lies past it and would name another nickname).
        {0,
         {.nickname = 34, .nickname_chosen = 1},
         {{0, "Taro"},
          {28, "Taro"},
          {27, "Yamada"},
          {1, fixture_text(0, 0)},
          {26, "Taroくん"},
          {3, fixture_nickname(0, 0)},
          {34, fixture_nickname(0, 0)}}},
        {1,
         {.nickname = 0xFF, .nickname_chosen = 1},
         {{0, "Taro"},
          {28, "Taro"},
          {27, "Yamada"},
          {1, fixture_text(0, 0)},
          {26, "Taro"},
          {5, fixture_nickname(1, 0)},
          {34, fixture_nickname(1, 0)}}},
        // No nickname chosen: key 34 absent even with a choice byte.
        {0,
         {.nickname = 1, .nickname_chosen = 0},
         {{0, "Taro"}, {28, "Taro"}, {27, "Yamada"}, {1, fixture_text(0, 0)}, {26, "Taroくん"}}},
        // Names: 16 bytes without a zero end there; an invalid byte replaced; an empty name
        // removes its keys, and heroine 1's form of address with it.
        {1,
         {.player = "ABCDEFGHIJKLMNOPQ", .second = "x\xFFy"},
         {{0, "ABCDEFGHIJKLMNOP"},
          {28, "ABCDEFGHIJKLMNOP"},
          {27, "x\uFFFDy"},
          {1, fixture_text(0, 0)},
          {26, "ABCDEFGHIJKLMNOP"}}},
        {1, {.player = ""}, {{27, "Yamada"}, {1, fixture_text(0, 0)}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        TextMap expected = fixed_texts();
        for (const auto& [key, text] : c.changes) expected[key] = text;
        const Bytes profile = profile_bytes(c.plan);
        const auto map = texts(ByteSpan(profile), c.heroine);
        ASSERT_TRUE(map) << map.error().text;
        EXPECT_EQ(*map, expected) << "case " << i;
    }
}

TEST_F(SceneResources, ShortProfiles) {
    // A profile that ends inside a name gives its default; bytes past the end read 0 (title 0,
    // no nickname, the form of address from the player's name).
    const Bytes full = profile_bytes({.address_choice = 1, .title = 1, .nickname_chosen = 1});
    EXPECT_EQ(read_profile_text(ByteSpan(full).first(39), 24, "?"), "?");
    EXPECT_EQ(read_profile_text(ByteSpan(full).first(40), 24, "?"), "Taro");
    EXPECT_EQ(read_profile_text(std::nullopt, 24, "あなた"), "あなた");

    const auto map = texts(ByteSpan(full).first(40), 0);
    ASSERT_TRUE(map) << map.error().text;
    TextMap expected = fixed_texts();
    expected[0] = expected[28] = "Taro";
    expected[27] = "Yamada";
    expected[1] = fixture_text(0, 0);
    expected[26] = "Taroくん";
    EXPECT_EQ(*map, expected);
}

TEST_F(SceneResources, TextResourceErrors) {
    const fs::path resource = content / std::string(text_resource_path);
    // The reader's texts pass unchanged.
    ASSERT_TRUE(write_file_whole(resource, std::string_view("SBIN")));
    EXPECT_EQ(texts(std::nullopt, 0).error().text, "not a TXRC resource");
    ASSERT_TRUE(write_file_whole(resource, std::string_view("TXRC")));
    EXPECT_EQ(texts(std::nullopt, 0).error().text, "TXRC: read past end at 0x8");
    fs::remove(resource);
    EXPECT_EQ(texts(std::nullopt, 0).error().text, "gd_textres07: No such file or directory");
}

TEST_F(SceneResources, TextSpeeds) {
    EXPECT_EQ(read_text_speeds(image), test::fixture_text_speeds);
}

TEST_F(SceneResources, HairLabels) {
    struct Case {
        i8 a, b;
        i32 label;
    };
    // The first of two entries keyed (2, 1); (2, 3) retried as (2, 0); no (4, 0); signed keys
    // and label.
    for (const Case& c : std::vector<Case>{{2, 1, 12},
                                           {2, 3, 11},
                                           {2, 0, 11},
                                           {0, 0, 2},
                                           {4, 0, -1},
                                           {4, 3, -1},
                                           {-1, 0, -5},
                                           {-1, 7, -5}}) {
        const auto label = hair_label(content, 1, c.a, c.b);
        ASSERT_TRUE(label) << label.error().text;
        EXPECT_EQ(*label, c.label) << int{c.a} << ", " << int{c.b};
    }

    // Entries past the end of the file are not read, however many the count claims; a file
    // without a whole count has none.
    const fs::path file = content / "assets/fashion/fashion_hair_param_0.bin";
    Bytes bytes = read_file(file).value();
    bytes[0] = 50;
    bytes.resize(4 + 8 * 2 + 7);  // entries 0 and 1 whole, entry 2 (2, 1) cut short
    ASSERT_TRUE(write_file_whole(file, bytes));
    EXPECT_EQ(hair_label(content, 0, 2, 1).value(), 11);
    ASSERT_TRUE(write_file_whole(file, ByteSpan(bytes).first(3)));
    EXPECT_EQ(hair_label(content, 0, 0, 0).value(), -1);

    const fs::path missing = content / "assets/fashion/fashion_hair_param_3.bin";
    EXPECT_EQ(hair_label(content, 3, 0, 0).error().text,
              missing.string() + ": No such file or directory");
}

TEST_F(SceneResources, ModelLabels) {
    for (const test::FixtureModelLabel& label : test::fixture_model_labels) {
        EXPECT_EQ(model_label_first(arc, label.number).value(), label.first);
        EXPECT_EQ(model_label_second(arc, label.number).value(), label.second);
    }
    EXPECT_EQ(read_model_label(arc, test::fixture_short_label).value().size(), 2u);
    EXPECT_EQ(model_label_first(arc, test::fixture_short_label).value(), 3u);
    EXPECT_EQ(model_label_second(arc, test::fixture_short_label).error().text,
              "tm_model_label 4: file too short");
    EXPECT_EQ(model_label_first(arc, 7).error().text,
              "tm_model_label 7: No such file or directory");
}

TEST_F(SceneResources, BaseBlocks) {
    // Label 2 names bundle 5, label 0 bundle 3; label 11 bundle 6, whose base entry is "a_b".
    EXPECT_EQ(base_block_number(arc, "a", 2, true).value(), test::fixture_base_block(5, true));
    EXPECT_EQ(base_block_number(arc, "a", 2, false).value(), test::fixture_base_block(5, false));
    EXPECT_EQ(base_block_number(arc, "a", 0, true).value(), test::fixture_base_block(3, true));
    EXPECT_EQ(base_block_number(arc, "a", 11, false).value(), test::fixture_base_block(6, false));
    EXPECT_EQ(base_block_number(arc, "a", 11, true).error().text,
              "unexpected shading bundle name a_b");
    EXPECT_EQ(base_block_number(arc, "a", 7, true).error().text,
              "tm_model_label 7: No such file or directory");
    EXPECT_EQ(base_block_number(arc, "b", 2, true).error().text,
              (arc / "b_block3d_00.arc/0005.bin").string() + ": No such file or directory");
}

TEST_F(SceneResources, BaseBlockBundleNames) {
    // Label 0 names bundle 3 of the base archive; each case replaces that bundle.
    const fs::path bundle = arc / "a_block3d_00.arc/0003.bin";
    const auto with_first_entry = [](const std::string& name) {
        return test::named_bundle({{name, test::Data(4, 0)}, {"a_00_001_1.tmbsd", {}}});
    };
    struct Case {
        test::Data file;
        Result<u32> block;
    };
    const std::vector<Case> cases{
        {with_first_entry("x_y_007"), 7u},
        {with_first_entry("x_y_4294967295_z"), 4294967295u},
        {with_first_entry("x_y_4294967296"), fail("unexpected shading bundle name x_y_4294967296")},
        {with_first_entry("x_y_"), fail("unexpected shading bundle name x_y_")},
        {with_first_entry("x_y_+5"), fail("unexpected shading bundle name x_y_+5")},
        {with_first_entry("x_y_5a"), fail("unexpected shading bundle name x_y_5a")},
        {with_first_entry("x__12"), 12u},
        {with_first_entry("a_b"), fail("unexpected shading bundle name a_b")},
        {test::Data{'j', 'u', 'n', 'k'}, fail("label base entry is not a bundle")},
        // A bundle of no records is none to the bundle reader.
        {test::bundle_file({}, test::Data(40, 0)), fail("label base entry is not a bundle")},
    };
    for (const Case& c : cases) {
        put(bundle, c.file);
        EXPECT_EQ(base_block_number(arc, "a", 0, true), c.block);
    }
}

}  // namespace
}  // namespace km::scene
