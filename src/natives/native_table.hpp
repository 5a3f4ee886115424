/*
 * Declares the program's native tables as constant arrays in four row shapes. Handler rows, in the
 * system-library and game tables, pair a guest address with a name, a result class and the host
 * function that runs in place of the routine. Labelled and name-only rows carry a name and a
 * result class but no handler, and a bare list of addresses sits beside them. Overlay rows also
 * say which overlay must be loaded. Nothing here searches the tables, and one handler may serve
 * several rows: sdk::do_nothing stands in many, and tp_get_calibrated_result serves both
 * TP_GetCalibratedResult and TP_WaitCalibratedResult.
 */
#pragma once
// The native tables: for each guest address with an entry, what stands there. The rest of the
// system asks through natives/lookup.hpp.
//
// Every handler row names its native: a row without one does not compile.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guest/native_entry.hpp"
#include "natives/card_natives.hpp"
#include "natives/game_clock.hpp"
#include "natives/game_flags.hpp"
#include "natives/game_misc.hpp"
#include "natives/graphics_natives.hpp"
#include "natives/input_natives.hpp"
#include "natives/main_state.hpp"
#include "natives/overlay_natives.hpp"
#include "natives/pxi.hpp"
#include "natives/screen_fade.hpp"
#include "natives/screen_natives.hpp"
#include "natives/sdk_natives.hpp"
#include "natives/sprite_natives.hpp"
#include "natives/text_natives.hpp"
#include "natives/voice_natives.hpp"

namespace km::native_tables {

// Short aliases so each row can give its result class as one word. value is also the default of
// every row type's result_class field. Of the rows shown, address appears only on memset and
// Screen_GetSaved; the C memset returns its destination pointer.
inline constexpr ResultClass value = ResultClass::Value;
inline constexpr ResultClass none = ResultClass::None;
inline constexpr ResultClass address = ResultClass::Address;

// A row's handler. It has no empty form, so a row that names no handler is refused when the table
// is compiled. (A check on the pointer itself would not do: the address of a handler defined
// elsewhere cannot be compared in a constant expression in every build.)
struct RowHandler {
    // The host function that runs for the guest routine. The overlay handlers listed here take the
    // core, the host and the span of guest arguments, and return a 32-bit word.
    NativeHandler native;

