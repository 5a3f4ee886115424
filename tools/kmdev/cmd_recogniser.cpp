// fixture-recogniser DEST: a content folder with the recogniser's stand-in overlay.
// recognise CONTENT STROKES: runs the game's recogniser of a content folder on pen strokes given
// as JSON ([[[a, b], ...], ...]: strokes of points of two values) and prints the twelve result
// values in hexadecimal on one line and their characters on the next ("-" for none).

#include <string>

#include "kmdev.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "scene/dlt.hpp"
#include "support/recogniser_fixture.hpp"

namespace {

int run_fixture_recogniser(const kmdev::Args& args);
int run_recognise(const kmdev::Args& args);

const kmdev::Command fixture_recogniser_command{"fixture-recogniser", "DEST",
                                                run_fixture_recogniser};
const kmdev::Command recognise_command{"recognise", "CONTENT STROKES", run_recognise};

int run_fixture_recogniser(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(fixture_recogniser_command);
    if (auto written = km::test::write_recogniser_fixture(args[0]); !written)
        return kmdev::fail(written.error().text);
    return 0;
}

// A JSON value as one of a point's two values.
bool point_value(const km::Json& value, std::uint16_t& out) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(value.get<std::uint64_t>());
    return true;
}

km::Result<km::scene::Strokes> parse_strokes(const std::string& text) {
    const km::Json json = KM_TRY(km::parse_json(text));
    const auto malformed = [] {
        return km::fail_text("strokes: expected [[[a, b], ...], ...] with values 0 to 65535");
    };
    if (!json.is_array()) return malformed();
    km::scene::Strokes strokes;
    for (const km::Json& stroke : json) {
        if (!stroke.is_array()) return malformed();
        auto& points = strokes.emplace_back();
        for (const km::Json& point : stroke) {
            km::scene::StrokePoint p{};
            if (!point.is_array() || point.size() != 2 || !point_value(point[0], p[0]) ||
                !point_value(point[1], p[1]))
                return malformed();
            points.push_back(p);
        }
    }
    return strokes;
}

int run_recognise(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(recognise_command);
    const auto strokes = parse_strokes(args[1]);
    if (!strokes) return kmdev::fail(strokes.error().text);
    auto recogniser = km::scene::open_recogniser(args[0]);
    if (!recogniser) return kmdev::fail(recogniser.error().text);
    const auto values = km::scene::recognise(*recogniser, *strokes);
    if (!values) return kmdev::fail(values.error().text);
    std::string numbers, chars;
    for (const std::uint16_t value : *values) {
        const auto c = km::scene::recognised_char(value);
        if (!numbers.empty()) {
            numbers += ' ';
            chars += ' ';
        }
        numbers += fmt::format("{:#x}", value);
        chars += c ? km::utf8(*c) : "-";
    }
    fmt::print("{}\n{}\n", numbers, chars);
    return 0;
}

const kmdev::Register fixture_recogniser{fixture_recogniser_command};
const kmdev::Register recognise_registered{recognise_command};

}  // namespace
