#pragma once
// What the tests of the scene flow's routines (Top_BootOverlays, Scene_Run and finish_scene)
// share: the game's words as they place them, the flow code that names those words, and a flow
// context on a stack host whose log the tests read.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "natives/flow/routines.hpp"
#include "natives/flow/scene_flow.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/recording_flow_host.hpp"
#include "support/stack_flow_host.hpp"

namespace km::test::scene_flow {

using Log = std::vector<std::string>;

// The game's words as the tests place them: the boot counter (K) and overlay (O), the scene
// record (R), the key of the music-16 selection (M), the palette colour (C, the low half of its
// word), the overlay state 90 unloads (V) and the word that gets the scene's state (T).
inline constexpr u32 counter = 0x02300000;
inline constexpr u32 boot_overlay = 7;
inline constexpr u32 record = 0x02310000;
inline constexpr u32 key = 0x55;
inline constexpr u32 sub_overlay = 12;
inline constexpr u32 state_word = 0x02320000;

// The flow code with those words.
inline const FlowCode& scene_code() {
    static const FlowCode code = test::make_flow_code({{0x0204B0B8, counter},
                                                       {0x0204B0BC, boot_overlay},
                                                       {0x0204AEF4, record},
                                                       {0x0204AEF8, key},
                                                       {0x0204AEFC, 0xABCD7C1F},
                                                       {0x0204AF00, sub_overlay},
                                                       {0x0204AF04, state_word}});
    return code;
}

// A flow context on a stack host, the answers its calls get, and what the tests read of its log.
struct Flow {
    test::StackFlowHost host;  // the bodies run one level below its starting depth
    FlowContext ctx{scene_code(), host};

    void answer(u32 address, u32 result) { host.rec.answer(address, result); }
    void answer(u32 address, test::CallAnswer answer) {
        host.rec.answer(address, std::move(answer));
    }
    void answer_in_turn(u32 address, std::vector<test::CallAnswer> answers) {
        host.rec.answer_in_turn(address, std::move(answers));
    }

    // One pass of a body from `state`, with a fresh log; the body's result.
    u32 boot_pass(u32 state) {
        host.states[1] = state;
        host.rec.take_log();
        return *run_boot_overlays(ctx, {});
    }
    u32 scene_pass(u32 state) {
        host.states[1] = state;
        host.rec.take_log();
        return *run_scene(ctx, {});
    }

    // The pass's actions: what the log holds between the frame's state read and the tail (for
    // Scene_Run) or the frame's close (for Top_BootOverlays), the closing Main_SetState included.
    Log actions() const {
        const Log& log = host.rec.log();
        const auto tail = std::ranges::find_if(log, [](const std::string& line) {
            return line.starts_with("call GameFlags_ConfigureField0x90()") ||
                   line.starts_with("call Main_DecStateDepth()");
        });
        return tail - log.begin() < 2 ? Log{} : Log(log.begin() + 2, tail);
    }
    // The lines of the log that call the routine.
    Log calls_of(std::string_view routine) const {
        Log lines;
        const std::string prefix = "call " + std::string(routine) + "(";
        for (const std::string& line : host.rec.log())
            if (line.starts_with(prefix)) lines.push_back(line);
        return lines;
    }
    bool called(std::string_view routine) const { return !calls_of(routine).empty(); }
};

}  // namespace km::test::scene_flow
