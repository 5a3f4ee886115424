#include "content/patchfile.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "content/archive.hpp"
#include "content/lz.hpp"
#include "content/script.hpp"
#include "content/sha1.hpp"
#include "platform/files.hpp"

namespace km {
namespace {

constexpr std::string_view magic = "KMDELTA1";

// Nested archives deeper than this add nothing more to a reference buffer.
constexpr int reference_depth_limit = 16;

// No file of the game, and no translation's operations, can need more than the largest
// cartridge holds.
constexpr u64 translation_size_limit = u64{512} << 20;

Status append_reference(ByteSpan bytes, bool append_self, Bytes& buffer, ArchiveBudget& budget,
                        int depth) {
    if (append_self) {
        if (bytes.size() > budget.bytes) return fail("archive entries too large");
        budget.bytes -= bytes.size();
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    }
    if (bytes.size() >= 13 && load_u32(bytes.data()) == archive_magic) {
        if (depth >= reference_depth_limit) return {};
        const u32 count = load_u16(bytes.data() + 4);
        if (count == 0) return {};
        const u64 stride = archive_record_stride(bytes, count);
        if (stride == 0) return {};  // records too close to hold one: nothing to walk
        for (u64 k = 0; k < count; ++k) {
            const u64 r = 24 + stride * k;
            if (r > bytes.size()) return {};
            if (budget.entries == 0) return fail("too many archive entries");
            --budget.entries;
            const u64 offset = load_u32(bytes.data() + r - 12);
            const u64 length = load_u32(bytes.data() + r - 8);
            const u32 decoded_size = load_u32(bytes.data() + r - 4);
            if (!fits(bytes.size(), offset, length)) return {};
            const ByteSpan stored =
                bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
            std::optional<Bytes> decoded;
            if (stored.size() >= 4 && (stored[0] == 0x10 || stored[0] == 0x11) &&
                decoded_size != 0 && decoded_size == (load_u32(stored.data()) >> 8))
                decoded = lz_decompress(stored);
            if (decoded && !std::ranges::equal(*decoded, stored)) {
                KM_CHECK(append_reference(*decoded, true, buffer, budget, depth + 1));
            } else {
                KM_CHECK(append_reference(stored, false, buffer, budget, depth + 1));
            }
        }
        return {};
    }
    if (bytes.size() >= 8 &&
        (std::memcmp(bytes.data(), "SBIN", 4) == 0 || std::memcmp(bytes.data(), "TXRC", 4) == 0)) {
        if (bytes.size() > budget.bytes) return fail("archive entries too large");
        budget.bytes -= bytes.size();
        const Bytes text = descramble_script(bytes);
        buffer.insert(buffer.end(), text.begin(), text.end());
    }
    return {};
}

// Inflates the whole zlib stream into `out` when it is given, else only counts the bytes (at
// most one past the limit). Nothing is kept of a stream that inflates past the limit.
Result<u64> inflate_into(ByteSpan data, Bytes* out) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return fail("translation file damaged: {}", "zlib could not start");
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    std::array<u8, 0x8000> scratch;
    u64 produced = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // Counting, and once the result is full (only the stream's end can follow), the
        // output goes to the scratch buffer.
        const bool keep = out != nullptr && produced < out->size();
        const uInt room = keep ? static_cast<uInt>(std::min<u64>(out->size() - produced, 1u << 30))
                               : static_cast<uInt>(scratch.size());
        stream.next_out = keep ? out->data() + produced : scratch.data();
        stream.avail_out = room;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            const std::string reason = status == Z_BUF_ERROR ? "the compressed data is cut short"
                                       : stream.msg          ? stream.msg
                                                             : "bad compressed data";
            inflateEnd(&stream);
            return fail("translation file damaged: {}", reason);
        }
        produced += room - stream.avail_out;
        if (produced > translation_size_limit) {
            inflateEnd(&stream);
            return fail("translation file damaged: {}", "the operations inflate past 512 MiB");
        }
    }
    const bool trailing = stream.avail_in != 0;
    inflateEnd(&stream);
    if (trailing)
        return fail("translation file damaged: {}", "data after the end of the compressed stream");
    return produced;
}

// The whole operation data: counted first, so that a stream inflating past the limit is refused
// before anything is held, then inflated into a result of exactly its size.
Result<Bytes> inflate_all(ByteSpan data) {
    const u64 size = KM_TRY(inflate_into(data, nullptr));
    Bytes out(size);
    KM_CHECK(inflate_into(data, &out));
    return out;
}

