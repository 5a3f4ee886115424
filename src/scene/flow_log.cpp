/*
 * Parses a line-based trace of frames, calls, returns, forced returns, out-buffers and memory
 * accesses into records, and replays it against the flow code. TraceChecker serves as the
 * FlowHost: run_frames goes from one Frame record to the next, running the top flow each time, and
 * every call, enter/leave, load, store and branch is matched against the records at cursor_. Loads
 * and stores within one run of memory records may match in any order; drain notes those left
 * unmatched. The first mismatch is kept as divergence_ and ends the replay. RuntimeChecker wraps a
 * TraceChecker, also runs each call and memory read on a guest machine, and counts where machine
 * and trace agree.
 */
#include "scene/flow_log.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/flow/routines.hpp"
#include "natives/flow/top_flow.hpp"
#include "natives/lookup.hpp"
#include "natives/screen_fade.hpp"

namespace km::scene {
namespace {

// Values returned by calls to this address are counted per innermost entered routine name in
// state_values_.
constexpr u32 kGetStateAtDepth = routine_address("Main_GetStateAtDepth");

// Load and store records whose address falls in kStackFirst..kStackLast are dropped while parsing,
// so nothing ever has to match them.
constexpr u32 kStackFirst = 0x27E0000;
constexpr u32 kStackLast = 0x27E3FFF;

// ---- debug forms ----

std::string number(u32 v, bool hex) {
    // Hex is written without a prefix.
    return hex ? fmt::format("{:x}", v) : fmt::format("{}", v);
}

std::string array4(const std::array<u32, 4>& values, bool hex) {
    if (hex) return hex_list(values);
    return fmt::format("[{}, {}, {}, {}]", values[0], values[1], values[2], values[3]);
}

std::string optional_form(std::optional<u32> value, bool hex) {
    return value ? "Some(" + number(*value, hex) + ")" : "None";
}

// Any condition other than True or False, Undecided among them, is written as None.
std::string condition_form(FlowCondition condition) {
    switch (condition) {
        case FlowCondition::True:
            return "Some(true)";
        case FlowCondition::False:
            return "Some(false)";
        default:
            return "None";
    }
}

// "[(true, 204b0c0), (false, 204a0c4)]".
std::string hints_form(std::span<const FlowOutcome> hints) {
    std::string text = "[";
    for (std::size_t i = 0; i < hints.size(); ++i) {
        if (i != 0) text += ", ";
        text += fmt::format("({}, {:x})", hints[i].value != 0, hints[i].next_routine);
    }
    return text + "]";
}

// ---- parsing ----

// The longest line a trace may hold: a record takes under a hundred characters, a comment line
// ('S') a line of prose.
constexpr std::size_t kLongestLine = 1024;
// The most of a word or line an error quotes, in bytes.
constexpr std::size_t kQuotedBytes = 40;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The text as an error quotes it: at most kQuotedBytes, cut before a whole character, "..."
// marking the cut.
std::string quoted(std::string_view text) {
    // Text of 40 bytes or fewer is quoted whole, without "...".
    if (text.size() <= kQuotedBytes) return std::string(text);
    std::size_t end = kQuotedBytes;
    while (end > 0 && (static_cast<u8>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "...";
}

// The words of one line, taken one at a time as the record needs them; a missing word is the
// whole line's failure, and so is a word after the last a record takes.
class LineWords {
  public:
    // Only a view is kept, so the line must outlive the LineWords.
    explicit LineWords(std::string_view line) : line_(line) {}

    // The next word; nothing at the end of the line.
    std::optional<std::string_view> next() {
        while (at_ < line_.size() && is_space(line_[at_])) ++at_;
        const std::size_t start = at_;
        while (at_ < line_.size() && !is_space(line_[at_])) ++at_;
        // A line that is empty or all spaces from here yields nothing.
        if (at_ == start) return std::nullopt;
        return line_.substr(start, at_ - start);
    }
    Result<std::string_view> word() {
        const auto w = next();
        if (!w) return fail("short record {}", quoted(line_));
        return *w;
    }
    Result<u32> hex() {
        const std::string_view w = KM_TRY(word());
        const auto value = parse_hex_u32(w);
        if (!value) return fail("bad hex {}", quoted(w));
        return *value;
    }
    // Takes one decimal word with an optional leading '+'. from_chars rejects '-', overflow and
    // trailing characters, and a lone "+" is empty once stripped. Every such failure reports only
    // the label.
    Result<u32> decimal(std::string_view label) {
        std::string_view w = KM_TRY(word());
        if (w.starts_with('+')) w.remove_prefix(1);
        u32 value = 0;
        const auto [end, error] = std::from_chars(w.data(), w.data() + w.size(), value);
        if (w.empty() || error != std::errc{} || end != w.data() + w.size())
            return fail_text(std::string(label));
        return value;
    }
    // The record ends here: no word may follow.
    template <class Record>
    Result<std::optional<TraceRecord>> end(Record record) {
        if (next()) return fail("extra words in {}", quoted(line_));
        return TraceRecord{record};
    }

  private:
    std::string_view line_;
    std::size_t at_ = 0;
};

// The record of one line, or nothing for a line that holds none.
Result<std::optional<TraceRecord>> parse_line(std::string_view line) {
    // An empty or all-space line holds no record and is not an error.
    LineWords l(line);
    const auto first = l.next();
    if (!first) return std::nullopt;
    const std::string_view letter = *first;
    // The record letter must be a word of exactly one character.
    if (letter.size() != 1) return fail("unknown record {}", quoted(letter));
    switch (letter[0]) {
        case 'f':
            return l.end(trace::Frame{KM_TRY(l.hex())});
        case 'c': {
            trace::Call call;
            call.site = KM_TRY(l.hex());
            call.target = KM_TRY(l.hex());
            // A call takes exactly six hex words: site, target and four arguments.
            for (std::size_t k = 0; k < 4; ++k) call.args[k] = KM_TRY(l.hex());
            return l.end(call);
        }
        case 'r': {
            const u32 site = KM_TRY(l.hex());
            // A return takes a site and a value, read in that order.
            return l.end(trace::Ret{site, KM_TRY(l.hex())});
        }
        case 'F': {
            const u32 site = KM_TRY(l.hex());
            return l.end(trace::Forced{site, KM_TRY(l.hex())});
        }
        case 'o': {
            // Words past the fourth are not read.
            trace::Out out;
            out.site = KM_TRY(l.hex());
            // The argument index is decimal, and n counts the hex words that follow it, at most
            // four.
            out.arg = KM_TRY(l.decimal("o arg"));
            for (; out.n < 4; ++out.n) {
                const auto w = l.next();
                if (!w) break;
                const auto value = parse_hex_u32(*w);
                if (!value) return fail("bad hex {}", quoted(*w));
                out.words[out.n] = *value;
            }
            return TraceRecord{out};
        }
        case 'l':
        case 's': {
            const u32 addr = KM_TRY(l.hex());
            // The range test comes before size and value are read, so a malformed record in this
            // range is dropped without error.
            if (addr >= kStackFirst && addr <= kStackLast) return std::nullopt;
            const u32 size = KM_TRY(l.decimal("size"));
            const u32 value = KM_TRY(l.hex());
            if (letter[0] == 'l') return l.end(trace::Load{addr, size, value});
            return l.end(trace::Store{addr, size, value});
        }
        case 'S':
            // Comment lines give no record.
            return std::nullopt;
        default:
            return fail("unknown record {}", quoted(letter));
    }
}

template <class T>
const T* as(const std::vector<TraceRecord>& records, std::size_t i) {
    // An index past the end gives nullptr, so callers can look one record ahead without a bounds
    // check.
    return i < records.size() ? std::get_if<T>(&records[i]) : nullptr;
}

bool is_memory(const TraceRecord& record) {
    return std::holds_alternative<trace::Load>(record) ||
           std::holds_alternative<trace::Store>(record);
}

u32 cut_to_size(u32 value, u32 size) {
    // Sizes 1 and 2 keep the low byte or half-word. Any other size keeps the whole value.
    return size == 1 ? value & 0xFF : size == 2 ? value & 0xFFFF : value;
}

}  // namespace

std::string debug_form(const TraceRecord& record, bool hex) {
    const auto n = [hex](u32 v) { return number(v, hex); };
    return std::visit(
        [&](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, trace::Frame>) {
                return "Frame(" + n(r.frame) + ")";
            } else if constexpr (std::is_same_v<T, trace::Call>) {
                return fmt::format("Call {{ site: {}, target: {}, args: {} }}", n(r.site),
                                   n(r.target), array4(r.args, hex));
            } else if constexpr (std::is_same_v<T, trace::Ret>) {
                return fmt::format("Ret {{ site: {}, value: {} }}", n(r.site), n(r.value));
            } else if constexpr (std::is_same_v<T, trace::Forced>) {
                return fmt::format("Forced {{ site: {}, original: {} }}", n(r.site), n(r.original));
            } else if constexpr (std::is_same_v<T, trace::Out>) {
                return fmt::format("Out {{ site: {}, arg: {}, n: {}, words: {} }}", n(r.site),
                                   n(r.arg), n(r.n), array4(r.words, hex));
            } else {
                constexpr const char* name = std::is_same_v<T, trace::Load> ? "Load" : "Store";
                return fmt::format("{} {{ addr: {}, size: {}, value: {} }}", name, n(r.addr),
                                   n(r.size), n(r.value));
            }
        },
        record);
}

// Lines are split on '\n' and numbered from 1, and a trailing '\r' is removed before the length
// check. A final newline adds no empty line, because the loop stops once the text is empty.
Result<TraceChecker> parse_trace(std::string_view text) {
    TraceChecker checker;
    for (u64 number = 1; !text.empty(); ++number) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > kLongestLine)
            return fail("line {}: longer than {} characters", number, kLongestLine);
        auto record = parse_line(line);
        if (!record) return fail("line {}: {}", number, record.error().text);
        if (*record) checker.records_.push_back(std::move(**record));
    }
    // Every record starts unconsumed. Only loads and stores are ever marked.
    checker.consumed_.assign(checker.records_.size(), 0);
    return checker;
}

