// Sequence players and tracks: starting a sequence, the tick's tempo steps and the sequence
// commands.

#include "sound/seq.hpp"

#include <algorithm>
#include <cmath>

#include "sound/seq_internal.hpp"

namespace km {

// When the list is full (16 entries) only the newest 15 are kept and shifted right, so the oldest
// entry at the back falls off before the new voice goes in at index 0.
void VoiceList::push_front(u8 voice) {
    const std::size_t kept = std::min<std::size_t>(count_, items_.size() - 1);
    std::copy_backward(items_.begin(), items_.begin() + kept, items_.begin() + kept + 1);
    items_[0] = voice;
    count_ = static_cast<u8>(kept + 1);
}

// std::remove closes up the gaps while keeping the newest-first order and drops every copy of
// `voice`; a voice not listed leaves the count unchanged.
void VoiceList::remove(u8 voice) {
    const auto last = items_.begin() + count_;
    const auto kept = std::remove(items_.begin(), last, voice);
    count_ = static_cast<u8>(kept - items_.begin());
}

// Every other field keeps its default: no players, idle voices, globals at -1 and the fixed random
// seed.
Sequencer new_sequencer(std::shared_ptr<const SoundSource> source, u32 rate) {
    Sequencer sequencer;
    sequencer.source = std::move(source);
    sequencer.rate = rate;
    return sequencer;
}

u32 draw_random(Sequencer& sequencer) {
    // A linear congruential step that wraps modulo 2^32 in the u32 state; the result is its top 16
    // bits (0 to 65535), used elsewhere as a fraction of 65536.
    sequencer.random = sequencer.random * 1664525u + 1013904223u;
    return sequencer.random >> 16;
}

// Every track is cleared first, so only tracks named by the header, and track 0, exist afterwards.
void open_first_tracks(SeqPlayer& player, u64 start) {
    player.tracks = {};
    // A multi-track header names the tracks that later open-track commands may start.
    const Bytes& bytes = *player.sequence;
    if (start < bytes.size() && bytes[start] == 0xFE) {
        // Header bytes past the end read as 0xFF, so a cut-off header enables every track.
        const auto at = [&](u64 i) -> u32 { return i < bytes.size() ? bytes[i] : 0xFF; };
        // The little-endian mask's bit t allocates track t as idle until an open-track command
        // starts it; bit 0 is never consulted, because track 0 always opens below, just after the
        // three header bytes. Example: mask 0x0006 allocates tracks 1 and 2.
        const u32 mask = at(start + 1) | at(start + 2) << 8;
        for (u32 t = 1; t < seq_track_count; ++t) {
            if (mask >> t & 1) player.tracks[t].emplace();
        }
        start += 3;
    }
    SeqTrack& first = player.tracks[0].emplace();
    first.running = true;
    first.position = start;
}

bool start_sequence(Sequencer& sequencer, u32 player, std::shared_ptr<const Bytes> sequence,
                    u64 start, u32 bank_key, bool prepared) {
    if (player >= seq_player_count) return false;
    // The old slot is stopped before the bank lookup, so a missing bank leaves the slot empty, and
    // the serial is bumped only for a start that succeeds.
    stop_player(sequencer, player, true);
    auto bank = sequencer.source->bank(bank_key);
    if (!bank) return false;

    SeqPlayer started;
    started.wave_archive_keys = sequencer.source->bank_wave_archives(bank_key);
    started.bank = std::move(bank);
    started.sequence = std::move(sequence);
    started.prepared = prepared;
    started.player_number = player;

    open_first_tracks(started, start);
    started.start_serial = ++sequencer.start_serial;
    sequencer.players[player] = std::move(started);
    return true;
}

namespace {

// What one track may still do in the current tick. A sequence that loops without waiting
// would never give the tick back, and one that runs a great many commands or notes in every
// step, at the highest tempo, would take far longer than the tick lasts: past either bound
// the track's further steps in that tick are skipped, and a track that runs all its commands
// without waiting or starting a note is stopped, as at its end.
struct TickBudget {
    u32 commands = seq_commands_per_tick;
    u32 notes = seq_notes_per_tick;
    bool progressed = false;  // waited or started a note in this tick

