// The ARM handlers for operands without r15 that test the condition first.

#include "guest/interp_arm_handlers.hpp"

namespace km::interp {

const ArmThreadedTable arm_threaded_tested_no_pc = arm_threaded<true, NoPc>;

}  // namespace km::interp
