#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

namespace km {

namespace {

std::error_code system_error_code(int error) {
    return {error, std::generic_category()};
}

class FileRefusalCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "file refusal"; }
    std::string message(int value) const override {
        switch (static_cast<FileRefusal>(value)) {
            case FileRefusal::not_regular:
                return "not a regular file";
            case FileRefusal::too_large:
                return "the file is too large";
        }
        return "refused";
    }
};

}  // namespace

const std::error_category& file_refusal_category() {
    static const FileRefusalCategory category;
    return category;
}

std::error_code make_error_code(FileRefusal refusal) {
    return {static_cast<int>(refusal), file_refusal_category()};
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
    const auto reason = [] { return system_error_code(errno); };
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

std::expected<Bytes, std::error_code> read_regular_file(const fs::path& path, std::uint64_t limit) {
    // Opened without waiting (a FIFO would wait for a writer), then checked on the open file
    // itself, so what is read is what was checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error_code(errno));
    const auto done = [fd](std::expected<Bytes, std::error_code> result) {
        ::close(fd);
        return result;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return done(std::unexpected(system_error_code(errno)));
    if (!S_ISREG(info.st_mode))
        return done(std::unexpected(make_error_code(FileRefusal::not_regular)));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > limit) return done(std::unexpected(make_error_code(FileRefusal::too_large)));
    Bytes bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done(std::unexpected(system_error_code(errno)));
        if (n == 0) break;  // the file became shorter while it was read
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return done(std::move(bytes));
}

Result<std::string> read_text_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(bytes->begin(), bytes->end());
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

// The name a write to `path` finally lands on: `path` itself, or, when it is a symbolic link,
// where its chain of links leads (at most 40 links, as the system allows).
std::expected<fs::path, std::error_code> final_name(const fs::path& path) {
    fs::path name = path;
    for (int links = 0; links <= 40; ++links) {
        struct stat info {};
        if (::lstat(name.c_str(), &info) != 0) {
            if (errno == ENOENT) return name;
            return std::unexpected(system_error_code(errno));
        }
        if (!S_ISLNK(info.st_mode)) return name;
        std::error_code ec;
        const fs::path next = fs::read_symlink(name, ec);
        if (ec) return std::unexpected(ec);
        name = next.is_absolute() ? next : name.parent_path() / next;
    }
    return std::unexpected(system_error_code(ELOOP));
}

// What `produce` writes, put in a new file of its own beside `name`, created exclusively
// (never through a link or over a file that is there), with the permissions `keep` when given
// (those of a file it is to replace) and the usual ones otherwise, and on the disk before this
// returns when `sync` asks. The staged file's name, or the system's reason; nothing is left
// behind on failure.
std::expected<fs::path, std::error_code> stage_file(
    const fs::path& name, const std::function<void(const FilePieceWriter&)>& produce,
    std::optional<mode_t> keep, Sync sync) {
    fs::path staged;
    int fd = -1;
    while (fd < 0) {
        staged = numbered_sibling(name, ".partial");
        fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return std::unexpected(system_error_code(errno));
    }
    int error = 0;
    const FilePieceWriter write = [&](std::span<const std::uint8_t> piece) {
        std::size_t done = 0;
        while (done < piece.size() && error == 0) {
            const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
            if (n < 0 && errno != EINTR) error = errno;
            if (n > 0) done += static_cast<std::size_t>(n);
        }
        return error == 0;
    };
    produce(write);
    if (error == 0 && keep && ::fchmod(fd, *keep) != 0) error = errno;
    if (error == 0 && sync == Sync::to_disk && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(staged.c_str());
        return std::unexpected(system_error_code(error));
    }
    return staged;
}

std::expected<fs::path, std::error_code> stage_file(const fs::path& name,
                                                    std::span<const std::uint8_t> bytes,
                                                    std::optional<mode_t> keep) {
    return stage_file(
        name, [&](const FilePieceWriter& write) { write(bytes); }, keep, Sync::in_memory);
}

// Puts the entries of the folder that holds `name` on the disk: 0, or the system's reason. A
// file system that cannot flush a folder (EINVAL) keeps its entries as safe as it can.
int sync_folder_of(const fs::path& name) {
    const fs::path folder = name.has_parent_path() ? name.parent_path() : fs::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    if (::fsync(fd) != 0 && errno != EINVAL) error = errno;
    ::close(fd);
    return error;
}

}  // namespace

namespace {

// Where a whole write of `path` lands and the permissions it keeps there: the file a link leads
// to, which must be a regular file or not exist yet. A replaced file keeps its permissions; a new
// one gets the usual ones.
struct WriteTarget {
    fs::path name;
    std::optional<mode_t> keep;
};

std::expected<WriteTarget, std::error_code> write_target(const fs::path& path) {
    auto name = final_name(path);
    if (!name) return std::unexpected(name.error());
    WriteTarget target{std::move(*name), std::nullopt};
    struct stat old {};
    if (::lstat(target.name.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode)) return std::unexpected(system_error_code(EISDIR));
        if (!S_ISREG(old.st_mode))
            return std::unexpected(make_error_code(FileRefusal::not_regular));
        target.keep = old.st_mode & 07777;
    } else if (errno != ENOENT) {
        return std::unexpected(system_error_code(errno));
    }
    return target;
}

}  // namespace

