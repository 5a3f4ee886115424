// Runs geometry commands from a text file through the geometry engine's command FIFO and prints
// the polygon list. One command a line: the command and its parameter words, in hexadecimal
// (an optional 0x prefix); text after '#' is a comment.

#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include "guest/gx.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"

namespace {

bool parse_hex(std::string_view text, std::uint64_t& value) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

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

    km::GeometryEngine engine = km::new_geometry_engine();
    std::istringstream lines(*text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream tokens(line);
        std::vector<std::uint64_t> words;
        for (std::string token; tokens >> token;) {
            std::uint64_t value = 0;
            if (!parse_hex(token, value) || value > 0xFFFFFFFF)
                return kmdev::fail(
                    fmt::format("line {}: not a hexadecimal word: {}", number, token));
            words.push_back(value);
        }
        if (words.empty()) continue;
        if (words[0] > 0xFF)
            return kmdev::fail(fmt::format("line {}: not a command: {:#x}", number, words[0]));
        const auto command = static_cast<std::uint8_t>(words[0]);
        const std::uint64_t wanted = km::gx_param_count(command);
        if (words.size() - 1 != wanted)
            return kmdev::fail(fmt::format("line {}: command {:#04x} takes {} parameters, not {}",
                                           number, command, wanted, words.size() - 1));
        km::gx_fifo_write(engine, command);
        for (std::size_t i = 1; i < words.size(); ++i)
            km::gx_fifo_write(engine, static_cast<std::uint32_t>(words[i]));
    }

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

const kmdev::Register registered{gx_command};

}  // namespace
