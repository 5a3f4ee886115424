#pragma once
// The translation file: a patch against the game's own files. apply_translation rebuilds each
// translated file from literal bytes and ranges of a reference buffer made from the player's
// extracted files, checks it against its SHA-1 and writes the set into the output folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "content/bytes.hpp"
#include "content/extract.hpp"
#include "platform/json.hpp"

namespace km {

struct TranslationHeader {
    Json header;
    ByteSpan operations;  // the zlib stream after the header
};

struct TranslationSummary {
    std::string rom_sha1;  // empty when absent or not a text
    u64 files = 0;         // 0 when `files` is not an array
};

Result<TranslationHeader> read_translation_header(ByteSpan file);
Result<TranslationSummary> read_translation_summary(ByteSpan file);

// Appends the reference bytes of `bytes`: itself (when `append_self`), then, depth first, every
// archive entry whose decoded form differs from its stored form and the descrambled text of
// every script file. The archives inside may not expand past the budget of `bytes` (see
// archive_budget): "too many archive entries" or "archive entries too large".
Status append_reference_bytes(ByteSpan bytes, bool append_self, Bytes& buffer);

// The record in the output folder of the translation it was built from: the file's SHA-1 as 40
// lower-case hexadecimal digits. It also marks the folder as one a later run may replace.
inline constexpr std::string_view translation_record_name = ".source";

// Rebuilds the translated files of `file` into `output`, with the translation's record,
// replacing it only when every file has been rebuilt and matched its digest. Operations that
// inflate past 512 MiB, or a file that grows past it, are refused as a damaged translation file.
Status apply_translation(const std::filesystem::path& content, ByteSpan file,
                         const std::filesystem::path& output, const ProgressCallback& progress);

}  // namespace km