// ---- the checker ----

std::size_t TraceChecker::memory_run_end() const {
    // The records from cursor_ up to the first one that is neither load nor store: the window in
    // which memory accesses may match in any order.
    std::size_t end = cursor_;
    while (end < records_.size() && is_memory(records_[end])) ++end;
    return end;
}

// Unconsumed memory records in the window become notes, not divergences, and cursor_ moves past
// them all.
void TraceChecker::drain() {
    const std::size_t end = memory_run_end();
    for (std::size_t i = cursor_; i < end; ++i) {
        if (consumed_[i]) continue;
        memory_notes_.push_back(fmt::format("frame {}: the game made {}; the port did not",
                                            optional_form(current_frame_, false),
                                            debug_form(records_[i])));
    }
    cursor_ = end;
}

// Once inert() holds, later mismatches are not recorded. The context is the chain of entered
// routine names, or "-" when there is none, and up to six records from cursor_.
void TraceChecker::record_divergence(std::string text) {
    if (inert()) return;
    std::string path = "-";
    if (!names_.empty()) {
        path = names_.front();
        for (std::size_t i = 1; i < names_.size(); ++i) path += " > " + names_[i];
    }
    std::string next;
    const std::size_t last = std::min(records_.size(), cursor_ + 6);
    for (std::size_t i = cursor_; i < last; ++i) {
        if (i != cursor_) next += ", ";
        next += debug_form(records_[i]);
    }
    divergence_ = fmt::format("frame {}, in {}: {}\n  next records: {}",
                              optional_form(current_frame_, false), path, text, next);
}

