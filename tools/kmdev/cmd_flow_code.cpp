// The constants of the game's screen flow as read from a content folder's code image: every
// literal word and both overlay tables.

#include <span>

#include "content/static_image.hpp"
#include "kmdev.hpp"
#include "natives/flow/flow_code.hpp"

namespace {

// Registers flow-code, which loads a content folder's static image, reads the screen-flow
// constants from it and prints them. Four lists of words print as a hex address and value per
// line, then the overlay load and unload tables print one entry per line with the table name,
// index, entry kind and hex value.
int run_flow_code(const kmdev::Args& args);

const kmdev::Command flow_code_command{"flow-code", "CONTENT", run_flow_code};

void print_words(std::span<const km::FlowWord> words) {
    for (const km::FlowWord& word : words) fmt::print("{:#x} {:#x}\n", word.address, word.value);
}

void print_table(std::string_view name, std::span<const km::JumpEntry> entries) {
    // Entries are numbered from 0 in table order, so a line "load 2 ..." is the third entry of
    // overlay_load.
    for (std::size_t i = 0; i < entries.size(); ++i)
        fmt::print("{} {} {} {:#x}\n", name, i, entries[i].kind, entries[i].value);
}

int run_flow_code(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(flow_code_command);
    const auto image = km::load_static_image(args[0]);
    if (!image) return kmdev::fail(image.error().text);
    const auto code = km::read_flow_code(*image);
    if (!code) return kmdev::fail(code.error().text);
    print_words(code->screen_words);
    print_words(code->top_run_words);
    print_words(code->scene_run_words);
    print_words(code->save_select_words);
    print_table("load", code->overlay_load);
    print_table("unload", code->overlay_unload);
    return 0;
}

const kmdev::Register registered_flow_code{flow_code_command};

}  // namespace
