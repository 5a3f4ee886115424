/*
 * Reads the game's archives and unpacks them into folders. read_archive_records parses the
 * header's record count and the record table, with archive_record_stride deciding whether records
 * carry names. archive_entry_data decodes each entry. unpack walks the records recursively: nested
 * archives become subfolders, and other entries are named through archive_file_name and
 * archive_extension. One ArchiveBudget, passed by reference, is drawn down across every nesting
 * level, so the whole unpacking stays bounded.
 */
#include "content/archive.hpp"

#include <fmt/format.h>

#include "content/lz.hpp"
#include "content/names.hpp"
#include "content/text.hpp"
#include "platform/files.hpp"

namespace km {
namespace {

// Maps an entry's first four bytes to a file extension; tag holds four characters plus the
// terminating zero, and only the first four are compared.
struct Extension {
    char tag[5];
    const char* extension;
};
// archive_extension searches this table in order; a tag not listed here yields "bin".
constexpr Extension extensions[] = {
    {"RGCN", "ncgr"},  {"RLCN", "nclr"},  {"RCSN", "nscr"},  {"RCMN", "nmcr"},
    {"RECN", "ncer"},  {"RNAN", "nanr"},  {"RNFN", "nftr"},  {"SBIN", "sbin"},
    {"0DMB", "nsbmd"}, {"0XTB", "nsbtx"}, {"0ACB", "nsbca"}, {"0APB", "nsbtp"},
    {"0AMB", "nsbma"}, {"0TAB", "nsbta"}, {"0CVB", "nsbva"}, {"TERM", "term"},
};

// Recursive worker behind both unpack_archive overloads. `depth` is 0 for the outer archive and
// grows by one per nested level, while `counter` and `budget` are shared by every level.
std::expected<void, ExtractError> unpack(ByteSpan archive, const std::filesystem::path& folder,
                                         u64& counter, const ArchiveFileWriter& write,
                                         ArchiveBudget& budget, int depth) {
    // With a limit of 16, depths 0 through 16 are unpacked and a seventeenth nested level fails.
    if (depth > archive_depth_limit) return damaged("archives nested too deep");
    std::error_code ec;
    // The folder is created before the records are read, so even an archive with no records leaves
    // its folder behind.
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return std::unexpected(
            ExtractError::io(fmt::format("{}: {}", folder.string(), error_text(ec))));
    auto records = read_archive_records(archive);
    if (!records) return std::unexpected(records.error());
    for (u32 i = 0; i < records->size(); ++i) {
        const ArchiveRecord& record = (*records)[i];
        // An empty name is allowed, since unnamed archives name entries by index alone; a
        // non-empty one must pass is_safe_file_name before it becomes part of a path.
        if (!record.name.empty() && !is_safe_file_name(record.name))
            return damaged(fmt::format("bad file name {}", shown_name(record.name)));
        // Every record takes one entry, nested archives included, and the check comes before
        // decoding so an exhausted budget stops the work early.
        if (budget.entries == 0) return damaged("too many archive entries");
        --budget.entries;
        const Bytes data = archive_entry_data(archive, record);
        // More than 12 bytes are required, so a bare header with the magic is written out as an
        // ordinary file rather than unpacked.
        if (data.size() > 12 && is_archive(data)) {
            // Nested folders keep the stored name as is, without the extension handling of
            // archive_file_name; for example, record 3 named maps becomes folder 0003_maps.
            const std::string base = record.name.empty() ? fmt::format("{:04}", i)
                                                         : fmt::format("{:04}_{}", i, record.name);
            if (auto nested = unpack(data, folder / base, counter, write, budget, depth + 1);
                !nested)
                return nested;
            continue;
        }
        // Only files written draw on the byte budget, measured after decoding; a nested archive's
        // own bytes are not charged, only the files inside it.
        if (data.size() > budget.bytes) return damaged("archive entries too large");
        budget.bytes -= data.size();
        const std::string name = archive_file_name(i, record.name, archive_extension(data));
        if (auto written = write(folder / name, data); !written) return written;
        // Counts files only; folders made for nested archives are not added.
        ++counter;
    }
    return {};
}

}  // namespace

bool is_archive(ByteSpan bytes) {
    // Reads the first little-endian u32; with fewer than four bytes the read fails and the result
    // is false.
    const auto magic = read_u32_at(bytes, 0);
    return magic && *magic == archive_magic;
}

u64 archive_record_stride(ByteSpan archive, u32 count) {
    const auto first = read_u32_at(archive, 12);
    // A missing word, or an offset of 12 or less, leaves no room for names, so plain 12-byte
    // records are assumed.
    if (!first || *first <= 12) return 12;
    // Example: record 0's data at 76 with 2 records gives (76 - 12) / 2 = 32 bytes per record, 20
    // of them name; data at 40 with 3 records gives 28 / 3 = 9, below 12, so the result is 0.
    const u64 stride = (u64{*first} - 12) / count;
    return stride < 12 ? 0 : stride;
}

ArchiveBudget archive_budget(u64 size) {
    // size * 16 is clamped to the largest u64 when it would overflow. Example: a 1 MiB input gets
    // max(65,536, 16,384) = 65,536 entries and max(1 GiB, 16 MiB) = 1 GiB; a 256 MiB input gets
    // 4,194,304 entries and 4 GiB.
    constexpr u64 max_u64 = ~u64{0};
    return {std::max<u64>(65536, size / 64),
            std::max<u64>(u64{1} << 30, size > max_u64 / 16 ? max_u64 : size * 16)};
}

std::expected<std::vector<ArchiveRecord>, ExtractError> read_archive_records(ByteSpan archive) {
    std::vector<ArchiveRecord> records;
    const auto count = read_u16_at(archive, 4);
    // An archive too short to hold the count, or with a count of 0, has no records, and that is
    // not an error.
    if (!count || *count == 0) return records;
    // Records closer than 12 bytes would overlap: with a stride of 0 every record is the first.
    const u64 stride = archive_record_stride(archive, *count);
    if (stride == 0) return damaged("archive record table");
    records.reserve(*count);
    for (u64 i = 0; i < *count; ++i) {
        // Records start right after the 12-byte header, at offset 12.
        const u64 at = 12 + stride * i;
        if (!fits(archive.size(), at, 12)) return damaged("archive record table");
        ArchiveRecord record;
        record.data_offset = load_u32(archive.data() + at);
        record.stored_length = load_u32(archive.data() + at + 4);
        record.decoded_size = load_u32(archive.data() + at + 8);
        // Only the stored span is checked here; decoded_size is compared later against the
        // compressed stream's own size field.
        if (!fits(archive.size(), record.data_offset, record.stored_length))
            return damaged("archive entry outside its archive");
        if (stride > 12) {
            // The name field runs to the record's end, cut at the archive's end.
            const u64 from = at + 12;
            // The last record's name may be cut at the archive's end; the name stops at the first
            // zero byte or at `to`.
            const u64 to = std::min<u64>(at + stride, archive.size());
            u64 end = from;
            while (end < to && archive[end] != 0) ++end;
            // latin1_text maps the raw bytes to text. Backslashes then become slashes so both
            // separators are stripped alike; for example, data\map\a.bin becomes a.bin.
            std::string name = latin1_text(archive.subspan(from, end - from));
            for (char& c : name)
                if (c == '\\') c = '/';
            const std::size_t slash = name.rfind('/');
            if (slash != std::string::npos) name.erase(0, slash + 1);
            record.name = std::move(name);
        }
        records.push_back(std::move(record));
    }
    return records;
}

Bytes archive_entry_data(ByteSpan archive, const ArchiveRecord& record) {
    // The span lies inside the archive because read_archive_records checked it; records built any
    // other way must meet the same check.
    const ByteSpan stored = archive.subspan(record.data_offset, record.stored_length);
    // Decoding is tried only when the stored data starts with 0x10 or 0x11, the record declares a
    // nonzero decoded size, and the 24-bit size field (bytes 1 to 3, little-endian) equals
    // decoded_size. A mismatch or a failed lz_decompress returns the stored bytes unchanged.
    if (stored.size() >= 4 && (stored[0] == 0x10 || stored[0] == 0x11) &&
        record.decoded_size != 0) {
        const u32 header_size = stored[1] | (stored[2] << 8) | (stored[3] << 16);
        if (header_size == record.decoded_size) {
            if (auto decoded = lz_decompress(stored)) return std::move(*decoded);
        }
    }
    return Bytes(stored.begin(), stored.end());
}

const char* archive_extension(ByteSpan data) {
    // Data shorter than four bytes cannot hold a tag.
    if (data.size() < 4) return "bin";
    for (const Extension& e : extensions)
        if (std::equal(data.begin(), data.begin() + 4, e.tag)) return e.extension;
    return "bin";
}

std::string archive_file_name(u32 index, const std::string& name, const char* extension) {
    std::string base =
        name.empty() ? fmt::format("{:04}", index) : fmt::format("{:04}_{}", index, name);
    // The suffix check ignores case for ASCII letters only, and the original case is kept in the
    // result. Example: index 7, name Foo.NCGR and extension ncgr return 0007_Foo.NCGR; an empty
    // name gives 0007.ncgr.
    std::string lower = base;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string suffix = std::string(".") + extension;
    if (lower.ends_with(suffix)) return base;
    return base + suffix;
}

std::expected<void, ExtractError> unpack_archive(ByteSpan archive,
                                                 const std::filesystem::path& folder,
                                                 u64& counter) {
    // The budget comes from this archive's size alone; callers unpacking several archives pass one
    // shared budget through the other overload instead.
    ArchiveBudget budget = archive_budget(archive.size());
    const ArchiveFileWriter write = [](const std::filesystem::path& path, ByteSpan bytes) {
        return write_extracted_file(path, bytes);
    };
    return unpack(archive, folder, counter, write, budget, 0);
}

std::expected<void, ExtractError> unpack_archive(ByteSpan archive,
                                                 const std::filesystem::path& folder, u64& counter,
                                                 const ArchiveFileWriter& write,
                                                 ArchiveBudget& budget) {
    // The caller's budget is drawn down in place, so what remains carries over to the next call.
    return unpack(archive, folder, counter, write, budget, 0);
}

}  // namespace km
