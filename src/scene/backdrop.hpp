#pragma once
// The picture behind the heroine. An event's backdrop number comes from the event backdrop
// files (or, for a few scene families, a built-in default); the selection table
// engine/bg_select.json turns it, with the season and the time of day, into a threshold, and
// the threshold file of the number's archive class into a file index of one of the background
// archives, whose character, palette and screen files are rendered into an RGBA image.
//
// Nothing here fails its caller: select_backdrop gives no backdrop for every missing or
// malformed file, and the scene is then drawn without one.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "content/bytes.hpp"
#include "content/font.hpp"
#include "platform/error.hpp"

namespace km::scene {

// Element k of the selection table's "records": how backdrop number k's threshold is found.
struct BgRecord {
    i64 base = 0;
    i64 mode = -1;
    i64 param = 0;
    std::array<u8, 3> flags{};

    friend bool operator==(const BgRecord&, const BgRecord&) = default;
};

struct BgSelect {
    std::vector<BgRecord> records;
    std::vector<std::string> archives;  // archive class c's name at c - 1
};

// Reads engine/bg_select.json of the content folder. Errors: "bg_select.json: {}" with the read
// error, the JSON parser's text, or "records" when that key is missing or not an array.
Result<BgSelect> load_bg_select(const std::filesystem::path& content);
// The same from the file's text.
Result<BgSelect> parse_bg_select(std::string_view text);

// Event id to backdrop number, from every file of "tmx_bbin.arc" in the arc folder: files in
// path order, the first entry of an event winning. Unreadable files add nothing.
using EventBackdrops = std::map<u32, u16>;
EventBackdrops load_event_backdrops(const std::filesystem::path& arc_folder);

// The backdrop number of an event: its entry in the map, else for the scene families whose id
// has bits 24 to 26 set the built-in number of its low 24 bits, else none.
std::optional<u32> event_backdrop_number(const EventBackdrops& map, u32 event);

// Archive class c's thresholds, from "bg_file_no_{c:02}.bin" in the arc folder: none when the
// file cannot be read or holds 3 bytes or less; thresholds past its end are left out.
std::optional<std::vector<u32>> read_backdrop_thresholds(const std::filesystem::path& arc_folder,
                                                         u32 archive_class);

struct BackdropChoice {
    std::string archive;
    u64 index = 0;  // of the backdrop file in the archive: its files 3i, 3i + 1 and 3i + 2
    u32 number = 0;
    i32 threshold = 0;

    friend bool operator==(const BackdropChoice&, const BackdropChoice&) = default;
};

using ThresholdReader = std::function<std::optional<std::vector<u32>>(u32 archive_class)>;

// The backdrop file for backdrop number `number` in month `month` (0-based, 12 and above count
// like 0 to 2) and period 0..2, or none when the number has no archive class, the record, the
// thresholds or the archive name is missing, or no threshold is large enough.
std::optional<BackdropChoice> choose_backdrop(const BgSelect& select, u32 number, u32 month,
                                              u32 period, const ThresholdReader& thresholds);

struct Backdrop {
    RgbaImage image;  // 384 x 256
    BackdropChoice choice;
};

// Renders the chosen file of the archive folder "{archive}.bin" in the arc folder. Errors:
// "{} is not an archive name" for a name that is no single path component, "{}: {}" (the
// folder's path, the system's text) when it cannot be listed, "{} has no entry {}" (the archive,
// the position), a file's read error or the reader's text.
Result<Backdrop> render_backdrop(const std::filesystem::path& arc_folder,
                                 const BackdropChoice& choice);

// The event's backdrop in that month and period, or none.
std::optional<Backdrop> select_backdrop(const std::filesystem::path& content, u32 event, u32 month,
                                        u32 period);

}  // namespace km::scene