// An unsigned LEB128 number; nothing when it runs past the end or past 64 bits.
std::optional<u64> read_leb128(ByteSpan stream, u64& at) {
    u64 value = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (at >= stream.size() || shift > 63) return std::nullopt;
        const u8 byte = stream[at++];
        const u64 group = byte & 0x7Fu;
        if (shift == 63 && group > 1) return std::nullopt;
        value |= group << shift;
        if ((byte & 0x80) == 0) return value;
    }
}

// A path of the translation file must stay inside its folder.
bool safe_relative_path(std::string_view path) {
    if (path.empty() || path.find("..") != std::string_view::npos) return false;
    if (path.front() == '/' || path.front() == '\\') return false;
    if (path.size() >= 2 && path[1] == ':') return false;  // a drive letter
    return true;
}

// One operation of an entry's stream: `n` bytes, either the literal at `from` in the stream or
// the copy from `from` in the reference buffer.
struct Operation {
    bool literal = false;
    u64 n = 0;
    u64 from = 0;
};

// Reads the numbers of the operation at `at`, leaving `at` at its literal bytes (which the
// caller steps over) or after it; nothing when a number runs past the stream.
std::optional<Operation> next_operation(ByteSpan stream, u64& at) {
    const auto q = read_leb128(stream, at);
    if (!q) return std::nullopt;
    Operation op{(*q & 1) != 0, *q >> 1, at};
    if (!op.literal) {
        const auto offset = read_leb128(stream, at);
        if (!offset) return std::nullopt;
        op.from = *offset;
    }
    return op;
}

Result<Bytes> run_operations(ByteSpan stream, ByteSpan reference, const std::string& path) {
    const auto misfit = [&] { return fail("{}: operations do not fit the game's files", path); };
    Bytes out;
    u64 at = 0;
    while (at < stream.size()) {
        const auto op = next_operation(stream, at);
        if (!op) return misfit();
        if (op->n > translation_size_limit - out.size())
            return fail("translation file damaged: {} grows past 512 MiB", path);
        const ByteSpan source = op->literal ? stream : reference;
        if (!fits(source.size(), op->from, op->n)) return misfit();
        out.insert(out.end(), source.begin() + static_cast<std::ptrdiff_t>(op->from),
                   source.begin() + static_cast<std::ptrdiff_t>(op->from + op->n));
        if (op->literal) at += op->n;
    }
    return out;
}

// The length of the file an entry's stream builds, at most one past the limit; nothing when
// the stream cannot be read.
std::optional<u64> built_length(ByteSpan stream) {
    u64 length = 0, at = 0;
    while (at < stream.size()) {
        const auto op = next_operation(stream, at);
        if (!op || (op->literal && !fits(stream.size(), at, op->n))) return std::nullopt;
        if (op->literal) at += op->n;
        length = std::min(length + std::min(op->n, translation_size_limit + 1),
                          translation_size_limit + 1);
    }
    return length;
}

// Files that each stay within the limit may not pass it together either: counted from the
// operations before anything is built, so that nothing is written for such a translation.
// The count ends at the first entry it cannot read or that passes the limit alone; rebuilding
// it names the fault.
Status check_total_size(const Json& files, ByteSpan operations) {
    u64 position = 0, total = 0;
    for (const Json& entry : files) {
        const auto ops = entry.is_object() ? entry.find("ops") : entry.end();
        if (ops == entry.end() || !ops->is_number_unsigned()) return {};
        const u64 size = ops->get<u64>();
        if (!fits(operations.size(), position, size)) return {};
        const auto length = built_length(
            operations.subspan(static_cast<std::size_t>(position), static_cast<std::size_t>(size)));
        position += size;
        if (!length || *length > translation_size_limit) return {};
        total += *length;
        if (total > translation_size_limit)
            return fail("translation file damaged: the files grow past 512 MiB");
    }
    return {};
}

// The whole file, or the system's text of why it could not be read.
Result<Bytes> read_whole_file(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return fail_text(error_text(ec));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fail_text(error_text(std::error_code(errno, std::generic_category())));
    Bytes bytes(size);
    const std::size_t got = size ? std::fread(bytes.data(), 1, size, f) : 0;
    std::fclose(f);
    if (got != size) return fail_text("the file could not be read whole");
    return bytes;
}

}  // namespace

Status append_reference_bytes(ByteSpan bytes, bool append_self, Bytes& buffer) {
    ArchiveBudget budget = archive_budget(bytes.size());
    return append_reference(bytes, append_self, buffer, budget, 0);
}