    // Not explicit, so a row can write the handler's function name and have it convert here inside
    // the row's braces. There is no default constructor, so a RowHandler can never be left out of
    // a row.
    constexpr RowHandler(NativeHandler handler) : native(handler) {}
    // A row written with nullptr picks this overload, because an exact match beats the conversion
    // to NativeHandler. Since the overload is deleted, the table fails to compile instead of
    // holding a null handler.
    RowHandler(std::nullptr_t) = delete;
};

// One row of sdk_table or game_handler_table. Aggregate initialisation fills the fields in
// declaration order, so a row reads {address, name, result class, handler}. The handler field has
// no default and RowHandler has no default constructor, so a row of only three values is rejected.
// The name views a string literal, which has static storage, so rows never dangle.
struct HandlerRow {
    // The guest address the row is for. Every shown row gives one, so the 0 default is never used;
    // the constructors above only check the handler, not this field.
    std::uint32_t address = 0;
    // The routine's name. It can be a library symbol such as memset or strncmp, or a name given to
    // a game routine; nothing here checks it against the address.
    std::string_view name;
    // Only used when a row leaves it out, and every shown handler row spells it out. Rows whose
    // handler is sdk::do_nothing still use either value or none, for example PMi_SetLED value and
    // TP_Init none, so the class does not follow from the handler.
    ResultClass result_class = ResultClass::Value;
    // It is the last field and has no default, so it is the one member a row cannot leave out.
    // This is the compile-time rule the file's opening comment states.
    RowHandler handler;
};

// A game routine that runs in the interpreter but may be offered to the embedding host.
struct LabelledRow {
    // The address is the only field that tells labelled rows apart. Names repeat within a group:
    // "scene machine helper" covers seven addresses and "GameClock_CallHookGet*" another seven.
    std::uint32_t address = 0;
    // A short label with possible spaces, such as "room heroine" or "save select". Rows of one
    // group are listed together, but the groups do not follow address order: the scene rows reach
    // 0x0215A148 before the boot rows start at 0x0204AF34.
    std::string_view group;
    // Either a symbol name or a description shared by the group, as the table's comment says.
    // Because descriptions contain spaces and slashes, such as "ov20/ov43 time screens", code that
    // reads this field cannot treat it as an identifier.
    std::string_view name;
    // Same meaning as in HandlerRow. Labelled rows carry it without any handler, so it describes
    // the routine's return and not a native's.
    ResultClass result_class = ResultClass::Value;
};

// A HandlerRow without the handler, with fields in the same order, so a row reads {address, name,
// result class}. The seven shown rows all name GameFlags routines and use none except
// GameFlags_GetField0x102.
struct NameRow {
    // Every shown name-only row gives its address; none of these addresses is repeated in the
    // handler tables.
    std::uint32_t address = 0;
    std::string_view name;
    // Defaults to value when left out; every shown row gives it.
    ResultClass result_class = ResultClass::Value;
};

// Field order differs from HandlerRow: a row reads {name, overlay, address, handler}, with the
// name first. The handler follows the same rule as in HandlerRow, so it cannot be left out or
// given as nullptr.
struct OverlayRow {
    // The full symbol name, prefixed with the overlay it belongs to, as in
    // Ov06ProfileDlt_DrawProfileTextEntry.
    std::string_view name;
    // The overlay number that must be loaded for the row's native to run. Both shown rows use 6,
    // which matches overlay6 in overlay_natives.cpp.
    std::uint32_t overlay = 0;
    // An address inside the overlay's loaded range, for example 0x0217CA80. overlay6_natives in
    // overlay_natives.cpp lists the same two addresses, so the two lists must stay in agreement.
    std::uint32_t address = 0;
    // The host function for the overlay routine. overlay_natives.cpp rehooks and unhooks its
    // address as overlay 6 is listed and unlisted.
    RowHandler handler;
};

// The console system library's routines. They win over the game table.
inline constexpr HandlerRow sdk_table[] = {
    {0x02013DE8, "CARDi_Request", value, sdk::card_request},
    {0x0201466C, "CARDi_ReadRomIDCore", value, sdk::card_read_rom_id},
    {0x020146C4, "CARDi_ReadRomStatusCore", value, sdk::card_read_rom_status},
    {0x0201478C, "CARDi_RefreshRomCore", none, sdk::card_refresh_rom},
    {0x020147D8, "CARDi_ReadRomWithCPU", value, sdk::card_read_rom_with_cpu},
    {0x02014B40, "CARDi_ReadRom", none, sdk::card_read_rom},
    {0x0201E1A0, "MIi_DmaFill32Async", none, sdk::dma_fill32_async},
    {0x0201E2A8, "MIi_DmaCopy32Async", none, sdk::dma_copy32_async},
    {0x02021240, "OSi_WaitVCount0", none, sdk::do_nothing},
    {0x02021D60, "OS_GetTick", value, sdk::get_tick},
    {0x02022A44, "PXI_Init", none, sdk::do_nothing},
    {0x02022A50, "PXI_InitFifo", none, sdk::do_nothing},
    {0x02022B4C, "PXI_SetFifoRecvCallback", none, sdk::pxi_set_fifo_recv_callback},
    {0x02022B98, "PXI_IsCallbackReady", value, sdk::pxi_is_callback_ready},
    {0x02022BBC, "PXI_SendWordByFifo", value, sdk::pxi_send_word_by_fifo},
    {0x02022D34, "RTC_Init", none, sdk::do_nothing},
    {0x02022DA0, "RTC_GetDateAsync", value, sdk::rtc_get_date_async},
    {0x02022E10, "RTC_GetDate", value, sdk::rtc_get_date},
    {0x02022E48, "RTC_GetTimeAsync", value, sdk::rtc_get_time_async},
    {0x02022EB8, "RTC_GetTime", value, sdk::rtc_get_time},
    {0x02022EF0, "RTC_GetDateTimeAsync", value, sdk::rtc_get_date_time_async},
    {0x02022F6C, "RTC_GetDateTime", value, sdk::rtc_get_date_time},
    {0x0202514C, "TP_Init", none, sdk::do_nothing},
    {0x020251C0, "TP_GetUserInfo", value, sdk::tp_get_user_info},
    {0x02025254, "TP_SetCalibrateParam", none, sdk::do_nothing},
    {0x02025344, "TP_RequestSamplingAsync", none, sdk::do_nothing},
    {0x020253E0, "TP_GetCalibratedResult", value, sdk::tp_get_calibrated_result},
    {0x0202542C, "TP_WaitCalibratedResult", value, sdk::tp_get_calibrated_result},
    {0x02025448, "TP_CalcCalibrateParam", value, sdk::do_nothing},
    {0x02025634, "TP_GetCalibratedPoint", none, sdk::tp_get_calibrated_point},
    {0x02025750, "TP_WaitBusy", none, sdk::do_nothing},
    {0x02025D68, "PMi_WaitBusy", none, sdk::do_nothing},
    {0x0202614C, "PM_SendUtilityCommandAsync", value, sdk::pm_send_utility_command_async},
    {0x02026194, "PM_SendUtilityCommand", value, sdk::pm_send_utility_command},
    {0x020261CC, "PMi_SetLEDAsync", value, sdk::pm_set_led_async},
    {0x02026230, "PMi_SetLED", value, sdk::do_nothing},
    {0x02026258, "PM_SetBackLightAsync", value, sdk::pm_set_back_light_async},
    {0x020262E0, "PM_SetBackLight", value, sdk::do_nothing},
    {0x02026380, "PM_ForceToPowerOff", value, sdk::pm_force_to_power_off},
    {0x020263BC, "PM_SetAmp", value, sdk::do_nothing},
    {0x020263D4, "PMi_SetAmp", value, sdk::do_nothing},
    {0x02026404, "PM_SetAmpGain", value, sdk::do_nothing},
    {0x02026420, "PM_GetBattery", value, sdk::pm_get_battery},
    {0x02026460, "PM_GetBackLight", value, sdk::pm_get_back_light},
    {0x02026580, "PM_GoSleepMode", none, sdk::pm_go_sleep_mode},
    {0x02026A6C, "PM_SetLCDPower", value, sdk::pm_set_lcd_power},
};

// The game's own routines with a native handler.
inline constexpr HandlerRow game_handler_table[] = {
    {0x01FF8000, "MIi_DmaSetParameters", value, dma_set_parameters},
    {0x02000950, "MIi_UncompressBackward", none, uncompress_backward},
    {0x020019E4, "G7221_ResetDecoderBuffers", none, g7221_reset_decoder_buffers},
    {0x02001A58, "G7221_DecodeFrame", value, g7221_decode_frame},
    {0x02004DCC, "NNSi_G3dFuncSbc_NODEMIX", none, g3d_nodemix},
    {0x02011068, "CpuLoadOAMSub_", none, cpu_load_oam_sub},
    {0x0201107C, "CpuLoadOAMMain_", none, cpu_load_oam_main},
    {0x020112CC, "NNS_G2dEntryOamManagerOam", value, oam_manager_entry_oam},
    {0x02011398, "NNS_G2dEntryOamManagerAffine", value, oam_manager_entry_affine},
    {0x02011454, "NNS_G2dApplyOamManagerToHW", none, oam_manager_apply},
    {0x02011650, "NNS_G2dResetOamManagerBuffer", none, oam_manager_reset},
    {0x02012694, "LetterChar", none, letter_char},
    {0x020135D0, "NNSi_G2dBitReaderRead", value, g2d_bit_reader_read},
    {0x02019A10, "MTX_Concat44", none, mtx_concat44},
    {0x0201A73C, "GX_DispOn", none, gx_disp_on},
    {0x0201A950, "G2x_SetBlendAlpha_", none, g2x_set_blend_alpha},
    {0x0201E678, "MIi_FIFOCallback", none, sdk::fifo_callback},
    {0x0201E874, "MIi_CpuClear16", none, sdk::cpu_clear16},
    {0x0201E88C, "MIi_CpuCopy16", none, sdk::cpu_copy16},
    {0x0201E8D4, "MIi_CpuSend32", none, sdk::cpu_send32},
    {0x0201E8EC, "MIi_CpuClearFast", none, sdk::cpu_clear_fast},
    {0x0201EF8C, "MI_UncompressLZ8", none, sdk::uncompress_lz8},
    {0x0201FB18, "OS_SetIrqFunction", none, sdk::set_irq_function},
    {0x0201FBA0, "OS_GetIrqFunction", value, sdk::get_irq_function},
    {0x0201FC2C, "OSi_EnterDmaCallback", none, sdk::enter_dma_callback},
    {0x0201FCE4, "OS_EnableIrqMask", value, sdk::enable_irq_mask},
    {0x0201FD44, "OS_ResetRequestIrqMask", value, sdk::reset_request_irq_mask},
    {0x020211B0, "DC_InvalidateRange", none, sdk::dc_invalidate_range},
    {0x020211E8, "DC_FlushRange", none, sdk::dc_flush_range},
    {0x0202CAF0, "MemCopyBytes", value, sdk::copy_bytes},
    {0x0202CB10, "memset", address, sdk::fill_bytes},
    {0x0202F3FC, "strncmp", value, sdk::compare_strings},
    {0x020307B8, "Libc_Bzero", value, sdk::clear_bytes},
    {0x02033180, "_ll_sdiv", value, sdk::ll_sdiv},
    {0x020333C8, "_s32_div_f", value, sdk::s32_div},
    {0x0203DBA4, "Main_IncStateDepth", none, main_inc_state_depth},
    {0x0203DBBC, "Main_DecStateDepth", none, main_dec_state_depth},
    {0x0203DBD4, "Main_GetStateAtDepth", value, main_get_state_at_depth},
    {0x0203DBF0, "Main_SetState", none, main_set_state},
    {0x0203DC58, "Main_AdvanceStateSequence", none, main_advance_state_sequence},
    {0x020410E0, "Ui_SetFlagsOfs4_0_1", none, ui_set_flags_ofs4_0_1},
    {0x020414BC, "Display_SetLcdScreenSwap", none, display_set_lcd_screen_swap},
    {0x02043084, "Gfx_SetBgVisibleFlag", none, gfx_set_bg_visible_flag},
    {0x020451F8, "ScreenFade_ToBlack", none, screen_fade_to_black},
    {0x02045250, "ScreenFade_ToWhite", none, screen_fade_to_white},
    {0x020452A4, "ScreenFade_ToClear", none, screen_fade_to_clear},
    {0x02045318, "ScreenFade_IsActive", value, screen_fade_is_active},
    {0x02047D40, "GfxRes_CallHookPtr", none, gfx_res_call_hook_ptr},
    {0x02047D4C, "BgLoad_CallHookPtr", none, bg_load_call_hook_ptr},
    {0x020485D0, "Sprite_BuildPriorityLists", none, sprite_build_priority_lists},
    {0x020490E0, "Sprite_DrawAll", none, sprite_draw_all},
    {0x0204948C, "Sprite_CopyCellOamsWithFlip", value, sprite_copy_cell_oams_with_flip},
    {0x02049A4C, "Mod2049a04_IsIdInTables", value, id_in_tables},
    {0x020507FC, "Char_LookupIdByName", value, char_lookup_id_by_name},
    {0x02052738, "Projection_SetCallback", none, projection_set_callback},
    {0x02053620, "GameFlags_Assign", none, game_flags_assign},
    {0x02053680, "GameFlags_Test", value, game_flags_test},
    {0x020536C0, "GameFlags_SetBitRange", value, game_flags_set_bit_range},
    {0x020537F0, "GameFlags_GetField0xe0", value, game_flags_get_field_e0},
    {0x02053E68, "GameFlags_SetField0x0", none, game_flags_set_field_0},
    {0x02053E7C, "GameFlags_GetField0x0", value, game_flags_get_field_0},
    {0x02053E90, "GameFlags_PushField0x4", none, game_flags_push_field_4},
    {0x02053F88, "GameFlags_SetField0x98", none, game_flags_set_field_98},
    {0x02057918, "GameFlags_ComputeField0x104", none, game_flags_compute_field_104},
    {0x02057984, "GameFlags_CopyVec4_Ofs0xb8_0xc8", none, game_flags_copy_vec4},
    {0x02057A24, "GameFlags_CallHookWithConst", value, game_flags_call_hook_with_const},
    {0x0205EBF4, "TimePeriod_FromHour", value, time_period_from_hour},
    {0x0205F0CC, "GameClock_CallHookWith1", none, game_clock_call_hook_with_1},
    {0x0205F0DC, "GameClock_CallHookWith0", none, game_clock_call_hook_with_0},
    {0x0205F2AC, "GameClock_GetHour", value, game_clock_get_hour},
    {0x0205F4B0, "GameClock_GetYear", value, game_clock_get_year},
    {0x0205F53C, "GameClock_GetMonth", value, game_clock_get_month},
    {0x0205F5C8, "GameClock_GetDay", value, game_clock_get_day},
    {0x0205F728, "GameClock_GetTimePeriod", value, game_clock_get_time_period},
    {0x0205F97C, "GameClock_GetDate", none, game_clock_get_date},
    {0x02063514, "GameState_SetPointer", none, game_state_set_pointer},
    {0x020639E0, "GameState_GetField0x78", value, game_state_get_field_78},
    {0x02063A80, "GameState_GetField0x7a", value, game_state_get_field_7a},
    {0x02063CC4, "GameState_GetField0x98", value, game_state_get_field_98},
    {0x0206FC6C, "CharId_GetGlobalValue", value, char_id_get_global_value},
    {0x0207025C, "MapArc_GetCurrentCharId", value, map_arc_get_current_char_id},
    {0x0207026C, "MapArc_ClearCurrentCharId", none, map_arc_clear_current_char_id},
    {0x02070280, "MapArc_SetCurrentMode", none, map_arc_set_current_mode},
    {0x02070290, "MapArc_GetCurrentMode", value, map_arc_get_current_mode},
    {0x02070390, "MapArc_SetField34", none, map_arc_set_field_34},
    {0x020703B0, "MapArc_SetBgmId", none, map_arc_set_bgm_id},
    {0x020703C0, "MapArc_GetBgmId", value, map_arc_get_bgm_id},
    {0x020703D0, "MapArc_GetActiveCharIdAndMode", value, map_arc_get_active_char_id_and_mode},
    {0x02077370, "SaveSelect_TickWaitCounter", none, save_select_tick_wait_counter},
    {0x0208475C, "Text_InvokeCallback", value, text_invoke_callback},
    {0x02084A48, "Text_ReadCharSJIS", value, text_read_char_sjis},
    {0x02084A94, "Text_GetGlyphWidth", value, text_get_glyph_width},
    {0x02087538, "Screen_ProcedureTable", value, screen_procedure_table},
    {0x0208757C, "Screen_ClearObject", none, screen_clear_object},
    {0x02088298, "Screen_Begin", none, screen_begin},
    {0x020885E4, "Screen_GetNext", value, screen_get_next},
    {0x020885F4, "Screen_GetField10", value, screen_get_field10},
    {0x02088614, "Screen_GetResult", value, screen_get_result},
    {0x02088634, "Screen_GetAltResult", value, screen_get_alt_result},
    {0x020886B4, "Sprite_SetField8", none, sprite_set_field8},
    {0x020886C4, "Sprite_SetFieldc", none, sprite_set_fieldc},
    {0x020886E8, "Sprite_SetField20", none, sprite_set_field20},
    {0x02089CE0, "Sprite_ClearAnimation", none, sprite_clear_animation},
    {0x0208A1F0, "Screen_GetEntryArg", value, screen_get_entry_arg},
    {0x0208A200, "Screen_SetEntryArg", none, screen_set_entry_arg},
    {0x0208A230, "Screen_GetSaved", address, screen_get_saved},
    {0x0208A23C, "Sprite_ClearContext", none, sprite_clear_context},
    {0x0208A288, "Screen_GetSavedSize", value, screen_get_saved_size},
    {0x0208BA18, "TextCursor_Initialize", value, text_cursor_initialize},
    {0x0208BB14, "TextCursor_Update", value, text_cursor_update},
    {0x0209176C, "FadeState_InvokeCallbackA", value, fade_state_invoke_callback_a},
    {0x020920E4, "GameFlow_GetStateField4", value, game_flow_get_state_field_4},
    {0x0209410C, "SaveData_IsRecord0Used", value, save_data_is_record0_used},
    {0x02094348, "SaveData_InvokeCallbackWithField1ec", none,
     save_data_invoke_callback_with_field_1ec},
    {0x0209F500, "SceneLoop_NopCallbackA", none, scene_loop_nop_callback_a},
    {0x0209F64C, "SceneLoop_NopCallbackB", none, scene_loop_nop_callback_b},
    {0x020B7A68, "UiFlow_ThunkTertiary", none, ui_flow_thunk_tertiary},
    {0x020B85E0, "UiInput_Reset", none, ui_input_reset},
    {0x020B96CC, "UiSelection_SetValue", none, ui_selection_set_value},
    {0x020D9FC8, "RandEvent_InvokeCallbackData_d9fc8", none, rand_event_invoke_callback_data},
    {0x020EF978, "Overlay_Load", none, overlay_load},
    {0x020EF9EC, "Overlay_Unload", none, overlay_unload},
    {0x020EFA50, "Overlay_IsLoaded", value, overlay_is_loaded},
};

// Labelled game routines, group by group. The name is the one stored in the entry, which for
// some routines is a description shared by the group rather than the symbol name.
inline constexpr LabelledRow labelled_table[] = {
    {0x02044514, "display", "Gfx_GetBgScreenSize", none},
    {0x02076C78, "display", "Display_ResetBgAndVram", none},
    {0x02049994, "scene", "scene machine helper", none},
    {0x02049AA4, "scene", "scene machine helper", none},
    {0x02049D3C, "scene", "scene machine helper", none},
    {0x02049DFC, "scene", "scene machine helper", none},
    {0x02049F98, "scene", "scene machine helper", none},
    {0x02049FD4, "scene", "scene machine helper", none},
    {0x0204A05C, "scene", "scene machine helper", none},
    {0x0206C428, "scene", "TaskList global", none},
    {0x0206C450, "scene", "TaskList global", none},
    {0x02091FF0, "scene", "GameFlow_InvokeCallbackMode8", none},
    {0x020A57C0, "scene", "ClockWidget_UpdateStateB", value},
    {0x020A59BC, "scene", "ClockWidget_RunStateMachine", value},
    {0x02158298, "scene", "ov02 scene sub-screen", none},
    {0x021582F4, "scene", "ov02 scene poll", value},
    {0x0215836C, "scene", "ov02 scene poll", value},
    {0x021583E4, "scene", "ov02 scene sub-screen", none},
    {0x0215847C, "scene", "ov02 scene poll", value},
    {0x02158584, "scene", "ov02 scene poll", value},
    {0x02159888, "scene", "ov02 scene sub-screen", none},
    {0x021598D4, "scene", "ov02 scene sub-screen", none},
    {0x02159A6C, "scene", "ov02 scene poll", value},
    {0x02159A88, "scene", "ov02 scene poll", value},
    {0x02159A98, "scene", "ov02 scene sub-screen", none},
    {0x02159C84, "scene", "ov02 scene poll", value},
    {0x0215A148, "scene", "ov02 scene poll", value},
    {0x0204AF34, "boot", "Mod204af08_InitGameSystems", none},
    {0x0204AFB8, "boot", "Mod204af08_ShutdownGameSystems", none},
    {0x020521E0, "boot", "Transform_GetInputContextStatus", value},
    {0x02161528, "boot", "ov00 boot pass done", value},
    {0x02161674, "boot", "ov00 boot pass", none},
    {0x0216168C, "boot", "ov00 boot pass", none},
    {0x021616A8, "boot", "ov00 boot pass", none},
    {0x0204F664, "room heroine", "MapCtl_UpdateTouchSelection", none},
    {0x02051FC4, "camera", "Transform_UpdateFrame", none},
    {0x020521BC, "camera", "Transform_UpdateInputContext", none},
    {0x02052568, "camera", "Transform_SetContextEnabled", none},
    {0x020536D4, "calendar", "GameFlags_HandleTimeModeChange", none},
    {0x02055734, "calendar", "GameFlags_AdvanceCalendarEvents", none},
    {0x02055890, "calendar", "GameFlags_RunClockSynchronization", value},
    {0x02055E04, "calendar", "SaveData_InitializeClockFields", none},
    {0x020568E8, "calendar", "GameFlags_ConfigureField0x90", none},
    {0x02056BD4, "calendar", "GameFlags_UpdateField0xa4", none},
    {0x0205F6A4, "calendar", "GameClock_CallHookGet*", value},
    {0x0205F6B0, "calendar", "GameClock_CallHookGet*", value},
    {0x0205F6BC, "calendar", "GameClock_CallHookGet*", value},
    {0x0205F6C8, "calendar", "GameClock_CallHookGet*", value},
    {0x0205F6D4, "calendar", "GameClock_CallHookGet*", value},
    {0x0205F6E0, "calendar", "GameClock_CallHookGet*", value},
    {0x0205F6EC, "calendar", "GameClock_CallHookGet*", value},
    {0x0209F354, "calendar", "SceneRoute_ProcessClockTransition", none},
    {0x020D2C38, "calendar", "SprFx_SelectDataMu_d2c38", none},
    {0x0205E52C, "scripts", "GameClock_ClearUpdateCallback", none},
    {0x0205E5A0, "scripts", "GameClock_LoadState", none},
    {0x0205E7C4, "scripts", "GameClock_SaveState", value},
    {0x0205E99C, "scripts", "GameClock_ClearRtcCache", value},
    {0x0205E9F8, "scripts", "GameClock_ClearManualTime", value},
    {0x02070228, "scene selection", "MapArc_SetCurrentCharId", none},
    {0x020B3134, "scene selection", "Schedule_DispatchEventLoad", value},
    {0x02072A88, "audio", "GameSnd scene audio", none},
    {0x02073178, "audio", "GameSnd scene audio", none},
    {0x02074470, "save select", "SaveSelect_Init", value},
    {0x02074580, "save select", "SaveSelect_Shutdown", none},
    {0x020745C0, "save select", "SaveSelect_RefreshNewestSlotDisplay", none},
    {0x0207F910, "date ui", "DateUi_SelectNightStyle", none},
    {0x02085018, "screens", "Bg_AdvanceGfxSequence", none},
    {0x02085360, "screens", "Bg_SelectState", none},
    {0x020875FC, "screens", "Screen_LoadLayout", none},
    {0x02088288, "screens", "Screen_RestartSprites", none},
    {0x020882E0, "screens", "Screen_RunCurrent", value},
    {0x02089D44, "screens", "Sprite_ProcessAnimationFrame", none},
    {0x0208A344, "screens", "Screen_InitializeBgs", none},
    {0x0208A488, "screens", "Screen_LoadSprites", none},
    {0x0208A5E4, "screens", "Screen_DrawSprites", none},
    {0x02085568, "backdrop", "Bg_DispatchState", none},
    {0x0209A088, "scoped flags", "GameFlags_TestScopedBit", value},
    {0x0209A0BC, "scoped flags", "GameFlags_SetScopedBit", none},
    {0x020B7B3C, "continue", "UiChoice_ResetPrimary", none},
    {0x020B7B5C, "continue", "UiChoice_ResetSecondary", none},
    {0x020B7B80, "continue", "UiChoice_DispatchInput", value},
    {0x0216A920, "continue", "ov20/ov43 time screens", value},
    {0x0216A938, "continue", "ov20/ov43 time screens", value},
    {0x0216AB44, "continue", "ov20/ov43 time screens", value},
    {0x0216AC5C, "continue", "ov20/ov43 time screens", value},
    {0x020B96DC, "flow state", "FlowState_InitSingleton", none},
    {0x0216A9A8, "title", "ov13 title screen", value},
};

// Game routines known by name only.
inline constexpr NameRow name_only_table[] = {
    {0x02053EC4, "GameFlags_SetField0xc", none},
    {0x020575D0, "GameFlags_ClearSequenceState", none},
    {0x02057818, "GameFlags_SetField0x102", none},
    {0x0205782C, "GameFlags_GetField0x102", value},
    {0x02057868, "GameFlags_SetByte0x104", none},
    {0x020578AC, "GameFlags_SetByte0x105", none},
    {0x02057A6C, "GameFlags_SetField0x110", none},
};

// Addresses the lookup answers with nothing at all, although they have a symbol name.
inline constexpr std::uint32_t none_table[] = {0x0209F4CC, 0x0209F618};

// Natives of overlay 6's routines. They are not in the lookup: the guest-call entry tests their
// addresses itself and runs them only while overlay 6 is loaded.
inline constexpr OverlayRow overlay_table[] = {
    {"Ov06ProfileDlt_DrawProfileTextEntry", 6, 0x0217CA80, draw_profile_text_entry},
    {"Ov06ProfileDlt_DrawProfileTextById", 6, 0x0217CBA8, draw_profile_text_by_id},
};

}  // namespace km::native_tables
