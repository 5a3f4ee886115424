// The native bodies of the boot overlays and the scene flow.

#include "natives/flow/bodies.hpp"
#include "natives/flow/scene_flow.hpp"

namespace km {

std::span<const FlowBodyRow> scene_flow_bodies() {
    static constexpr FlowBodyRow rows[] = {
        {routine_address("Top_BootOverlays"), run_boot_overlays},
        {routine_address("Scene_Run"), run_scene},
    };
    return rows;
}

}  // namespace km
