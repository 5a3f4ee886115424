#pragma once
// Where the flow routines get their native bodies. Each family of bodies lists its own in its
// own file, as (address, body) rows; the dispatcher gathers them once and stops the program when
// a row names an address that is not a flow routine or a routine that already has a body.
//
//     std::span<const FlowBodyRow> scene_flow_bodies() {
//         static constexpr FlowBodyRow rows[] = {
//             {routine_address("Scene_Run"), run_scene_run},
//         };
//         return rows;
//     }

#include <span>

#include "natives/flow/dispatch.hpp"
#include "natives/flow/routines.hpp"

namespace km {

struct FlowBodyRow {
    u32 address = 0;
    FlowBody body = nullptr;
};

// Main_ScopedFadeCheck and Top_Run (top_flow_bodies.cpp).
std::span<const FlowBodyRow> top_flow_bodies();
// Top_BootOverlays and Scene_Run (scene_flow_bodies.cpp).
std::span<const FlowBodyRow> scene_flow_bodies();
// SaveSelect_Run (save_select_bodies.cpp).
std::span<const FlowBodyRow> save_select_bodies();
// Screen_Request, Screen_Run, Screen_Transition, Screen_LoadOverlay and Screen_UnloadOverlay
// (screen_flow_bodies.cpp).
std::span<const FlowBodyRow> screen_flow_bodies();
// SceneLoopA_Init, SceneLoopA_Run, SceneLoopB_Init and SceneLoopB_Run (scene_loop_bodies.cpp).
std::span<const FlowBodyRow> scene_loop_bodies();

}  // namespace km
