/*
 * Plays the second processor's part for buttons, firmware settings, power, clock and touch. Each
 * pass's keys go into KEYINPUT and a shared key word. A fixed user-settings block with its CRC
 * goes into main RAM. The system-library natives answer from the machine's `keys_in`, `rtc_now`
 * and touch state, writing through the guest's output pointers. Asynchronous variants call their
 * guest callback before returning, so the guest sees the request already finished.
 */
#include "natives/input_natives.hpp"

#include <algorithm>
#include <cstring>

#include "guest/ram.hpp"
#include "natives/machine.hpp"

namespace km {
namespace {

constexpr u32 keyinput = 0x04000130;
constexpr u32 arm7_key_word = 0x027FFFA8;  // X, Y and the lid, as the second processor reads them
constexpr u32 powcnt1 = 0x04000304;

// Little-endian: low byte at `at`, high byte after it.
void put_u16(std::span<u8> bytes, std::size_t at, u16 value) {
    bytes[at] = static_cast<u8>(value);
    bytes[at + 1] = static_cast<u8>(value >> 8);
}

}  // namespace

void write_key_registers(GuestMachine& m) {
    const u32 k = m.keys_in;
    // KEYINPUT is active low: a set bit in keys_in reads 0, and only the low ten bits count.
    // keys_in 0x0001 gives 0x3FE.
    bus_write_u16(m.bus, keyinput, ~k & 0x3FF);
    // Bits 10 and 11 of keys_in move down to bits 0 and 1 and bit 15 stays. XOR with 0x7F inverts
    // bits 0 to 6, so a pressed key reads 0 and bits 2 to 6 read 1. k = 0x0400 gives (0 | 1) ^
    // 0x7F = 0x7E.
    bus_write_u16(m.bus, arm7_key_word, ((k & 0x8000) | ((k >> 10) & 3)) ^ 0x7F);
}

u16 crc16_modbus(ByteSpan bytes) {
    u32 crc = 0xFFFF;
    for (const u8 byte : bytes) {
        crc ^= byte;
        // Reflected form: the low bit is tested, the register shifts right, and 0xA001 is applied
        // after the shift.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<u16>(crc);
}

std::array<u8, firmware_user_settings_size> firmware_user_settings() {
    // Value-initialized, so every byte not set below stays zero.
    std::array<u8, firmware_user_settings_size> block{};
    put_u16(block, 0x00, 5);  // version
    block[0x03] = 1;          // birthday: 1 January
    block[0x04] = 1;
    // Touch calibration: two raw points and where they lie on the screen.
    put_u16(block, 0x58, 0x0200);
    put_u16(block, 0x5A, 0x0200);
    block[0x5C] = 0x21;
    block[0x5D] = 0x21;
    put_u16(block, 0x5E, 0x0E00);
    put_u16(block, 0x60, 0x0800);
    block[0x62] = 0xE1;
    block[0x63] = 0x81;
    put_u16(block, 0x64, 0xF800);  // language 0, flags
    put_u16(block, 0x70, 1);       // update counter
    // The CRC covers bytes 0x00 to 0x6F and sits at 0x72, so any change to those bytes must come
    // before this line; the tail from 0x74 is outside it.
    put_u16(block, 0x72, crc16_modbus(std::span(block).first(0x70)));
    constexpr u8 tail[] = {0x00, 0x09, 0xBF, 0x4C, 0x50, 0x01, 0xFE, 0x3F};
    std::ranges::copy(tail, block.begin() + 0x74);
    return block;
}

void write_firmware_user_settings(GuestMachine& m) {
    const auto block = firmware_user_settings();
    // This is the address's offset in main RAM when main_ram_size is a power of two.
    constexpr u32 index = firmware_user_settings_address & (main_ram_size - 1);
    // Fast path: one memcpy, with `main_ram_written` told of the range. A smaller RAM array falls
    // back to byte writes through the bus.
    if (m.bus.main_ram.size() >= index + block.size()) {
        std::memcpy(m.bus.main_ram.data() + index, block.data(), block.size());
        main_ram_written(m.bus, index, block.size());
        return;
    }
    for (std::size_t i = 0; i < block.size(); ++i)
        bus_write_u8(m.bus, firmware_user_settings_address + static_cast<u32>(i), block[i]);
}

}  // namespace km

namespace km::sdk {
namespace {

// The routine at `callback` with (0, argument), as the second processor's reply would call it.
void call_back(GuestCore& m, GuestHost& host, u32 callback, u32 argument) {
    const u32 words[] = {0, argument};
    call_guest_words(m, host, callback, words);
}

void write_u16_to(GuestCore& m, u32 pointer, u32 value) {
    // A null pointer writes nothing.
    if (pointer != 0) bus_write_u16(m.bus, pointer, value);
}

// A date record: year, month, day, weekday; a time record: hour, minute, second.
void write_date(GuestCore& m, Args args, std::size_t index) {
    const RtcTime& t = machine_of(m).rtc_now;
    const u32 words[] = {t.year, t.month, t.day, t.weekday};
    write_output_words(m, args, index, words);
}

void write_time(GuestCore& m, Args args, std::size_t index) {
    const RtcTime& t = machine_of(m).rtc_now;
    const u32 words[] = {t.hour, t.minute, t.second};
    write_output_words(m, args, index, words);
}

}  // namespace

std::uint32_t pm_send_utility_command_async(GuestCore& m, GuestHost& host, Args args) {
    // The reply is zeroed before the callback runs, so the callback already sees it.
    write_u16_to(m, arg_value(args, 2), 0);
    call_back(m, host, arg_value(args, 3), arg_value(args, 4));
    return 0;
}

std::uint32_t pm_send_utility_command(GuestCore& m, GuestHost&, Args args) {
    write_u16_to(m, arg_value(args, 2), 0);
    return 0;
}

std::uint32_t pm_set_led_async(GuestCore& m, GuestHost& host, Args args) {
    call_back(m, host, arg_value(args, 1), arg_value(args, 2));
    return 0;
}

std::uint32_t pm_set_back_light_async(GuestCore& m, GuestHost& host, Args args) {
    call_back(m, host, arg_value(args, 2), arg_value(args, 3));
    return 0;
}

std::uint32_t pm_force_to_power_off(GuestCore& m, GuestHost&, Args) {
    // Only a message is queued; no machine state is changed here.
    m.messages.emplace_back("PM_ForceToPowerOff: the game switched the console off");
    return 0;
}

std::uint32_t pm_get_battery(GuestCore& m, GuestHost&, Args args) {
    const u32 level[] = {0};
    write_output_words(m, args, 0, level);
    return 0;
}

std::uint32_t pm_get_back_light(GuestCore& m, GuestHost&, Args args) {
    const u32 lit_up[] = {1};
    write_output_words(m, args, 0, lit_up);
    write_output_words(m, args, 1, lit_up);
    return 0;
}

std::uint32_t pm_go_sleep_mode(GuestCore& m, GuestHost&, Args) {
    // This only sets the flag; nothing here wakes the machine.
    machine_of(m).asleep = true;
    return 0;
}

std::uint32_t pm_set_lcd_power(GuestCore& m, GuestHost&, Args args) {
    const u32 old = bus_read_u16(m.bus, powcnt1);
    // Only bit 0 changes; the other POWCNT1 bits are kept.
    bus_write_u16(m.bus, powcnt1, arg_value(args, 0) != 0 ? old | 1 : old & ~1u);
    return 1;
}

std::uint32_t rtc_get_date(GuestCore& m, GuestHost&, Args args) {
    write_date(m, args, 0);
    return 0;
}

std::uint32_t rtc_get_time(GuestCore& m, GuestHost&, Args args) {
    write_time(m, args, 0);
    return 0;
}

std::uint32_t rtc_get_date_time(GuestCore& m, GuestHost&, Args args) {
    write_date(m, args, 0);
    write_time(m, args, 1);
    return 0;
}

std::uint32_t rtc_get_date_async(GuestCore& m, GuestHost& host, Args args) {
    write_date(m, args, 0);
    call_back(m, host, arg_value(args, 1), arg_value(args, 2));
    return 0;
}

std::uint32_t rtc_get_time_async(GuestCore& m, GuestHost& host, Args args) {
    write_time(m, args, 0);
    call_back(m, host, arg_value(args, 1), arg_value(args, 2));
    return 0;
}

std::uint32_t rtc_get_date_time_async(GuestCore& m, GuestHost& host, Args args) {
    write_date(m, args, 0);
    write_time(m, args, 1);
    // With two output pointers, the callback and its argument move to arguments 2 and 3.
    call_back(m, host, arg_value(args, 2), arg_value(args, 3));
    return 0;
}

std::uint32_t tp_get_user_info(GuestCore&, GuestHost&, Args) {
    return 1;
}

std::uint32_t tp_get_calibrated_result(GuestCore& m, GuestHost&, Args args) {
    GuestMachine& machine = machine_of(m);
    u32 touch = 0;
    // With a point this pass, it becomes last_touch and touch reads 1. Without one, the last point
    // is repeated with touch 0, so a lifted stylus reports where it left.
    if (machine.touch_in) {
        machine.last_touch = *machine.touch_in;
        touch = 1;
    }
    const TouchPoint point = machine.last_touch;
    if (const u32 result = arg_value(args, 0); result != 0) {
        bus_write_u16(m.bus, result, point.x);
        bus_write_u16(m.bus, result + 2, point.y);
        bus_write_u16(m.bus, result + 4, touch);
        bus_write_u16(m.bus, result + 6, 0);  // valid
    }
    return 0;
}

std::uint32_t tp_get_calibrated_point(GuestCore& m, GuestHost&, Args args) {
    const u32 display = arg_value(args, 0), raw = arg_value(args, 1);
    // The 8 raw bytes are copied unchanged; if either pointer is null, nothing happens.
    if (display != 0 && raw != 0) bus_write_bytes(m.bus, display, bus_read_bytes(m.bus, raw, 8));
    return 0;
}

}  // namespace km::sdk