// Memory left before the call is drained first. Running out of records ends the replay without a
// divergence. Only the first four arguments are compared, and only those tagged Known. On success
// the Call is passed, and the most arguments seen at its site is kept.
std::optional<u32> TraceChecker::match_call(u32 address, std::span<const GuestArg> args) {
    drain();
    if (cursor_ >= records_.size()) {
        finished_ = true;
        return std::nullopt;
    }
    const auto* call = std::get_if<trace::Call>(&records_[cursor_]);
    if (call == nullptr) {
        record_divergence(
            fmt::format("port calls {:#x}; the game: {}", address, debug_form(records_[cursor_])));
        return std::nullopt;
    }
    if (call->target != address) {
        record_divergence(fmt::format("port calls {:#x}; the game called {:#x} (site {:#x})",
                                      address, call->target, call->site));
        return std::nullopt;
    }
    for (std::size_t k = 0; k < std::min<std::size_t>(args.size(), 4); ++k) {
        if (args[k].tag != GuestArg::Tag::Known || args[k].value == call->args[k]) continue;
        record_divergence(fmt::format("call {:#x} (site {:#x}) argument {}: port {:#x}, game {:#x}",
                                      call->target, call->site, k, args[k].value, call->args[k]));
        return std::nullopt;
    }
    ++cursor_;
    ++counts_.calls;
    std::size_t& count = argument_counts_[call->site];
    count = std::max(count, args.size());
    return call->site;
}

