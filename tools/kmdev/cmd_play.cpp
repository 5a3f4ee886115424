// The game thread without a window or sound: boots a content folder and runs the thread "game"
// for some seconds of the wall clock, or of a simulated clock at full speed, with input from a
// script, draining its frames as the idle handler does. The save and the run recording behave
// as in the program.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/cli.hpp"
#include "app/game_thread.hpp"
#include "app/pass.hpp"
#include "app/recorder.hpp"
#include "app/save_file.hpp"
#include "app/settings.hpp"
#include "app/shared_state.hpp"
#include "kmdev.hpp"
#include "natives/rtc.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace {

using namespace std::chrono_literals;
namespace app = km::app;

// Runs the game thread with no window or sound. After checking its options and parsing the
// optional input script, the command starts up in the same order as the program: settings,
// machine, battery save, clock, recording, boot. The game thread runs on its own std::thread with
// either the wall clock or the simulated clock. In wall mode, the main thread feeds script events
// by elapsed time. In simulated mode, the clock's callback feeds them. In both modes the main
// thread drains frames once a millisecond until the sender closes. After the join it finishes the
// recording and prints the pass and tick counts.
int run_play(const kmdev::Args& args);

const kmdev::Command play_command{
    "play",
    "CONTENT --seconds S [--simulated] [--input SCRIPT] [--save PATH] [--settings PATH] "
    "[--no-record]",
    run_play};

// One line of the input script: at `at` seconds, a change of the input state.
struct ScriptEvent {
    // The time since the start of the run at which the event applies.
    std::chrono::nanoseconds at{0};
    // value holds the key bits for Keys and 0 or 1 for Lid; point is used only by Touch.
    enum class Kind { Keys, Touch, Lift, Lid } kind = Kind::Keys;
    std::uint16_t value = 0;
    km::TouchPoint point;
};

// "T keys HEX", "T touch X Y", "T touch -", "T lid 0|1"; blank lines are skipped.
km::Result<std::vector<ScriptEvent>> parse_input_script(std::string_view text) {
    std::vector<ScriptEvent> events;
    std::size_t number = 0;
    // Splits on '\n'; a last line without a newline is still read, and `number` counts blank lines
    // too, so error line numbers match the file.
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        ++number;
        std::vector<std::string_view> words;
        for (std::size_t at = 0; at < line.size();) {
            // Space, tab and '\r' all separate words, so CRLF files parse; runs of separators add
            // no empty words.
            const std::size_t next = line.find_first_of(" \t\r", at);
            const std::size_t stop = next == std::string_view::npos ? line.size() : next;
            if (stop > at) words.push_back(line.substr(at, stop - at));
            at = stop + 1;
        }
        if (words.empty()) continue;
        ScriptEvent event;
        double at = 0;
        // The time must be a finite number that is zero or more; for example, "1.5 keys 3FF" sets
        // the keys to hex 3FF at 1.5 seconds.
        bool ok =
            words.size() >= 2 && kmdev::parse_whole(words[0], at) && std::isfinite(at) && at >= 0;
        if (ok) {
            event.at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(at));
            if (words[1] == "keys") {
                event.kind = ScriptEvent::Kind::Keys;
                ok = words.size() == 3 && kmdev::parse_whole(words[2], event.value, 16);
            } else if (words[1] == "touch" && words.size() == 3 && words[2] == "-") {
                event.kind = ScriptEvent::Kind::Lift;
            } else if (words[1] == "touch") {
                event.kind = ScriptEvent::Kind::Touch;
                ok = words.size() == 4 && kmdev::parse_whole(words[2], event.point.x) &&
                     kmdev::parse_whole(words[3], event.point.y);
            } else if (words[1] == "lid") {
                event.kind = ScriptEvent::Kind::Lid;
                ok = words.size() == 3 && (words[2] == "0" || words[2] == "1");
                event.value = words[2] == "1" ? 1 : 0;
            } else {
                ok = false;
            }
        }
        // Any bad line stops the parse, and the message gives its line number and text.
        if (!ok) return km::fail("line {}: not an input line: {}", number, line);
        events.push_back(event);
    }
    // A stable sort keeps file order among events with the same time, so of two keys lines at 2.0
    // the later one in the file is applied last.
    std::ranges::stable_sort(events, {}, &ScriptEvent::at);
    return events;
}

