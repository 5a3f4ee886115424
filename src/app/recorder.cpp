/*
 * Writes a run's events file through a string buffer placed in front of an unbuffered stdio file,
 * and manages the recordings folders. The recording side creates a timestamped folder holding the
 * starting save, prunes older digit-named folders, and removes the folder after a clean run. The
 * caller feeds a `Recorder` through `before_pass` and `after_pass` around each pass, and
 * `after_pass` alone advances the pass number. `before_pass` writes only the values that changed
 * since its last call. Every write goes through `line`, which keeps the file's lines in their
 * order.
 */
#include "app/recorder.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace km::app {

namespace fs = std::filesystem;

// Seeding `last_rtc_` with the header's value means the first pass writes an rtc line only if the
// clock moved. Keys start at 0 and touch at none, so a first pass with no key held and no stylus
// down writes nothing.
Recorder::Recorder(fs::path folder, std::FILE* events, u32 rate, i64 rtc)
    : folder_(std::move(folder)), events_(events), last_rtc_(rtc) {
    buffer_.reserve(events_buffer_size);
    line(fmt::format("rate {}\n", rate));
    line(fmt::format("rtc {}\n", rtc));
}

// The replaced recording's buffer goes to its own file first. Moving `events_` then closes that
// old file through `CloseFile`.
Recorder& Recorder::operator=(Recorder&& other) noexcept {
    if (this == &other) return *this;
    flush();
    folder_ = std::move(other.folder_);
    events_ = std::move(other.events_);
    buffer_ = std::move(other.buffer_);
    pass_ = other.pass_;
    last_rtc_ = other.last_rtc_;
    last_touch_ = other.last_touch_;
    last_keys_ = other.last_keys_;
    return *this;
}

Recorder::~Recorder() {
    flush();
}

void Recorder::flush() {
    // A moved-from recorder has no file and writes nothing.
    if (!events_ || buffer_.empty()) return;
    std::fwrite(buffer_.data(), 1, buffer_.size(), events_.get());
    buffer_.clear();
}

// When the text would overflow the buffer, the buffered lines go out first, so the file keeps the
// order of the calls. Text at least the buffer's size is then written straight through. For
// example, with 1000 bytes buffered and a 30-byte line, the 1000 bytes are written and the line
// starts an empty buffer.
void Recorder::line(std::string_view text) {
    if (!events_) return;
    if (buffer_.size() + text.size() > events_buffer_size) flush();
    if (text.size() >= events_buffer_size) {
        std::fwrite(text.data(), 1, text.size(), events_.get());
        return;
    }
    buffer_.append(text);
}

// A stylus that comes down or moves gives coordinates, a lift gives "-", and a stylus held still
// writes nothing.
void Recorder::before_pass(u16 keys, const std::optional<TouchPoint>& touch, i64 rtc) {
    if (keys != last_keys_) line(fmt::format("{} keys {:x}\n", pass_, keys));
    if (touch && touch != last_touch_)
        line(fmt::format("{} touch {} {}\n", pass_, touch->x, touch->y));
    if (!touch && last_touch_) line(fmt::format("{} touch -\n", pass_));
    if (rtc != last_rtc_) line(fmt::format("{} rtc {}\n", pass_, rtc));
    last_keys_ = keys;
    last_touch_ = touch;
    last_rtc_ = rtc;
}

void Recorder::after_pass(std::span<const u16> mic, bool sleep, std::span<const std::string> faults,
                          bool reset) {
    if (!mic.empty()) {
        std::string text = fmt::format("{} mic ", pass_);
        text.reserve(text.size() + mic.size() * 4 + 1);
        // Four lowercase hex digits per sample, so samples 0x1 and 0xABCD give "P mic 0001abcd".
        for (const u16 sample : mic) fmt::format_to(std::back_inserter(text), "{:04x}", sample);
        text += '\n';
        line(text);
    }
    if (sleep) line(fmt::format("{} sleep\n", pass_));
    for (const std::string& fault : faults) {
        std::string text = fmt::format("{} fault {}\n", pass_, fault);
        // Stops before the final line feed, so a fault with line feeds in its text still takes one
        // line.
        std::replace(text.begin(), text.end() - 1, '\n', ' ');
        line(text);
    }
    if (reset) line(fmt::format("{} reset\n", pass_));
    ++pass_;
}

