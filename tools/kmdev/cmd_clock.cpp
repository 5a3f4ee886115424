// The host clock as the emulated real-time clock reads it.

#include "kmdev.hpp"
#include "natives/rtc.hpp"

namespace {

int run_local_time(const kmdev::Args& args);

const kmdev::Command local_time_command{"local-time", "", run_local_time};

int run_local_time(const kmdev::Args& args) {
    if (!args.empty()) return kmdev::usage(local_time_command);
    const km::LocalTime now = km::local_time();
    fmt::print("secs={}\noffset={}\n", now.secs, now.offset);
    return 0;
}

const kmdev::Register registered_local_time{local_time_command};

}  // namespace
