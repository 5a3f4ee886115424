/*
 * Turns the interpreter's per-halfword execution counts into a per-function profile, and writes
 * the instruction log. close_profile_segment moves the nonzero counters, together with the
 * overlays loaded at that moment, into a segment. profile_rows maps each counted address to a
 * module through those overlays, then to the nearest label at or below it, and sums the counts per
 * function. write_profile writes those rows as CSV, plus an optional raw per-address file, and
 * prints a per-module summary. finish_pc_log writes the instruction log once its window has
 * closed.
 */
#include "guest/profile.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/env.hpp"
#include "platform/files.hpp"

namespace km {
namespace {

constexpr u32 itcm_window = 0x1FF8000;
constexpr std::size_t itcm_counters_from = 0x200000;

// The guest address of counter i.
u32 counter_address(std::size_t i) {
    // Each counter covers one halfword. Indices below 0x200000 map to main RAM, the rest to the
    // instruction TCM window: index 0x200003 is 0x1FF8006.
    if (i < itcm_counters_from) return main_ram_start + static_cast<u32>(2 * i);
    return itcm_window + static_cast<u32>(2 * (i - itcm_counters_from));
}

// The module of an address while `overlays` were loaded.
std::string module_of(std::span<const LoadedOverlay> overlays, u32 address) {
    // The first overlay whose [start, end) covers the address wins. Ids are zero-padded (overlay 7
    // is "ov07"), and this name is the key looked up in the label map.
    for (const LoadedOverlay& o : overlays)
        if (o.start <= address && address < o.end) return fmt::format("ov{:02}", o.id);
    return "static";
}

struct RowKey {
    std::string module;
    u32 address = 0;

    friend auto operator<=>(const RowKey&, const RowKey&) = default;
};

struct RowValue {
    std::string name;
    std::string source;
    u64 instructions = 0;
};

}  // namespace

// The result always has at least one part. "" gives one empty part, "a,,b" gives "a", "" and "b",
// and a trailing comma gives a final empty part. The parts are views into text.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto comma = text.find(',');
        parts.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return parts;
        text.remove_prefix(comma + 1);
    }
}

// KM_PCLOG has the form start,stop,file with hexadecimal start and stop. Fewer than three fields,
// an empty file name or a bad number leaves the log off. Fields after the third are ignored.
PcLogSettings read_pc_log_switch() {
    const auto text = env_text("KM_PCLOG");
    if (!text) return {};
    const std::vector<std::string_view> parts = split_commas(*text);
    if (parts.size() < 3 || parts[2].empty()) return {};
    const auto start = parse_hex_switch(parts[0]);
    const auto stop = parse_hex_switch(parts[1]);
    if (!start || !stop) return {};
    return {*start, *stop, std::string(parts[2])};
}

// Counters are zeroed as they are copied, so the next segment starts fresh, and an empty segment
// is not stored. The overlays are taken at close time, so a segment should be closed before the
// loaded overlays change.
void close_profile_segment(GuestCore& m) {
    std::vector<u32>& counters = m.profile_counters;
    if (counters.empty()) return;
    ProfileSegment segment;
    for (std::size_t i = 0; i < counters.size(); ++i) {
        if (counters[i] == 0) continue;
        segment.counts.push_back({counter_address(i), counters[i]});
        counters[i] = 0;
    }
    if (segment.counts.empty()) return;
    segment.overlays = m.loaded_overlays;
    m.profile_segments.push_back(std::move(segment));
}

// Lines have the form module,address,name,_,source with a hexadecimal address and no prefix.
// Shorter lines and bad addresses are skipped, field 3 is ignored and a trailing \r is dropped.
// The sort is stable, so duplicate addresses keep file order and the upper_bound lookup picks the
// last of them.
LabelMap parse_labels(std::string_view text) {
    LabelMap labels;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::vector<std::string_view> fields = split_commas(line);
        if (fields.size() < 5) continue;
        const std::optional<u32> address = parse_hex_u32(fields[1]);
        if (!address) continue;
        auto module = labels.find(fields[0]);
        if (module == labels.end()) module = labels.emplace(std::string(fields[0]), 0).first;
        module->second.push_back({*address, std::string(fields[2]), std::string(fields[4])});
    }
    for (auto& [module, list] : labels)
        std::stable_sort(list.begin(), list.end(),
                         [](const Label& a, const Label& b) { return a.address < b.address; });
    return labels;
}

std::vector<ProfileRow> profile_rows(std::span<const ProfileSegment> segments,
                                     const LabelMap& labels) {
    static const std::vector<Label> no_labels;
    std::map<RowKey, RowValue> by_function;
    for (const ProfileSegment& segment : segments) {
        for (const CountedAddress& counted : segment.counts) {
            std::string module = module_of(segment.overlays, counted.address);
            const auto found = labels.find(module);
            const std::vector<Label>& list = found == labels.end() ? no_labels : found->second;
            // The greatest label at or below the address.
            const auto above = std::upper_bound(
                list.begin(), list.end(), counted.address,
                [](u32 address, const Label& label) { return address < label.address; });
            // The first lookup uses the counted address. On a miss the key moves to the label's
            // address, and try_emplace returns that function's existing row if there is one. With
            // labels at 0x2000000 and 0x2000100, counts at 0x2000010 and 0x2000020 both add to row
            // 0x2000000. An address below a module's first label gets its own unlabelled row with
            // source "?".
            RowKey key{std::move(module), counted.address};
            auto row = by_function.find(key);
            if (row == by_function.end()) {
                RowValue value;
                if (above != list.begin()) {
                    const Label& label = *std::prev(above);
                    key.address = label.address;
                    value = {label.name, label.source, 0};
                } else {
                    value = {fmt::format("unlabelled_{:08x}", counted.address), "?", 0};
                }
                row = by_function.try_emplace(std::move(key), std::move(value)).first;
            }
            row->second.instructions += counted.count;
        }
    }
    std::vector<ProfileRow> rows;
    rows.reserve(by_function.size());
    for (auto& [key, value] : by_function)
        rows.push_back({key.module, key.address, std::move(value.name), std::move(value.source),
                        value.instructions});
    // Most instructions first. The sort is stable over the map's module-then-address order, so
    // ties keep that order.
    std::stable_sort(rows.begin(), rows.end(), [](const ProfileRow& a, const ProfileRow& b) {
        return a.instructions > b.instructions;
    });
    return rows;
}

