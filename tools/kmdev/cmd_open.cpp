// kmdev open: opens a file or folder with the desktop's program for it, as the Help and Game
// menus do, and returns without waiting for it.

#include "kmdev.hpp"
#include "platform/spawn.hpp"

namespace {

int run_open(const kmdev::Args& args);

const kmdev::Command open_command{"open", "PATH", run_open};

int run_open(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(open_command);
    if (auto opened = km::open_path(args[0]); !opened) return kmdev::fail(opened.error().text);
    return 0;
}

const kmdev::Register registered_open{open_command};

}  // namespace