// Takes every Out record at cursor_ with this site in a row. Words are copied only into a
// WordBuffer argument, at most min(buffer size, n) of them. Other Out records are passed with no
// effect, all of them when args is empty.
void TraceChecker::apply_outs(u32 site, std::span<GuestArg> args) {
    while (const auto* out = as<trace::Out>(records_, cursor_)) {
        if (out->site != site) break;
        if (out->arg < args.size() && args[out->arg].tag == GuestArg::Tag::WordBuffer) {
            auto& words = args[out->arg].words;
            for (std::size_t j = 0; j < std::min<std::size_t>(words.size(), out->n); ++j)
                words[j] = out->words[j];
        }
        ++cursor_;
    }
}

u32 TraceChecker::call(u32 address, std::span<GuestArg> args) {
    if (inert()) return 0;
    const auto site = match_call(address, args);
    if (!site) return 0;
    // The Ret of this call: the callee's own calls from the same site nest.
    std::size_t depth = 0, at = cursor_;
    for (; at < records_.size(); ++at) {
        if (const auto* c = std::get_if<trace::Call>(&records_[at]); c && c->site == *site) {
            ++depth;
        } else if (const auto* r = std::get_if<trace::Ret>(&records_[at]); r && r->site == *site) {
            if (depth == 0) break;
            --depth;
        }
    }
    if (at >= records_.size()) {
        finished_ = true;
        return 0;
    }
    // A Forced record just before the Ret counts as a forced call.
    if (as<trace::Forced>(records_, at - 1) != nullptr) ++counts_.forced;
    const u32 value = std::get<trace::Ret>(records_[at]).value;
    cursor_ = at + 1;
    apply_outs(*site, args);
    // The count is keyed by the innermost entered routine's name and the returned value.
    if (address == kGetStateAtDepth && !names_.empty()) ++state_values_[{names_.back(), value}];
    return value;
}

// Name and site are pushed even when inert, so every leave has an entry to pop. Site 0 stands for
// no match.
void TraceChecker::enter(u32 address, std::string_view name, std::span<const GuestArg> args) {
    std::optional<u32> site;
    if (!inert()) site = match_call(address, args);
    names_.emplace_back(name);
    sites_.push_back(site.value_or(0));
}

