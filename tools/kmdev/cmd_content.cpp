// The content store: the cartridge check, the code stage and the static image.

#include <charconv>

#include "content/code_images.hpp"
#include "content/rom.hpp"
#include "content/static_image.hpp"
#include "kmdev.hpp"
#include "platform/files.hpp"

namespace {

// Registers three kmdev commands over a cartridge dump and a content folder's static image.
// rom-check reads the dump, validates it with check_rom and prints its title, game code, SHA-1 and
// size. code-images validates the dump the same way, writes the code images into a staging folder
// for DEST/engine and commits that folder only after the writes succeeded. static-read parses a
// hex address and a decimal-or-other number length, loads the static image and writes that byte
// range to standard output once both its start and its end are inside the image.
int run_rom_check(const kmdev::Args& args);
int run_code_images(const kmdev::Args& args);
int run_static_read(const kmdev::Args& args);

const kmdev::Command rom_check_command{"rom-check", "DUMP", run_rom_check};
const kmdev::Command code_images_command{"code-images", "DUMP DEST", run_code_images};
const kmdev::Command static_read_command{"static-read", "CONTENT ADDRESS LENGTH", run_static_read};

int run_rom_check(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(rom_check_command);
    auto dump = km::read_file(args[0]);
    if (!dump) return kmdev::fail(dump.error().text);
    auto info = km::check_rom(*dump);
    if (!info) return kmdev::fail(info.error().display());
    fmt::print("title: {}\ngame_code: {}\nsha1: {}\nsize: {}\n", info->title, info->game_code,
               info->sha1, info->size);
    return 0;
}

int run_code_images(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(code_images_command);
    auto dump = km::read_file(args[0]);
    if (!dump) return kmdev::fail(dump.error().text);
    // The dump is checked before any staging folder is created, so a dump that check_rom rejects
    // never touches DEST.
    if (auto info = km::check_rom(*dump); !info) return kmdev::fail(info.error().display());
    // DEST/engine is replaced whole, as the extraction does it.
    auto staged = km::StagingFolder::create(km::fs::path(args[1]) / "engine", km::memory_map_name);
    if (!staged) return kmdev::fail(staged.error().text);
    auto written = km::write_code_images(*dump, staged->path());
    if (!written) return kmdev::fail(written.error().display());
    // Commit is the last step: any failure in write_code_images returns before it, and the staged
    // images are not committed.
    if (auto committed = staged->commit(); !committed) return kmdev::fail(committed.error().text);
    return 0;
}

// A hexadecimal address, with or without the 0x prefix.
bool parse_hex_address(std::string_view text, std::uint32_t& value) {
    // The prefix is dropped before the empty check, so "0x" alone is rejected. Example: "0x2000"
    // and "2000" both give 0x2000, while "20g0" fails because from_chars stops at the g.
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // A value wider than 32 bits makes from_chars report out of range, so it fails here instead of
    // wrapping.
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

int run_static_read(const kmdev::Args& args) {
    if (args.size() != 3) return kmdev::usage(static_read_command);
    std::uint32_t address = 0;
    std::uint64_t length = 0;
    if (!parse_hex_address(args[1], address) || !kmdev::parse_number(args[2], length))
        return kmdev::usage(static_read_command);
    auto image = km::load_static_image(args[0]);
    if (!image) return kmdev::fail(image.error().text);
    // Checking one byte first tells a start outside the image apart from a range that only runs
    // past its end, and each gets its own message.
    if (!km::static_contains(*image, address, 1))
        return kmdev::fail(fmt::format("address {:#x} outside the static image", address));
    if (!km::static_contains(*image, address, length))
        return kmdev::fail(
            fmt::format("{} bytes from {:#x} run past the static image", length, address));
    // The 64-bit length is narrowed to 32 bits only here, after static_contains has accepted the
    // full range.
    kmdev::write_stdout(km::static_read_bytes(*image, address, static_cast<std::uint32_t>(length)));
    return 0;
}

const kmdev::Register registered_content[] = {kmdev::Register(rom_check_command),
                                              kmdev::Register(code_images_command),
                                              kmdev::Register(static_read_command)};

}  // namespace