std::string profile_csv(std::span<const ProfileRow> rows) {
    std::string text = "module,addr,name,source,instructions\n";
    for (const ProfileRow& row : rows)
        fmt::format_to(std::back_inserter(text), "{},{:08x},{},{},{}\n", row.module, row.address,
                       row.name, row.source, row.instructions);
    return text;
}

std::string profile_summary(std::span<const ProfileRow> rows, const std::filesystem::path& output) {
    u64 total = 0;
    // (class, module) -> (functions, instructions)
    std::map<std::pair<std::string_view, std::string_view>, std::pair<u64, u64>> groups;
    for (const ProfileRow& row : rows) {
        total += row.instructions;
        // Every module except "static" is grouped as "overlays", and groups sort by class, then
        // module. With no rows no group line is printed, so the percentage is never divided by a
        // zero total.
        const std::string_view group_class = row.module == "static" ? "static" : "overlays";
        auto& [functions, instructions] = groups[{group_class, row.module}];
        functions += 1;
        instructions += row.instructions;
    }
    std::string text =
        fmt::format("profile: {} functions ran as the game's code, {} instructions -> {}\n",
                    rows.size(), total, output.string());
    for (const auto& [group, counts] : groups)
        fmt::format_to(std::back_inserter(text),
                       "  {:8} {:22} {:5} functions {:6.2f}% of instructions\n", group.first,
                       group.second, counts.first,
                       static_cast<double>(counts.second) * 100.0 / static_cast<double>(total));
    return text;
}

Status write_profile(std::span<const ProfileSegment> segments, const std::filesystem::path& labels,
                     const std::filesystem::path& output) {
    LabelMap label_map;
    // A label file that cannot be read leaves the map empty, so every row comes out unlabelled
    // instead of failing.
    if (auto text = read_text_file(labels)) label_map = parse_labels(*text);

    // When KM_PROFILE_RAW is set, it names a file of per-address sums over all segments, with
    // overlays ignored. It is written before the CSV, and a failure here returns before the CSV is
    // written.
    if (const auto raw_path = env_text("KM_PROFILE_RAW")) {
        std::map<u32, u64> sums;
        for (const ProfileSegment& segment : segments)
            for (const CountedAddress& counted : segment.counts)
                sums[counted.address] += counted.count;
        std::string raw;
        for (const auto& [address, count] : sums)
            fmt::format_to(std::back_inserter(raw), "{:08x},{}\n", address, count);
        if (auto written = write_file_whole(*raw_path, raw); !written)
            return fail("raw profile: {}", written.error().text);
    }

    const std::vector<ProfileRow> rows = profile_rows(segments, label_map);
    if (auto written = write_file_whole(output, profile_csv(rows)); !written)
        return fail("profile: {}", written.error().text);
    const std::string summary = profile_summary(rows, output);
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    std::fflush(stdout);
    return {};
}

Status write_pc_log(const std::filesystem::path& path, std::span<const TraceRow> rows) {
    // Up to 3,000,000 rows: the text goes out a mebibyte at a time.
    return write_file_whole(path, [&](const FilePieceWriter& write) {
        fmt::memory_buffer buffer;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const TraceRow& row = rows[i];
            fmt::format_to(std::back_inserter(buffer), "{} {}\n", row.pc, fmt::join(row.r, " "));
            // Writes once 1 MiB has collected and after the last row. A failed piece returns from
            // the callback, leaving the rest unwritten.
            if (buffer.size() >= (1u << 20) || i + 1 == rows.size()) {
                if (!write({reinterpret_cast<const u8*>(buffer.data()), buffer.size()})) return;
                buffer.clear();
            }
        }
    });
}

void finish_pc_log(GuestCore& m) {
    // Runs once the window has closed. The file name and rows are moved out and reset, so a second
    // call finds no file and does nothing, and an absent trace writes an empty log.
    if (!m.trace_stopped || !m.pc_log.file) return;
    const std::string file = std::move(*m.pc_log.file);
    m.pc_log.file.reset();
    const std::vector<TraceRow> rows = m.trace ? std::move(*m.trace) : std::vector<TraceRow>{};
    m.trace.reset();
    const Status written = write_pc_log(file, rows);
    fmt::print(stderr, "pclog: {} instructions -> {}\n", rows.size(), file);
    if (!written)  // the log is only lost
        fmt::print(stderr, "could not write the instruction log: {}\n", written.error().text);
}

}  // namespace km
