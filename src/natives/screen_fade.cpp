#include "natives/screen_fade.hpp"

#include "guest/ram.hpp"
#include "natives/machine.hpp"

namespace km {
namespace {

constexpr u32 record_size = 20;
constexpr i32 black = -0x10000;
constexpr i32 white = 0x10000;

enum Mode : u8 { to_black = 0, to_white = 1, to_clear = 2, idle = 3 };

// The literal words through which a fade native finds the fields of screen 1's record.
struct FadeFields {
    u32 mode = 0;
    u32 level = 0;
    u32 step = 0;
};

// The offset of the selected screen's record.
u32 record_offset(std::span<const GuestArg> args) {
    return arg_value(args, 0) == 1 ? 0 : record_size;
}

// The passes a fade takes.
i32 fade_passes(std::span<const GuestArg> args) {
    const i32 passes = static_cast<i32>(arg_value(args, 1));
    return passes >= 2 ? passes : 1;
}

i32 read_i32(const GuestCore& core, u32 address) {
    return static_cast<i32>(bus_read_u32(core.bus, address));
}

void write_i32(GuestCore& core, u32 address, i32 value) {
    bus_write_u32(core.bus, address, static_cast<u32>(value));
}

// Sets the mode and the step that takes the level to `target` in the requested passes; returns
// the offset of the record.
u32 start_fade(GuestCore& core, std::span<const GuestArg> args, const FadeFields& fields, Mode mode,
               i32 target) {
    const u32 offset = record_offset(args);
    bus_write_u8(core.bus, lit(core, fields.mode) + offset, mode);
    const i32 level = read_i32(core, lit(core, fields.level) + offset);
    // The distance wraps at 32 bits as it does in the game's code.
    const i32 distance = static_cast<i32>(static_cast<u32>(target) - static_cast<u32>(level));
    write_i32(core, lit(core, fields.step) + offset, distance / fade_passes(args));
    return offset;
}

u16 brightness_word(i32 level) {
    const i32 v = level / 4096;
    if (v < 0) return static_cast<u16>(-v | 0x8000);
    if (v > 0) return static_cast<u16>(v | 0x4000);
    return 0;
}

// One step of the record at `record`; true when its brightness is to be written.
bool step_record(GuestCore& core, u32 record) {
    const u8 mode = bus_read_u8(core.bus, record + 8);
    if (mode > to_clear) return false;
    const i32 step = read_i32(core, record + 4);
    if (mode == to_clear) {
        const u32 timer = bus_read_u32(core.bus, record + 12) + 1;
        bus_write_u32(core.bus, record + 12, timer);
        if (bus_read_u32(core.bus, record + 16) > timer) return false;
    }
    i32 level = static_cast<i32>(static_cast<u32>(read_i32(core, record)) + static_cast<u32>(step));
    bool finished = false;
    switch (mode) {
        case to_black:
            finished = level <= black;
            if (finished) level = black;
            break;
        case to_white:
            finished = level >= white;
            if (finished) level = white;
            break;
        default:
            finished = (level >= 0 && step >= 0) || (level <= 0 && step < 0);
            if (finished) level = 0;
            break;
    }
    write_i32(core, record, level);
    if (finished) bus_write_u8(core.bus, record + 8, idle);
    return true;
}

}  // namespace

u32 screen_fade_to_black(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    start_fade(core, args, {0x02045244, 0x02045248, 0x0204524C}, to_black, black);
    return 0;
}

u32 screen_fade_to_white(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    start_fade(core, args, {0x02045298, 0x0204529C, 0x020452A0}, to_white, white);
    return 0;
}

u32 screen_fade_to_clear(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    const u32 offset = start_fade(core, args, {0x02045304, 0x02045308, 0x0204530C}, to_clear, 0);
    bus_write_u32(core.bus, lit(core, 0x02045310) + offset, 0);
    bus_write_u32(core.bus, lit(core, 0x02045314) + offset, arg_value(args, 2));
    return 0;
}

u32 screen_fade_is_active(GuestCore& core, GuestHost&, std::span<GuestArg> args) {
    return bus_read_u8(core.bus, lit(core, 0x02045344) + record_offset(args)) != idle ? 1 : 0;
}

void step_screen_fade(GuestCore& core) {
    const u32 records = lit(core, 0x02045504);
    const u32 brightness = lit(core, 0x02045500);
    for (u32 screen = 0; screen < 2; ++screen) {
        const u32 record = records + record_size * screen;
        if (!step_record(core, record)) continue;
        const u32 register_address = screen == 0 ? brightness - 0x1000 : brightness;
        bus_write_u16(core.bus, register_address, brightness_word(read_i32(core, record)));
    }
}

}  // namespace km
