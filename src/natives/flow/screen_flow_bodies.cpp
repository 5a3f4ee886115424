// The native bodies of the screen-procedure flow.

#include "natives/flow/bodies.hpp"

namespace km {

std::span<const FlowBodyRow> screen_flow_bodies() {
    return {};
}

}  // namespace km