u32 TraceChecker::leave(u32, std::optional<u32> result, std::span<const GuestArg>) {
    std::string name = "-";
    u32 site = 0;
    if (!names_.empty()) {
        name = std::move(names_.back());
        names_.pop_back();
    }
    if (!sites_.empty()) {
        site = sites_.back();
        sites_.pop_back();
    }
    // The stacks are popped before the inert check, so enter and leave stay paired after a
    // divergence.
    if (inert()) return 0;
    drain();
    std::optional<u32> original;
    // A Forced record for this site comes before its Ret. The routine's result is compared with
    // the Forced's original, but the Ret's value is returned. With Forced{site, 3} then Ret{site,
    // 7}, the result must be 3 and leave returns 7.
    if (const auto* forced = as<trace::Forced>(records_, cursor_); forced && forced->site == site) {
        original = forced->original;
        ++cursor_;
    }
    if (cursor_ >= records_.size()) {
        finished_ = true;
        return 0;
    }
    const auto* ret = std::get_if<trace::Ret>(&records_[cursor_]);
    if (ret == nullptr || ret->site != site) {
        record_divergence(
            fmt::format("{} returned; the game still had {}", name, debug_form(records_[cursor_])));
        return 0;
    }
    const u32 value = ret->value;
    ++cursor_;
    // The buffers of a flow routine's own arguments belong to its native caller, which reads
    // nothing back: the Out records are passed.
    apply_outs(site, {});
    ++counts_.returns;
    const u32 game = original.value_or(value);
    if (result && *result != game) {
        record_divergence(fmt::format("{} returned {:#x}; the game {:#x}", name, *result, game));
        return 0;
    }
    if (original) ++counts_.forced;
    return value;
}

// Takes the first unconsumed load in the window with the same address and size. Records already
// consumed stay in place until drain or a call passes them.
u32 TraceChecker::load(u32 address, u32 size) {
    if (inert()) return 0;
    const std::size_t end = memory_run_end();
    for (std::size_t i = cursor_; i < end; ++i) {
        const auto* load = std::get_if<trace::Load>(&records_[i]);
        if (load == nullptr || consumed_[i] || load->addr != address || load->size != size)
            continue;
        consumed_[i] = 1;
        ++counts_.loads;
        return load->value;
    }
    record_divergence(fmt::format("port loads {:#x} ({} bytes); the game did not", address, size));
    return 0;
}

// A store with no known value matches any stored value. A known value is compared after cutting to
// size: 0x1234 stored as one byte compares 0x34.
void TraceChecker::store(u32 address, std::optional<u32> value, u32 size) {
    if (inert()) return;
    const std::size_t end = memory_run_end();
    for (std::size_t i = cursor_; i < end; ++i) {
        const auto* store = std::get_if<trace::Store>(&records_[i]);
        if (store == nullptr || consumed_[i] || store->addr != address || store->size != size)
            continue;
        consumed_[i] = 1;
        ++counts_.stores;
        if (value && cut_to_size(*value, size) != store->value)
            record_divergence(fmt::format("port stores {:#x} to {:#x}; the game stored {:#x}",
                                          cut_to_size(*value, size), address, store->value));
        return;
    }
    record_divergence(fmt::format("port stores {} to {:#x} ({} bytes); the game did not",
                                  optional_form(value, true), address, size));
}

// The next record must be a Call. The first outcome whose next_routine is its target decides the
// way. A known condition that disagrees is recorded, but the trace's way is still returned. The
// cursor does not move, so the following call matches that same Call.
bool TraceChecker::branch(FlowCondition condition, std::span<const FlowOutcome> outcomes) {
    if (inert()) return false;
    drain();
    if (cursor_ >= records_.size()) {
        finished_ = true;
        return false;
    }
    const auto* call = std::get_if<trace::Call>(&records_[cursor_]);
    if (call == nullptr) {
        record_divergence(
            fmt::format("next record {} is not a call", debug_form(records_[cursor_])));
        return false;
    }
    for (const FlowOutcome& outcome : outcomes) {
        if (outcome.next_routine != call->target) continue;
        const bool way = outcome.value != 0;
        if (condition != FlowCondition::Undecided && (condition == FlowCondition::True) != way)
            record_divergence(
                fmt::format("the port's branch condition is {}; the game took the other way",
                            condition_form(condition)));
        return way;
    }
    record_divergence(fmt::format("next call {} matches none of {}", debug_form(records_[cursor_]),
                                  hints_form(outcomes)));
    return false;
}

void TraceChecker::notice(std::string text) {
    notices_.push_back(std::move(text));
}

// With skip false, any record found before the next Frame is an error. Returns false once the
// records run out.
Result<bool> TraceChecker::next_frame(bool skip) {
    for (; cursor_ < records_.size(); ++cursor_) {
        if (const auto* frame = std::get_if<trace::Frame>(&records_[cursor_])) {
            current_frame_ = frame->frame;
            ++cursor_;
            return true;
        }
        if (!skip)
            return fail("frame {}: records left over after the frame: {}",
                        optional_form(current_frame_, false), debug_form(records_[cursor_]));
    }
    return false;
}

