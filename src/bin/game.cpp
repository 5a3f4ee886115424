// The program's entry.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/cli.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const km::app::Args args(arguments);
    if (km::app::wants_help(args)) {
        fmt::print(stderr, "{}\n", km::app::usage_text);
        return 0;
    }
    // The game itself is not built yet: say how the program is used.
    fmt::print(stderr, "{}\n", km::app::usage_text);
    return 1;
}
