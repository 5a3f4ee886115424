#pragma once
// Runs a program of the project (kmdev, game) from a test and collects what it printed.

#include <string>
#include <vector>

namespace km::test {

struct RunResult {
    int exit_code = -1;
    std::string out;  // standard output, bytes as printed
    std::string err;  // error console
};

// Runs `program` with `args` (no shell: arguments are passed as they are).
RunResult run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace km::test
