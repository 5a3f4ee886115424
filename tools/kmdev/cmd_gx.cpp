// Runs geometry commands from a text file through the geometry engine's command FIFO and prints
// the polygon list. One command a line: the command and its parameter words, in hexadecimal
// (an optional 0x prefix); text after '#' is a comment.

#include "guest/gx.hpp"
#include "guest/gx_script.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"

namespace {

void print_polygons(const std::vector<km::GxPolygon>& polygons) {
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        const km::GxPolygon& p = polygons[i];
        fmt::print("polygon {}: attr {:#010x}, teximage {:#010x}, pltt_base {:#x}\n", i,
                   p.polygon_attr, p.teximage_param, p.pltt_base);
        for (const km::GxVertex& v : p.vertices)
            fmt::print("  position ({}, {}, {}, {}) texcoord ({}, {}) colour ({}, {}, {})\n", v.x,
                       v.y, v.z, v.w, v.s, v.t, v.r, v.g, v.b);
    }
}

int run_gx(const kmdev::Args& args);
const kmdev::Command gx_command{"gx", "FILE", run_gx};

int run_gx(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(gx_command);
    auto text = km::read_text_file(args[0]);
    if (!text) return kmdev::fail(text.error().text);

    const auto commands = km::parse_gx_script(*text);
    if (!commands) return kmdev::fail(commands.error().text);
    km::GeometryEngine engine = km::new_geometry_engine();
    km::run_gx_script(engine, *commands);

    const km::PolygonList& list = engine.list;
    fmt::print("list {}: {} polygons, viewport ({}, {}, {}, {}), swap {:#x}\n",
               engine.list_identity, list.polygons.size(), list.viewport.x1, list.viewport.y1,
               list.viewport.x2, list.viewport.y2, list.swap_param);
    print_polygons(list.polygons);
    if (!engine.building.empty()) {
        fmt::print("building: {} polygons\n", engine.building.size());
        print_polygons(engine.building);
    }
    return 0;
}

const kmdev::Register registered_gx{gx_command};

}  // namespace
