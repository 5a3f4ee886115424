// The native bodies of the save-select flow.

#include "natives/flow/bodies.hpp"

namespace km {

std::span<const FlowBodyRow> save_select_bodies() {
    return {};
}

}  // namespace km
