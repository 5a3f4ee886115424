/*
 * Picks and draws the backdrop of a scene event. The backdrop number comes from the tmx_bbin.arc
 * entries or a small built-in list, and that number gives an archive class. For numbers up to
 * 10000 the threshold is set in code or computed from the number's bg_select.json record, using
 * the month's season and the period. The first value at or above it in the class's threshold file
 * gives the backdrop's position in its archive, whose character, palette and screen files are
 * parsed and rendered. select_backdrop runs these steps in order and turns any failure into no
 * backdrop.
 */
#include "scene/backdrop.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "content/names.hpp"
#include "nitro/assetindex.hpp"
#include "nitro/nns2d.hpp"
#include "nitro/nns2d_images.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace km::scene {
namespace {

namespace fs = std::filesystem;

// Only the first 6 bytes of an entry are read (a u32 event id, then a u16 backdrop number); the
// last 2 are skipped.
constexpr u64 event_entry_size = 8;

// The game's backdrops of the scene families whose event id has bits 24 to 26 set (top bytes
// 0xA7, 0x5F and 0x0F), by the id's low 24 bits, for events the event files do not list.
constexpr std::array<std::pair<u32, u16>, 2> default_backdrops{{
    {0x4C3400, 142},
    {0x4E0200, 156},
}};

// A JSON integer that fits i64, else the fallback.
i64 json_i64(const Json& object, const char* key, i64 fallback) {
    const auto it = object.find(key);
    // Floats, strings and missing keys give the fallback, and so does an unsigned value above the
    // i64 maximum.
    if (it == object.end() || !it->is_number_integer()) return fallback;
    if (it->is_number_unsigned()) {
        const u64 value = it->get<u64>();
        return value > u64{std::numeric_limits<i64>::max()} ? fallback : static_cast<i64>(value);
    }
    return it->get<i64>();
}

BgRecord read_bg_record(const Json& element) {
    BgRecord record;
    if (!element.is_object()) return record;
    record.base = json_i64(element, "base", 0);
    // A record without a mode gets -1, a mode with no season condition that record_threshold still
    // handles in its flag branches.
    record.mode = json_i64(element, "mode", -1);
    record.param = json_i64(element, "param", 0);
    const auto flags = element.find("flags");
    if (flags != element.end() && flags->is_array())
        for (std::size_t k = 0; k < record.flags.size() && k < flags->size(); ++k) {
            const Json& flag = (*flags)[k];
            // Only non-negative integers are taken, and the cast keeps their low 8 bits, so 300
            // becomes 44. Extra flags are ignored and absent ones keep their defaults.
            if (flag.is_number_unsigned() || (flag.is_number_integer() && flag.get<i64>() >= 0))
                record.flags[k] = static_cast<u8>(flag.get<u64>());
        }
    return record;
}

// The folder's entries sorted by path, or "{}: {}" with its path and the system's text.
Result<std::vector<fs::path>> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error), end;
    // Iteration stops at the first error, and any error, even one from opening the folder, fails
    // the whole listing.
    for (; !error && it != end; it.increment(error)) entries.push_back(it->path());
    if (error) return fail("{}: {}", folder.string(), error_text(error));
    sort_paths(entries);
    return entries;
}

std::optional<u32> archive_class(u32 b) {
    // Numbers above 10000 carry their class in the ten-thousands, e.g. 23456 gives 2. The smaller
    // ones fall into ranges, with 167 to 175 spread over classes 1, 4 and 6, and 216 to 10000 have
    // no class.
    if (b >= 10001) return b / 10000;
    if (b <= 46 || (b >= 167 && b <= 169)) return 1;
    if (b <= 71) return 2;
    if (b <= 96) return 3;
    if (b <= 119 || b == 170) return 4;
    if (b <= 132) return 5;
    if (b <= 166 || (b >= 171 && b <= 175)) return 6;
    if (b >= 176 && b <= 212) return 7;
    if (b >= 213 && b <= 215) return 8;
    return std::nullopt;
}

u32 season_of(u32 month) {
    // Months 3 to 5 give 0, 6 to 8 give 1, 9 to 11 give 2, and 12, 1 and 2 give 3, as do 0 and
    // anything above 12.
    if (month <= 2 || month >= 12) return 3;
    return month <= 5 ? 0 : month <= 8 ? 1 : 2;
}

// The backdrops whose threshold the game fixes, whatever the table says.
std::optional<i64> fixed_threshold(u32 b, u32 e, u32 p) {
    switch (b) {
        case 86:
            return e == 1 && p == 0 ? 30991 : 31021;
        case 132:
            return p == 0 ? 51081 : 51112;
        case 136:
            return p < 2 ? 60181 : 60210;
        case 146:
            return e == 1 ? 60841 : p == 0 ? 60871 : 60902;
        case 168:
            return 13871;
        case 169:
            return 13961;
        case 204:
        case 205:
            return e == 3 ? 72581 : 72551;
        default:
            return std::nullopt;
    }
}

