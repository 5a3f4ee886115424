// The ARM handlers for operands without r15 whose register operand is not shifted, that test
// the condition first.

#include "guest/interp_arm_handlers.hpp"

namespace km::interp {

const ArmThreadedTable arm_threaded_tested_plain = arm_threaded<true, NoPcPlain>;

}  // namespace km::interp