// Applies the script's events as their time comes.
class ScriptPlayer {
  public:
    ScriptPlayer(std::vector<ScriptEvent> events, app::SharedState& shared,
                 std::chrono::nanoseconds quit_at)
        : events_(std::move(events)), shared_(shared), quit_at_(quit_at) {}

    // Everything due at `elapsed`; true once the run is over.
    bool advance(std::chrono::nanoseconds elapsed) {
        // next_ only grows, so each event is applied once, however often advance is called.
        for (; next_ < events_.size() && events_[next_].at <= elapsed; ++next_) {
            const ScriptEvent& e = events_[next_];
            shared_.update_input([&](app::InputState& in) {
                switch (e.kind) {
                    case ScriptEvent::Kind::Keys:
                        in.keys = e.value;
                        break;
                    case ScriptEvent::Kind::Touch:
                        in.touch = e.point;
                        break;
                    case ScriptEvent::Kind::Lift:
                        in.touch.reset();
                        break;
                    case ScriptEvent::Kind::Lid:
                        in.lid_closed = e.value != 0;
                        break;
                }
            });
        }
        // From quit_at on, every call sets quit again and returns true.
        if (elapsed < quit_at_) return false;
        shared_.update_input([](app::InputState& in) { in.quit = true; });
        return true;
    }

  private:
    std::vector<ScriptEvent> events_;
    std::size_t next_ = 0;
    app::SharedState& shared_;
    std::chrono::nanoseconds quit_at_;
};

// Takes every waiting frame, keeping only the newest as the idle handler does.
void drain_frames(app::FrameReceiver& frames, std::optional<km::FrameMessage>& newest) {
    while (auto message = frames.try_receive()) {
        // The older frame is given back to the receiver before it is replaced, so only one frame
        // is held at a time.
        if (newest) frames.give_back(std::move(*newest));
        newest = std::move(message);
    }
}

