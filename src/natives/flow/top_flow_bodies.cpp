// The native bodies of the top flow.

#include "natives/flow/bodies.hpp"

namespace km {

std::span<const FlowBodyRow> top_flow_bodies() {
    return {};
}

}  // namespace km
