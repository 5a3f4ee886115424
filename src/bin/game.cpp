// The program's entry.

#include <string>
#include <vector>

#include "app/app.hpp"

// Copies the command-line arguments into strings and returns whatever program_main returns.
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    return km::app::program_main(arguments);
}
