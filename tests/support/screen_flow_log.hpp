#pragma once
// The screen flow as RecordingFlowHost logs it, for tests of the flow bodies that request and
// run screens. The flow code of these tests has empty overlay tables, so a request loads nothing.

#include <string>
#include <vector>

#include "support/recording_flow_host.hpp"

namespace km::test {

// The lines of the flow routine Screen_Request(0, screen, parameter) on the screen-control
// record at `record`.
std::vector<std::string> screen_request_lines(u32 record, u32 screen, u32 parameter);

// Sets the runner in the record so that the next Screen_Run answers `answer`: a screen's
// alternative result, or, for 0xffffffff, no screen at all.
void set_screen_answer(RecordingFlowHost& host, u32 record, u32 answer);
// The lines of that Screen_Run.
std::vector<std::string> screen_answer_lines(u32 record, u32 answer);

}  // namespace km::test
