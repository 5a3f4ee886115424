// The ARM handlers for any operands that test the condition first.

#include "guest/interp_arm_handlers.hpp"

namespace km::interp {

const ArmThreadedTable arm_threaded_tested_any = arm_threaded<true, Any>;
const Threaded arm_may_write_pc_tested = &threaded<&may_write_pc<true>>;

}  // namespace km::interp
