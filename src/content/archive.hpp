#pragma once
// The game's own archive files: a small header, a table of records and the entries' data, some
// of them LZ77-compressed, some archives again. unpack_archive turns one into a folder of files
// named by entry index, stored name and an extension chosen from the data's first bytes.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "content/bytes.hpp"
#include "content/extract_error.hpp"

namespace km {

inline constexpr u32 archive_magic = 0x00015618;

// How deep archives may nest inside archives.
inline constexpr int archive_depth_limit = 16;

// True when the bytes begin with the archive magic.
bool is_archive(ByteSpan bytes);

// The size of each of an archive's `count` (> 0) records: 12 when record 0's data offset (the
// u32 at 12) is 12 or less or missing, else the bytes before that offset shared among the
// records; 0 when that leaves a record fewer than 12 bytes, too few to hold one.
u64 archive_record_stride(ByteSpan archive, u32 count);

// What unpacking one input may still produce: compressed entries, and records that share their
// data, can expand a small file into any number of files and bytes.
struct ArchiveBudget {
    u64 entries = 0;  // files and folders
    u64 bytes = 0;    // of the files' data
};

// The budget of an input (a dump, or a lone archive) of `size` bytes: max(1 GiB, 16 * size)
// bytes, and max(65,536, size / 64) entries (an entry of the game's archives takes far more).
ArchiveBudget archive_budget(u64 size);

struct ArchiveRecord {
    u32 data_offset = 0;
    u32 stored_length = 0;
    u32 decoded_size = 0;
    std::string name;  // after the last '/' ('\' counted as '/'); empty when the archive has none
};

// The records of an archive, each checked to lie inside it ("archive record table", also for
// records too close to hold one; "archive entry outside its archive").
std::expected<std::vector<ArchiveRecord>, ExtractError> read_archive_records(ByteSpan archive);

// The entry's data: decoded when it is LZ77-compressed and decodes, else the stored bytes.
Bytes archive_entry_data(ByteSpan archive, const ArchiveRecord& record);

// The extension for data by its first four bytes ("bin" for anything unknown).
const char* archive_extension(ByteSpan data);

// The file name of an entry: index in four digits, "_" and the name when there is one, and the
// extension unless the name already ends in it.
std::string archive_file_name(u32 index, const std::string& name, const char* extension);

// Receives every file an unpacking writes: path and data. The extraction uses it to descramble
// scripts on the way.
using ArchiveFileWriter =
    std::function<std::expected<void, ExtractError>(const std::filesystem::path&, ByteSpan)>;

// Unpacks into `folder` (created), nested archives into subfolders; adds one to `counter` for
// every file written. Every entry takes one from the budget's entries and every file its size
// from its bytes; when either runs out the unpacking stops with "too many archive entries" or
// "archive entries too large". Without a budget, the archive's own is used.
std::expected<void, ExtractError> unpack_archive(ByteSpan archive,
                                                 const std::filesystem::path& folder, u64& counter);
std::expected<void, ExtractError> unpack_archive(ByteSpan archive,
                                                 const std::filesystem::path& folder, u64& counter,
                                                 const ArchiveFileWriter& write,
                                                 ArchiveBudget& budget);

}  // namespace km
