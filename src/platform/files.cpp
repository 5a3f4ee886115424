#include "platform/files.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace km {

fs::path staging_path(const fs::path& path) {
    fs::path staged = path;
    staged += ".partial";
    return staged;
}

std::string error_text(const std::error_code& error) {
    return error.message();
}

Result<Bytes> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("{}: could not open the file", path.string());
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return fail("{}: {}", path.string(), error_text(ec));
    Bytes bytes(size);
    if (size != 0 &&
        !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return fail("{}: could not read the file", path.string());
    return bytes;
}

std::expected<Bytes, std::error_code> read_file_or_reason(const fs::path& path) {
    const auto reason = [] { return std::error_code(errno, std::generic_category()); };
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::unexpected(reason());
    Bytes bytes;
    std::array<std::uint8_t, 65536> chunk;
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < chunk.size()) break;
    }
    const bool failed = std::ferror(file) != 0;
    const std::error_code error = reason();
    std::fclose(file);
    if (failed) return std::unexpected(error);
    return bytes;
}

Result<std::string> read_text_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

Status write_file_whole(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const fs::path staged = staging_path(path);
    {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        if (!out) return fail("{}: could not create the file", staged.string());
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code ignored;
            fs::remove(staged, ignored);
            return fail("{}: could not write the file", staged.string());
        }
    }
    std::error_code ec;
    fs::rename(staged, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        return fail("{}: {}", path.string(), error_text(ec));
    }
    return {};
}

Status write_file_whole(const fs::path& path, std::string_view text) {
    return write_file_whole(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Status remove_stale(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return fail("{}: {}", path.string(), error_text(ec));
    return {};
}

Status replace_folder(const fs::path& staged, const fs::path& target) {
    std::error_code ec;
    fs::path aside = target;
    aside += ".old";
    const bool had_old = fs::exists(fs::symlink_status(target, ec));
    if (had_old) {
        if (auto removed = remove_stale(aside); !removed) return removed;
        fs::rename(target, aside, ec);
        if (ec) return fail("{}: {}", target.string(), error_text(ec));
    }
    fs::rename(staged, target, ec);
    if (ec) {
        std::error_code restore;
        if (had_old) fs::rename(aside, target, restore);
        return fail("{}: {}", target.string(), error_text(ec));
    }
    if (had_old) return remove_stale(aside);
    return {};
}

}  // namespace km
