#pragma once
// A flow host for tests of the native flow bodies without a machine. It writes every operation
// into its log as a line of text, answers calls from a script per routine address, and backs
// loads and stores with a map of bytes (0 where nothing was stored). Branches go as on the live
// machine: true exactly for a true condition.
//
// Log lines, one per operation (routines by name where the flow's routine tables know them, else
// by address; numbers below 0x10000 in decimal, larger ones and addresses in hexadecimal; `?` for
// an unknown argument or an absent value, [..] for a word buffer):
//     call GameClock_GetDate([?, ?, ?, ?]) -> 0, read back [2008, 4, 1, 2]
//     call 0x216a9a8() -> 1
//     enter Screen_Request(0, 17, 0xffffffff)
//     leave Screen_Request(0, 17, 0xffffffff) -> none
//     leave Top_Run() -> 0xffffffff
//     load u32 0x2100000 -> 7
//     store u16 0x4001000 = 16
//     store u32 0x2100010 = ?
//     branch undecided [1: Schedule_UpdateDataUpsilon_d83e0, 0: Schedule_UpdateTimeDataRho_d7f70]
//     -> false notice SaveSelect state 0x64 (a wireless feature)

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "natives/flow/flow_host.hpp"

namespace km::test {

// What a scripted call gives back: its result, and for each word buffer among its arguments (in
// argument order) the words it reads back.
struct CallAnswer {
    u32 result = 0;
    std::vector<std::vector<std::optional<u32>>> buffers;
};

class RecordingFlowHost final : public FlowHost {
  public:
    // Every call of the routine at `address` answers so. Unscripted routines answer 0 and leave
    // their word buffers as they are.
    void answer(u32 address, CallAnswer answer);
    void answer(u32 address, u32 result) { answer(address, CallAnswer{result, {}}); }
    // Successive calls take the answers in turn; the last one answers every further call.
    void answer_in_turn(u32 address, std::vector<CallAnswer> answers);

    // Guest memory without a log line.
    void poke(u32 address, u32 value, u32 size = 4);
    u32 peek(u32 address, u32 size = 4) const;

    // The log so far, and the same handed over and cleared.
    const std::vector<std::string>& log() const { return log_; }
    std::vector<std::string> take_log();

    u32 call(u32 address, std::span<GuestArg> args) override;
    void enter(u32 address, std::string_view name, std::span<const GuestArg> args) override;
    u32 leave(u32 address, std::optional<u32> result, std::span<const GuestArg> args) override;
    u32 load(u32 address, u32 size) override;
    void store(u32 address, std::optional<u32> value, u32 size) override;
    bool branch(FlowCondition condition, std::span<const FlowOutcome> outcomes) override;
    void notice(std::string text) override;

  private:
    std::map<u32, std::deque<CallAnswer>> script_;
    std::map<u32, u8> memory_;
    std::vector<std::string> log_;
};

// A routine as the log names it.
std::string flow_log_routine(u32 address);
// A number as the log writes it.
std::string flow_log_number(u32 value);

}  // namespace km::test
