/*
 * Builds the log lines that RecordingFlowHost is expected to record for a screen request and a
 * screen run, and pokes the record so that the run gives a chosen answer. The record offsets used
 * are: +0 the runner state, +4, +12 the screen, +16, +24 the answer, +28 the parameter.
 */
#include "support/screen_flow_log.hpp"

#include <fmt/format.h>

namespace km::test {

std::vector<std::string> screen_request_lines(u32 record, u32 screen, u32 parameter) {
    // The parameter goes through flow_log_number both in the call text and in the store at record
    // + 28, so the two read the same way.
    const std::string call =
        fmt::format("Screen_Request(0, {}, {})", screen, flow_log_number(parameter));
    return {
        "enter " + call,
        fmt::format("store u32 {:#x} = 0", record + 4),
        fmt::format("store u32 {:#x} = 1", record),
        fmt::format("enter Screen_LoadOverlay({})", screen),
        fmt::format("leave Screen_LoadOverlay({}) -> none", screen),
        fmt::format("store u32 {:#x} = {}", record + 12, screen),
        fmt::format("store u32 {:#x} = 0xffffffff", record + 16),
        fmt::format("store u32 {:#x} = {}", record + 28, flow_log_number(parameter)),
        "leave " + call + " -> none",
    };
}

void set_screen_answer(RecordingFlowHost& host, u32 record, u32 answer) {
    // For 0xFFFFFFFF the state word is set to 0, and the run returns 0xffffffff. Otherwise the
    // state is set to 8 and the answer is put at +24, which the run reads and returns.
    if (answer == 0xFFFFFFFF) {
        host.poke(record, 0);
        return;
    }
    host.poke(record, 8);
    host.poke(record + 24, answer);
}

std::vector<std::string> screen_answer_lines(u32 record, u32 answer) {
    // These lines must match what set_screen_answer poked. In the answered case the run also
    // stores 5 into the state word.
    if (answer == 0xFFFFFFFF)
        return {"enter Screen_Run()", fmt::format("load u32 {:#x} -> 0", record),
                "leave Screen_Run() -> 0xffffffff"};
    return {
        "enter Screen_Run()",
        fmt::format("load u32 {:#x} -> 8", record),
        fmt::format("load u32 {:#x} -> {}", record + 24, flow_log_number(answer)),
        fmt::format("store u32 {:#x} = 5", record),
        fmt::format("leave Screen_Run() -> {}", flow_log_number(answer)),
    };
}

}  // namespace km::test
