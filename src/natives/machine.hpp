#pragma once
// The whole machine as the game sees it: the guest machine's core (memory bus, guest time, guest
// calls, faults) with the sound state, the game's code image, the cartridge save memory, the
// input of the next pass and the native routines' state; how it is built and how the game's
// entry code is run at boot.
//
// Native handlers receive the core; `machine_of` gives them the whole machine. The kit below is
// what every native stands on: literal words of the code image, output arguments, and calls of
// game routines with plain words.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "content/bytes.hpp"
#include "content/static_image.hpp"
#include "guest/machine.hpp"
#include "guest/native_entry.hpp"
#include "guest/ram.hpp"
#include "natives/lookup.hpp"
#include "natives/mic.hpp"
#include "natives/rtc.hpp"
#include "natives/text_data.hpp"
#include "platform/error.hpp"
#include "sound/siren.hpp"
#include "sound/snd7.hpp"

namespace km {

// The game's first start-up routine: the boot runs its entry code up to here.
inline constexpr u32 first_startup_routine = 0x02034A08;
inline constexpr std::size_t save_memory_size = 524288;

struct TouchPoint {
    u16 x = 0;  // 0 to 255
    u16 y = 0;  // 0 to 191

    friend bool operator==(const TouchPoint&, const TouchPoint&) = default;
};

struct GuestMachine : GuestCore {
    // A fixed base of the emulated clock in seconds; while set, the clock follows guest time.
    std::optional<i64> fixed_clock;

    // Input for the next pass, written by the front end.
    u16 keys_in = 0;  // bits 0-9 in KEYINPUT order, 10 X, 11 Y, 15 lid closed
    std::optional<TouchPoint> touch_in;
    TouchPoint last_touch;  // the last point the touch natives reported
    RtcTime rtc_now;        // the emulated clock
    u32 boot_chip_id = 0;   // the cartridge chip identifier written at boot

    // Left by a pass for the front end.
    bool asleep = false;      // the game put the console to sleep
    u32 capture_flag = 0;     // 1 when the game asked for a display capture
    u32 capture_control = 0;  // DISPCAPCNT at that time

    // The game's code image; the core's static words share its bytes.
    std::shared_ptr<const StaticImage> static_image;
    Snd7State snd;
    Bytes save_data;  // the cartridge backup memory
    bool save_dirty = false;

    // The microphone service and the command being assembled on its FIFO channel.
    MicState mic;
    std::vector<u32> mic_words;

    // The native voice decoders by (guest decoder object, channel), and the table pack they
    // share, loaded on first use.
    std::map<std::pair<u32, u32>, SirenDecoder> siren_decoders;
    std::shared_ptr<const TablePack> voice_tables;