int run_play(const kmdev::Args& args) {
    // The first argument is the content folder and must not look like an option.
    if (args.empty() || args[0].starts_with("--")) return kmdev::usage(play_command);
    std::optional<float> seconds;
    bool simulated = false;
    std::optional<std::string> script_path, save_arg, settings_arg;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--simulated" || a == "--no-record") {
            // --no-record changes nothing here; the whole argument list is passed to
            // start_recording below.
            simulated = simulated || a == "--simulated";
        } else if (a == "--seconds" && has_value) {
            float value = 0;
            // The time must be finite and not negative, or the command gives usage.
            if (!kmdev::parse_float(args[++i], value) || !std::isfinite(value) || value < 0)
                return kmdev::usage(play_command);
            seconds = value;
        } else if (a == "--input" && has_value) {
            script_path = args[++i];
        } else if (a == "--save" && has_value) {
            save_arg = args[++i];
        } else if (a == "--settings" && has_value) {
            settings_arg = args[++i];
        } else {
            return kmdev::usage(play_command);
        }
    }
    // --seconds is required.
    if (!seconds) return kmdev::usage(play_command);

    std::vector<ScriptEvent> script;
    if (script_path) {
        auto text = km::read_text_file(*script_path);
        if (!text) return kmdev::fail(text.error().text);
        auto parsed = parse_input_script(*text);
        if (!parsed) return kmdev::fail(fmt::format("{}: {}", *script_path, parsed.error().text));
        script = std::move(*parsed);
    }

    // As the program starts: settings, machine, battery save, clock, recording, boot.
    const std::optional<std::filesystem::path> settings_path =
        settings_arg ? std::optional<std::filesystem::path>(*settings_arg) : std::nullopt;
    const app::Settings settings =
        settings_path ? app::read_settings(*settings_path) : app::Settings::object();
    const app::SettingsValues values = app::settings_values(settings);

    auto opened = app::open_game_machine(args[0]);
    if (!opened) return kmdev::fail(opened.error().text);
    std::unique_ptr<app::GameMachine> game = std::move(*opened);
    km::GuestMachine& m = game->machine;

    const std::optional<std::filesystem::path> save_path =
        app::battery_save_path(save_arg, args[0]);
    auto loaded = app::load_battery_save(save_path);
    if (!loaded) return kmdev::fail(loaded.error().text);
    m.save_data = std::move(loaded->image);
    // A save that could not be read is reported on stderr, and the run goes on.
    if (loaded->unread) fmt::print(stderr, "{}\n", *loaded->unread);

    const std::int64_t local_start = km::local_time_secs();
    // The offset is stored where the program keeps it before the emulated time is worked out from
    // it.
    app::clock_offset.store(values.clock_offset_seconds());
    const std::int64_t rtc = app::emulated_clock_secs(local_start, values.clock_offset_seconds());
    m.rtc_now = km::split_rtc_time(rtc);

    std::optional<app::Recorder> recorder =
        app::start_recording(args, settings_path, m.save_data, m.snd.output_rate, rtc);
    // The folder is kept apart because the recorder itself is moved into the thread parts below,
    // and finish_recording needs it afterwards.
    const std::optional<std::filesystem::path> recording =
        recorder ? std::optional(recorder->folder()) : std::nullopt;

    // Boot faults are printed, but the run still goes on.
    for (const std::string& fault : app::boot_machine(m))
        fmt::print(stderr, "power on stopped: {}\n", fault);

    auto shared = std::make_shared<app::SharedState>();
    auto [sender, receiver] = app::frame_channel();
    const auto quit_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(*seconds));
    ScriptPlayer player(std::move(script), *shared, quit_at);
    // Events at time 0 are applied before the thread starts; with --seconds 0 this also sets quit
    // at once.
    player.advance(0ns);

    app::GameThreadParts parts{
        std::move(game),     std::move(sender),     shared, std::move(loaded->file), std::nullopt,
        std::move(recorder), app::OpenMicrophone{}, nullptr};
    app::SimulatedClock simulated_clock(
        local_start, [&](std::chrono::nanoseconds elapsed) { player.advance(elapsed); });
    app::WallClock wall_clock;
    app::GameClock& clock = simulated ? static_cast<app::GameClock&>(simulated_clock) : wall_clock;
    const app::PassRunner pass = [](app::GameMachine& g) { return app::run_pass(g); };

    app::GameThreadEnd end;
    const auto start = std::chrono::steady_clock::now();
    // The thread uses end, clock and pass by reference; all of them outlive it because the thread
    // is joined before the function returns.
    std::thread thread([&, parts = std::move(parts)]() mutable {
        end = app::run_game_thread(std::move(parts), clock, pass);
    });
    std::optional<km::FrameMessage> newest;
    // In simulated mode the main loop never calls advance, so the player is driven only from the
    // clock's callback.
    bool over = simulated;  // the simulated clock ends its run itself
    while (receiver.sender_open()) {
        // Once advance has reported the run over, the main loop stops calling it.
        if (!over) over = player.advance(std::chrono::steady_clock::now() - start);
        drain_frames(receiver, newest);
        std::this_thread::sleep_for(1ms);
    }
    thread.join();
    // A last drain after the join picks up frames sent after the loop's final check.
    drain_frames(receiver, newest);

    // Whether the run crashed is passed on, together with the keep_recordings setting.
    app::finish_recording(recording, shared->crashed(), values.keep_recordings);
    fmt::print("passes={}\nticks={}\n", end.passes, end.ticks);
    return 0;
}

const kmdev::Register play_registered{play_command};

}  // namespace