Status write_file_whole(const fs::path& path, std::span<const std::uint8_t> bytes, Sync sync) {
    return write_file_whole(
        path, [&](const FilePieceWriter& write) { write(bytes); }, sync);
}

Status write_file_whole(const fs::path& path,
                        const std::function<void(const FilePieceWriter&)>& produce, Sync sync) {
    const auto failed = [&](const std::error_code& reason) {
        return fail("{}: {}", path.string(), error_text(reason));
    };
    const auto target = write_target(path);
    if (!target) return failed(target.error());
    const auto staged = stage_file(target->name, produce, target->keep, sync);
    if (!staged) return failed(staged.error());
    if (::rename(staged->c_str(), target->name.c_str()) != 0) {
        const int error = errno;
        ::unlink(staged->c_str());
        return failed(system_error_code(error));
    }
    if (sync == Sync::to_disk) {
        if (const int error = sync_folder_of(target->name); error != 0)
            return failed(system_error_code(error));
    }
    return {};
}

Status check_file_writable(const fs::path& path) {
    const auto failed = [&](const std::error_code& reason) {
        return fail("{}: {}", path.string(), error_text(reason));
    };
    const auto target = write_target(path);
    if (!target) return failed(target.error());
    const auto staged = stage_file(target->name, std::span<const std::uint8_t>{}, target->keep);
    if (!staged) return failed(staged.error());
    ::unlink(staged->c_str());
    return {};
}

Status write_file_whole(const fs::path& path, std::string_view text, Sync sync) {
    return write_file_whole(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), sync);
}

Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const auto failed = [&](const std::error_code& reason) {
        return fail("{}: {}", path.string(), error_text(reason));
    };
    const auto staged = stage_file(path, bytes, std::nullopt);
    if (!staged) return failed(staged.error());
    // A hard link takes the name only while it is free; a file system without hard links gets
    // a rename that asks the same.
    int error = 0;
    if (::link(staged->c_str(), path.c_str()) != 0) {
        error = errno;
        if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
            error = 0;
            if (::renameat2(AT_FDCWD, staged->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) !=
                0)
                error = errno;
        }
    }
    ::unlink(staged->c_str());
    if (error != 0) return failed(system_error_code(error));
    return {};
}

Status remove_stale(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return fail("{}: {}", path.string(), error_text(ec));
    return {};
}

namespace {

// Whether `target` may be replaced by a folder made by the writer whose folders hold
// `marker`: when it does not exist, or is a folder that is empty or holds the marker file.
Status replaceable(const fs::path& target, std::string_view marker) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (!fs::exists(status)) return {};
    if (!fs::is_directory(status)) return fail("{}: not a folder", target.string());
    if (fs::is_regular_file(fs::symlink_status(target / marker, ec))) return {};
    if (fs::is_empty(target, ec) && !ec) return {};
    return fail("{}: not a folder this program made", target.string());
}

}  // namespace

Status replace_folder(const fs::path& staged, const fs::path& target, std::string_view marker) {
    KM_CHECK(replaceable(target, marker));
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

Result<StagingFolder> StagingFolder::create(const fs::path& target, std::string_view marker) {
    fs::path normal = target.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();  // "content/" is "content"
    if (!normal.has_filename() || normal.filename() == "." || normal.filename() == "..")
        return fail("{}: not a folder that can be replaced", target.string());
    // A link to a folder stays a link: the folder it leads to is replaced.
    const auto name = final_name(normal);
    if (!name) return fail("{}: {}", target.string(), error_text(name.error()));
    normal = name->lexically_normal();
    KM_CHECK(replaceable(normal, marker));
    std::error_code ec;
    if (normal.has_parent_path()) {
        fs::create_directories(normal.parent_path(), ec);
        if (ec) return fail("{}: {}", normal.parent_path().string(), error_text(ec));
    }
    // create_directory reports whether it made the folder: one that was already there is
    // someone else's.
    while (true) {
        fs::path path = numbered_sibling(normal, ".partial");
        if (fs::create_directory(path, ec))
            return StagingFolder(std::move(path), normal, std::string(marker));
        if (ec) return fail("{}: {}", path.string(), error_text(ec));
    }
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      target_(std::move(other.target_)),
      marker_(std::move(other.marker_)) {}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::exchange(other.path_, {});
        target_ = std::move(other.target_);
        marker_ = std::move(other.marker_);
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
    Status replaced = [&]() -> Status {
        std::error_code ec;
        const fs::path marker = path_ / marker_;
        if (!fs::exists(fs::symlink_status(marker, ec))) KM_CHECK(write_file_whole(marker, ""));
        return replace_folder(path_, target_, marker_);
    }();
    if (!replaced) {
        discard();
        return replaced;
    }
    path_.clear();
    return {};
}

}  // namespace km
