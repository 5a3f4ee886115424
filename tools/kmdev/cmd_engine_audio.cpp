// The stand-alone engine audio player: a timed list of sound events rendered from a content
// folder at 48 kHz into a stereo 32-bit float WAV file.

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "sound/audio.hpp"
#include "wav.hpp"

namespace {

// Registers engine-render, which renders a timed list of sound events into a WAV file. The UPDATES
// count is checked first against the 32-bit WAV sizes; then the engine audio is loaded from the
// content folder at 48000 Hz and the EVENTS text is parsed line by line against the event forms
// into timed events. render_event_list renders those events over the given number of updates, and
// float_wav packs the samples that are written whole to OUT.wav.
int run_engine_render(const kmdev::Args& args);

const kmdev::Command engine_render_command{"engine-render", "CONTENT EVENTS UPDATES OUT.wav",
                                           run_engine_render};

constexpr km::u32 render_rate = 48000;

// What each kind of line holds after its update.
struct EventForm {
    // The keyword in the second column of an EVENTS line, matched exactly.
    std::string_view kind;
    // The field names shown in the error message when a line's numbers do not fit its form.
    std::string_view fields;
    std::size_t numbers;   // required
    std::size_t optional;  // further numbers allowed
};

// Example: music takes one or two numbers, so "10 music 3" and "10 music 3 60" parse and "10
// music" fails; every other kind takes a fixed count.
constexpr EventForm event_forms[] = {
    {"music", "ID [FADE]", 1, 1},
    {"se", "ARCHIVE INDEX", 2, 0},
    {"ambient", "ARCHIVE INDEX FADE", 3, 0},
    {"stop-seq", "FADE", 1, 0},
    {"stop-ambient", "FADE", 1, 0},
    {"voice", "CLIP", 1, 0},
};

km::SoundEvent event_of(std::string_view kind, const std::vector<km::u32>& n) {
    // The middle field is true only when a FADE number was given, so an explicit fade of 0 stays
    // distinct from no fade.
    if (kind == "music") return km::MusicEvent{n[0], n.size() > 1, n.size() > 1 ? n[1] : 0};
    if (kind == "se") return km::SoundEffectEvent{n[0], n[1]};
    if (kind == "ambient") return km::AmbientEvent{n[0], n[1], n[2]};
    if (kind == "stop-seq") return km::StopSequenceEvent{n[0]};
    if (kind == "stop-ambient") return km::StopAmbientEvent{n[0]};
    // Any kind not matched above becomes a voice clip; parse_events passes only kinds from
    // event_forms, so this is "voice".
    return km::VoiceClipEvent{n[0]};
}

// One event a line, "UPDATE KIND NUMBERS..."; blank lines are skipped. The updates may not
// decrease.
km::Result<std::vector<km::TimedSoundEvent>> parse_events(const std::string& text) {
    std::vector<km::TimedSoundEvent> events;
    std::istringstream lines(text);
    std::string line;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        if (fields.empty()) continue;
        km::u64 update = 0;
        if (fields.size() < 2 || !kmdev::parse_number(fields[0], update))
            return km::fail("EVENTS line {}: expected UPDATE KIND ...", number);
        const EventForm* form = nullptr;
        for (const EventForm& f : event_forms) {
            if (f.kind == fields[1]) form = &f;
        }
        if (!form) return km::fail("EVENTS line {}: unknown effect {}", number, fields[1]);
        std::vector<km::u32> numbers;
        // fields has at least 2 entries here, so the subtraction cannot wrap. Example: "5 se 1 2
        // 3" has 3 numbers, more than 2 + 0, and fails.
        bool good = fields.size() - 2 >= form->numbers &&
                    fields.size() - 2 <= form->numbers + form->optional;
        for (std::size_t i = 2; good && i < fields.size(); ++i) {
            km::u32 value = 0;
            // Parsing stops at the first word that is not a u32; the partial list is then dropped
            // with the error.
            good = kmdev::parse_u32(fields[i], value);
            numbers.push_back(value);
        }
        if (!good)
            return km::fail("EVENTS line {}: expected UPDATE {} {}", number, form->kind,
                            form->fields);
        // Equal updates are accepted, so several events can share one update and keep their file
        // order.
        if (!events.empty() && update < events.back().update)
            return km::fail("EVENTS line {}: the updates must not decrease", number);
        events.push_back({update, event_of(form->kind, numbers)});
    }
    return events;
}

int run_engine_render(const kmdev::Args& args) {
    if (args.size() != 4) return kmdev::usage(engine_render_command);
    km::u64 updates = 0;
    if (!kmdev::parse_number(args[2], updates)) return kmdev::fail("UPDATES must be a number");
    // The WAV file's sizes are 32-bit.
    const double frames =
        std::floor(static_cast<double>(updates) * render_rate / km::engine_update_rate) + 2;
    if (frames * 8 > 0xFFFFFFFF - 50) return kmdev::fail("UPDATES is too long for a WAV file");

    // The size check comes before any file is read, so a too-large UPDATES fails without loading
    // audio.
    auto audio = km::load_engine_audio(args[0], render_rate);
    if (!audio) return kmdev::fail(audio.error().text);
    const auto text = km::read_text_file(args[1]);
    if (!text) return kmdev::fail(text.error().text);
    const auto events = parse_events(*text);
    if (!events) return kmdev::fail(events.error().text);

    const std::vector<float> samples = km::render_event_list(*audio, *events, 0, updates, 0);
    if (auto written = km::write_file_whole(args[3], kmdev::float_wav(samples, render_rate));
        !written)
        return kmdev::fail(written.error().text);
    return 0;
}

const kmdev::Register registered_engine_render{engine_render_command};

}  // namespace
