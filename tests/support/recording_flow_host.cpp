/*
 * Implements the recording flow host. Every FlowHost operation formats its arguments through the
 * text helpers and appends exactly one line to log_. Calls take answers from the per-address deque
 * in script_ and copy scripted words into the caller's word buffers. Loads and stores go through
 * peek and poke on a byte map in little-endian order. branch returns true only for a True
 * condition.
 */
#include "support/recording_flow_host.hpp"

#include <utility>

#include <fmt/format.h>

#include "natives/flow/routines.hpp"

namespace km::test {
namespace {

std::string word_text(std::optional<u32> word) {
    // An absent word prints as "?".
    return word ? flow_log_number(*word) : "?";
}

std::string buffer_text(const std::vector<std::optional<u32>>& words) {
    std::string text = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) text += ", ";
        text += word_text(words[i]);
    }
    return text + "]";
}

std::string arg_text(const GuestArg& arg) {
    switch (arg.tag) {
        case GuestArg::Tag::Known:
            return flow_log_number(arg.value);
        case GuestArg::Tag::Unknown:
            return "?";
        case GuestArg::Tag::WordBuffer:
            return buffer_text(arg.words);
    }
    // Reached only for a tag outside the three enumerators, which then prints as empty text.
    return "";
}

std::string routine_call_text(u32 address, std::span<const GuestArg> args) {
    std::string text = flow_log_routine(address) + "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) text += ", ";
        text += arg_text(args[i]);
    }
    return text + ")";
}

std::string_view condition_text(FlowCondition condition) {
    switch (condition) {
        case FlowCondition::False:
            return "false";
        case FlowCondition::True:
            return "true";
        case FlowCondition::Undecided:
            return "undecided";
    }
    return "?";
}

}  // namespace

std::string flow_log_routine(u32 address) {
    if (const auto name = flow_routine_name(address)) return std::string(*name);
    return fmt::format("{:#x}", address);
}

std::string flow_log_number(u32 value) {
    // For example, 17 prints as "17", 65535 as "65535" and 65536 as "0x10000".
    return value < 0x10000 ? fmt::format("{}", value) : fmt::format("{:#x}", value);
}

void RecordingFlowHost::answer(u32 address, CallAnswer answer) {
    // Replaces any earlier script for this address, including a partly used answer_in_turn
    // sequence.
    script_[address] = {std::move(answer)};
}

void RecordingFlowHost::answer_in_turn(u32 address, std::vector<CallAnswer> answers) {
    script_[address] = {std::make_move_iterator(answers.begin()),
                        std::make_move_iterator(answers.end())};
}

void RecordingFlowHost::poke(u32 address, u32 value, u32 size) {
    // Little-endian: poke(a, 0x1234, 2) stores 0x34 at a and 0x12 at a+1, and value bits beyond
    // size bytes are dropped.
    for (u32 i = 0; i < size; ++i) memory_[address + i] = static_cast<u8>(value >> (8 * i));
}

u32 RecordingFlowHost::peek(u32 address, u32 size) const {
    u32 value = 0;
    for (u32 i = 0; i < size; ++i) {
        // Bytes never stored read as 0, so a word whose bytes were only partly poked mixes the
        // stored bytes with zeros.
        const auto it = memory_.find(address + i);
        if (it != memory_.end()) value |= u32{it->second} << (8 * i);
    }
    return value;
}

std::vector<std::string> RecordingFlowHost::take_log() {
    // Leaves log_ empty, so a later take_log returns only lines logged after this one.
    return std::exchange(log_, {});
}

u32 RecordingFlowHost::call(u32 address, std::span<GuestArg> args) {
    std::string line = "call " + routine_call_text(address, args);
    CallAnswer answer;
    // The front answer is popped only while another remains behind it, so the last answer serves
    // every later call. An unscripted address or an empty deque keeps the default answer: result 0
    // and no buffers.
    if (const auto it = script_.find(address); it != script_.end() && !it->second.empty()) {
        answer = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
    }
    line += " -> " + flow_log_number(answer.result);

    std::size_t buffer = 0;
    std::string read_back;
    // Word buffers are matched to answer.buffers by their position among buffers only, and other
    // argument tags are skipped. A shorter scripted list overwrites only the leading words, and a
    // longer one is cut off. A buffer with no scripted list is logged unchanged.
    for (GuestArg& arg : args) {
        if (arg.tag != GuestArg::Tag::WordBuffer) continue;
        if (buffer < answer.buffers.size()) {
            const auto& words = answer.buffers[buffer];
            for (std::size_t i = 0; i < arg.words.size() && i < words.size(); ++i)
                arg.words[i] = words[i];
        }
        if (buffer) read_back += ' ';
        read_back += buffer_text(arg.words);
        ++buffer;
    }
    // The read-back part appears only when the call had at least one word buffer.
    if (buffer) line += ", read back " + read_back;
    log_.push_back(std::move(line));
    return answer.result;
}

void RecordingFlowHost::enter(u32 address, std::string_view, std::span<const GuestArg> args) {
    log_.push_back("enter " + routine_call_text(address, args));
}

u32 RecordingFlowHost::leave(u32 address, std::optional<u32> result,
                             std::span<const GuestArg> args) {
    log_.push_back(fmt::format("leave {} -> {}", routine_call_text(address, args),
                               result ? flow_log_number(*result) : "none"));
    // A leave without a result logs "none" and returns 0.
    return result.value_or(0);
}

u32 RecordingFlowHost::load(u32 address, u32 size) {
    const u32 value = peek(address, size);
    // size is in bytes and the log names the width in bits, so size 2 logs "load u16".
    log_.push_back(fmt::format("load u{} {:#x} -> {}", 8 * size, address, flow_log_number(value)));
    return value;
}

void RecordingFlowHost::store(u32 address, std::optional<u32> value, u32 size) {
    log_.push_back(fmt::format("store u{} {:#x} = {}", 8 * size, address, word_text(value)));
    // An unknown value logs "?" and leaves memory unchanged.
    if (value) poke(address, *value, size);
}

bool RecordingFlowHost::branch(FlowCondition condition, std::span<const FlowOutcome> outcomes) {
    std::string list;
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        list += fmt::format("{}{}: {}", i ? ", " : "", flow_log_number(outcomes[i].value),
                            flow_log_routine(outcomes[i].next_routine));
    // Undecided is handled the same way as False: the branch is not taken.
    const bool taken = condition == FlowCondition::True;
    log_.push_back(fmt::format("branch {} [{}] -> {}", condition_text(condition), list, taken));
    return taken;
}

void RecordingFlowHost::notice(std::string text) {
    log_.push_back("notice " + text);
}

}  // namespace km::test