template <class AfterFrame>
std::optional<std::string> TraceChecker::run_frames(const FlowCode& code, FlowHost& host,
                                                    AfterFrame after_frame) {
    // Records before the first Frame are skipped without error.
    while (cursor_ < records_.size() && !std::holds_alternative<trace::Frame>(records_[cursor_]))
        ++cursor_;
    for (;;) {
        const auto frame = next_frame(false);
        if (!frame) return frame.error().text;
        if (!*frame) return std::nullopt;
        run_top_flow(code, host);
        if (divergence_) return take_divergence();
        if (finished_) return std::nullopt;
        // after_frame runs only for a frame that ended with neither a divergence nor the end of
        // the trace.
        after_frame();
    }
}

std::optional<std::string> TraceChecker::run_trace_frames(const FlowCode& code) {
    return run_frames(code, *this, [this] { ++counts_.frames; });
}

// ---- the runtime checker ----

void RuntimeChecker::count(CheckStats& stats, u32 machine, u32 trace) const {
    if (machine == trace) {
        ++stats.agreeing;
        return;
    }
    ++stats.disagreeing;
    if (stats.samples.size() < 5) stats.samples.push_back({frame_tag_, machine, trace});
}

// The machine runs the call first with the same arguments, and then the trace replay may fill word
// buffers from Out records. The trace's value is returned, so the flow follows the trace. Only
// value-returning handler entries are compared, keyed by entry name.
u32 RuntimeChecker::call(u32 address, std::span<GuestArg> args) {
    const NativeEntry entry = lookup_native(address);
    const u32 machine = call_guest(machine_, guest_host_, address, args);
    const u32 trace = trace_.call(address, args);
    if (!trace_.inert() && entry.kind == NativeEntry::Kind::Handler &&
        entry.result_class == ResultClass::Value)
        count(routines_[std::string(entry.name)], machine, trace);
    // Game code stopped by a fault (left in the machine's list) runs no more: the replay ends
    // with this frame.
    if (machine_.code_stopped) trace_.finished_ = true;
    return trace;
}

void RuntimeChecker::enter(u32 address, std::string_view name, std::span<const GuestArg> args) {
    trace_.enter(address, name, args);
}

u32 RuntimeChecker::leave(u32 address, std::optional<u32> result, std::span<const GuestArg> args) {
    return trace_.leave(address, result, args);
}

u32 RuntimeChecker::load(u32 address, u32 size) {
    const u32 trace = trace_.load(address, size);
    if (trace_.inert()) return trace;
    const u32 machine = bus_read(machine_.bus, address, size);
    // Counts are kept per 256-byte page: address 0x2001234 counts under 0x2001200. A machine value
    // that differs is overwritten with the trace's, keeping the machine in step with the trace.
    count(pages_[address & ~0xFFu], machine, trace);
    if (machine != trace) bus_write(machine_.bus, address, trace, size);
    return trace;
}

void RuntimeChecker::store(u32 address, std::optional<u32> value, u32 size) {
    trace_.store(address, value, size);
    // A known value is written to the machine whether or not it matched the trace.
    if (value) bus_write(machine_.bus, address, *value, size);
}

bool RuntimeChecker::branch(FlowCondition condition, std::span<const FlowOutcome> outcomes) {
    return trace_.branch(condition, outcomes);
}

void RuntimeChecker::notice(std::string text) {
    trace_.notice(std::move(text));
}

std::optional<std::string> RuntimeChecker::run_frames_on_machine(const FlowCode& code) {
    u64 completed = 0;
    // frame_tag_ counts completed frames from 1. The screen fade steps and passes grows after each
    // one.
    return trace_.run_frames(code, *this, [&] {
        step_screen_fade(machine_);
        ++machine_.passes;
        frame_tag_ = ++completed;
    });
}

}  // namespace km::scene
