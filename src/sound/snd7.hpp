#pragma once
// The sound processor's side of the machine: the state of the sound driver that stands in for
// the second processor (command lists received, the sixteen hardware channels, the sequencer,
// where each player's data came from, the sound alarms), the cache of banks, wave archives and
// waves read out of guest memory, and the queue of samples the front end plays.
//
// Everything but the cache and the queue belongs to the game thread. The cache is shared with
// the sequencer and the queue with the front end's output callback; each of their parts has a
// lock of its own, never held together with another.

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content/bytes.hpp"
#include "platform/locked.hpp"
#include "sound/snd.hpp"
#include "sound/source.hpp"

namespace km {

struct Sequencer;  // sound/seq.hpp
struct GuestCore;  // guest/machine.hpp
struct MemoryBus;  // guest/ram.hpp
class GuestHost;   // guest/native_entry.hpp

// Guest time runs at ticks_per_second (guest/machine.hpp); a channel's samples at 16,756,991 /
// timer Hz.
inline constexpr double channel_clock_hz = 16756991.0;

// One emulated hardware sound channel. All zero until the game sets it up.
struct HwChannel {
    u64 adpcm_next = 0;       // IMA-ADPCM: index of the next nibble to decode
    i32 predictor = 0;        // IMA-ADPCM decoder value
    i32 step_index = 0;       // IMA-ADPCM step index, 0 to 88
    double position = 0;      // playback position in samples from the start of the data
    u32 source = 0;           // guest address of the sample data
    u32 loop_start = 0;       // in words
    u32 loop_length = 0;      // in words (22 bits used)
    bool loop_saved = false;  // the ADPCM state at the loop start has been saved
    i32 saved_predictor = 0;
    i32 saved_step_index = 0;
    u16 timer = 0;        // samples play at 16,756,991 / timer Hz
    i16 last_sample = 0;  // the last ADPCM sample decoded
    u8 format = 0;        // 0 PCM8, 1 PCM16, 2 (and 3) IMA-ADPCM
    u8 repeat = 0;        // 0 manual (plays on past the end), 1 loop, 2 one-shot
    u8 volume = 0;        // 0 to 127
    u8 shift = 0;         // volume divider: 0 = 1, 1 = 1/2, 2 = 1/4, 3 = 1/16
    u8 pan = 0;           // 0 left to 127 right
    bool set_up = false;  // a PCM set-up command has been received
    bool active = false;  // playing

    friend bool operator==(const HwChannel&, const HwChannel&) = default;
};

// Where a sequence player's data came from, for the invalidation commands.
struct PlayerSource {
    bool valid = false;
    u32 sequence_address = 0;  // the sequence's first command byte
    u32 bank_address = 0;      // its SBNK

    friend bool operator==(const PlayerSource&, const PlayerSource&) = default;
};

// A timer in guest time that sends the game a message when it runs out.
struct SoundAlarm {
    u64 due = 0;     // the tick at which it fires next
    u32 delay = 0;   // ticks from the start to the first firing
    u32 period = 0;  // ticks between firings; 0 fires once
    u8 id = 0;       // the game's alarm id, sent back with the message
    bool enabled = false;

    friend bool operator==(const SoundAlarm&, const SoundAlarm&) = default;
};

// Banks, wave archives and waves read out of guest memory, keyed by guest address. Entries are
// immutable; replacing or removing one leaves the players that hold it playing. It is the
// sequencer's sound source for the game's own sound data.
class SoundCache final : public SoundSource {
  public:
    struct BankEntry {
        std::shared_ptr<const Bank> bank;
        u32 end = 0;                    // the key plus the SBNK's size field
        WaveArchiveKeys wave_archives;  // the SWAR addresses of the bank's four links
    };
    struct WaveEntry {
        u32 end = 0;  // one past the SWAV record
        std::shared_ptr<const Wave> wave;
    };
    using BankMap = std::map<u32, BankEntry>;                // by SBNK address
    using WaveArchiveMap = std::map<u32, std::vector<u32>>;  // by SWAR address: wave addresses
    using WaveMap = std::map<u32, WaveEntry>;                // by SWAV header address

    Locked<BankMap> banks;
    Locked<WaveArchiveMap> wave_archives;  // a wave address of 0 stands for an empty entry
    Locked<WaveMap> waves;

    std::shared_ptr<const Bank> bank(u32 bank_key) const override;
    WaveArchiveKeys bank_wave_archives(u32 bank_key) const override;
    std::shared_ptr<const Wave> wave(u32 wave_archive_key, u32 index) const override;
    // Guest sound data carries no player limits.
    std::optional<PlayerLimits> player_info(u32 player) const override;
};

// The most values the audio queue keeps at an output rate: 250 ms of stereo frames.
constexpr std::size_t audio_queue_cap(u32 rate) {
    return 2 * static_cast<std::size_t>(static_cast<u64>(rate) / 4);
}

// Float samples, oldest first, handed from one thread to another under a lock: interleaved
// stereo (left first) from the sound driver to the front end's output callback, and mono from
// the microphone's input callback to the machine.
class AudioQueue {
  public:
    // Appends the values, then drops the oldest until at most `cap` remain.
    void append(std::span<const float> values, std::size_t cap);

