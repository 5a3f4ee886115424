#pragma once
// Run recordings: every run keeps, in a folder of its own, the battery save it started from and
// a text file of everything the host fed into the machine pass by pass (keys, touch, clock,
// microphone) with what the machine reported (sleep, faults, reset requests), so that a problem
// can be replayed. The folders live in "recordings" beside the settings file, named by the
// start time in Unix seconds; at most 7 older ones stay beside a new one. A run that ends
// without a fault loses its folder unless the player keeps recordings.
//
// events.txt, one line per event, P the pass number:
//   rate R          the machine's output sample rate (first line)
//   rtc S           the emulated clock at start, seconds (second line)
//   P keys K        keys_in before pass P, hexadecimal, when it changed
//   P touch X Y     the stylus before pass P, when it moved or came down
//   P touch -       the stylus lifted
//   P rtc S         the clock seconds of pass P, when they changed
//   P mic D         the microphone samples pass P consumed, 4 hexadecimal digits each
//   P sleep         pass P put the console to sleep
//   P fault T       a fault of pass P, line feeds as blanks
//   P reset         the game asked for a reset in pass P

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "natives/machine.hpp"
#include "platform/error.hpp"

namespace km::app {

// Recordings beside a new one.
inline constexpr std::size_t recordings_kept = 7;
// The events file's buffer.
inline constexpr std::size_t events_buffer_size = 1024;

class Recorder {
  public:
    // Takes the open events file and writes its two header lines.
    Recorder(std::filesystem::path folder, std::FILE* events, u32 rate, i64 rtc);
    Recorder(Recorder&&) noexcept = default;
    Recorder& operator=(Recorder&& other) noexcept;  // flushes the recording it replaces
    ~Recorder();                                     // flushes the buffer

    const std::filesystem::path& folder() const { return folder_; }
    u64 pass() const { return pass_; }

    // Before a pass: the keys, touch and clock lines of the values that changed.
    void before_pass(u16 keys, const std::optional<TouchPoint>& touch, i64 rtc);
    // After it: the mic, sleep, fault and reset lines; then the pass number advances.
    void after_pass(std::span<const u16> mic, bool sleep, std::span<const std::string> faults,
                    bool reset);

    // Writes out what the buffer holds. Write errors are ignored throughout.
    void flush();

  private:
    struct CloseFile {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    void line(std::string_view text);

    std::filesystem::path folder_;
    std::unique_ptr<std::FILE, CloseFile> events_;
    std::string buffer_;
    u64 pass_ = 0;
    i64 last_rtc_ = 0;
    std::optional<TouchPoint> last_touch_;
    u16 last_keys_ = 0;
};

// "recordings" in the settings file's folder; none without a settings path or when it names no
// file in a folder.
std::optional<std::filesystem::path> recordings_root(
    const std::optional<std::filesystem::path>& settings_path);

// The recordings of a root (its entries holding an "events.txt") in the order of the listing;
// entries that cannot be read are skipped. Fails when the root cannot be read.
Result<std::vector<std::filesystem::path>> list_recordings(const std::filesystem::path& root);

// The system clock in whole Unix seconds, 0 before 1970.
i64 unix_now_secs();

// Creates the root, removes the oldest recordings named by digits alone while more than 7
// remain, and starts the recording `unix_secs` (reusing a folder of that name): start.sav with
// `save_data`, events.txt with its header lines. Fails with the system's error text.
Result<Recorder> create_recording(const std::filesystem::path& root,
                                  std::span<const std::uint8_t> save_data, u32 rate, i64 rtc,
                                  i64 unix_secs);

// The run's recording, unless "--no-record" is given or there is no root. Prints "recording
// this session: {}" or "no recording: {}".
std::optional<Recorder> start_recording(Args args,
                                        const std::optional<std::filesystem::path>& settings_path,
                                        std::span<const std::uint8_t> save_data, u32 rate, i64 rtc,
                                        i64 unix_secs = unix_now_secs());

// At the end of a run: removes the recording folder unless the run faulted or the player keeps
// recordings. A failure is ignored.
void finish_recording(const std::optional<std::filesystem::path>& folder, bool crashed,
                      bool keep_recordings);

}  // namespace km::app
