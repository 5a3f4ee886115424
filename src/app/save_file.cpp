/*
 * Loads, writes, imports and exports the battery save file. Loading turns the outcome of a capped
 * read into a `LoadedSave`. With no save it is an erased image; with a readable file it is the
 * file's image plus whatever followed it as a footer. When the file exists but cannot be read, it
 * is an erased image with no file to write, so that file is never overwritten. Writing puts the
 * image and that footer back in one whole-file write synced to disk, and `SaveDebounce` spaces
 * such writes. Import strips the emulator's footer and checks sizes, and install and export read
 * the current save through `current_save`.
 */
#include "app/save_file.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "natives/machine.hpp"

namespace km::app {

namespace fs = std::filesystem;

Bytes erased_save() {
    return Bytes(save_memory_size, 0xFF);
}

std::optional<fs::path> battery_save_path(const std::optional<std::string>& save_arg,
                                          const std::optional<std::string>& content) {
    if (save_arg) return fs::path(*save_arg);
    if (!content) return std::nullopt;
    std::error_code ec;
    // One error code serves both calls. Any failure, an empty result or a root folder yields no
    // path, since a root has no parent to put "saves" beside.
    const fs::path resolved = fs::canonical(fs::absolute(*content, ec), ec);
    if (ec || resolved.empty() || resolved == resolved.root_path()) return std::nullopt;
    const fs::path folder = resolved.parent_path() / "saves";
    fs::create_directories(folder, ec);
    if (ec) return std::nullopt;
    return folder / "kalimora.sav";
}

Result<LoadedSave> load_battery_save(const std::optional<fs::path>& path) {
    // An erased save with no file behind it, so the session never writes one.
    if (!path) return LoadedSave{erased_save(), std::nullopt, std::nullopt};
    fmt::print(stderr, "battery save: {}\n", path->string());
    // The cap is `largest_brought_save`, so a dsv file holding the largest image plus its footer
    // can still be read.
    return loaded_battery_save(*path, read_regular_file(*path, largest_brought_save));
}

Result<LoadedSave> loaded_battery_save(const fs::path& path,
                                       std::expected<Bytes, std::error_code> read) {
    const auto refused = [&](std::string_view reason) {
        return fail("{}: {} It was left as it is.", path.string(), reason);
    };
    // A file that is too large fails before the other cases and is left as it is.
    if (!read && read.error() == FileRefusal::too_large) return refused(too_large_text);
    // No save yet: nothing by that name (or a missing folder on the way to it), something that
    // is no file, or a file that keeps nothing.
    const bool none = read ? read->empty()
                           : read.error() == std::errc::no_such_file_or_directory ||
                                 read.error() == std::errc::not_a_directory ||
                                 read.error() == FileRefusal::not_regular;
    if (none) {
        fmt::print(stderr, "{}: no save yet; starting with an empty one\n", path.string());
        // An empty footer, so the first write creates a plain image file.
        return LoadedSave{erased_save(), SaveFile{path, {}}, std::nullopt};
    }
    // No file here, so `flush_battery_save` never writes over a save this session could not read.
    if (!read)
        return LoadedSave{
            erased_save(), std::nullopt,
            fmt::format("The save cannot be read ({}: {}). The game runs, but the progress of "
                        "this session will not be kept.",
                        path.string(), error_text(read.error()))};
    // The sizes and the emulator's footer as an import takes them; what follows the image is
    // the footer.
    auto image = imported_save_image(*read, path);
    if (!image) return refused(image.error().text);
    // The footer is whatever follows the image: for a dsv file with the mark, 122 bytes; otherwise
    // the image is the whole file and the footer is empty.
    SaveFile file{path,
                  Bytes(read->begin() + static_cast<std::ptrdiff_t>(image->size()), read->end())};
    return LoadedSave{std::move(*image), std::move(file), std::nullopt};
}

Status check_save_writable(const fs::path& path) {
    if (auto writable = check_file_writable(path); !writable)
        return fail(
            "The save cannot be written ({}). The game runs, but the progress of this session "
            "will not be kept.",
            writable.error().text);
    return {};
}

Status write_battery_save(const SaveFile& file, std::span<const std::uint8_t> data) {
    return write_file_whole(
        file.path,
        [&](const FilePieceWriter& write) {
            // The footer is written only after the image was written.
            if (write(data)) write(file.footer);
        },
        Sync::to_disk);
}

void flush_battery_save(const std::optional<SaveFile>& file, std::span<const std::uint8_t> data,
                        bool& dirty) {
    // On failure `dirty` stays set, so the next flush tries again.
    if (!file || !dirty) return;
    if (auto written = write_battery_save(*file, data); !written) {
        fmt::print(stderr, "could not write the save: {}\n", written.error().text);
        return;
    }
    dirty = false;
}

bool SaveDebounce::due(bool dirty, Clock::time_point now) {
    // Due only strictly after two seconds, and `last_check_` moves only when a write is due. For
    // example, starting at 0, a dirty save is not due at 1.5 s, is due at 2.1 s, and is due next
    // only after 4.1 s.
    if (!dirty || now - last_check_ <= std::chrono::seconds(2)) return false;
    last_check_ = now;
    return true;
}

Result<Bytes> imported_save_image(std::span<const std::uint8_t> file, const fs::path& name) {
    std::string extension = name.extension().string();
    // Lowercased, so ".DSV" matches as well as ".dsv".
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = file.size();
    if (extension == ".dsv") {
        // A dsv file must be longer than its footer, and one without the mark is taken whole as
        // the image.
        if (file.size() <= desmume_footer_size) return fail_text(std::string(too_small_text));
        const auto mark = file.last(desmume_footer_mark.size());
        if (std::ranges::equal(mark, desmume_footer_mark, [](std::uint8_t a, char b) {
                return a == static_cast<std::uint8_t>(b);
            }))
            length = file.size() - desmume_footer_size;
    }
    // The bounds apply to the image length, after any footer is removed.
    if (length < smallest_save_image) return fail_text(std::string(too_small_text));
    if (length > largest_save_file) return fail_text(std::string(too_large_text));
    return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
}

fs::path save_backup_path(const fs::path& save_path) {
    fs::path backup = save_path;
    // A path with no extension gets one too: "save" becomes "save.sav.bak".
    backup.replace_extension("sav.bak");
    return backup;
}

Result<Bytes> read_brought_save(const fs::path& path) {
    auto bytes = read_regular_file(path, largest_brought_save);
    if (bytes) return std::move(*bytes);
    // Every read error other than too large becomes `unreadable_text`, without the system's
    // reason.
    if (bytes.error() == FileRefusal::too_large) return fail_text(std::string(too_large_text));
    return fail_text(std::string(unreadable_text));
}

namespace {

// The current save, whole, or why it cannot be had: "{path}: {reason}".
Result<Bytes> current_save(const fs::path& save_path) {
    // Capped at `largest_save_file`.
    auto bytes = read_regular_file(save_path, largest_save_file);
    if (!bytes) return fail("{}: {}", save_path.string(), error_text(bytes.error()));
    return std::move(*bytes);
}

}  // namespace

Status install_imported_save(const fs::path& save_path, std::span<const std::uint8_t> image) {
    const auto unwritten = [](const Error& error) {
        return fail("The save could not be written: {}", error.text);
    };
    std::error_code ec;
    // Only an existing save is backed up, and the backup must be written before the save is
    // replaced.
    if (fs::exists(fs::status(save_path, ec))) {
        // The current save is kept before it is replaced, or not replaced at all.
        const auto current = current_save(save_path);
        if (!current) return unwritten(current.error());
        if (auto kept = write_file_whole(save_backup_path(save_path), *current, Sync::to_disk);
            !kept)
            return unwritten(kept.error());
    }
    // Any error creating the folder is not checked here.
    if (save_path.has_parent_path()) fs::create_directories(save_path.parent_path(), ec);
    if (auto written = write_file_whole(save_path, image, Sync::to_disk); !written)
        return unwritten(written.error());
    return {};
}

Status export_save_copy(const fs::path& save_path, const fs::path& target) {
    std::error_code ec;
    // The existence check comes first, so a missing save gives `no_save_text` rather than a read
    // error.
    if (!fs::exists(fs::status(save_path, ec))) return fail_text(std::string(no_save_text));
    auto bytes = current_save(save_path);
    if (!bytes) return fail("The save could not be written: {}", bytes.error().text);
    if (auto written = write_file_whole(target, *bytes, Sync::to_disk); !written)
        return fail("The save could not be written: {}", written.error().text);
    return {};
}

}  // namespace km::app
