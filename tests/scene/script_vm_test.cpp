#include <gtest/gtest.h>

#include <climits>

#include "expect_step.hpp"
#include "scene/script_vm.hpp"
#include "support/sbin_writer.hpp"

namespace km::scene {
namespace {

using namespace test::sbin;
using test::SbinWriter;

std::shared_ptr<const Script> script_of(const SbinWriter& writer) {
    auto script = parse_script(writer.build());
    EXPECT_TRUE(script);
    return std::make_shared<const Script>(std::move(*script));
}

// A machine at the writer's entry 0 (the label "main" when there is no entry).
ScriptVm vm_of(SbinWriter writer, u64 limit = 1000) {
    return ScriptVm(script_of(writer), 0, limit);
}

TEST(ScriptVm, StepLimitCountsOverTheMachinesLife) {
    SbinWriter writer;
    writer.label("main").op(nop).op(push).op(yield).op(nop).op(ret).entry("main");
    ScriptVm vm = vm_of(writer, 3);
    expect_kind<VmStep::Yield>(vm.step(std::nullopt));
    const auto limit = expect_kind<VmStep::StepLimit>(vm.step(std::nullopt));
    EXPECT_EQ(limit.pc, writer.offset("main") + 6);  // the fourth instruction, not run
    EXPECT_EQ(vm.registers().steps, 4u);
    EXPECT_TRUE(vm.registers().halted);
}

TEST(ScriptVm, ArithmeticAndComparisons) {
    struct Case {
        u8 op;
        i32 left, right, acc;
    };
    const Case cases[] = {
        {div, -7, 2, -3},
        {div, 12345, 0, 0},
        {div, INT_MIN, -1, INT_MIN},
        {div, 7, -2, -3},
        {add, INT_MAX, 1, INT_MIN},
        {sub, INT_MIN, 1, INT_MAX},
        {mul, 0x10000, 0x10000, 0},
        {band, 12, 10, 8},
        {bor, 12, 10, 14},
        {bxor, 12, 10, 6},
        {eq, 3, 3, 1},
        {ne, 3, 3, 0},
        {lt, -1, 1, 0},
        {lt, 1, -1, 1},
        {le, 2, 2, 1},
        {gt, -1, 1, 1},
        {ge, 1, 2, 0},
    };
    for (const auto& c : cases) {
        SbinWriter writer;
        writer.label("main")
            .op32(set32, static_cast<u32>(c.left))
            .op(push)
            .op32(set32, static_cast<u32>(c.right))
            .op(push)
            .op(c.op)
            .op(ret)
            .entry("main");
        ScriptVm vm = vm_of(writer);
        EXPECT_EQ(expect_kind<VmStep::Finished>(vm.step(std::nullopt)).acc, c.acc)
            << int(c.op) << " " << c.left << " " << c.right;
        EXPECT_TRUE(vm.registers().stack.empty());
    }
    // An empty stack pops zeros.
    SbinWriter empty;
    empty.label("main").op(one).op(sub).op(ret).entry("main");
    EXPECT_EQ(expect_kind<VmStep::Finished>(vm_of(empty).step(std::nullopt)).acc, 0);
}

TEST(ScriptVm, AccumulatorFlagAndMaps) {
    SbinWriter writer;
    writer.label("main")
        .op(set16, {0xFFFF})  // 65535, without sign
        .op(set_a, {3})
        .op(negate)
        .op(set_b, {3})
        .op(get_a, {3})
        .op(push)
        .op(get_b, {3})
        .op(push)
        .op(get_a, {9})  // absent: 0
        .op(push)
        .op(truth)
        .op(flag_acc)
        .op(drop, {1})
        .op(set16, {0})
        .op(drop, {5})  // more than the stack holds
        .op(ret)
        .entry("main");
    ScriptVm vm = vm_of(writer);
    EXPECT_EQ(expect_kind<VmStep::Finished>(vm.step(std::nullopt)).acc, 0);
    EXPECT_EQ(vm.registers().map_a, (std::map<u16, u32>{{3, 65535}}));
    EXPECT_EQ(vm.registers().map_b, (std::map<u16, u32>{{3, static_cast<u32>(-65535)}}));
    EXPECT_FALSE(vm.registers().flag);
    EXPECT_TRUE(vm.registers().stack.empty());

    // Opcode 33 compares the top with acc and leaves the stack.
    SbinWriter top;
    top.label("main").op(set16, {4}).op(push).op(flag_top).op(ret).entry("main");
    ScriptVm compare = vm_of(top);
    compare.step(std::nullopt);
    EXPECT_TRUE(compare.registers().flag);
    EXPECT_EQ(compare.registers().stack, std::vector<i32>{4});
}

TEST(ScriptVm, JumpsAndTheirOperands) {
    // A loop counting down from 3 with a backward jump; 17 without operands is skipped while
    // the flag is false and faults when it is true.
    SbinWriter writer;
    writer.label("main")
        .op(one)
        .op(flag_acc)
        .op(jump_unless)  // no operand, flag true: not taken
        .op(set16, {3})
        .label("loop")
        .op(push)
        .op(one)
        .op(push)
        .op(sub)
        .op(flag_acc)
        .jump(jump_if, "loop")
        .op(jump_if)  // flag false now: nothing
        .jump(jump, "end")
        .op(21)
        .label("end")
        .op(ret)
        .entry("main");
    EXPECT_EQ(expect_kind<VmStep::Finished>(vm_of(writer).step(std::nullopt)).acc, 0);

    SbinWriter faulting;
    faulting.label("main").op(one).op(flag_acc).label("bad").op(jump_if).entry("main");
    ScriptVm vm = vm_of(faulting);
    EXPECT_EQ(expect_kind<VmStep::Fault>(vm.step(std::nullopt)).pc, faulting.offset("bad"));
}

TEST(ScriptVm, CallsAndReturnsInsideTheScript) {
    SbinWriter writer;
    writer.label("main")
        .op32(call, 0x10)  // to entry 1
        .op(push)
        .op32(call, 0x11)  // value 0: no call
        .op32(call, 0x12)  // entry 5 does not exist: no call
        .op32(call, 0x99)  // absent key: no call
        .op(pop)
        .op32(ret_key, 0x99)  // absent: acc = 0, then the outermost return
        .label("sub")
        .op32(ret_key, 0x13)
        .entry("main")
        .entry("sub")
        .pair(0x10, 0xABC001)  // entry 1 (the low 12 bits)
        .pair(0x11, 0)
        .pair(0x12, 5)
        .pair(0x13, 77);
    ScriptVm vm = vm_of(writer);
    EXPECT_EQ(expect_kind<VmStep::Finished>(vm.step(std::nullopt)).acc, 0);
    EXPECT_TRUE(vm.registers().stack.empty());  // 77 was pushed and popped

    SbinWriter returns;
    returns.label("main").op32(call, 0x10).op(ret).label("sub").op32(ret_key, 0x13);
    returns.entry("main").entry("sub").pair(0x10, 1).pair(0x13, 77);
    EXPECT_EQ(expect_kind<VmStep::Finished>(vm_of(returns).step(std::nullopt)).acc, 77);
}

TEST(ScriptVm, CommandsTextsAndYields) {
    SbinWriter writer;
    writer.label("main")
        .op32(set32, 10)
        .op(push)
        .op(set16, {20})
        .op(push)
        .op(set16, {30})
        .op(push)
        .op(set16, {2})
        .op(push)
        .op32(command, 0x10055)
        .op(push)
        .op(clear_text, {0})
        .text(0, "Hello")
        .op(add_id, {2, 7})
        .op(show_id, {12})
        .op(clear_text, {2})
        .op(show)
        .op(show)
        .op(yield)
        .op(ret)
        .entry("main");
    ScriptVm vm = vm_of(writer);
    const auto issued = expect_kind<VmStep::Command>(vm.step(std::nullopt));
    EXPECT_EQ(issued.id, 0x10055u);
    EXPECT_EQ(issued.args, (std::vector<i32>{20, 30}));
    EXPECT_EQ(vm.registers().stack, (std::vector<i32>{10, 20, 30, 2}));

    const auto text = expect_kind<VmStep::Text>(vm.step(-5));
    EXPECT_EQ(vm.registers().stack.back(), -5);  // the command's result reached acc
    EXPECT_EQ(text.id, 12);
    EXPECT_EQ((*text.lists)[0], std::vector<TextItem>{std::string("Hello")});
    EXPECT_EQ((*text.lists)[2], std::vector<TextItem>{u16{7}});
    const auto plain = expect_kind<VmStep::Text>(vm.step(std::nullopt));
    EXPECT_FALSE(plain.id);
    EXPECT_EQ((*plain.lists)[0].size(), 1u);
    EXPECT_TRUE((*plain.lists)[2].empty());
    // A step holding the lists keeps them as they were shown; unchanged lists are handed on
    // again without a copy.
    EXPECT_EQ((*text.lists)[2], std::vector<TextItem>{u16{7}});
    EXPECT_EQ(expect_kind<VmStep::Text>(vm.step(std::nullopt)).lists, plain.lists);
    expect_kind<VmStep::Yield>(vm.step(std::nullopt));
    EXPECT_EQ(expect_kind<VmStep::Finished>(vm.step(9)).acc, 9);

    // The arguments below a count larger than the stack: as many as there are.
    struct Args {
        std::vector<i32> stack, args;
    };
    const std::vector<i32> sixteen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<i32> sixteen_and_count = sixteen;
    sixteen_and_count.push_back(16);  // the most a command takes
    const Args cases[] = {{{5, 9}, {5}},
                          {{}, {}},
                          {{4, -1}, {}},
                          {{1, 2, 0}, {}},
                          {sixteen_and_count, sixteen}};
    for (const auto& c : cases) {
        SbinWriter one_command;
        one_command.label("main");
        for (const i32 value : c.stack) one_command.op32(set32, static_cast<u32>(value)).op(push);
        one_command.op32(command, 1).entry("main");
        EXPECT_EQ(expect_kind<VmStep::Command>(vm_of(one_command).step(std::nullopt)).args, c.args);
    }
}

TEST(ScriptVm, FaultsAndBadOpcodes) {
    struct Case {
        const char* what;
        Bytes code;
        bool bad_opcode;
        std::size_t string = 0;  // bytes of the one string of the table, reference 0
    };
    const Case cases[] = {
        {"opcode 21", {21, 0}, true},
        {"opcode 23", {23, 0}, true},
        {"opcode 137", {137, 0}, true},
        {"truncated operands", {50, 2, 0, 1}, false},
        {"one byte left", {0}, false},
        {"text list 3", {128, 1, 0, 3}, false},
        {"string outside the script", {129, 3, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}, false},
        {"command with one operand", {135, 1, 0, 1}, false},
        {"key with one operand", {20, 1, 0, 1}, false},
        // What a script builds is bounded: the 65th item of a text list, the 11th string of
        // 383 bytes (4,213 bytes of text), a command of 17 arguments.
        {"ids in a loop", {130, 2, 0, 0, 0, 1, 16, 1, 0xFF, 0xF6}, false},
        {"texts in a loop", {129, 3, 0, 0, 0, 0, 0, 0, 16, 1, 0xFF, 0xF4}, false, 383},
        {"17 arguments", {135, 2, 0, 0, 0, 1}, false},
    };
    for (const auto& c : cases) {
        SbinWriter writer;
        if (c.string != 0) writer.string(std::string(c.string, 'x'));
        writer.label("main").op(nop).op(100).op(set16, {17});
        for (int i = 0; i < 18; ++i) writer.op(push);
        writer.label("bad").raw(c.code).entry("main");
        ScriptVm vm = vm_of(writer);
        const VmStep step = vm.step(std::nullopt);
        if (c.bad_opcode) {
            const auto bad = expect_kind<VmStep::BadOpcode>(step);
            EXPECT_EQ(bad.opcode, c.code[0]) << c.what;
            EXPECT_EQ(bad.pc, writer.offset("bad")) << c.what;
        } else {
            EXPECT_EQ(expect_kind<VmStep::Fault>(step).pc, writer.offset("bad")) << c.what;
        }
        // Stopped for good: a resume value changes nothing.
        EXPECT_EQ(expect_kind<VmStep::Finished>(vm.step(42)).acc, 17) << c.what;
    }

    // An entry index outside the table starts at offset 0, the header, which is no code.
    SbinWriter writer;
    writer.label("main").op(ret).entry("main");
    ScriptVm vm(script_of(writer), 1, 100);
    EXPECT_EQ(vm.registers().pc, 0u);
}

TEST(ScriptVm, WorkMemoryThroughVariableReferences) {
    struct Case {
        const char* what;
        u32 reference;
        i32 value;
        u64 size;  // of the memory afterwards
        u64 at;    // a byte to check
        u8 byte;
        u32 read;  // what opcode 66 reads back
    };
    const Case cases[] = {
        {"2 bytes at 1,024", test::value_ref(2, 1024), 0x1234, 1026, 1024, 0x34, 0x1234},
        {"4 bytes", test::value_ref(4, 8), -2, 1024, 11, 0xFF, 0xFFFFFFFE},
        {"1 byte", test::value_ref(1, 3), 0x1FF, 1024, 3, 0xFF, 0xFF},
        {"bit 27 ignored", 0x8F000010, 5, 1024, 16, 0x80, 1},
        {"bit past the end", test::bit_ref(0, 2000), 1, 2001, 2000, 1, 1},
        {"size 3", test::value_ref(3, 4000), 7, 1024, 0, 0, 0},
        {"kind 2", 0x21000010, 7, 1024, 16, 0, 0},
    };
    for (const auto& c : cases) {
        SbinWriter writer;
        writer.label("main")
            .op32(set32, static_cast<u32>(c.value))
            .op(store, {0})
            .op(store, {1})  // outside the table: nothing
            .op(zero)
            .op(load, {0})
            .op(ret)
            .entry("main")
            .reference(c.reference);
        ScriptVm vm = vm_of(writer);
        EXPECT_EQ(expect_kind<VmStep::Finished>(vm.step(std::nullopt)).acc,
                  static_cast<i32>(c.read))
            << c.what;
        ASSERT_EQ(vm.memory().size(), c.size) << c.what;
        EXPECT_EQ(vm.memory()[c.at], c.byte) << c.what;
    }

    // Clearing a bit leaves its neighbours; a read past the end gives 0.
    Bytes memory(4, 0xFF);
    store_var(memory, test::bit_ref(2, 1), 0);
    EXPECT_EQ(memory, (Bytes{0xFF, 0xFB, 0xFF, 0xFF}));
    EXPECT_EQ(load_var(memory, test::value_ref(2, 3)), 0u);
    EXPECT_EQ(load_var(memory, test::bit_ref(2, 4)), 0u);
    EXPECT_EQ(load_var(memory, test::bit_ref(2, 1)), 0u);
    EXPECT_EQ(load_var(memory, test::value_ref(2, 2)), 0xFFFFu);
}

}  // namespace
}  // namespace km::scene
