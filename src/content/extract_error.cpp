/*
 * Writes extraction output through write_file_whole, turning a failed write into an Io
 * ExtractError carrying that failure's text; the string overload passes the characters on as
 * bytes.
 */
#include "content/extract_error.hpp"

#include "platform/files.hpp"

namespace km {

std::expected<void, ExtractError> write_extracted_file(const std::filesystem::path& path,
                                                       ByteSpan bytes) {
    if (auto written = write_file_whole(path, bytes); !written)
        return std::unexpected(ExtractError::io(written.error().text));
    return {};
}

std::expected<void, ExtractError> write_extracted_file(const std::filesystem::path& path,
                                                       std::string_view text) {
    return write_extracted_file(path,
                                ByteSpan(reinterpret_cast<const u8*>(text.data()), text.size()));
}

}  // namespace km
