// The native bodies of the two scene loops.

#include "natives/flow/bodies.hpp"

namespace km {

std::span<const FlowBodyRow> scene_loop_bodies() {
    return {};
}

}  // namespace km
