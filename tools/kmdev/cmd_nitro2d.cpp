// kmdev oam, screen, cell and sheet: one object's attribute words decoded, and the images of the
// game's 2D files (screens, backdrops, cells, character sheets) written as PNG.

#include <optional>

#include "kmdev.hpp"
#include "nitro/nns2d_cells.hpp"
#include "nitro/nns2d_images.hpp"
#include "platform/files.hpp"
#include "png.hpp"

namespace {

// Four kmdev commands for the game's 2D files. Three of them (screen, cell, sheet) share one path:
// check the arguments, read each file through parse_file and the palette through read_palette,
// render with the km renderers, and write the PNG through write_unless_empty before printing the
// image's size. The palette is held in an optional for the whole command, and palette_of hands the
// renderers a pointer into it, or null for "-". The oam command reads no file: it parses three
// numbers and prints the fields km::decode_oam returns.
template <typename T>
using Parser = km::Result<T> (*)(km::ByteSpan);

// A reading error names the file: the commands read several.
template <typename T>
km::Result<T> parse_file(const std::string& path, Parser<T> parse) {
    // A failed read leaves through KM_TRY without the path prefix that the next lines add to parse
    // errors.
    const km::Bytes bytes = KM_TRY(km::read_file(path));
    auto parsed = parse(bytes);
    // For example, a bad screen file gives "screen.nscr: " followed by the parser's own text.
    if (!parsed) return km::fail("{}: {}", path, parsed.error().text);
    return parsed;
}

// "-" is no palette.
km::Result<std::optional<km::NitroPalette>> read_palette(const std::string& path) {
    // An empty optional, which palette_of turns into a null palette pointer for the renderers.
    if (path == "-") return std::optional<km::NitroPalette>{};
    return std::optional<km::NitroPalette>{KM_TRY(parse_file(path, km::parse_nclr))};
}

const km::NitroPalette* palette_of(const std::optional<km::NitroPalette>& palette) {
    // The pointer refers into the caller's optional, so it is valid only while that optional
    // lives; each command keeps `palette` alive across its render call.
    return palette ? &*palette : nullptr;
}

// An image without pixels is not written.
km::Status write_unless_empty(const std::string& path, const km::RgbaImage& image) {
    // A zero width or height skips the write but still counts as success, so the caller goes on to
    // print the size, such as "0x0".
    if (image.width == 0 || image.height == 0) return {};
    return kmdev::write_image(path, image);
}

int run_oam(const kmdev::Args& args);
const kmdev::Command oam_command{"oam", "A0 A1 A2", run_oam};

int run_oam(const kmdev::Args& args) {
    if (args.size() != 3) return kmdev::usage(oam_command);
    std::uint32_t words[3] = {};
    // Each word must parse as a 32-bit number; the error gives its position 0 to 2 and the text as
    // typed.
    for (std::size_t i = 0; i < 3; ++i)
        if (!kmdev::parse_u32(args[i], words[i]))
            return kmdev::fail(fmt::format("invalid attribute {}: {}", i, args[i]));
    // Decoding can fail as well as the parsing, and its error text is printed as it is.
    const auto o = km::decode_oam(words[0], words[1], words[2]);
    if (!o) return kmdev::fail(o.error().text);
    fmt::print(
        "x={} y={} w={} h={} affine={} colours_256={} flip_h={} flip_v={} tile={} priority={} "
        "palette={} hidden={}\n",
        o->x, o->y, o->width, o->height, o->affine, o->colours_256, o->flip_h, o->flip_v, o->tile,
        o->priority, o->palette, o->hidden ? 1 : 0);
    return 0;
}

int run_screen(const kmdev::Args& args);
const kmdev::Command screen_command{
    "screen", "NCGR NCLR|- NSCR OUT.png [--backdrop | --turned] [--view X Y] [--rotate]",
    run_screen};

int run_screen(const kmdev::Args& args) {
    // The first four arguments are positional, so options are scanned from index 4.
    if (args.size() < 4) return kmdev::usage(screen_command);
    enum class Builder { plain, backdrop, turned } builder = Builder::plain;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> view;
    bool rotate = false;
    for (std::size_t i = 4; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Only one of --backdrop and --turned is taken: once builder is no longer plain, a second
        // one of them falls through to usage.
        if ((option == "--backdrop" || option == "--turned") && builder == Builder::plain) {
            builder = option == "--backdrop" ? Builder::backdrop : Builder::turned;
        } else if (option == "--view" && !view && i + 2 < args.size()) {
            std::uint64_t x = 0, y = 0;
            if (!kmdev::parse_number(args[i + 1], x) || !kmdev::parse_number(args[i + 2], y))
                return kmdev::fail(fmt::format("invalid view: {} {}", args[i + 1], args[i + 2]));
            view.emplace(x, y);
            // Steps past the two values; the loop's own increment then moves to the next option.
            i += 2;
        } else if (option == "--rotate" && !rotate) {
            rotate = true;
        } else {
            // Reached by unknown options and by any option given twice.
            return kmdev::usage(screen_command);
        }
    }
    // All three files are read before any rendering, and the first failure ends the command.
    const auto characters = parse_file(args[0], km::parse_ncgr);
    if (!characters) return kmdev::fail(characters.error().text);
    const auto palette = read_palette(args[1]);
    if (!palette) return kmdev::fail(palette.error().text);
    const auto screen = parse_file(args[2], km::parse_nscr);
    if (!screen) return kmdev::fail(screen.error().text);

    const km::NitroPalette* colours = palette_of(*palette);
    km::RgbaImage image =
        builder == Builder::backdrop ? km::render_nscr(*screen, *characters, colours)
        : builder == Builder::turned ? km::render_screen_turned(*screen, *characters, colours)
                                     : km::render_screen(*screen, *characters, colours);
    // The view is cut before the rotation, so X and Y refer to the unrotated image.
    if (view) image = km::cut_screen_view(image, view->first, view->second);
    if (rotate) image = km::rotate_image(image);
    if (const auto written = write_unless_empty(args[3], image); !written)
        return kmdev::fail(written.error().text);
    // The printed size is the one after cutting and rotating.
    fmt::print("{}x{}\n", image.width, image.height);
    return 0;
}

int run_cell(const kmdev::Args& args);
const kmdev::Command cell_command{"cell", "NCER INDEX NCGR NCLR|- OUT.png", run_cell};

int run_cell(const kmdev::Args& args) {
    if (args.size() != 5) return kmdev::usage(cell_command);
    std::uint64_t index = 0;
    // The index is checked as a number before any file is read.
    if (!kmdev::parse_number(args[1], index))
        return kmdev::fail(fmt::format("invalid cell index: {}", args[1]));
    const auto bank = parse_file(args[0], km::parse_ncer);
    if (!bank) return kmdev::fail(bank.error().text);
    // The range is checked before the character and palette files are read: with three cells,
    // index 3 gives "no cell 3 (the file holds 3)".
    if (index >= bank->cells.size())
        return kmdev::fail(
            fmt::format("no cell {} (the file holds {})", index, bank->cells.size()));
    const auto characters = parse_file(args[2], km::parse_ncgr);
    if (!characters) return kmdev::fail(characters.error().text);
    const auto palette = read_palette(args[3]);
    if (!palette) return kmdev::fail(palette.error().text);

    // Renders from the chosen cell's OAM list and the bank's mapping; the result is an error, an
    // empty value, or an image with its position.
    const auto cell =
        km::render_cell(bank->cells[index].oams, bank->mapping, *characters, palette_of(*palette));
    if (!cell) return kmdev::fail(cell.error().text);
    // An empty cell writes no file, prints "empty" and still ends with success.
    if (!*cell) {
        fmt::print("empty\n");
        return 0;
    }
    const km::RgbaImage& image = (*cell)->image;
    if (const auto written = write_unless_empty(args[4], image); !written)
        return kmdev::fail(written.error().text);
    // left and top are printed as the renderer gives them, next to the image size.
    fmt::print("left={} top={} {}x{}\n", (*cell)->left, (*cell)->top, image.width, image.height);
    return 0;
}

int run_sheet(const kmdev::Args& args);
const kmdev::Command sheet_command{"sheet", "NCGR NCLR|- OUT.png", run_sheet};

int run_sheet(const kmdev::Args& args) {
    if (args.size() != 3) return kmdev::usage(sheet_command);
    const auto characters = parse_file(args[0], km::parse_ncgr);
    if (!characters) return kmdev::fail(characters.error().text);
    const auto palette = read_palette(args[1]);
    if (!palette) return kmdev::fail(palette.error().text);
    // The whole character data is rendered as one sheet; unlike render_cell, this call returns the
    // image directly with no error to check.
    const km::RgbaImage image = km::render_characters(*characters, palette_of(*palette));
    if (const auto written = write_unless_empty(args[2], image); !written)
        return kmdev::fail(written.error().text);
    fmt::print("{}x{}\n", image.width, image.height);
    return 0;
}

// Objects at namespace scope are built in definition order during static initialisation, so every
// command object above exists before its Register is built.
const kmdev::Register registered_nitro2d[] = {
    kmdev::Register(oam_command), kmdev::Register(screen_command), kmdev::Register(cell_command),
    kmdev::Register(sheet_command)};

}  // namespace
