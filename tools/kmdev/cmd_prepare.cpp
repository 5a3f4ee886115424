// kmdev prepare: the first run's preparation of the game's files in a data folder, with the
// platform's boxes and dialogs, as the program does it at start.

#include "app/first_run.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"

namespace {

int run_prepare(const kmdev::Args& args);

const kmdev::Command prepare_command{"prepare", "DATA [--translation FILE]", run_prepare};

// Prints the content folder, or the error text (exit 1).
int run_prepare(const kmdev::Args& args) {
    if (args.size() != 1 && !(args.size() == 3 && args[1] == "--translation"))
        return kmdev::usage(prepare_command);
    km::Bytes translation;
    if (args.size() == 3) {
        auto read = km::read_file(args[2]);
        if (!read) return kmdev::fail(read.error().text);
        translation = std::move(*read);
    }
    const auto content = km::app::prepare_content(args[0], translation);
    if (!content) return kmdev::fail(content.error().text);
    fmt::print("{}\n", content->string());
    return 0;
}

const kmdev::Register registered_prepare{prepare_command};

}  // namespace