    // Once either count reaches zero the track gets no more steps for the rest of this tick.
    bool spent() const { return commands == 0 || notes == 0; }
};

// The interpreter of one running track of one player.
struct TrackRun {
    Sequencer& seq;
    SeqPlayer& player;
    SeqTrack& track;
    u32 player_index;
    u32 track_index;

    TickBudget& budget;

    u8 byte() {
        const Bytes& bytes = *player.sequence;
        const u64 at = track.position++;
        // Reading past the end yields 0xFF, which command() runs as end-of-track, so a track that
        // runs off its sequence stops while its position keeps advancing.
        return at < bytes.size() ? bytes[at] : 0xFF;
    }
    u32 u16_le() { return byte() | u32{byte()} << 8; }
    // Three bytes, least significant first: 10 20 03 gives 0x032010.
    u64 offset24() { return byte() | u32{byte()} << 8 | u32{byte()} << 16; }

    // Bytes while their top bit is set, seven bits each, most significant first; the value ends
    // at the end of the sequence.
    i32 variable_length() {
        const u64 size = player.sequence->size();
        u32 value = 0;
        // Example: 0x81 0x00 gives 1 << 7 | 0 = 128. At the end of the sequence the bits read so
        // far are returned.
        while (track.position < size) {
            const u8 b = byte();
            value = value << 7 | (b & 0x7F);
            if (!(b & 0x80)) break;
        }
        return static_cast<i32>(value);
    }

    i16& variable(u32 index) {
        // Indices 0-15 reach the player's locals; any higher index reaches a global by its low
        // four bits, so 16 and 32 both reach global 0.
        return index <= 15 ? player.local_vars[index] : seq.global_vars[index & 15];
    }

    i32 arg(u8 kind) {
        switch (kind) {
            case 0:
                return byte();
            case 1:
                return static_cast<i32>(u16_le());
            case 2:
                return variable_length();
            case 3: {
                const i64 minimum = static_cast<i16>(u16_le());
                const i64 maximum = static_cast<i16>(u16_le());
                const i64 r = draw_random(seq);
                // r is below 65536, so the result stays in [minimum, maximum]. Example: -10 and 10
                // with r = 32768 give -10 + (21 * 32768 >> 16) = 0.
                return static_cast<i32>(minimum + (((maximum - minimum + 1) * r) >> 16));
            }
            default:
                // Kinds 4 and above read a variable index byte.
                return variable(byte());
        }
    }

