// The native bodies of the boot overlays and the scene flow.

#include "natives/flow/bodies.hpp"

namespace km {

std::span<const FlowBodyRow> scene_flow_bodies() {
    return {};
}

}  // namespace km
