/*
 * Extracts a dump into a content folder. extract_game checks the image and builds everything in a
 * staging folder beside the destination, committing it in place only on success. First
 * walk_file_tables reads the name and allocation tables into a list of files, which are copied raw
 * under fs with index.json; then come the header pieces with rom.json. Next every file goes again
 * under assets, with archives unpacked against one shared budget and scripts descrambled; the code
 * images and the manifest follow. Progress goes through an optional callback.
 */
#include "content/extract.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_set>

#include "content/archive.hpp"
#include "content/code_images.hpp"
#include "content/names.hpp"
#include "content/rom.hpp"
#include "content/script.hpp"
#include "content/text.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace km {
namespace {

using Expected = std::expected<void, ExtractError>;

// Formats a filesystem failure as an I/O error that names the path.
std::unexpected<ExtractError> io_error(const std::filesystem::path& path,
                                       const std::error_code& ec) {
    return std::unexpected(ExtractError::io(fmt::format("{}: {}", path.string(), error_text(ec))));
}

// Folders are created once each.
class FolderMaker {
  public:
    Expected make(const std::filesystem::path& folder) {
        // Keyed by the path's native string; the same folder spelled differently just reaches
        // create_directories again, which does nothing for a folder that exists.
        if (made_.contains(folder.native())) return {};
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return io_error(folder, ec);
        // Recorded only after success, so a folder that failed is tried again on the next call.
        made_.insert(folder.native());
        return {};
    }