    // The translated text's data: empty and absent with the translation off.
    SpeakerMap speakers;
    std::optional<ProportionalWidths> widths;
};

// The lookup every assembled machine installs. A core whose natives are these is a GuestMachine.
extern const NativeTables machine_native_tables;

// Builds the machine of a static image: the translated text's widths and speakers, the memory
// bus with the ARM9 image and the game file system of its content folder, the machine's own copy
// of the image, the diagnostic switches, the sound state, the save memory (all 0xFF) and the
// instruction log's settings, then the native tables and, last, the hooks. Fails only with the
// bus's loading errors.
Result<GuestMachine> new_guest_machine(StaticImage image);

// The machine record on a bare bus (every region zeroed, no code image, no game files) with a
// fresh sound state, the native tables and the static hooks: for calling natives without a
// content folder.
GuestMachine new_bare_guest_machine();

// Runs the game's entry code from `entry` until it reaches the first start-up routine, returns
// or faults (its fault then in `faults`). The routine keeps its hook only when a native or a
// labelled routine stands there; the bus forgets its ARM9 entry.
void run_boot_code(GuestMachine& m, GuestHost& host, u32 entry);

// --- The natives' kit -----------------------------------------------------------------------

// The machine a native handler runs on.
inline GuestMachine& machine_of(GuestCore& core) {
    assert(core.natives == &machine_native_tables && "a native ran on a bare guest core");
    return static_cast<GuestMachine&>(core);
}

// The literal word at a guest address of the code image. One outside the image (a damaged image)
// reads as 0, records the fault and stops the game's code (static_image_fault).
u32 lit(GuestCore& core, u32 address);

// Hands values back through argument `index`: a known non-zero address receives them as
// consecutive words, a word buffer gets its slots filled in order (as many as it has), and a
// known 0, an unknown or a missing argument receives nothing.
void write_output_words(GuestCore& core, std::span<GuestArg> args, std::size_t index,
                        std::span<const u32> values);

// The first `count` arguments as words (fewer when fewer were passed; unknown ones as 0).
std::vector<u32> leading_arg_words(std::span<const GuestArg> args, std::size_t count);

// The main-RAM index of [address, address + count) when all of it lies in main RAM itself (not a
// mirror).
inline std::optional<u32> main_ram_index(const MemoryBus& bus, u32 address, u64 count) {
    const u32 index = address - main_ram_start;
    if (u64{index} + count > bus.main_ram.size()) return std::nullopt;
    return index;
}

// Guest accesses of natives whose loops run every frame: main RAM through the interpreter's inline
// path, anything else as the bus's own reads and writes (a store below 0x1000000 included).
inline u32 guest_read_u16(const MemoryBus& bus, u32 address) {
    return cpu_read_u16(bus, address);
}
inline u32 guest_read_u32(MemoryBus& bus, u32 address) {
    return cpu_read_u32(bus, address);
}
inline void guest_write_u16(MemoryBus& bus, u32 address, u32 value) {
    if (!cpu_write_u16(bus, address, value)) bus_write_u16(bus, address, value);
}
inline void guest_write_u32(MemoryBus& bus, u32 address, u32 value) {
    if (!cpu_write_u32(bus, address, value)) bus_write_u32(bus, address, value);
}

// Bytes a native writes straight into main RAM, with the range they cover announced to the bus
// (`main_ram_written`) when the writer goes; addresses outside main RAM go through the bus.
class DirectRamWriter {
  public:
    explicit DirectRamWriter(MemoryBus& bus) : bus_(bus) {}
    DirectRamWriter(const DirectRamWriter&) = delete;
    DirectRamWriter& operator=(const DirectRamWriter&) = delete;
    ~DirectRamWriter() {
        if (end_ > start_) main_ram_written(bus_, start_, end_ - start_);
    }

    MemoryBus& bus() const { return bus_; }

    void put(u32 address, u8 value) {
        const u32 index = address - main_ram_start;
        if (index >= bus_.main_ram.size()) {
            bus_write_u8(bus_, address, value);
            return;
        }
        bus_.main_ram[index] = value;
        note(index, 1);
    }

    // Records `count` bytes from main RAM index `index` as written.
    void note(u32 index, u32 count) {
        if (end_ == start_) {
            start_ = index;
            end_ = index + count;
        } else {
            start_ = std::min(start_, index);
            end_ = std::max(end_, index + count);
        }
    }

  private:
    MemoryBus& bus_;
    u32 start_ = 0;
    u32 end_ = 0;
};

// Calls the routine at `address` (bit 0 cleared) with the words as known arguments and gives its
// r0; an address below 2 gives 0 without a call.
u32 call_guest_words(GuestCore& core, GuestHost& host, u32 address, std::span<const u32> words);

// The same with the words written out: call_with(core, host, routine, {a, b}).
inline u32 call_with(GuestCore& core, GuestHost& host, u32 routine,
                     std::initializer_list<u32> words) {
    return call_guest_words(core, host, routine, std::span<const u32>(words.begin(), words.size()));
}

// Calls the routine the literal names with the native's first four arguments.
u32 forward_arguments(GuestCore& core, GuestHost& host, std::span<const GuestArg> args,
                      u32 literal);

// The word at a guest address, read as the game reads it.
inline u32 word(const GuestCore& core, u32 address) {
    return bus_read_u32(core.bus, address);
}

}  // namespace km
