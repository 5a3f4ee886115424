#pragma once
// Buttons, touch screen, real-time clock, power management and the firmware's user settings,
// which the console's second processor serves. The natives answer from the input the front end
// writes into the machine before each pass; none of them takes guest time.

#include <array>
#include <cstdint>
#include <span>

#include "content/bytes.hpp"
#include "guest/native_entry.hpp"

namespace km {

struct GuestMachine;  // natives/machine.hpp

// The first step of every pass: `keys_in` into KEYINPUT and the second processor's key word.
void write_key_registers(GuestMachine& m);

inline constexpr u32 firmware_user_settings_address = 0x027FFC80;
inline constexpr std::size_t firmware_user_settings_size = 256;

// The firmware's user-settings block the boot writes: the same bytes on every boot.
std::array<u8, firmware_user_settings_size> firmware_user_settings();
void write_firmware_user_settings(GuestMachine& m);

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001.
u16 crc16_modbus(ByteSpan bytes);

}  // namespace km

namespace km::sdk {

using Args = std::span<GuestArg>;

// --- Power management -----------------------------------------------------------------------

// PM_SendUtilityCommandAsync(number, parameter, reply, callback, arg): reply 0, then the callback.
std::uint32_t pm_send_utility_command_async(GuestCore& m, GuestHost& host, Args args);
// PM_SendUtilityCommand(number, parameter, reply): reply 0.
std::uint32_t pm_send_utility_command(GuestCore& m, GuestHost& host, Args args);
// PMi_SetLEDAsync(status, callback, arg): the callback.
std::uint32_t pm_set_led_async(GuestCore& m, GuestHost& host, Args args);
// PM_SetBackLightAsync(target, status, callback, arg): the callback.
std::uint32_t pm_set_back_light_async(GuestCore& m, GuestHost& host, Args args);
// PM_ForceToPowerOff(): a message for the front end.
std::uint32_t pm_force_to_power_off(GuestCore& m, GuestHost& host, Args args);
// PM_GetBattery(level): 0, the battery is good.
std::uint32_t pm_get_battery(GuestCore& m, GuestHost& host, Args args);
// PM_GetBackLight(top, bottom): both lit.
std::uint32_t pm_get_back_light(GuestCore& m, GuestHost& host, Args args);
// PM_GoSleepMode(): the machine goes to sleep.
std::uint32_t pm_go_sleep_mode(GuestCore& m, GuestHost& host, Args args);
// PM_SetLCDPower(on): bit 0 of POWCNT1; gives 1.
std::uint32_t pm_set_lcd_power(GuestCore& m, GuestHost& host, Args args);

// --- Real-time clock: the date and time of `rtc_now` ------------------------------------------

// RTC_GetDate(date), RTC_GetTime(time), RTC_GetDateTime(date, time).
std::uint32_t rtc_get_date(GuestCore& m, GuestHost& host, Args args);
std::uint32_t rtc_get_time(GuestCore& m, GuestHost& host, Args args);
std::uint32_t rtc_get_date_time(GuestCore& m, GuestHost& host, Args args);
// The same with a callback and its argument after the pointers, called when done.
std::uint32_t rtc_get_date_async(GuestCore& m, GuestHost& host, Args args);
std::uint32_t rtc_get_time_async(GuestCore& m, GuestHost& host, Args args);
std::uint32_t rtc_get_date_time_async(GuestCore& m, GuestHost& host, Args args);

// --- Touch screen ---------------------------------------------------------------------------

// TP_GetUserInfo(): gives 1, writes nothing.
std::uint32_t tp_get_user_info(GuestCore& m, GuestHost& host, Args args);
// TP_GetCalibratedResult(result) and TP_WaitCalibratedResult(result): the stylus point.
std::uint32_t tp_get_calibrated_result(GuestCore& m, GuestHost& host, Args args);
// TP_GetCalibratedPoint(display, raw): the raw point taken as calibrated.
std::uint32_t tp_get_calibrated_point(GuestCore& m, GuestHost& host, Args args);

}  // namespace km::sdk
