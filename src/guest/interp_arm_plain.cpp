// The ARM handlers for operands without r15 whose register operand is not shifted, that do not
// test the condition.

#include "guest/interp_arm_handlers.hpp"

namespace km::interp {

const ArmThreadedTable arm_threaded_always_plain = arm_threaded<false, NoPcPlain>;

}  // namespace km::interp
