// A program that restarts itself once, as the menu's restart does: each copy appends its
// arguments and its KM_NO_PATCH to the log file named by KM_RESTART_PROBE_LOG; the first copy
// sets KM_NO_PATCH as the program does for English off when its first argument is
// "--english-off", then restarts.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/shutdown.hpp"

int main(int argc, char** argv) {
    const char* log_path = std::getenv("KM_RESTART_PROBE_LOG");
    if (!log_path) return 2;
    std::string before;
    {
        std::ifstream in(log_path);
        std::stringstream text;
        text << in.rdbuf();
        before = text.str();
    }
    const std::vector<std::string> arguments(argv, argv + argc);
    std::string line;
    for (std::size_t i = 1; i < arguments.size(); ++i) line += arguments[i] + "|";
    const char* no_patch = std::getenv("KM_NO_PATCH");
    line += no_patch ? std::string("KM_NO_PATCH=") + no_patch : "no KM_NO_PATCH";
    std::ofstream(log_path, std::ios::app) << line << "\n";
    if (!before.empty()) return 0;
    if (arguments.size() > 1 && arguments[1] == "--english-off") setenv("KM_NO_PATCH", "1", 1);
    km::app::restart(arguments);
    return 0;
}
