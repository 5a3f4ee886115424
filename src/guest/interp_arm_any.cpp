// The ARM handlers for any operands that do not test the condition: the careful step's dispatch
// table and the cache's.

#include "guest/interp_arm_handlers.hpp"

namespace km::interp {

const std::array<Handler, 4096> arm_dispatch = arm_handlers<false, Any>;
const ArmThreadedTable arm_threaded_always_any = arm_threaded<false, Any>;
const Threaded arm_may_write_pc_always = &threaded<&may_write_pc<false>>;

}  // namespace km::interp