std::optional<fs::path> recordings_root(const std::optional<fs::path>& settings_path) {
    // A path with no filename part, such as one ending in a separator, gives no root.
    if (!settings_path || !settings_path->has_filename()) return std::nullopt;
    return settings_path->parent_path() / "recordings";
}

Result<std::vector<fs::path>> list_recordings(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return fail("{}: {}", root.string(), error_text(ec));
    std::vector<fs::path> recordings;
    // An iteration error ends the listing with what was found so far; an error checking one entry
    // only leaves that entry out.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (fs::exists(it->path() / "events.txt", entry_ec)) recordings.push_back(it->path());
    }
    return recordings;
}

i64 unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<i64>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0);
}

namespace {

// The program names recordings by digits alone; anything else in the root is the player's.
bool recording_name(const fs::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<Recorder> create_recording(const fs::path& root, std::span<const std::uint8_t> save_data,
                                  u32 rate, i64 rtc, i64 unix_secs) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail("{}: {}", root.string(), error_text(ec));

    std::vector<fs::path> older = KM_TRY(list_recordings(root));
    // Only digit-named folders are pruned, sorted by name and removed from the front until 7
    // remain, with removal errors ignored. With 9 such folders, indices 0 and 1 go. String order
    // is oldest-first only while the names have the same number of digits.
    std::erase_if(older, [](const fs::path& p) { return !recording_name(p); });
    std::ranges::sort(older);
    for (std::size_t i = 0; older.size() - i > recordings_kept; ++i) {
        std::error_code removal;
        fs::remove_all(older[i], removal);
    }

    // A negative time gives folder "0", and an existing folder of the same name is reused.
    const fs::path folder = root / fmt::format("{}", std::max<i64>(unix_secs, 0));
    fs::create_directories(folder, ec);
    if (ec) return fail("{}: {}", folder.string(), error_text(ec));
    if (auto written = write_file_whole(folder / "start.sav", save_data); !written)
        return std::unexpected(written.error());
    const fs::path events = folder / "events.txt";
    std::FILE* file = std::fopen(events.c_str(), "wb");
    if (file == nullptr)
        return fail("{}: {}", events.string(),
                    error_text(std::error_code(errno, std::generic_category())));
    std::setvbuf(file, nullptr, _IONBF, 0);  // the recorder buffers
    // The recorder takes ownership of the file and closes it when it is destroyed.
    return Recorder(folder, file, rate, rtc);
}

std::optional<Recorder> start_recording(Args args, const std::optional<fs::path>& settings_path,
                                        std::span<const std::uint8_t> save_data, u32 rate, i64 rtc,
                                        i64 unix_secs) {
    // A missing root or "--no-record" ends quietly; a failure to create the recording is printed
    // and the run goes on without one.
    if (has_flag(args, "--no-record")) return std::nullopt;
    const std::optional<fs::path> root = recordings_root(settings_path);
    if (!root) return std::nullopt;
    auto recorder = create_recording(*root, save_data, rate, rtc, unix_secs);
    if (!recorder) {
        fmt::print(stderr, "no recording: {}\n", recorder.error().text);
        return std::nullopt;
    }
    fmt::print(stderr, "recording this session: {}\n", recorder->folder().string());
    return std::move(*recorder);
}

void finish_recording(const std::optional<fs::path>& folder, bool crashed, bool keep_recordings) {
    // A crashed run keeps its folder so it can be replayed; a removal error is ignored.
    if (!folder || crashed || keep_recordings) return;
    std::error_code ec;
    fs::remove_all(*folder, ec);
}

}  // namespace km::app
