// kmdev data-folder: where the program keeps its files on this system.

#include "kmdev.hpp"
#include "platform/paths.hpp"

namespace {

int run_data_folder(const kmdev::Args& args);

const kmdev::Command data_folder_command{"data-folder", "", run_data_folder};

// The folder, or "none" when the environment names no user folder.
int run_data_folder(const kmdev::Args& args) {
    if (!args.empty()) return kmdev::usage(data_folder_command);
    const auto folder = km::data_folder();
    fmt::print("{}\n", folder ? folder->string() : "none");
    return 0;
}

const kmdev::Register registered_data_folder{data_folder_command};

}  // namespace