    void note(u8 command, u8 kind, bool effect);
    void variable_operation(u8 command, u8 kind, bool effect);
    void parameter(u8 command, i32 x);
    void command();
    void step();
};

void TrackRun::note(u8 command, u8 kind, bool effect) {
    // Both arguments are read even when the command has no effect, so the position always skips
    // past them.
    const u8 velocity = byte();
    const i32 length = arg(kind);
    if (!effect) return;
    budget.progressed = true;
    // Muted notes still count as progress and against the note budget.
    --budget.notes;
    // Example: note 120 with transpose 12 is clamped to key 127.
    const u8 key = static_cast<u8>(std::clamp(command + track.transpose, 0, 127));
    if (!track.mute) {
        if (track.tie && !track.voices.empty()) {
            SeqVoice& voice = seq.voices[track.voices.front()];
            voice.key = key;
            voice.velocity = velocity;
            apply_note_settings(voice, track, key, length);
        } else {
            start_note(seq, player_index, track_index, track.program, key, velocity, length);
        }
    }
    track.portamento_key = key;
    if (track.note_wait) {
        track.wait = length;
        // A zero-length note makes the track wait until all of its voices have ended.
        if (length == 0) track.wait_for_voices = true;
    }
}

void TrackRun::variable_operation(u8 command, u8 kind, bool effect) {
    const u8 index = byte();
    // The operand is read before the effect check for the same reason as in note(); every result
    // wraps to 16 bits.
    const i16 x = static_cast<i16>(arg(kind));
    if (!effect) return;
    i16& v = variable(index);
    const i32 cur = v;
    switch (command) {
        case 0xB0:
            v = x;
            break;
        case 0xB1:
            v = static_cast<i16>(cur + x);
            break;
        case 0xB2:
            v = static_cast<i16>(cur - x);
            break;
        case 0xB3:
            v = static_cast<i16>(cur * x);
            break;
        case 0xB4:
            // Division by zero leaves the variable unchanged.
            if (x != 0) v = static_cast<i16>(cur / x);
            break;
        case 0xB5:
            if (x < 0) {
                // A negative operand shifts right, a positive one left, capped at 31 places.
                // Example: 40 with -2 gives 10.
                v = static_cast<i16>(cur >> std::min(-x, 31));
            } else {
                v = static_cast<i16>(static_cast<u32>(cur) << std::min<i32>(x, 31));
            }
            break;
        case 0xB6: {
            const i64 r = draw_random(seq);
            const i64 wide = x;
            // 0 to x for a positive x, -(0 to -x) for a negative one. Example: x = 5 gives (6 * r)
            // >> 16, which is 0 to 5.
            v = static_cast<i16>(x < 0 ? -(((-wide + 1) * r) >> 16) : ((wide + 1) * r) >> 16);
            break;
        }
        case 0xB8:
            // The comparisons set the condition that a later 0xA2 prefix tests; 0xB7 reads its
            // arguments and changes nothing.
            track.condition = cur == x;
            break;
        case 0xB9:
            track.condition = cur >= x;
            break;
        case 0xBA:
            track.condition = cur > x;
            break;
        case 0xBB:
            track.condition = cur <= x;
            break;
        case 0xBC:
            track.condition = cur < x;
            break;
        case 0xBD:
            track.condition = cur != x;
            break;
        default:  // 0xB7
            break;
    }
}

void TrackRun::parameter(u8 command, i32 x) {
    const u8 low = static_cast<u8>(x);
    switch (command) {
        case 0xC0:
            // The byte is centred on 64: 64 gives 0, 0 gives -64.
            track.pan = static_cast<i8>(x - 64);
            break;
        case 0xC1:
            track.volume = low;
            break;
        case 0xC2:
            player.volume = low;
            break;
        case 0xC3:
            // The low byte is signed: 0xF4 gives -12.
            track.transpose = static_cast<i8>(low);
            break;
        case 0xC4:
            track.pitch_bend = static_cast<i8>(low);
            break;
        case 0xC5:
            track.bend_range = low;
            break;
        case 0xC6:
            track.priority = low;
            break;
        case 0xC7:
            track.note_wait = x & 1;
            break;
        case 0xC8:
            track.tie = x & 1;
            // Changing the tie mode releases the voices the track holds.
            release_track_voices(seq, track);
            break;
        case 0xC9:
            // The key includes the transpose and wraps to 8 bits.
            track.portamento_key = static_cast<u8>(x + track.transpose);
            track.portamento = true;
            break;
        case 0xCA:
            track.mod_depth = low;
            break;
        case 0xCB:
            track.mod_speed = low;
            break;
        case 0xCC:
            track.mod_type = low;
            break;
        case 0xCD:
            track.mod_range = low;
            break;
        case 0xCE:
            track.portamento = x & 1;
            break;
        case 0xCF:
            track.portamento_time = low;
            break;
        case 0xD0:
            track.attack_override = low;
            break;
        case 0xD1:
            track.decay_override = low;
            break;
        case 0xD2:
            track.sustain_override = low;
            break;
        case 0xD3:
            track.release_override = low;
            break;
        case 0xD4:
            if (track.depth < 3) {
                // The saved position is just after the argument, the loop body's start; the count
                // 0 loops without end, and a fourth level is dropped.
                track.stack[track.depth] = track.position;
                track.loop_counts[track.depth] = low;
                ++track.depth;
            }
            break;
        case 0xD5:
            track.expression = low;
            break;
        case 0xD7:
            track.mute = x & 1;
            break;
        default:  // 0xD6, 0xD8-0xDF
            break;
    }
}

void TrackRun::command() {
    u8 c = byte();
    bool effect = true;
    // Prefixes are recognised only in the order 0xA2, 0xA0, 0xA1; any other order leaves a prefix
    // byte to be run as a command that does nothing.
    if (c == 0xA2) {
        effect = track.condition;
        c = byte();
    }
    u8 prefix_kind = 0xFF;  // none
    if (c == 0xA0) {
        prefix_kind = 3;
        c = byte();
    }
    if (c == 0xA1) {
        prefix_kind = 4;
        c = byte();
    }
    // A random or variable prefix replaces the command's own argument kind; with both 0xA0 and
    // 0xA1 the variable wins.
    const auto kind = [&](u8 own) { return prefix_kind != 0xFF ? prefix_kind : own; };

    if (c < 0x80) {
        note(c, kind(2), effect);
        return;
    }
    if (c >= 0xB0 && c <= 0xBD) {
        variable_operation(c, kind(1), effect);
        return;
    }
    if (c >= 0xC0 && c <= 0xDF) {
        const i32 x = arg(kind(0));
        if (effect) parameter(c, x);
        return;
    }
    switch (c) {
        case 0x80: {
            const i32 value = arg(kind(2));
            if (effect) track.wait = value;
            break;
        }
        case 0x81: {
            const i32 value = arg(kind(2));
            // Values above 65535 leave the program unchanged.
            if (effect && value <= 65535) track.program = static_cast<u16>(value);
            break;
        }
        case 0x93: {
            const u8 number = byte();
            const u64 offset = offset24();
            // A track cannot restart itself, and only a track already allocated, by the header or
            // an earlier start, can be opened.
            if (!effect || number >= seq_track_count || number == track_index) break;
            auto& other = player.tracks[number];
            if (!other) break;
            release_track_voices(seq, *other);
            // The reopened track starts with default settings after its old voices are released.
            other.emplace();
            other->running = true;
            other->position = offset;
            break;
        }
        case 0x94: {
            const u64 offset = offset24();
            if (effect) track.position = offset;
            break;
        }
        case 0x95: {
            const u64 offset = offset24();
            // A fourth level has no place on the stack: the call is dropped.
            if (effect && track.depth < 3) {
                // The return position is just after the offset.
                track.stack[track.depth++] = track.position;
                track.position = offset;
            }
            break;
        }
        case 0xE0: {
            const i32 value = arg(kind(1));
            if (effect) track.mod_delay = static_cast<u16>(value);
            break;
        }
        case 0xE1: {
            const i32 value = arg(kind(1));
            if (effect) player.tempo = static_cast<u16>(value);
            break;
        }
        case 0xE3: {
            const i32 value = arg(kind(1));
            if (effect) track.sweep_pitch = static_cast<i16>(value);
            break;
        }
        case 0xFC:
            if (effect && track.depth > 0) {
                const u64 i = track.depth - 1;
                // A counted level is popped when its count reaches zero, else the loop jumps back.
                // Example: count 2 plays the body twice, jumping back at the first 0xFC only;
                // count 0 always jumps back.
                if (track.loop_counts[i] != 0 && --track.loop_counts[i] == 0) {
                    track.depth = i;
                } else {
                    track.position = track.stack[i];
                }
            }
            break;
        case 0xFD:
            // Calls and loops share one stack, so a return pops whichever level is on top.
            if (effect && track.depth > 0) track.position = track.stack[--track.depth];
            break;
        case 0xFF:
            if (effect) {
                track.running = false;
                release_track_voices(seq, track);
            }
            break;
        // Commands not listed read no arguments and do nothing.
        default:
            break;
    }
}

void TrackRun::step() {
    // Note lengths and step-driven sweeps count down once per step, even while the track waits.
    for (const u8 v : track.voices) {
        SeqVoice& voice = seq.voices[v];
        if (voice.length > 0) --voice.length;
        if (!voice.auto_sweep && voice.sweep_counter < voice.sweep_length) ++voice.sweep_counter;
    }
    if (track.wait_for_voices) {
        if (!track.voices.empty()) return;
        track.wait_for_voices = false;
    }
    // A wait of n lets commands run again on the n-th following step: a note of length 1 holds the
    // track for one step.
    if (track.wait > 0 && --track.wait > 0) return;
    while (true) {
        if (track.wait > 0 || track.wait_for_voices || !track.running) {
            // Waiting or ending counts as progress, so a track that reaches either is not treated
            // as a runaway loop.
            budget.progressed = true;
            return;
        }
        if (budget.spent()) {
            // A budget spent with no wait and no note in this tick means a loop that never yields:
            // the track is stopped as at its end.
            if (!budget.progressed) {
                track.running = false;
                release_track_voices(seq, track);
            }
            return;
        }
        --budget.commands;
        command();
    }
}

}  // namespace

i32 read_track_arg(Sequencer& sequencer, u32 player, u32 track, u8 kind) {
    if (player >= seq_player_count || track >= seq_track_count) return 0;
    auto& p = sequencer.players[player];
    if (!p || !p->tracks[track]) return 0;
    // Argument reads never touch the budget, so a throwaway one serves; the track's position still
    // advances.
    TickBudget budget;
    return TrackRun{sequencer, *p, *p->tracks[track], player, track, budget}.arg(kind);
}

void sequencer_tick(Sequencer& sequencer) {
    for (u32 p = 0; p < seq_player_count; ++p) {
        auto& slot = sequencer.players[p];
        if (!slot) continue;
        SeqPlayer& player = *slot;

        // The level moves toward the target by one step a tick and is clamped so it never
        // overshoots; the tolerance avoids comparing floats exactly.
        if (std::fabs(player.fade_level - player.fade_target) > 0.000001f) {
            if (player.fade_level < player.fade_target) {
                player.fade_level =
                    std::min(player.fade_level + player.fade_step, player.fade_target);
            } else {
                player.fade_level =
                    std::max(player.fade_level - player.fade_step, player.fade_target);
            }
        }
        if (player.fade_level <= 0.00001f && player.stop_after_fade) {
            stop_player(sequencer, p, true);
            continue;
        }

        if (!player.paused && !player.prepared) {
            u32 steps = 0;
            // Each 240 in the counter is one step. Example: a counter of 600 gives 360, steps = 1
            // + 1 = 2, counter 120. The starting value of 240 runs one step on the first tick.
            if (player.tempo_counter >= 240) {
                player.tempo_counter -= 240;
                steps = player.tempo_counter / 240u + 1;
                player.tempo_counter %= 240;
            }
            bool ended = false;
            // Budgets are fresh each tick and shared by all of that tick's steps of a track.
            std::array<TickBudget, seq_track_count> budgets{};
            for (u32 s = 0; s < steps && !ended; ++s) {
                ++player.tick_count;
                for (u32 t = 0; t < seq_track_count; ++t) {
                    auto& track = player.tracks[t];
                    if (track && track->running && !budgets[t].spent())
                        TrackRun{sequencer, player, *track, p, t, budgets[t]}.step();
                }
                // Once no track runs, the remaining steps of this tick are skipped.
                ended = std::none_of(player.tracks.begin(), player.tracks.end(),
                                     [](const auto& t) { return t && t->running; });
            }
            if (ended) {
                // Without release, voices still sounding go on as they are; the loop below clears
                // any owner that still names this slot.
                stop_player(sequencer, p, false);
                for (SeqVoice& voice : sequencer.voices) {
                    if (voice.owner && voice.owner->player == p) voice.owner.reset();
                }
                continue;
            }
            const u32 product = u32{player.tempo} * player.tempo_ratio;
            // The counter grows by tempo * ratio / 256 a tick. Example: tempo 120 at ratio 256
            // adds 120, one step every second tick; tempo 480 gives two steps a tick.
            player.tempo_counter = static_cast<u16>(player.tempo_counter + (product >> 8));
        }

        for (const auto& track : player.tracks) {
            // Paused and prepared players still update the voices their tracks hold.
            if (track && !track->voices.empty()) update_track_voices(sequencer, player, *track);
        }
    }
    update_voices(sequencer);
    // The generator advances once every tick, whatever the sequences draw.
    draw_random(sequencer);
}

}  // namespace km
