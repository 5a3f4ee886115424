#pragma once
// Replaying the native screen flow against a recorded flow trace: what the game's own code did
// at the flow's port (calls, returns, memory loads and stores), frame by frame, as text.
//
// TraceChecker is a FlowHost that answers the native flow from the trace and compares every
// request with it; the first difference becomes a divergence with its context. RuntimeChecker
// runs the same replay beside a live machine and counts, per native routine and per 256-byte
// page of memory, where the machine's answers agree with the trace's.
//
// Trace lines, one record each, words separated by ASCII white space (numbers in hexadecimal
// unless marked decimal):
//     f FRAME                               the start of a game frame
//     c SITE TARGET A0 A1 A2 A3             the call at SITE of TARGET with four arguments
//     r SITE VALUE                          that call returned VALUE
//     F SITE ORIGINAL                       it really returned ORIGINAL; the next r replaced it
//     o SITE ARG(decimal) [W0 [W1 [W2 [W3]]]]  after it, the first words of argument ARG's buffer
//     l ADDR SIZE(decimal) VALUE            a memory load
//     s ADDR SIZE(decimal) VALUE            a memory store
//     S ...                                 skipped
// Loads and stores in the data TCM (0x27E0000-0x27E3FFF, the stack) are dropped.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "content/bytes.hpp"
#include "natives/flow/flow_code.hpp"
#include "natives/flow/flow_host.hpp"
#include "natives/machine.hpp"
#include "platform/error.hpp"

namespace km::scene {

namespace trace {
struct Frame {
    u32 frame = 0;
    friend bool operator==(const Frame&, const Frame&) = default;
};
struct Call {
    u32 site = 0;
    u32 target = 0;
    std::array<u32, 4> args{};
    friend bool operator==(const Call&, const Call&) = default;
};
struct Ret {
    u32 site = 0;
    u32 value = 0;
    friend bool operator==(const Ret&, const Ret&) = default;
};
struct Forced {
    u32 site = 0;
    u32 original = 0;
    friend bool operator==(const Forced&, const Forced&) = default;
};
struct Out {
    u32 site = 0;
    u32 arg = 0;
    u8 n = 0;  // 0 to 4
    std::array<u32, 4> words{};
    friend bool operator==(const Out&, const Out&) = default;
};
struct Load {
    u32 addr = 0;
    u32 size = 0;
    u32 value = 0;
    friend bool operator==(const Load&, const Load&) = default;
};
struct Store {
    u32 addr = 0;
    u32 size = 0;
    u32 value = 0;
    friend bool operator==(const Store&, const Store&) = default;
};
}  // namespace trace

using TraceRecord = std::variant<trace::Frame, trace::Call, trace::Ret, trace::Forced, trace::Out,
                                 trace::Load, trace::Store>;

// The debug form: "Frame(12)", "Ret { site: 16, value: 3 }", arrays as "[0, 1, 2, 3]"; numbers in
// decimal, or in hexadecimal without a prefix for `hex`.
std::string debug_form(const TraceRecord& record, bool hex = false);

// Counters of one replay.
struct TraceCounts {
    u64 calls = 0;
    u64 returns = 0;
    u64 loads = 0;
    u64 stores = 0;
    u64 forced = 0;
    u64 frames = 0;
};

class TraceChecker;

// Reads a flow trace. A malformed line ends the reading with "line {n}: " and what is wrong:
// "unknown record {word}", "bad hex {word}", "size" or "o arg" for a bad decimal number, "short
// record {line}" for too few words, "extra words in {line}" for more than the record takes
// (an "o" record reads at most four words and ignores the rest), "longer than 1024 characters".
// Words and lines are quoted to 40 bytes at most.
Result<TraceChecker> parse_trace(std::string_view text);

class TraceChecker final : public FlowHost {
  public:
    // The seven operations. While a divergence is held or the trace has run out, call, load,
    // store, branch and leave answer 0 (false) without looking at the trace; enter and leave
    // still keep the routine stack.
    u32 call(u32 address, std::span<GuestArg> args) override;
    void enter(u32 address, std::string_view name, std::span<const GuestArg> args) override;
    u32 leave(u32 address, std::optional<u32> result, std::span<const GuestArg> args) override;
    u32 load(u32 address, u32 size) override;
    void store(u32 address, std::optional<u32> value, u32 size) override;
    bool branch(FlowCondition condition, std::span<const FlowOutcome> outcomes) override;
    void notice(std::string text) override;

    // Passes the next Frame record: true when one was passed, false at the end of the records;
    // the text "frame {:?}: records left over after the frame: {:?}" when another record comes
    // first, unless `skip` passes over such records.
    Result<bool> next_frame(bool skip);

    // Replays every frame as the pass runs the top flow (run_top_flow: Main_IncStateDepth,
    // Main_GetStateAtDepth and, when that answers 0, Top_Run, then Main_DecStateDepth): nothing
    // when all frames ran or the trace ran out, else the first divergence (taken: the checker
    // holds none afterwards).
    std::optional<std::string> run_trace_frames(const FlowCode& code);