// The season condition of the seasonal modes 4 to 7; none for the other modes.
std::optional<bool> season_condition(i64 mode, u32 e) {
    switch (mode) {
        case 4:
            return e < 2;
        case 5:
            return e == 1;
        case 6:
            return e == 2;
        case 7:
            return e == 0;
        default:
            return std::nullopt;
    }
}

// What a seasonal mode adds for its param when the record's flag of the period is set (or, for
// modes 5 to 7, when no flag is set).
i64 seasonal_step(i64 param, bool holds, u32 p, u32 g) {
    const i64 fails = holds ? 0 : 1;
    // x is 30 for period 0 and 60 from period 1 on, and q is the period capped at 1. E.g. param 4,
    // p 1, failing: 30 * (1 + 2) = 90.
    const i64 x = p < 2 ? 30 + 30 * i64{p} : 60;
    const i64 q = p < 2 ? p : 1;
    switch (param) {
        case 2:
            return 30 * fails;
        case 3:
            return holds ? 0 : x;
        case 4:
            return 30 * (q + 2 * fails);
        case 6:
            return 30 * (i64{g} + 3 * fails);
        default:
            return 0;
    }
}

// The record's threshold: its base adjusted for the season e, the period p and g = min(p, 2).
i64 record_threshold(const BgRecord& record, u32 e, u32 p) {
    const u32 g = std::min<u32>(p, 2);
    const std::optional<bool> holds = season_condition(record.mode, e);
    // Three cases add to the base: no flag at all, the flag of period g set, or (from period 2 on)
    // only flag 1 set. In any other case the base stands.
    const bool any_flag = std::ranges::any_of(record.flags, [](u8 f) { return f != 0; });
    i64 t = record.base;
    if (!any_flag) {
        // holds is tested for presence here, not truth: with no flag set, only modes 5 to 7 add a
        // step, whether their condition holds or fails.
        if (holds && record.mode != 4) t += seasonal_step(record.param, *holds, p, g);
    } else if (record.flags[g] != 0) {
        if (holds) {
            t += seasonal_step(record.param, *holds, p, g);
        } else if (record.mode == 8) {
            if (record.param == 4) t += 30 * i64{e};
            if (record.param == 8) t += 30 * (i64{g} + 2 * i64{e});
            if (record.param == 12) t += 30 * (i64{g} + 3 * i64{e});
        } else if (record.mode == -1 && record.param <= 3 && record.param != 1) {
            t += 30 * i64{g};
        }
    } else if (p >= 2 && record.flags[1] != 0) {
        if (holds) {
            // These amounts equal what seasonal_step gives for a period of 2 or more, where x is
            // 60, q is 1 and g is 2.
            const auto pick = [&](i64 when_holds, i64 otherwise) {
                return *holds ? when_holds : otherwise;
            };
            switch (record.param) {
                case 2:
                    t += pick(0, 30);
                    break;
                case 3:
                    t += pick(0, 60);
                    break;
                case 4:
                    t += pick(30, 90);
                    break;
                case 6:
                    t += pick(60, 150);
                    break;
                default:
                    break;
            }
        } else if (record.mode == 8) {
            // With e 3 this adds 60 * 3 + 30 = 210.
            t += 60 * i64{e} + 30;
        } else if (record.mode == -1) {
            t += 30;
        }
    }
    return t;
}

}  // namespace

Result<BgSelect> parse_bg_select(std::string_view text) {
    const Json json = KM_TRY(parse_json(text));
    // A non-object root or a missing or non-array records key fails with the text records.
    // archives is optional, and a non-string name is skipped, which moves every later name down
    // one class.
    const auto records = json.is_object() ? json.find("records") : json.end();
    if (!json.is_object() || records == json.end() || !records->is_array())
        return fail_text("records");
    BgSelect select;
    select.records.reserve(records->size());
    // Records keep their order, so index n is the record of backdrop number n.
    for (const Json& element : *records) select.records.push_back(read_bg_record(element));
    if (const auto archives = json.find("archives"); archives != json.end() && archives->is_array())
        for (const Json& name : *archives)
            if (name.is_string()) select.archives.push_back(name.get<std::string>());
    return select;
}

Result<BgSelect> load_bg_select(const fs::path& content) {
    const auto text = read_text_file(content / "engine" / "bg_select.json");
    if (!text) return fail("bg_select.json: {}", text.error().text);
    auto select = parse_bg_select(*text);
    if (!select) return fail("bg_select.json: {}", select.error().text);
    return select;
}

EventBackdrops load_event_backdrops(const fs::path& arc_folder) {
    EventBackdrops map;
    const auto files = sorted_entries(arc_folder / "tmx_bbin.arc");
    // A missing or unreadable folder gives an empty map, not an error.
    if (!files) return map;
    for (const fs::path& path : *files) {
        const auto file = read_file(path);
        if (!file || file->size() <= 3) continue;
        // The count is capped at the entries the file holds: a 100-byte file claiming 50 yields
        // min(50, 96 / 8) = 12.
        const u64 count = std::min<u64>(load_u32(file->data()), (file->size() - 4) / 8);
        for (u64 i = 0; i < count; ++i) {
            const u8* entry = file->data() + 4 + event_entry_size * i;
            // emplace keeps the first entry of a repeated id, and files are read in path order, so
            // the earlier file wins.
            map.emplace(load_u32(entry), load_u16(entry + 4));
        }
    }
    return map;
}

