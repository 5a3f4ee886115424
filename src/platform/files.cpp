#include "platform/files.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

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

namespace {

// "<path>.<16 hex digits><suffix>", different each time it is asked for.
fs::path numbered_sibling(const fs::path& path, std::string_view suffix) {
    static const std::uint64_t start = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }();
    static std::atomic<std::uint64_t> counter{0};
    fs::path sibling = path;
    sibling += fmt::format(".{:016x}{}", start + counter.fetch_add(1) * 0x9E3779B97F4A7C15, suffix);
    return sibling;
}

// A sibling name for `path` that nothing uses at this moment.
fs::path unused_sibling(const fs::path& path, std::string_view suffix) {
    while (true) {
        fs::path sibling = numbered_sibling(path, suffix);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(sibling, ec))) return sibling;
    }
}

}  // namespace

Status replace_folder(const fs::path& staged, const fs::path& target) {
    std::error_code ec;
    fs::path aside;
    const bool had_old = fs::exists(fs::symlink_status(target, ec));
    if (had_old) {
        aside = unused_sibling(target, ".old");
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

Result<StagingFolder> StagingFolder::create(const fs::path& target) {
    fs::path normal = target.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();  // "content/" is "content"
    if (!normal.has_filename() || normal.filename() == "." || normal.filename() == "..")
        return fail("{}: not a folder that can be replaced", target.string());
    std::error_code ec;
    if (normal.has_parent_path()) {
        fs::create_directories(normal.parent_path(), ec);
        if (ec) return fail("{}: {}", normal.parent_path().string(), error_text(ec));
    }
    // create_directory reports whether it made the folder: one that was already there is
    // someone else's.
    while (true) {
        fs::path path = numbered_sibling(normal, ".partial");
        if (fs::create_directory(path, ec)) return StagingFolder(std::move(path), normal);
        if (ec) return fail("{}: {}", path.string(), error_text(ec));
    }
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), target_(std::move(other.target_)) {}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        target_ = std::move(other.target_);
    }
    return *this;
}

StagingFolder::~StagingFolder() {
    discard();
}

void StagingFolder::discard() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
}

Status StagingFolder::commit() {
    if (path_.empty()) return fail("{}: nothing staged", target_.string());
    if (auto replaced = replace_folder(path_, target_); !replaced) {
        discard();
        return replaced;
    }
    path_.clear();
    return {};
}

}  // namespace km
