// The settings file read as the program reads it at start and written back as the program
// writes it when there is no window: unknown keys kept, known keys with their decoded values.
// A file that is not settings gives the defaults, with the line the program prints for it.

#include <fmt/format.h>

#include "app/settings.hpp"
#include "kmdev.hpp"

namespace {

int run_settings(const kmdev::Args& args);

const kmdev::Command settings_command{"settings", "IN OUT", run_settings};

int run_settings(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(settings_command);
    auto [settings, problem] = km::app::read_settings_file(args[0]);
    if (problem) fmt::print(stderr, "{}\n", km::app::damaged_settings_line(args[0], *problem));
    const km::app::SettingsValues values = km::app::settings_values(settings);
    km::app::save_settings(std::filesystem::path(args[1]), settings, values);
    return 0;
}

const kmdev::Register settings_registered{settings_command};

}  // namespace
