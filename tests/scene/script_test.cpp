#include <gtest/gtest.h>

#include "scene/script.hpp"
#include "support/archive_writer.hpp"
#include "support/sbin_writer.hpp"

namespace km::scene {
namespace {

using test::put_be32;
using test::SbinWriter;

TEST(ScriptContainer, HeaderAndEntryTableBounds) {
    // 64 bytes with no entries; one entry needs the 4 bytes after the header whole.
    Bytes empty(64, 0);
    const auto none = parse_script(empty);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->entries.empty());
    EXPECT_EQ(none->bytes, empty);

    Bytes one(68, 0);
    put_be32(one, 8, 1);
    put_be32(one, 64, 0x1234);
    EXPECT_FALSE(parse_script(Bytes(one.begin(), one.begin() + 67)));
    const auto parsed = parse_script(one);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->entries, std::vector<u32>{0x1234});
    EXPECT_FALSE(parse_script(Bytes(63, 0)));

    // An entry count far past the file's length.
    put_be32(one, 8, 0xFFFFFFFF);
    EXPECT_FALSE(parse_script(one));
}

TEST(ScriptContainer, PairAndReferenceTables) {
    SbinWriter writer;
    writer.op(test::sbin::ret).pair(5, 1).pair(7, 9).pair(5, 2);
    writer.reference(0x42000010).reference(0x80000003);
    writer.string("abc");  // 4 bytes after the pair table
    const Bytes file = writer.build();
    const auto script = parse_script(file);
    ASSERT_TRUE(script);
    const std::map<u32, u32> pairs = {{5, 2}, {7, 9}};  // the later 5 wins
    const std::vector<u32> references = {0x42000010, 0x80000003};
    EXPECT_EQ(script->pairs, pairs);
    EXPECT_EQ(script->references, references);

    struct Case {
        const char* what;
        u64 field;
        u32 value;
        std::map<u32, u32> pairs;
        std::vector<u32> references;
    };
    const u32 size = static_cast<u32>(file.size());
    const Case cases[] = {
        {"pair offset 0", 44, 0, {}, references},
        {"pair count 0", 48, 0, {}, references},
        // The fourth record has only the string table's 4 bytes: skipped, the others read.
        {"a record cut by the end", 48, 4, pairs, references},
        {"a huge pair count", 48, 0xFFFFFFFF, pairs, references},
        // A table reaching one word past the end reads as empty, not shortened.
        {"references one word past the end", 32, size - 4, pairs, {}},
        {"reference count 0", 40, 0, pairs, {}},
    };
    for (const auto& c : cases) {
        Bytes damaged = file;
        put_be32(damaged, c.field, c.value);
        const auto parsed = parse_script(damaged);
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(parsed->pairs, c.pairs) << c.what;
        EXPECT_EQ(parsed->references, c.references) << c.what;
    }
}

TEST(ScriptContainer, Strings) {
    SbinWriter writer;
    const u32 first = writer.string("fifteen chars..");  // 16 bytes with its length
    const std::string long_text(131, 'x');
    const u32 second = writer.string("second");
    const u32 long_one = writer.string(long_text);
    writer.op(test::sbin::ret);
    Bytes file = writer.build();
    const auto script = parse_script(file);
    ASSERT_TRUE(script);
    EXPECT_EQ(first, 0u);
    ASSERT_EQ(second, 0x10u);
    EXPECT_EQ(script_string(*script, 0x10), "second");
    EXPECT_EQ(script_string(*script, 0x80000010), "second");  // bit 31 ignored
    // The long form: 0x85 (its low bits unused) and 0x03 give 131 bytes.
    const u64 at = script->string_base + long_one;
    ASSERT_EQ(file[at], 0x80);
    file[at] = 0x85;
    file[at + 1] = 0x03;
    const auto patched = parse_script(file);
    EXPECT_EQ(script_string(*patched, long_one), long_text);

    // Cut at the end of the file; invalid UTF-8 replaced, a cut sequence once.
    Bytes tail = file;
    tail.push_back(10);
    tail.insert(tail.end(), {'a', 'b', 0xE3, 0x81});
    const auto cut = parse_script(tail);
    const u32 tail_ref = static_cast<u32>(file.size() - cut->string_base);
    EXPECT_EQ(script_string(*cut, tail_ref), "ab\xEF\xBF\xBD");

    struct Edge {
        Bytes end;
        std::optional<std::string> text;
    };
    const Edge edges[] = {
        {{}, std::nullopt},             // starts at the end of the file
        {{0x80}, std::nullopt},         // the second length byte is missing
        {{0x05}, std::string()},        // the text would start at the end
        {{0x81, 0x00}, std::string()},  // the same with the long form
    };
    for (const auto& edge : edges) {
        Bytes bytes = file;
        bytes.insert(bytes.end(), edge.end.begin(), edge.end.end());
        const auto parsed_edge = parse_script(bytes);
        EXPECT_EQ(
            script_string(*parsed_edge, static_cast<u32>(file.size() - parsed_edge->string_base)),
            edge.text)
            << edge.end.size();
    }
}

TEST(ScriptContainer, ScrambledFilesAndBigEndianWords) {
    SbinWriter writer;
    writer.label("a").op(test::sbin::ret).entry("a").pair(1, 2);
    const Bytes clear = writer.build();
    const Bytes scrambled = test::scramble_script("SBIN", 0x21, 0x43, 0x65, 0x07,
                                                  Bytes(clear.begin() + 8, clear.end()));
    const auto loaded = load_scrambled_script(scrambled);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(Bytes(loaded->bytes.begin() + 8, loaded->bytes.end()),
              Bytes(clear.begin() + 8, clear.end()));
    EXPECT_EQ(loaded->entries, parse_script(clear)->entries);
    EXPECT_EQ(loaded->pairs, (std::map<u32, u32>{{1, 2}}));

    const Bytes bytes = {0x12, 0x34, 0x56, 0x78, 0x9A};
    EXPECT_EQ(be_u32(bytes, 0), 0x12345678u);
    EXPECT_EQ(be_u32(bytes, 1), 0x3456789Au);
    EXPECT_FALSE(be_u32(bytes, 2));
    EXPECT_FALSE(be_u32(bytes, ~u64{0}));
}

}  // namespace
}  // namespace km::scene
