#include "app/first_run.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "content/extract.hpp"
#include "content/patchfile.hpp"
#include "content/rom.hpp"
#include "content/sha1.hpp"
#include "nitro/assetindex.hpp"
#include "platform/dialogs.hpp"
#include "platform/files.hpp"

namespace km::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view translation_name = "the built-in translation";

// The size of a cartridge header; check_rom refuses anything smaller.
constexpr std::size_t header_size = 0x4000;

bool content_is_current(const fs::path& content) {
    const auto manifest = read_manifest(content);
    return manifest && manifest->extractor_version > 5 && has_extracted_files(content);
}

// Why the file is not the game, read from its size and header alone, so that a large file
// chosen by mistake is refused without reading it whole; nothing when they are the game's.
// A file that cannot be opened is left to the whole read, which words the failure.
std::optional<ExtractError> refusal_from_header(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<u8> header(header_size);
    in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
    header.resize(static_cast<std::size_t>(in.gcount()));
    if (auto checked = check_rom(header); !checked) return checked.error();
    return std::nullopt;
}

// The content and patch folders in the data folder are the program's own: one that lost the
// file that marks it (a record deleted by hand) is marked again, so that the extraction and the
// translation, which replace only folders they made, may replace it.
void claim_own_folder(const fs::path& folder, std::string_view marker) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    if (fs::exists(fs::symlink_status(folder / marker, ec))) return;
    (void)write_file_whole(folder / marker, std::string_view());
}

}  // namespace

Status choose_game_file(const fs::path& content, std::string_view reason) {
    const std::string question = fmt::format(
        "{}\n\nChoose your Kalimora+ game file (the .nds dump of your own cartridge). It is read "
        "once into the game's folder; nothing is changed in it.",
        reason);
    if (!confirm_box("Kalimora+", question)) return fail_text(std::string(no_game_file_chosen));
    const std::vector<FileFilter> filters = {{"Nintendo DS ROM", {"nds", "NDS"}}};
    for (;;) {
        const auto chosen = open_file_dialog("Choose your Kalimora+ game file", filters);
        if (!chosen) return fail_text(std::string(no_game_file_chosen));

        std::optional<ExtractError> refusal = refusal_from_header(*chosen);
        Bytes dump;
        if (!refusal) {
            auto read = read_file_or_reason(*chosen);
            if (!read) return fail("{}: {}", chosen->string(), error_text(read.error()));
            dump = std::move(*read);
            if (auto checked = check_rom(dump); !checked) refusal = checked.error();
        }
        if (refusal) {
            error_box("Not Kalimora+",
                      fmt::format("{}.\n\nChoose the file of Kalimora+ (the Japanese release, "
                                  "game code QMRJ).",
                                  refusal->display()));
            continue;
        }

        fmt::print(stderr, "reading {} into {}\n", chosen->string(), content.string());
        if (auto extracted = extract_game(dump, content, progress_printer()); !extracted)
            return fail_text(extracted.error().display());
        return write_asset_index(content);
    }
}

Result<fs::path> prepare_content(const fs::path& data_folder,
                                 std::span<const std::uint8_t> translation) {
    std::error_code ec;
    fs::create_directories(data_folder, ec);
    if (ec) return fail("{}: {}", data_folder.string(), error_text(ec));

    const fs::path content = data_folder / "content";
    claim_own_folder(content, manifest_name);
    if (!read_manifest(content)) {
        KM_CHECK(choose_game_file(content, welcome_reason));
    } else if (!content_is_current(content)) {
        KM_CHECK(choose_game_file(content, outdated_reason));
    }
    if (translation.empty()) return content;

    const fs::path patch = data_folder / "patch";
    const std::string digest = sha1_hex(translation);
    const fs::path record = patch / translation_record_name;
    if (const auto recorded = read_text_file(record);
        recorded && *recorded == digest && fs::exists(patch / "fs", ec))
        return content;
    claim_own_folder(patch, translation_record_name);

    fmt::print(stderr, "applying the translation ({})\n", translation_name);
    const auto applied =
        apply_translation(content, translation, patch, [](std::string_view, u64, u64) {});
    if (!applied) return fail("The translation could not be applied: {}", applied.error().text);
    return content;
}

}  // namespace km::app
