// The ARM handlers for operands without r15 that do not test the condition.

#include "guest/interp_arm_handlers.hpp"

namespace km::interp {

const ArmThreadedTable arm_threaded_always_no_pc = arm_threaded<false, NoPc>;

}  // namespace km::interp
