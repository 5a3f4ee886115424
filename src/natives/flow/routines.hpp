#pragma once
// The routines of the native screen flow by name. Bodies name a routine as
// routine_address("Main_SetState"): the fourteen flow routines under the names their `enter`
// announces, every routine the guest symbol table or the native tables name, and the few
// routines the flow calls that no other table names. A name found nowhere does not compile.
// Routines of the game's overlays are called by address.

#include <cstdint>
#include <optional>
#include <string_view>

#include "natives/native_table.hpp"
#include "natives/symbol_table.hpp"

namespace km {

struct RoutineName {
    std::uint32_t address = 0;
    std::string_view name;
};

// The flow routines, ascending by address.
inline constexpr RoutineName flow_routine_table[] = {
    {0x0203FB20, "Main_ScopedFadeCheck"}, {0x0204A0C4, "Scene_Run"},
    {0x0204AFDC, "Top_BootOverlays"},     {0x0204B0C0, "Top_Run"},
    {0x02074600, "SaveSelect_Run"},       {0x02089D8C, "Screen_Request"},
    {0x02089E04, "Screen_Run"},           {0x0208A2B4, "Screen_Transition"},
    {0x0208A994, "Screen_LoadOverlay"},   {0x0208ABD4, "Screen_UnloadOverlay"},
    {0x0209F4CC, "SceneLoopA_Init"},      {0x0209F50C, "SceneLoopA_Run"},
    {0x0209F618, "SceneLoopB_Init"},      {0x0209F658, "SceneLoopB_Run"},
};

// Game routines the flow bodies call that neither the guest symbol table nor the native tables
// name, ascending by address.
inline constexpr RoutineName flow_called_routine_table[] = {
    {0x02085018, "Bg_AdvanceGfxSequence"}, {0x020875FC, "Screen_LoadLayout"},
    {0x02088288, "Screen_RestartSprites"}, {0x0208A344, "Screen_InitializeBgs"},
    {0x0208A488, "Screen_LoadSprites"},    {0x0208A5E4, "Screen_DrawSprites"},
};

namespace detail {

// Reached only while a constant expression is evaluated, where it stops the compilation.
inline void unknown_routine_name() {}

template <class Rows>
constexpr std::optional<std::uint32_t> find_routine(const Rows& rows, std::string_view name) {
    for (const auto& row : rows)
        if (row.name == name) return row.address;
    return std::nullopt;
}

}  // namespace detail

// The address of a flow routine or of a routine the flow bodies call, by its name.
consteval std::uint32_t routine_address(std::string_view name) {
    using namespace native_tables;
    for (const auto address :
         {detail::find_routine(flow_routine_table, name),
          detail::find_routine(flow_called_routine_table, name),
          detail::find_routine(guest_symbol_table, name),
          detail::find_routine(game_handler_table, name), detail::find_routine(sdk_table, name)})
        if (address) return *address;
    detail::unknown_routine_name();
    return 0;
}

// A routine by name, checked while compiling: "GameFlags_Test"_at.
namespace routine_literals {
consteval std::uint32_t operator""_at(const char* name, std::size_t size) {
    return routine_address({name, size});
}
}  // namespace routine_literals

// The name of the routine at `address`: a flow routine's own name, else what the flow's table,
// the guest symbol table or the native tables call it; nothing for an unnamed routine.
std::optional<std::string_view> flow_routine_name(std::uint32_t address);

}  // namespace km
