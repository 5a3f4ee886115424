// The game's save image: copies of its blocks, written and read back, and the blocks and
// summary fields the scene player reads through the save block maps.

#include <optional>

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "scene/save_fields.hpp"
#include "scene/save_image.hpp"
#include "scene/save_maps.hpp"

namespace {

using km::scene::BlockKind;

// Declared ahead because save_command names run_save, and run_save in turn hands save_command to
// kmdev::usage.
int run_save(const kmdev::Args& args);

const kmdev::Command save_command{
    "save",
    "new FILE | put FILE KIND INDEX PACKED | get FILE KIND INDEX OUT | copies FILE | "
    "blocks FILE [--maps M] | summary FILE [--maps M]",
    run_save};

// A block kind with an index that read_entry has already checked against that kind's layout.
struct Entry {
    BlockKind kind;
    std::uint32_t index;
};

// Returns nullopt when the letter names no kind, the index does not parse, or the index is at or
// past the layout's entry count. For example, if a kind has 4 entries, index 3 is accepted and 4
// is rejected. Callers treat nullopt as a usage error.
std::optional<Entry> read_entry(const std::string& kind_text, const std::string& index_text) {
    const auto kind = km::scene::block_kind_of_letter(kind_text);
    std::uint32_t index = 0;
    if (!kind || !kmdev::parse_u32(index_text, index) ||
        index >= km::scene::block_layout(*kind).entries)
        return std::nullopt;
    return Entry{*kind, index};
}

// One line per copy, in the form "{letter}{index} copy{copy} @{offset} L={length} serial
// {serial}". It is shared by put, which prints the copy it wrote, and by copies, which prints
// every copy.
std::string copy_line(BlockKind kind, std::uint32_t index, const km::scene::SaveCopy& copy) {
    return fmt::format("{}{} copy{} @{} L={} serial {}\n", km::scene::block_letter(kind), index,
                       copy.copy, copy.offset, copy.length, copy.serial);
}

// Handles "put FILE KIND INDEX PACKED". It places the PACKED file's bytes into the image in
// memory, then rewrites the whole FILE.
int run_put(const kmdev::Args& args) {
    const auto entry = read_entry(args[2], args[3]);
    if (!entry) return kmdev::usage(save_command);
    auto image = km::scene::read_save_file(args[1]);
    if (!image) return kmdev::fail(image.error().text);
    const auto packed = km::read_file(args[4]);
    if (!packed) return kmdev::fail(packed.error().text);
    const auto copy = km::scene::write_block(*image, entry->kind, entry->index, *packed);
    if (!copy) return kmdev::fail(copy.error().text);
    // FILE is written only after write_block succeeds, so a failed block write leaves the file on
    // disk untouched.
    if (const auto written = km::scene::write_save_file(args[1], *image); !written)
        return kmdev::fail(written.error().text);
    fmt::print("{}", copy_line(entry->kind, entry->index, *copy));
    return 0;
}

// Handles "get FILE KIND INDEX OUT". If read_block finds nothing, it fails with "absent" and OUT
// is never created.
int run_get(const kmdev::Args& args) {
    const auto entry = read_entry(args[2], args[3]);
    if (!entry) return kmdev::usage(save_command);
    const auto image = km::scene::read_save_file(args[1]);
    if (!image) return kmdev::fail(image.error().text);
    const auto block = km::scene::read_block(*image, entry->kind, entry->index);
    if (!block) return kmdev::fail("absent");
    if (const auto written = km::write_file_whole(args[4], *block); !written)
        return kmdev::fail(written.error().text);
    return 0;
}

// Walks every kind and every index its layout allows, and prints each copy that list_copies
// reports. Indices with no copies print nothing.
int run_copies(const std::string& path) {
    const auto image = km::scene::read_save_file(path);
    if (!image) return kmdev::fail(image.error().text);
    for (const BlockKind kind : km::scene::block_kinds)
        for (std::uint32_t index = 0; index < km::scene::block_layout(kind).entries; ++index)
            for (const auto& copy : km::scene::list_copies(*image, kind, index))
                fmt::print("{}", copy_line(kind, index, copy));
    return 0;
}

// The save's blocks, through the maps of "--maps M" or the built-in ones.
km::Result<km::scene::SaveBlocks> load_blocks(const kmdev::Args& args) {
    // Two arguments means no --maps. Otherwise run_save's maps_form check has made sure that
    // args[2] is "--maps" and args[3] is M. KM_TRY returns a read or parse error straight to the
    // caller.
    if (args.size() == 2) return km::scene::load_save_file(args[1]);
    const auto text = KM_TRY(km::read_text_file(args[3]));
    const auto maps = KM_TRY(km::scene::parse_save_maps(text));
    return km::scene::load_save_file(maps, args[1]);
}

// Prints one line per kind that has at least one filled slot: the letter, then the filled indices.
// For example, slots 0 and 2 give "A 0 2". Kinds with no filled slot are left out.
int run_blocks(const kmdev::Args& args) {
    const auto blocks = load_blocks(args);
    if (!blocks) return kmdev::fail(blocks.error().text);
    for (const BlockKind kind : km::scene::block_kinds) {
        std::string line;
        for (std::uint32_t index = 0; index < km::scene::block_layout(kind).entries; ++index)
            if (blocks->slot(kind, index)) line += fmt::format(" {}", index);
        if (!line.empty()) fmt::print("{}{}\n", km::scene::block_letter(kind), line);
    }
    return 0;
}

// Prints eleven numbers on one line: the three volumes, text speed, calendar flag, then the three
// hair_first and the three hair_second values.
int run_summary(const kmdev::Args& args) {
    const auto blocks = load_blocks(args);
    if (!blocks) return kmdev::fail(blocks.error().text);
    const auto summary = km::scene::save_summary(*blocks);
    if (!summary) return kmdev::fail(summary.error().text);
    fmt::print("{} {} {} {} {} {} {} {} {} {} {}\n", summary->volumes[0], summary->volumes[1],
               summary->volumes[2], summary->text_speed, summary->calendar_flag,
               summary->hair_first[0], summary->hair_first[1], summary->hair_first[2],
               summary->hair_second[0], summary->hair_second[1], summary->hair_second[2]);
    return 0;
}

int run_save(const kmdev::Args& args) {
    // With no arguments the verb is empty, matches no branch and ends in usage.
    const std::string verb = args.empty() ? "" : args[0];
    // "new FILE" writes a fresh image over whatever FILE holds.
    if (verb == "new" && args.size() == 2) {
        if (const auto written = km::scene::write_save_file(args[1], km::scene::new_save_image());
            !written)
            return kmdev::fail(written.error().text);
        return 0;
    }
    if (verb == "put" && args.size() == 5) return run_put(args);
    if (verb == "get" && args.size() == 5) return run_get(args);
    if (verb == "copies" && args.size() == 2) return run_copies(args[1]);
    // Only "VERB FILE" or "VERB FILE --maps M" qualifies. load_blocks relies on this shape when it
    // indexes args.
    const bool maps_form = args.size() == 2 || (args.size() == 4 && args[2] == "--maps");
    if (verb == "blocks" && maps_form) return run_blocks(args);
    if (verb == "summary" && maps_form) return run_summary(args);
    return kmdev::usage(save_command);
}

// Constructed during static initialisation, which makes "save" known to kmdev.
const kmdev::Register registered_save{save_command};

}  // namespace
