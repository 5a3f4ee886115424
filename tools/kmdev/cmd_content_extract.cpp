// The content folder: extraction, cartridge reads, archives and text resources.

#include "content/archive.hpp"
#include "content/extract.hpp"
#include "content/game_fs.hpp"
#include "content/script.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"

namespace {

// Registers four kmdev commands on dumps, content folders, archives and text resources. extract
// reads a dump and hands it to extract_game with a progress printer. rom-read streams a byte range
// of the cartridge, read through a content folder's game file system, to standard output in 1 MiB
// pieces. unpack extracts an archive into a staging folder and commits it over DEST only after the
// last file. txrc parses a text resource and prints each cell of each row of each table on its own
// line.
int run_extract(const kmdev::Args& args);
int run_rom_read(const kmdev::Args& args);
int run_unpack(const kmdev::Args& args);
int run_txrc(const kmdev::Args& args);

const kmdev::Command extract_command{"extract", "DUMP DEST", run_extract};
const kmdev::Command rom_read_command{"rom-read", "CONTENT OFFSET LENGTH", run_rom_read};
const kmdev::Command unpack_command{"unpack", "ARCHIVE DEST", run_unpack};
const kmdev::Command txrc_command{"txrc", "FILE", run_txrc};

int run_extract(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(extract_command);
    auto dump = km::read_file(args[0]);
    if (!dump) return kmdev::fail(dump.error().text);
    auto extracted = km::extract_game(*dump, args[1], km::progress_printer());
    if (!extracted) return kmdev::fail(extracted.error().display());
    return 0;
}

int run_rom_read(const kmdev::Args& args) {
    if (args.size() != 3) return kmdev::usage(rom_read_command);
    std::uint64_t offset = 0, length = 0;
    // A non-number, or either value above 0xFFFFFFFF, is a usage error rather than a failure
    // message.
    if (!kmdev::parse_number(args[1], offset) || !kmdev::parse_number(args[2], length) ||
        offset > 0xFFFFFFFF || length > 0xFFFFFFFF)
        return kmdev::usage(rom_read_command);
    km::GameFs game_fs = km::open_game_fs(args[0]);
    // In pieces, so a read of the whole cartridge does not hold it twice.
    constexpr std::uint64_t piece = 1 << 20;
    // Example: a length of 2,500,000 bytes is written as pieces of 1,048,576, 1,048,576 and
    // 402,848 bytes; a length of 0 writes nothing.
    for (std::uint64_t done = 0; done < length; done += piece)
        kmdev::write_stdout(
            km::read_rom_bytes(game_fs, offset + done, std::min(piece, length - done)));
    return 0;
}

int run_unpack(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(unpack_command);
    auto archive = km::read_file(args[0]);
    if (!archive) return kmdev::fail(archive.error().text);
    // Unpacked beside DEST first, which it replaces only when the whole archive is out; the
    // empty marker file it leaves lets a later unpack replace the folder again.
    auto staged = km::StagingFolder::create(args[1], ".unpacked");
    if (!staged) return kmdev::fail(staged.error().text);
    // unpack_archive counts the files it writes into this; the count is printed only once the
    // commit succeeded.
    std::uint64_t files = 0;
    auto unpacked = km::unpack_archive(*archive, staged->path(), files);
    // On failure the staged folder is not committed, so DEST keeps what it held.
    if (!unpacked) return kmdev::fail(unpacked.error().display_for_file());
    if (auto committed = staged->commit(); !committed) return kmdev::fail(committed.error().text);
    fmt::print("files: {}\n", files);
    return 0;
}

// A cell on one line: line breaks and backslashes escaped.
std::string cell_line(const std::string& text) {
    // Backslashes are doubled so that an escaped line break, a backslash then n, cannot be
    // confused with a literal backslash followed by n in the text.
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\\') {
            line += "\\\\";
        } else {
            line.push_back(c);
        }
    }
    return line;
}

int run_txrc(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(txrc_command);
    auto bytes = km::read_file(args[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    auto resource = km::parse_txrc(*bytes);
    if (!resource) return kmdev::fail(resource.error().text);
    // Tables, rows and cells are numbered from 0 and nested by indentation, two spaces per level.
    for (std::size_t t = 0; t < resource->tables.size(); ++t) {
        fmt::print("table {}\n", t);
        for (std::size_t r = 0; r < resource->tables[t].size(); ++r) {
            fmt::print("  row {}\n", r);
            // A cell for which txrc_cell_text gives no value prints as the empty string, the same
            // as an empty cell.
            for (std::size_t c = 0; c < resource->tables[t][r].size(); ++c)
                fmt::print("    cell {}: {}\n", c,
                           cell_line(km::txrc_cell_text(*resource, t, r, c).value_or("")));
        }
    }
    return 0;
}

const kmdev::Register registered_content_extract[] = {
    kmdev::Register(extract_command), kmdev::Register(rom_read_command),
    kmdev::Register(unpack_command), kmdev::Register(txrc_command)};

}  // namespace
