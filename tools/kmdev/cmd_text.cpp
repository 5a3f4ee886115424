// The translated text's proportional widths as the machine would build them.

#include "kmdev.hpp"
#include "natives/text_data.hpp"

namespace {

int run_text_widths(const kmdev::Args& args);

const kmdev::Command text_widths_command{"text-widths", "CONTENT", run_text_widths};

// "FONT CODE FIRST LAST" for every pair, the columns as signed numbers; "no widths" when the
// patch asks for none; a missing or damaged font is an error.
int run_text_widths(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(text_widths_command);
    const auto read = km::read_proportional_widths(args[0]);
    if (!read) return kmdev::fail(read.error().text);
    const auto& widths = *read;
    if (!widths) {
        fmt::print("no widths\n");
        return 0;
    }
    std::string out;
    for (std::size_t font = 0; font < km::proportional_font_count; ++font) {
        for (km::u32 code = km::proportional_first_code; code <= km::proportional_last_code;
             ++code) {
            const km::InkPair pair = km::ink_pair(*widths, font, code);
            fmt::format_to(std::back_inserter(out), "{} {} {} {}\n", font, code, pair.first,
                           pair.last);
        }
    }
    fmt::print("{}", out);
    return 0;
}

const kmdev::Register registered_text_widths{text_widths_command};

}  // namespace