    // Whether answers are inert: a divergence is held or the trace ran out.
    bool inert() const { return divergence_.has_value() || finished_; }
    // The divergence held, handed over.
    std::optional<std::string> take_divergence() { return std::exchange(divergence_, {}); }

    const std::vector<TraceRecord>& records() const { return records_; }
    std::size_t cursor() const { return cursor_; }
    const std::vector<std::string>& memory_notes() const { return memory_notes_; }
    const std::vector<std::string>& notices() const { return notices_; }
    const std::optional<std::string>& divergence() const { return divergence_; }
    std::optional<u32> current_frame() const { return current_frame_; }
    // Results of Main_GetStateAtDepth by (innermost flow routine, value).
    const std::map<std::pair<std::string, u32>, u64>& state_values() const { return state_values_; }
    // The largest argument count the port passed at each call site.
    const std::map<u32, std::size_t>& argument_counts() const { return argument_counts_; }
    const TraceCounts& counts() const { return counts_; }
    bool finished() const { return finished_; }

  private:
    friend Result<TraceChecker> parse_trace(std::string_view text);
    friend class RuntimeChecker;

    void drain();
    void record_divergence(std::string text);
    std::optional<u32> match_call(u32 address, std::span<const GuestArg> args);
    void apply_outs(u32 site, std::span<GuestArg> args);
    std::size_t memory_run_end() const;
    // The frame loop shared with the runtime checker: `host` answers the flow, `after_frame`
    // runs after every frame that ended without a divergence and with the trace left.
    template <class AfterFrame>
    std::optional<std::string> run_frames(const FlowCode& code, FlowHost& host,
                                          AfterFrame after_frame);

    std::vector<TraceRecord> records_;
    std::size_t cursor_ = 0;
    std::vector<std::string> names_;
    std::vector<u32> sites_;
    std::vector<std::string> memory_notes_;
    std::vector<std::string> notices_;
    std::optional<std::string> divergence_;
    std::optional<u32> current_frame_;
    std::vector<u8> consumed_;  // per record: a Load or Store already matched
    std::map<std::pair<std::string, u32>, u64> state_values_;
    std::map<u32, std::size_t> argument_counts_;
    TraceCounts counts_;
    bool finished_ = false;
};

// Agreement of the machine with the trace for one routine or page.
struct CheckSample {
    u64 tag = 0;  // frames completed in the run when it was taken
    u32 machine = 0;
    u32 trace = 0;
    friend bool operator==(const CheckSample&, const CheckSample&) = default;
};
struct CheckStats {
    std::vector<CheckSample> samples;  // the first five disagreements
    u64 agreeing = 0;
    u64 disagreeing = 0;
};

// The replay beside a live machine: every request goes to the trace, which answers and detects
// divergences, and to the machine, whose answers are compared with the trace's. Calls of native
// handlers that return a value are counted per routine; loads per 256-byte page, a disagreeing
// load writing the trace's value into the machine. Comparisons are made only where the trace
// answered from a record (not while it is inert). The machine and its guest-call host are
// borrowed for the checker's life.
class RuntimeChecker final : public FlowHost {
  public:
    RuntimeChecker(TraceChecker trace, GuestMachine& machine, GuestHost& guest_host)
        : trace_(std::move(trace)), machine_(machine), guest_host_(guest_host) {}

    u32 call(u32 address, std::span<GuestArg> args) override;
    void enter(u32 address, std::string_view name, std::span<const GuestArg> args) override;
    u32 leave(u32 address, std::optional<u32> result, std::span<const GuestArg> args) override;
    u32 load(u32 address, u32 size) override;
    void store(u32 address, std::optional<u32> value, u32 size) override;
    bool branch(FlowCondition condition, std::span<const FlowOutcome> outcomes) override;
    void notice(std::string text) override;

    // The frames of the trace on the machine; after each frame that ended without a divergence:
    // step_screen_fade, the machine's pass counter + 1, the frame tag. Nothing when all frames
    // ran, the trace ran out or the machine's game code stopped (its fault then in the machine's
    // list), else the first divergence.
    std::optional<std::string> run_frames_on_machine(const FlowCode& code);

    const TraceChecker& trace() const { return trace_; }
    const std::map<std::string, CheckStats>& routine_stats() const { return routines_; }
    const std::map<u32, CheckStats>& page_stats() const { return pages_; }
    u64 frame_tag() const { return frame_tag_; }

  private:
    void count(CheckStats& stats, u32 machine, u32 trace) const;

    TraceChecker trace_;
    GuestMachine& machine_;
    GuestHost& guest_host_;
    std::map<std::string, CheckStats> routines_;
    std::map<u32, CheckStats> pages_;
    u64 frame_tag_ = 0;
};

}  // namespace km::scene
