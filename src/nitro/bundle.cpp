/*
 * Reads bundles. bundle_record_count checks the 8-byte header (a count, then the record size) and
 * that the whole record table fits in the file. read_bundle_records decodes each 40-byte record
 * into an offset, a length and a 32-byte name field. parse_bundle turns those records into named
 * views of the file. Texture records reuse bytes 16 to 31 of the name field for four ranges, which
 * bundle_texture_ranges reads.
 */
#include "nitro/bundle.hpp"

#include <algorithm>

#include "content/text.hpp"

namespace km {
namespace {

// The bytes up to the first zero byte, as Latin-1 text.
std::string zero_ended_name(ByteSpan field) {
    // When the field has no zero byte, find returns the end, so a name that fills every byte of
    // the field is taken whole.
    return latin1_text(
        field.first(static_cast<std::size_t>(std::ranges::find(field, u8{0}) - field.begin())));
}

}  // namespace

std::optional<u32> bundle_record_count(ByteSpan file, u32 limit) {
    if (file.size() < 8) return std::nullopt;
    const u32 count = load_u32(file.data());
    // A count of 0 is refused, so an empty table never counts as a bundle.
    if (count < 1 || count > limit || load_u32(file.data() + 4) != kBundleRecordSize)
        return std::nullopt;
    if (!fits(file.size(), 8, kBundleRecordSize * count)) return std::nullopt;
    return count;
}

std::optional<std::vector<BundleRecord>> read_bundle_records(ByteSpan file, u32 limit) {
    const auto count = bundle_record_count(file, limit);
    if (!count) return std::nullopt;
    std::vector<BundleRecord> records(*count);
    for (u64 i = 0; i < *count; ++i) {
        // Record i starts at 8 + 40 * i, so record 2 starts at byte 88.
        const u8* record = file.data() + 8 + kBundleRecordSize * i;
        BundleRecord& r = records[i];
        r.offset = load_u32(record);
        r.length = load_u32(record + 4);
        r.field = ByteSpan(record + 8, kBundleNameSize);
        r.name = zero_ended_name(r.field);
    }
    return records;
}

std::string bundle_texture_name(const BundleRecord& record) {
    return zero_ended_name(record.field.first(kBundleTextureNameSize));
}

BundleTextureRanges bundle_texture_ranges(const BundleRecord& record) {
    const u8* f = record.field.data();
    return {load_u32(f + 16), load_u32(f + 20), load_u32(f + 24), load_u32(f + 28)};
}

std::optional<std::vector<BundleEntry>> parse_bundle(ByteSpan file) {
    auto records = read_bundle_records(file, kBundleMaxRecords);
    if (!records) return std::nullopt;
    std::vector<BundleEntry> entries;
    entries.reserve(records->size());
    for (BundleRecord& record : *records) {
        BundleEntry& entry = entries.emplace_back();
        entry.name = std::move(record.name);
        // The entry keeps its name but has empty data when its range starts past the end. Offset
        // and length were both loaded as 32-bit values, so their sum cannot overflow u64.
        if (record.offset > file.size()) continue;
        // With a 100-byte file, offset 90 and length 20 give the data from byte 90 to byte 100.
        const u64 end = std::min<u64>(record.offset + record.length, file.size());
        entry.data = file.subspan(record.offset, end - record.offset);
    }
    return entries;
}

}  // namespace km
