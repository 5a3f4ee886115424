#pragma once
// The error of the whole extraction: a file-system error, a file that is not the supported
// game, or a damaged dump. Each kind has its display text.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "content/bytes.hpp"

namespace km {

struct ExtractError {
    enum class Kind { Io, NotOurRom, Damaged };

    Kind kind;
    std::string text;  // the payload: the I/O error's text, or the reason

    static ExtractError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static ExtractError not_our_rom(std::string text) { return {Kind::NotOurRom, std::move(text)}; }
    static ExtractError damaged(std::string text) { return {Kind::Damaged, std::move(text)}; }

    // What the player is shown.
    std::string display() const {
        switch (kind) {
            case Kind::NotOurRom:
                return "this is not a Kalimora+ ROM (" + text + ")";
            case Kind::Damaged:
                return "the ROM looks damaged (" + text + ")";
            case Kind::Io:
                break;
        }
        return text;
    }

    // What a developer is shown about one file given on its own (an archive, a compressed
    // file), which is not a dump.
    std::string display_for_file() const {
        if (kind == Kind::Damaged) return "the file looks damaged (" + text + ")";
        return display();
    }

    friend bool operator==(const ExtractError&, const ExtractError&) = default;
};

// A damaged dump (or file) with the reason, as a function returning std::expected fails.
inline std::unexpected<ExtractError> damaged(std::string text) {
    return std::unexpected(ExtractError::damaged(std::move(text)));
}

// Writes one whole file of the extraction's output through the staging writer
// (write_file_whole); a failure is an Io error that names the file and the system's reason.
std::expected<void, ExtractError> write_extracted_file(const std::filesystem::path& path,
                                                       ByteSpan bytes);
std::expected<void, ExtractError> write_extracted_file(const std::filesystem::path& path,
                                                       std::string_view text);

}  // namespace km
