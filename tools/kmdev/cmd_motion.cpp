// kmdev motion CONTENT [--request U:M[:BLEND] ...] --updates N: the heroine's motion controller
// on a content folder, one line per update: the current record, the kind and the weights, then
// record:frame for every active slot.

#include <limits>
#include <vector>

#include "content/static_image.hpp"
#include "kmdev.hpp"
#include "scene/scene_image.hpp"
#include "scene/sim/motion.hpp"

namespace {

int run_motion(const kmdev::Args& args);

const kmdev::Command motion_command{"motion", "CONTENT [--request U:M[:BLEND] ...] --updates N",
                                    run_motion};
const kmdev::Register motion{motion_command};

// When BLEND is left out, a request keeps the blend of 15.
struct Request {
    std::uint64_t update = 0;
    std::int32_t motion = 0;
    std::int32_t blend = 15;
};

// "U:M" or "U:M:BLEND".
bool parse_request(std::string_view text, Request& request) {
    // Without any colon the text is rejected.
    const auto first = text.find(':');
    if (first == std::string_view::npos) return false;
    const auto second = text.find(':', first + 1);
    // Without a second colon, second is npos, so the length wraps and substr takes the rest.
    // "10:3" gives update 10 and motion 3 with blend 15; "10:3:8" gives motion text "3" and blend
    // 8.
    const std::string_view motion = text.substr(first + 1, second - first - 1);
    return kmdev::parse_number(text.substr(0, first), request.update) &&
           kmdev::parse_i32(motion, request.motion) &&
           (second == std::string_view::npos ||
            kmdev::parse_i32(text.substr(second + 1), request.blend));
}

int run_motion(const kmdev::Args& args) {
    if (args.empty()) return kmdev::usage(motion_command);
    std::vector<Request> requests;
    std::optional<std::uint64_t> updates;
    // args[0] is CONTENT. The rest is read as option/value pairs, so a dangling option with no
    // value prints usage.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return kmdev::usage(motion_command);
        if (args[i] == "--request") {
            // The request is appended before it is parsed, but a parse failure ends the command at
            // once.
            if (!parse_request(args[i + 1], requests.emplace_back()))
                return kmdev::usage(motion_command);
        } else if (args[i] == "--updates" && !updates) {
            std::uint64_t count = 0;
            if (!kmdev::parse_number(args[i + 1], count)) return kmdev::usage(motion_command);
            updates = count;
        } else {
            return kmdev::usage(motion_command);
        }
    }
    if (!updates) return kmdev::usage(motion_command);

    const auto image = km::load_static_image(args[0]);
    if (!image) return kmdev::fail(image.error().text);
    // The scene tables of the image are checked before the motion tables are loaded from the
    // folder and the image.
    if (const auto checked = km::scene::check_scene_tables(*image); !checked)
        return kmdev::fail(checked.error().text);
    const auto tables = km::scene::load_motion_tables(args[0], *image);
    if (!tables) return kmdev::fail(tables.error().text);

    km::scene::MotionState state;
    for (std::uint64_t update = 0; update < *updates; ++update) {
        // Requests for an update are started before that update's motion_update, in the order
        // given on the command line.
        for (const Request& request : requests)
            if (request.update == update)
                km::scene::start_motion(state, *tables, request.motion, request.blend);
        km::scene::motion_update(state, *tables);
        km::scene::advance_layers(state, *tables);
        std::string line = fmt::format("{} {} ({},{},{})", state.current, state.kind,
                                       state.weights[0], state.weights[1], state.weights[2]);
        for (const km::scene::MotionSlot& slot : state.slots)
            if (slot.active) line += fmt::format(" {}:{}", slot.record, slot.position >> 12);
        fmt::print("{}\n", line);
    }
    return 0;
}

}  // namespace
