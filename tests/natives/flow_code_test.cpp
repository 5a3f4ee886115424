#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "natives/flow/flow_code.hpp"
#include "support/arm_assemble.hpp"
#include "support/flow_code_fixture.hpp"

// The jump-table and literal readers against hand-written ARM code: the cross assembler encodes
// it and objdump's listing of the same bytes says what the table bound, the branch targets and
// the literal addresses are.

namespace km {
namespace {

constexpr u32 base = 0x02100000;

#define REQUIRE_TOOLCHAIN() \
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing"

// Assembled code at `base` as a static image, with its objdump listing.
struct Program {
    StaticImage image;
    std::vector<test::DisassembledLine> listing;

    const test::DisassembledLine& line_at(u32 address) const {
        for (const auto& line : listing)
            if (line.address == address) return line;
        ADD_FAILURE() << "no listing line at " << std::hex << address;
        static const test::DisassembledLine none;
        return none;
    }
    // The first line whose mnemonic is `mnemonic`.
    const test::DisassembledLine& first(const std::string& mnemonic) const {
        for (const auto& line : listing)
            if (line.mnemonic == mnemonic) return line;
        ADD_FAILURE() << "no " << mnemonic << " in the listing";
        static const test::DisassembledLine none;
        return none;
    }
};

Program assemble(const std::string& source) {
    auto bytes = test::assemble_arm(source, base);
    EXPECT_TRUE(bytes) << bytes.error().text;
    if (!bytes) return {};
    auto listing = test::disassemble_arm(*bytes, base);
    EXPECT_TRUE(listing) << listing.error().text;
    StaticImage image;
    image.bytes = std::move(*bytes);
    image.base = base;
    return {std::move(image),
            listing ? std::move(*listing) : std::vector<test::DisassembledLine>{}};
}

// objdump's "0x2100040" operand of a branch.
u32 listed_target(const test::DisassembledLine& line) {
    return static_cast<u32>(std::stoul(line.operands, nullptr, 16));
}

// objdump's "r1, #3" operands of a CMP.
u32 listed_immediate(const test::DisassembledLine& line) {
    return static_cast<u32>(std::stoul(line.operands.substr(line.operands.find('#') + 1)));
}

TEST(ReadJumpTable, EntriesAfterTheBoundedAddls) {
    REQUIRE_TOOLCHAIN();
    // Two bounds (the later wins), a table of branches forwards and backwards, a conditional
    // branch and a plain word.
    const Program program = assemble(R"(
start:
    cmp r1, #9
    mov r2, r1
    cmp r1, #5
    addls pc, pc, r1, lsl #2
    b done
    b case0
    b start
    beq case0
    b done
    mov r0, r0
    b case0
case0:
    mov r0, #1
done:
    bx lr
)");
    const auto table = read_jump_table(program.image, base);
    ASSERT_TRUE(table) << table.error().text;

    const auto& addls = program.first("addls");
    u32 bound = 0;
    for (const auto& line : program.listing)
        if (line.mnemonic == "cmp" && line.address < addls.address) bound = listed_immediate(line);
    EXPECT_EQ(bound, 5u);
    ASSERT_EQ(table->size(), bound + 1);

    for (u32 i = 0; i < table->size(); ++i) {
        const auto& slot = program.line_at(addls.address + 8 + 4 * i);
        const JumpEntry& entry = (*table)[i];
        EXPECT_EQ(entry.kind, slot.mnemonic == "b" ? 1u : 0u) << "entry " << i;
        if (slot.mnemonic.starts_with("b")) {
            EXPECT_EQ(entry.value, listed_target(slot)) << "entry " << i;
        }
    }
    EXPECT_LT((*table)[1].value, addls.address);  // the backward branch
    EXPECT_EQ((*table)[2].kind, 0u);              // beq: top byte 0x0a
}

TEST(ReadJumpTable, BoundOfARotatedImmediate) {
    REQUIRE_TOOLCHAIN();
    // 0xff0 is encoded as 0xff rotated right by 28.
    const Program program = assemble(R"(
    cmp r0, #0xff0
    addls pc, pc, r0, lsl #2
    b done
    .space 4081 * 4
done:
    bx lr
)");
    const auto& cmp = program.first("cmp");
    EXPECT_EQ(cmp.word & 0xFFF, 0xEFFu);
    EXPECT_EQ(listed_immediate(cmp), 4080u);
    const auto table = read_jump_table(program.image, base);
    ASSERT_TRUE(table) << table.error().text;
    EXPECT_EQ(table->size(), 4081u);

    // A table running past the end of the image fails there.
    const Program huge = assemble("cmp r0, #0xff000000\naddls pc, pc, r0, lsl #2\nbx lr");
    const auto past = read_jump_table(huge.image, base);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().text, "address 0x210000c outside the static image");
}

TEST(ReadJumpTable, Failures) {
    REQUIRE_TOOLCHAIN();
    const struct {
        std::string source;
        std::string error;  // empty: a table
    } cases[] = {
        // The ADDLS at word 63 is the last one scanned; at word 64 it is too far.
        {"cmp r0, #1\n.rept 62\nnop\n.endr\naddls pc, pc, r0, lsl #2\nb 0f\nb 0f\nb 0f\n0: bx lr",
         ""},
        {"cmp r0, #1\n.rept 63\nnop\n.endr\naddls pc, pc, r0, lsl #2\nb 0f\nb 0f\nb 0f\n0: bx lr",
         "no jump table in 0x2100000"},
        // A bound only after the ADDLS, a conditional CMP and a CMP of two registers set none.
        {"nop\naddls pc, pc, r0, lsl #2\ncmp r0, #1\nbx lr",
         "jump table at 0x2100004 without a bound"},
        {"cmpne r0, #1\naddls pc, pc, r0, lsl #2\nbx lr",
         "jump table at 0x2100004 without a bound"},
        {"cmp r0, r1\naddls pc, pc, r0, lsl #2\nbx lr", "jump table at 0x2100004 without a bound"},
        // ADDLS into another register is not the dispatch.
        {"cmp r0, #1\naddls r1, pc, r0, lsl #2\n.rept 70\nnop\n.endr",
         "no jump table in 0x2100000"},
    };
    for (const auto& c : cases) {
        const Program program = assemble(c.source);
        const auto table = read_jump_table(program.image, base);
        if (c.error.empty()) {
            EXPECT_TRUE(table) << c.source << ": " << table.error().text;
        } else {
            ASSERT_FALSE(table) << c.source;
            EXPECT_EQ(table.error().text, c.error);
        }
    }
}

TEST(FindLiteralLoad, FirstPcRelativeWordLoadOfEightWords) {
    REQUIRE_TOOLCHAIN();
    const Program program = assemble(R"(
below:
    .word 0x11111111
ahead_load:
    mov r3, #0
    ldr r5, above
    ldr r6, below
    bx lr
above:
    .word 0x22222222
behind_load:
    ldr r7, below
    bx lr
other_loads:
    ldrb r0, below
    ldr r0, [r1, #4]
    .rept 6
    nop
    .endr
    ldr r0, above
)");
    const struct {
        const char* from;
        u32 address;
        std::optional<u32> value;
    } cases[] = {
        {"ahead", base + 4, 0x22222222},
        {"behind", base + 0x18, 0x11111111},
        // Byte loads and other bases are no literal; the load in the ninth word is too far.
        {"others", base + 0x20, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<u32> listed;
        for (u32 i = 0; i < 8 && !listed; ++i) {
            const auto& line = program.line_at(c.address + 4 * i);
            if (line.mnemonic == "ldr" && line.operands.find("[pc") != std::string::npos) {
                const u32 literal = static_cast<u32>(std::stoul(line.comment, nullptr, 16));
                listed = static_read_u32(program.image, literal);
            }
        }
        EXPECT_EQ(listed, c.value) << c.from;
        const auto found = find_literal_load(program.image, c.address);
        ASSERT_TRUE(found) << c.from << ": " << found.error().text;
        EXPECT_EQ(*found, c.value) << c.from;
    }
    EXPECT_NE(program.line_at(base + 0x18).operands.find("#-"), std::string::npos)
        << "the behind case loads with a negative offset";

    // The words scanned and the literal loaded come from the game's code: outside the image they
    // fail.
    const Program far = assemble("ldr r0, [pc, #0xff0]\nbx lr");
    const struct {
        const char* what;
        u32 address;
        const char* error;
    } outside[] = {
        {"a literal past the end", base, "address 0x2100ff8 outside the static image"},
        {"code past the end", base + 4, "address 0x2100008 outside the static image"},
        {"code below the image", 0x01FFFFFC, "address 0x1fffffc outside the static image"},
    };
    for (const auto& c : outside) {
        const auto literal = find_literal_load(far.image, c.address);
        ASSERT_FALSE(literal) << c.what;
        EXPECT_EQ(literal.error().text, c.error) << c.what;
    }
}

TEST(ReadLiteralJumpTable, BranchesBecomeTheirLiterals) {
    REQUIRE_TOOLCHAIN();
    const Program program = assemble(R"(
    cmp r0, #3
    addls pc, pc, r0, lsl #2
    b done
    b with_literal
    bne with_literal
    b without_literal
    b behind
value_behind:
    .word 55
behind:
    ldr r1, value_behind
    bx lr
with_literal:
    ldr r0, value
done:
    bx lr
value:
    .word 77
without_literal:
    .rept 8
    nop
    .endr
)");
    const auto raw = read_jump_table(program.image, base);
    const auto table = read_literal_jump_table(program.image, base);
    ASSERT_TRUE(raw && table);
    const std::vector<JumpEntry> expected{{1, 77}, {0, (*raw)[1].value}, {0, 0}, {1, 55}};
    EXPECT_EQ(*table, expected);
}

TEST(ReadFlowCode, WordsAndTablesWhereTheGameKeepsThem) {
    REQUIRE_TOOLCHAIN();
    test::SyntheticContent content;
    const auto expected = test::put_flow_code(content);
    ASSERT_TRUE(expected) << expected.error().text;
    const StaticImage image = content.image();
    const auto code = read_flow_code(image);
    ASSERT_TRUE(code) << code.error().text;

    EXPECT_EQ(code->overlay_load, expected->overlay_load);
    EXPECT_EQ(code->overlay_unload, expected->overlay_unload);
    EXPECT_EQ(code->screen_words, expected->screen_words);
    EXPECT_EQ(code->top_run_words, expected->top_run_words);
    EXPECT_EQ(code->scene_run_words, expected->scene_run_words);
    EXPECT_EQ(code->save_select_words, expected->save_select_words);

    EXPECT_EQ(code->top_run_words.front(), (FlowWord{0x0204C078, 0x1204C078}));
    EXPECT_EQ(code->lit(0x0204C078), 0x1204C078u);
    EXPECT_EQ(code->lit(0x0209F648), 0x1209F648u);
    EXPECT_EQ(code->lit(scene_run_half_word), 0xAEFCu);  // the low half only
    EXPECT_DEATH(code->lit(0x0204C07A), "the flow code holds no word at 0x204c07a");
}

TEST(ReadFlowCode, Failures) {
    REQUIRE_TOOLCHAIN();
    test::SyntheticContent content;
    ASSERT_TRUE(test::put_flow_code(content));

    // The load routine is read before the unload routine.
    content.put_bytes(screen_unload_overlay, Bytes(64 * 4, 0));
    EXPECT_EQ(read_flow_code(content.image()).error().text, "no jump table in 0x208abd4");
    content.put_bytes(screen_load_overlay, Bytes(64 * 4, 0));
    EXPECT_EQ(read_flow_code(content.image()).error().text, "no jump table in 0x208a994");

    // A word outside the image (a short one) fails the read.
    test::SyntheticContent short_image(0x4A000);
    const auto code = read_flow_code(short_image.image());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text, "address 0x204c078 outside the static image");
}

}  // namespace
}  // namespace km