    // Runs `f` on the values, oldest first, under the queue's lock.
    template <class F>
    decltype(auto) with_values(F&& f) {
        return values_.with(std::forward<F>(f));
    }
    std::size_t size() const;

  private:
    Locked<std::deque<float>> values_;
};

inline constexpr u32 default_output_rate = 32768;

struct Snd7State {
    bool started = false;             // false until sound is first rendered
    u64 last_render_time = 0;         // guest ticks up to which sound has been rendered
    std::vector<u32> pending_lists;   // command lists received and not yet executed
    std::vector<u64> command_counts;  // commands executed, by command id (ids above 33 at 34)
    std::array<HwChannel, 16> channels{};
    std::shared_ptr<Sequencer> sequencer;  // empty until something first needs it
    std::array<PlayerSource, 16> player_sources{};
    std::array<SoundAlarm, 8> alarms{};
    std::shared_ptr<SoundCache> cache;
    std::shared_ptr<AudioQueue> audio_queue;  // empty until the front end gives its queue
    double frame_fraction = 0;  // part of an output frame elapsed and not yet rendered, [0, 1)
    u32 shared_work = 0;        // guest address of the game's sound-status block; 0 = none
    u32 output_rate = default_output_rate;  // Hz
    float master_gain = 1.0f;
};

// The state of a machine before the game has sent anything: channels, players and alarms idle,
// an empty cache of its own, no sequencer and no queue.
Snd7State new_snd7_state();

// The sequencer, created over the state's cache at the current output rate when there is none.
Sequencer& sequencer_of(Snd7State& state);

// --- Rendering (snd7_render.cpp) ----------------------------------------------------------

// Renders the sound from the last rendered moment up to guest time `time` into the audio queue:
// the sequencer's voices, then the active channels in order, all times the master gain; the
// queue then keeps its newest 250 ms. The first call only fixes the origin; a time that is not
// later than the last renders nothing. Frames follow the total time elapsed, whatever the pieces.
void render_sound_until(const GuestCore& core, Snd7State& state, u64 time);

// What the PCM set-up command gives a channel.
struct ChannelSetup {
    u32 source = 0;  // guest address of the sample data
    u8 format = 0;
    u8 repeat = 0;
    u8 volume = 0;
    u8 shift = 0;
    u8 pan = 0;
    u32 loop_start = 0;   // in words
    u32 loop_length = 0;  // in words
    u16 timer = 0;
};

// Sets the channel up, stopped, its decoder and position cleared. The saved loop-start state
// keeps its values: nothing reads them before the decoder saves them again.
void set_up_channel(HwChannel& channel, const ChannelSetup& setup);

// Restarts a set-up channel at `position` (in samples): the IMA-ADPCM decoder takes its
// predictor and step index from the 4-byte header at the channel's source, for every format.
void restart_channel(HwChannel& channel, const MemoryBus& bus, double position);

// Adds the channel's next buffer.size() / 2 frames at `output_rate` to the interleaved buffer,
// reading its samples from guest memory. Does nothing for an inactive channel; a one-shot
// channel that reaches its end stops there.
void mix_channel(HwChannel& channel, const MemoryBus& bus, std::span<float> buffer,
                 u32 output_rate);

// --- The driver (snd7_commands.cpp, snd7_alarms.cpp) -------------------------------------

// Command ids run from 0 to 33; `command_counts` counts every higher id in one place.
inline constexpr u32 snd_command_count = 34;
inline constexpr u32 other_commands_bucket = snd_command_count;

// The command's name ("START_SEQ" ...), or "?" for an id above 33.
std::string_view snd_command_name(u32 id);

// The receive side of the sound processor's FIFO: renders sound up to the core's current time,
// queues the command list at `word` when it is not 0, then runs every pending list.
void submit_command_list(GuestCore& core, Snd7State& state, u32 word);

// Runs the pending command lists in the order received. A list is a chain of 24-byte records
// (next, id, four arguments) in guest memory, of which at most 4,096 run; after each list the
// shared sound-status block is written and its list counter counts one more.
void process_snd_commands(GuestCore& core, Snd7State& state);

// "START_SEQ 2, MASTER_VOLUME 1, ? 3": the commands executed, in id order.
std::string command_count_summary(const Snd7State& state);

struct CachedBank {
    u32 key = 0;
    std::shared_ptr<const Bank> bank;
    u32 end = 0;
    WaveArchiveKeys wave_archives;
};

// Every bank of the cache, in key order.
std::vector<CachedBank> list_cached_banks(const SoundCache& cache);

// The pass's alarm step: every enabled alarm due by the core's current time fires, the earliest
// (then the lowest numbered) first, each after sound is rendered up to its moment, calling the
// game's receive callback of FIFO tag 7 with (7, alarm | id << 8, 0). A periodic alarm fires
// once for every period it is late. Then sound is rendered up to now and the status block
// written. The callback may send command lists and change the alarms.
void run_sound_alarms(GuestCore& core, Snd7State& state, GuestHost& host);

// Writes the game's shared sound-status block when it has given one: busy players and
// channels, each busy player's variables and tick count, the global variables.
void write_shared_work(GuestCore& core, Snd7State& state);

struct ActivePlayer {
    u32 player = 0;
    PlayerSource source;
    u64 tick_count = 0;
};

// The players in use, in player order.
std::vector<ActivePlayer> list_active_players(Snd7State& state);

}  // namespace km
