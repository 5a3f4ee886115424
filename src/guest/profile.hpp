#pragma once
// The two views of which game code runs under the interpreter.
//
// The profile counts every executed instruction by halfword (the counters the runner lends to
// each run), cuts the counts into segments whenever the loaded overlays change, and at the end
// turns the segments into a CSV report of the game's functions, named from a labels file
// ("module,address,name,unused,source" lines), with a summary on the standard output.
//
// The instruction log (KM_PCLOG=START,STOP,FILE) records the registers after every instruction
// from the first time START runs until STOP runs, and is written to FILE once, after the run
// that reached STOP.

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guest/machine.hpp"
#include "platform/error.hpp"

namespace km {

// The text split at every ",", empty pieces kept.
std::vector<std::string_view> split_commas(std::string_view text);

// KM_PCLOG as "START,STOP,FILE[,...]", the PCs as the KM_ switches write hexadecimal numbers.
// Anything less, or a value that is not UTF-8, gives no log.
PcLogSettings read_pc_log_switch();

// Starts a new profile segment: every counted halfword goes, with a copy of the loaded overlays,
// into a segment of its own (none when nothing was counted) and the counters start again from
// zero. Does nothing while the profile is off. Called before the loaded overlays change.
void close_profile_segment(GuestCore& m);

// --- The report ----------------------------------------------------------------------------

struct Label {
    u32 address = 0;
    std::string name;
    std::string source;

    friend bool operator==(const Label&, const Label&) = default;
};

// Labels by module ("static" or "ov{:02}"), each module's in ascending address order. Lines
// with fewer than five fields or an address that is not plain hexadecimal are skipped.
using LabelMap = std::map<std::string, std::vector<Label>, std::less<>>;
LabelMap parse_labels(std::string_view text);

struct ProfileRow {
    std::string module;
    u32 address = 0;
    std::string name;
    std::string source;
    u64 instructions = 0;

    friend bool operator==(const ProfileRow&, const ProfileRow&) = default;
};

// The counts by function: each counted address goes to the module of the first loaded overlay
// holding it ("static" when none does) and to that module's greatest label at or below it, or
// to a row of its own named "unlabelled_{:08x}". Largest first; equal rows in (module, address)
// order.
std::vector<ProfileRow> profile_rows(std::span<const ProfileSegment> segments,
                                     const LabelMap& labels);

// The report file: the header and a line per row.
std::string profile_csv(std::span<const ProfileRow> rows);

// The console summary: the totals line, then a line per (class, module) group.
std::string profile_summary(std::span<const ProfileRow> rows, const std::filesystem::path& output);

// Writes the report of the segments to `output` (and the summed counts per address to the file
// KM_PROFILE_RAW names, when it is set) and prints the summary. A labels file that cannot be
// read leaves every function unlabelled. Fails, naming "profile" or "raw profile", when a file
// cannot be written.
Status write_profile(std::span<const ProfileSegment> segments, const std::filesystem::path& labels,
                     const std::filesystem::path& output);

// --- The instruction log -------------------------------------------------------------------

// Writes the log file whole: a line per row, pc and r0-r15 in unsigned decimal separated by
// spaces. Errors read "{path}: {reason}".
Status write_pc_log(const std::filesystem::path& path, std::span<const TraceRow> rows);

// After a run: once the window has closed and a file is named, writes the log there, prints
// "pclog: {} instructions -> {}" on the error console (and, when the file could not be written,
// "could not write the instruction log: {path}: {reason}" after it) and turns the log off for
// good.
void finish_pc_log(GuestCore& m);

}  // namespace km
