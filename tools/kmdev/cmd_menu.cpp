// The menu strip laid out headless, with the program's font and its own layout code: where
// each menu title (and, with a menu named, each row of that menu once opened by a click on its
// title) lies in a window of the given width, so that a test can click where a player would.

#include <cmath>

#include "app/menu.hpp"
#include "app/menu_strip.hpp"
#include "kmdev.hpp"

namespace {

int run_menu_layout(const kmdev::Args& args);

const kmdev::Command menu_layout_command{"menu-layout", "WIDTH [MENU]", run_menu_layout};

int run_menu_layout(const kmdev::Args& args) {
    float width = 0;
    if (args.empty() || args.size() > 2 || !kmdev::parse_float(args[0], width) || width < 1)
        return kmdev::usage(menu_layout_command);
    const km::app::SettingsValues defaults;
    km::app::MenuItems menu = km::app::build_menu(defaults, defaults.keys, true, {});
    auto layout = km::app::strip_layout(menu, width, args.size() == 2 ? args[1] : "");
    if (!layout) return kmdev::fail(layout.error().text);
    for (const km::app::StripBox& box : *layout)
        fmt::print("{} {} {} {} {}\n", std::lround(box.x), std::lround(box.y),
                   std::lround(box.width), std::lround(box.height), box.label);
    return 0;
}

const kmdev::Register registered_menu_layout{menu_layout_command};

}  // namespace