std::optional<u32> event_backdrop_number(const EventBackdrops& map, u32 event) {
    if (const auto found = map.find(event); found != map.end()) return found->second;
    // E.g. 0xA74C3400: 0xA7 & 7 is 7, and the low bits 0x4C3400 give backdrop 142.
    if (((event >> 24) & 7) != 7) return std::nullopt;
    for (const auto& [low, number] : default_backdrops)
        if (low == (event & 0xFFFFFF)) return number;
    return std::nullopt;
}

std::optional<std::vector<u32>> read_backdrop_thresholds(const fs::path& arc_folder,
                                                         u32 archive_class) {
    const auto file = read_file(arc_folder / fmt::format("bg_file_no_{:02}.bin", archive_class));
    if (!file || file->size() <= 3) return std::nullopt;
    // The count is capped as in load_event_backdrops, with 4-byte entries.
    const u64 count = std::min<u64>(load_u32(file->data()), (file->size() - 4) / 4);
    std::vector<u32> thresholds(count);
    for (u64 i = 0; i < count; ++i) thresholds[i] = load_u32(file->data() + 4 + 4 * i);
    return thresholds;
}

std::optional<BackdropChoice> choose_backdrop(const BgSelect& select, u32 number, u32 month,
                                              u32 period, const ThresholdReader& thresholds) {
    const auto c = archive_class(number);
    if (!c) return std::nullopt;
    const u32 e = season_of(month);

    // Numbers above 10000 use themselves as the threshold.
    i64 t = number;
    if (number < 10001) {
        // The thresholds set in code are checked first, so those numbers need no record.
        if (const auto fixed = fixed_threshold(number, e, period)) {
            t = *fixed;
        } else {
            if (number >= select.records.size()) return std::nullopt;
            t = record_threshold(select.records[number], e, period);
        }
    }

    const auto list = thresholds(*c);
    if (!list) return std::nullopt;
    // The first value at or above t gives the position, e.g. [100, 200, 300] with t 150 gives
    // position 1.
    const auto at = std::ranges::find_if(*list, [&](u32 v) { return i64{v} >= t; });
    if (at == list->end()) return std::nullopt;
    // archive_class never returns 0, so *c - 1 cannot wrap, and class c takes archive name c - 1.
    if (*c - 1 >= select.archives.size()) return std::nullopt;
    return BackdropChoice{select.archives[*c - 1], static_cast<u64>(at - list->begin()), number,
                          static_cast<i32>(t)};
}

Result<Backdrop> render_backdrop(const fs::path& arc_folder, const BackdropChoice& choice) {
    // The name becomes one component of a path below the arc folder.
    if (!is_safe_file_name(choice.archive))
        return fail("{} is not an archive name", shown_name(choice.archive));
    const std::vector<fs::path> files =
        KM_TRY(sorted_entries(arc_folder / (choice.archive + ".bin")));
    const auto file = [&](u64 position) -> Result<Bytes> {
        if (position >= files.size()) return fail("{} has no entry {}", choice.archive, position);
        return read_file(files[position]);
    };
    // Each backdrop takes three consecutive entries of the sorted archive folder (characters,
    // palette, screen), so position 2 reads entries 6, 7 and 8.
    const u64 first = 3 * choice.index;
    const Bytes character_file = KM_TRY(file(first));
    const NitroCharacters characters = KM_TRY(parse_ncgr(character_file));
    const Bytes palette_file = KM_TRY(file(first + 1));
    const NitroPalette palette = KM_TRY(parse_nclr(palette_file));
    const Bytes screen_file = KM_TRY(file(first + 2));
    const NitroScreen screen = KM_TRY(parse_nscr(screen_file));
    return Backdrop{render_nscr(screen, characters, &palette), choice};
}

std::optional<Backdrop> select_backdrop(const fs::path& content, u32 event, u32 month, u32 period) {
    const auto select = load_bg_select(content);
    if (!select) return std::nullopt;
    const fs::path arc_folder = content / "assets" / "arc";
    // The event table is read again on every call.
    const auto number = event_backdrop_number(load_event_backdrops(arc_folder), event);
    if (!number) return std::nullopt;
    const auto choice = choose_backdrop(*select, *number, month, period, [&](u32 archive_class) {
        return read_backdrop_thresholds(arc_folder, archive_class);
    });
    if (!choice) return std::nullopt;
    auto backdrop = render_backdrop(arc_folder, *choice);
    if (!backdrop) return std::nullopt;
    return std::move(*backdrop);
}

}  // namespace km::scene