Result<TranslationHeader> read_translation_header(ByteSpan file) {
    if (file.size() < 12 || std::memcmp(file.data(), magic.data(), magic.size()) != 0)
        return fail("not a Kalimora+ translation file");
    const u64 length = load_u32(file.data() + 8);
    if (12 + length > file.size()) return fail("header cut short");
    const std::string_view text(reinterpret_cast<const char*>(file.data() + 12), length);
    auto header = parse_json(text);
    if (!header) return std::unexpected(header.error());
    return TranslationHeader{std::move(*header),
                             file.subspan(static_cast<std::size_t>(12 + length))};
}

Result<TranslationSummary> read_translation_summary(ByteSpan file) {
    const TranslationHeader header = KM_TRY(read_translation_header(file));
    TranslationSummary summary;
    if (header.header.is_object()) {
        const auto sha1 = header.header.find("rom_sha1");
        if (sha1 != header.header.end() && sha1->is_string())
            summary.rom_sha1 = sha1->get<std::string>();
        const auto files = header.header.find("files");
        if (files != header.header.end() && files->is_array()) summary.files = files->size();
    }
    return summary;
}

Status apply_translation(const fs::path& content, ByteSpan file, const fs::path& output,
                         const ProgressCallback& progress) {
    const TranslationHeader header = KM_TRY(read_translation_header(file));
    const Bytes operations = KM_TRY(inflate_all(header.operations));
    const Json* files = nullptr;
    if (header.header.is_object()) {
        const auto it = header.header.find("files");
        if (it != header.header.end() && it->is_array()) files = &*it;
    }
    if (files == nullptr) return fail("no file list");

    // Everything is written into a staging folder of its own, which takes the output's place
    // only when every file has been rebuilt and checked, and is removed otherwise.
    StagingFolder staged = KM_TRY(StagingFolder::create(output, translation_record_name));
    const fs::path& staging = staged.path();
    std::error_code ec;

    KM_CHECK(check_total_size(*files, operations));

    u64 position = 0, written = 0;
    for (const Json& entry : *files) {
        const auto path_it = entry.is_object() ? entry.find("path") : entry.end();
        if (!entry.is_object() || path_it == entry.end() || !path_it->is_string())
            return fail("file without a path");
        const std::string path = path_it->get<std::string>();
        if (!safe_relative_path(path)) return fail("bad path in the translation file: {}", path);

        const auto ops_it = entry.find("ops");
        if (ops_it == entry.end() || !ops_it->is_number_unsigned())
            return fail("file without operations");
        const u64 ops = ops_it->get<u64>();
        if (!fits(operations.size(), position, ops)) return fail("operations cut short");
        const ByteSpan stream =
            ByteSpan(operations)
                .subspan(static_cast<std::size_t>(position), static_cast<std::size_t>(ops));
        position += ops;

        Bytes reference;
        const auto ref_it = entry.find("ref");
        if (ref_it != entry.end() && ref_it->is_string()) {
            const std::string ref = ref_it->get<std::string>();
            if (!safe_relative_path(ref)) return fail("bad path in the translation file: {}", ref);
            auto bytes = read_whole_file(content / ref);
            if (!bytes) return fail("{}: {} (extract the game first)", ref, bytes.error().text);
            if (auto appended = append_reference_bytes(*bytes, true, reference); !appended)
                return fail("{}: {} (extract the game first)", ref, appended.error().text);
        }

        const Bytes rebuilt = KM_TRY(run_operations(stream, reference, path));
        const auto sha1_it = entry.find("sha1");
        const std::string expected =
            sha1_it != entry.end() && sha1_it->is_string() ? sha1_it->get<std::string>() : "";
        if (sha1_hex(rebuilt) != expected)
            return fail(
                "{}: the result does not match (is the ROM the same release the translation was "
                "made for?)",
                path);

        // Another entry may stand where this one's folder or file goes: the entry is named.
        const fs::path target = staging / fs::path(path);
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail("{}: {}", path, error_text(ec));
        if (fs::is_directory(fs::symlink_status(target, ec)))
            return fail("{}: {}", path,
                        error_text(std::make_error_code(std::errc::is_a_directory)));
        KM_CHECK(write_file_whole(target, rebuilt));
        ++written;
        if (progress) progress("Applying the translation", written, files->size());
    }
    KM_CHECK(write_file_whole(staging / translation_record_name, sha1_hex(file)));
    return staged.commit();
}

}  // namespace km