  private:
    std::unordered_set<std::string> made_;
};

// Scripts and text resources are stored descrambled: a file named *.sbin or *.txrc that holds
// at least the 8-byte head with either magic.
bool is_scrambled_script(const std::filesystem::path& path, ByteSpan bytes) {
    // Both conditions must hold: the name ends in .sbin or .txrc and the data starts with TXRC or
    // SBIN. A matching extension with other data is written unchanged.
    const auto extension = path.extension();
    if (extension != ".sbin" && extension != ".txrc") return false;
    if (bytes.size() < 8) return false;
    const std::string_view magic(reinterpret_cast<const char*>(bytes.data()), 4);
    return magic == "TXRC" || magic == "SBIN";
}

Expected write_asset(const std::filesystem::path& path, ByteSpan bytes) {
    // Used both for loose files and, as the ArchiveFileWriter given to unpack_archive, for archive
    // entries.
    if (is_scrambled_script(path, bytes))
        return write_extracted_file(path, descramble_script(bytes));
    return write_extracted_file(path, bytes);
}

// The folder path of a cartridge path, made of checked components.
std::filesystem::path relative_path(const std::string& rom_path) {
    // Splits on '/' only and appends each piece as its own component, so the result uses the
    // platform's separator; e.g. data/map/a.bin becomes data, map, a.bin. The components were
    // checked by is_safe_file_name during the table walk.
    std::filesystem::path path;
    std::size_t from = 0;
    while (true) {
        const std::size_t slash = rom_path.find('/', from);
        path /=
            rom_path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return path;
}

// Recursive walk of the name table: `fnt` and `fat` are the tables' offsets in the dump, `entered`
// holds the folder indices already visited, and `files` collects each file found.
struct TableWalk {
    ByteSpan dump;
    u64 fnt = 0;
    u64 fat = 0;
    std::set<u32> entered;
    std::vector<RomFile> files;

    Expected walk(u32 folder_id, const std::string& prefix, int depth) {
        // A folder id keeps its index in the low 12 bits, so the root 0xF000 has index 0. Entering
        // an index twice, or going 33 levels deep, is reported as a loop.
        if (depth >= 33 || !entered.insert(folder_id & 0xFFF).second)
            return damaged("directory loop");
        // Each folder has an 8-byte record: a u32 offset of its entries relative to the table,
        // then the u16 id of its first file.
        const u64 record = fnt + 8 * u64{folder_id & 0xFFF};
        if (!fits(dump.size(), record, 8)) return damaged("name table cut short");
        u64 at = fnt + load_u32(dump.data() + record);
        u32 next_id = load_u16(dump.data() + record + 4);
        while (true) {
            if (at >= dump.size()) return damaged("name table cut short");
            // Each entry starts with one byte: 0 ends the folder, the low 7 bits give the name
            // length, and bit 7 marks a subfolder whose u16 id follows the name.
            const u8 head = dump[at++];
            if (head == 0) return {};
            const u64 length = head & 0x7F;
            if (!fits(dump.size(), at, length)) return damaged("name table cut short");
            const std::string name = latin1_text(dump.subspan(at, length));
            at += length;
            if (!is_safe_file_name(name))
                return damaged(fmt::format("bad file name {}", shown_name(prefix + name)));
            if (head & 0x80) {
                if (!fits(dump.size(), at, 2)) return damaged("name table cut short");
                const u32 sub = load_u16(dump.data() + at);
                at += 2;
                if (auto walked = walk(sub, prefix + name + "/", depth + 1); !walked) return walked;
                continue;
            }
            // Files take consecutive ids, starting at the folder's first file id, in the order
            // listed; subfolders take none.
            const u32 id = next_id++;
            if (id >= max_files)
                return damaged(fmt::format("{}{} outside the image", prefix, name));
            // Caps the list at max_files across all folders together.
            if (files.size() >= max_files) return damaged("name table too large");
            const u64 entry = fat + 8 * u64{id};
            if (!fits(dump.size(), entry, 8))
                return damaged(fmt::format("{}{} outside the image", prefix, name));
            const u32 start = load_u32(dump.data() + entry),
                      end = load_u32(dump.data() + entry + 4);
            if (end < start || end > dump.size())
                return damaged(fmt::format("{}{} outside the image", prefix, name));
            // The id fits in u16 because it is below max_files, 0xF000.
            files.push_back({prefix + name, start, end, static_cast<u16>(id)});
        }
    }
};

struct HeaderPiece {
    const char* name;
    u64 offset_field;  // header word holding the ROM offset (or none: offset 0)
    u64 length_field;  // header word holding the length (or none: the fixed length)
    u32 fixed_length;
};
constexpr u64 none = ~u64{0};
constexpr HeaderPiece header_pieces[] = {
    {"header.bin", none, none, 0x4000},  {"fnt.bin", 0x40, 0x44, 0},
    {"fat.bin", 0x48, 0x4C, 0},          {"ovt9.bin", 0x50, 0x54, 0},
    {"signature.bin", 0x80, none, 0x88}, {"arm9.bin", 0x20, 0x2C, 0},
};

}  // namespace

ProgressCallback progress_printer() {
    // Prints a line only when the text differs from the previous one, so a stage reported many
    // times prints once; the counts are ignored.
    return [last = std::string()](std::string_view text, u64, u64) mutable {
        if (text == last) return;
        last = text;
        fmt::print(stderr, "  {}\n", text);
    };
}

std::expected<std::vector<RomFile>, ExtractError> walk_file_tables(ByteSpan dump) {
    const auto fnt = read_u32_at(dump, 0x40), fat = read_u32_at(dump, 0x48),
               fat_size = read_u32_at(dump, 0x4C);
    // The name table's start must lie in the dump and the whole allocation table must fit; single
    // entries are checked again during the walk.
    if (!fnt || !fat || !fat_size || *fnt >= dump.size() || !fits(dump.size(), *fat, *fat_size))
        return damaged("file tables outside the image");
    TableWalk walk{dump, *fnt, *fat, {}, {}};
    // The walk starts at the root folder id, 0xF000.
    if (auto walked = walk.walk(0xF000, "", 0); !walked) return std::unexpected(walked.error());
    return std::move(walk.files);
}

std::expected<void, ExtractError> extract_game(ByteSpan dump,
                                               const std::filesystem::path& destination,
                                               const ProgressCallback& progress) {
    // Wraps the optional callback so that each stage can report without checking for it.
    const auto report = [&](std::string_view text, u64 done, u64 total) {
        if (progress) progress(text, done, total);
    };
    auto info = check_rom(dump);
    if (!info) return std::unexpected(info.error());

    // Built beside the destination under a name of its own, which is removed again unless the
    // whole folder takes the destination's place.
    auto staged = StagingFolder::create(destination, manifest_name);
    // Staging errors arrive as a plain error and are rewrapped as I/O errors.
    if (!staged) return std::unexpected(ExtractError::io(staged.error().text));
    const std::filesystem::path& staging = staged->path();

    auto files = walk_file_tables(dump);
    if (!files) return std::unexpected(files.error());
    const u64 count = files->size();
    FolderMaker folders;
    const std::filesystem::path fs_folder = staging / "fs";
    if (auto made = folders.make(fs_folder); !made) return made;
    Json index = Json::array();
    // First pass: every file is copied raw, and its row in index.json is [file id, cartridge path,
    // start, end].
    for (u64 i = 0; i < count; ++i) {
        const RomFile& file = (*files)[i];
        const std::filesystem::path path = fs_folder / relative_path(file.rom_path);
        if (auto made = folders.make(path.parent_path()); !made) return made;
        if (auto written =
                write_extracted_file(path, dump.subspan(file.start, file.end - file.start));
            !written)
            return written;
        index.push_back({file.file_id, file.rom_path, file.start, file.end});
        // Reports every 64th file, starting with the first.
        if (i % 64 == 0) report("Copying game files", i, count);
    }
    if (auto written =
            write_extracted_file(fs_folder / "index.json", json_text(index, JsonStyle::Compact));
        !written)
        return written;

    Json pieces = Json::object();
    for (const HeaderPiece& piece : header_pieces) {
        // A header word that cannot be read counts as 0, giving offset 0 or an empty piece rather
        // than an error.
        const u64 offset =
            piece.offset_field == none ? 0 : read_u32_at(dump, piece.offset_field).value_or(0);
        const u64 length = piece.length_field == none
                               ? piece.fixed_length
                               : read_u32_at(dump, piece.length_field).value_or(0);
        if (offset > dump.size()) return damaged(fmt::format("{} outside the image", piece.name));
        // Pieces are cut at the dump's end, but rom.json still records the length asked for; e.g.
        // header.bin asks for 0x4000 bytes, so a shorter dump writes fewer bytes than recorded.
        const u64 end = std::min<u64>(offset + length, dump.size());
        if (auto written =
                write_extracted_file(fs_folder / piece.name, dump.subspan(offset, end - offset));
            !written)
            return written;
        pieces[piece.name] = {offset, length};
    }
    if (auto written =
            write_extracted_file(fs_folder / "rom.json", json_text(pieces, JsonStyle::Compact));
        !written)
        return written;

    const std::filesystem::path assets = staging / "assets";
    if (auto made = folders.make(assets); !made) return made;
    // Counts only files written out of archives, not loose assets; the manifest receives it as the
    // entry count.
    u64 entries = 0;
    // One budget for all the dump's archives.
    ArchiveBudget budget = archive_budget(dump.size());
    const ArchiveFileWriter archive_writer = write_asset;
    // Second pass over the same files: an archive goes to a folder named by the file's path, and
    // anything else is written as an asset.
    for (u64 i = 0; i < count; ++i) {
        const RomFile& file = (*files)[i];
        const ByteSpan bytes = dump.subspan(file.start, file.end - file.start);
        const std::filesystem::path path = assets / relative_path(file.rom_path);
        if (is_archive(bytes)) {
            if (auto unpacked = unpack_archive(bytes, path, entries, archive_writer, budget);
                !unpacked)
                return unpacked;
        } else {
            if (auto made = folders.make(path.parent_path()); !made) return made;
            if (auto written = write_asset(path, bytes); !written) return written;
        }
        // Reports every 32nd file.
        if (i % 32 == 0) report("Unpacking archives", i, count);
    }

    report("Reading the game's code", 0, 1);
    // The engine folder is built after the assets; its errors are already ExtractErrors.
    if (auto code = write_code_images(dump, staging / "engine"); !code) return code;
    if (auto manifest = write_manifest(staging, *info, count, entries); !manifest) return manifest;

    // Every return before this point leaves the destination untouched.
    if (auto replaced = staged->commit(); !replaced)
        return std::unexpected(ExtractError::io(replaced.error().text));
    report("Done", 1, 1);
    return {};
}

}  // namespace km
