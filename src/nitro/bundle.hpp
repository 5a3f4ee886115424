#pragma once
// Bundles: the game's simplest container, a record count, a fixed record size of 40 and a table
// of named byte ranges. Animation files, shading tables, palette variants and loose texture
// images live in bundles inside the model archives.

#include <optional>
#include <string>
#include <vector>

#include "content/bytes.hpp"

namespace km {

inline constexpr u64 kBundleRecordSize = 40;
inline constexpr u64 kBundleNameSize = 32;
inline constexpr u64 kBundleTextureNameSize = 16;  // of a texture record's name field

// Record limits: parse_bundle's, the model archives' and the textures index's, and that of
// the animation bundles.
inline constexpr u32 kBundleMaxRecords = 4096;
inline constexpr u32 kModelBundleMaxRecords = 4095;
inline constexpr u32 kAnimationBundleMaxRecords = 16;

// The record count when the file is a bundle holding 1 to `limit` records: record size 40 and
// the whole record table inside the file.
std::optional<u32> bundle_record_count(ByteSpan file, u32 limit);

// One record of the table, as stored.
struct BundleRecord {
    u64 offset = 0;
    u64 length = 0;
    std::string name;  // the name field up to its first zero byte, Latin-1
    ByteSpan field;    // the whole 32-byte name field, inside the file
};

// The records of a bundle of at most `limit` records; nothing when the file is not one.
std::optional<std::vector<BundleRecord>> read_bundle_records(ByteSpan file, u32 limit);

// The name of a texture record: the first 16 bytes of its name field up to the first zero byte,
// Latin-1. Bytes 16 to 31 of the field hold its ranges, not its name.
std::string bundle_texture_name(const BundleRecord& record);

// A texture record's ranges, from bytes 16 to 31 of its name field; offsets from the file start.
struct BundleTextureRanges {
    u64 texel_offset = 0;
    u64 palette_offset = 0;
    u64 texel_size = 0;
    u64 palette_size = 0;
};
BundleTextureRanges bundle_texture_ranges(const BundleRecord& record);

struct BundleEntry {
    std::string name;
    ByteSpan data;  // a view into the file's bytes, which must outlive the entry
};

// Every record with its data, in record order; nothing when the file is not a bundle of at most
// 4,096 records. A range running past the end of the file is cut there, one starting past it
// is empty. The entries view the file's bytes rather than copy them, so records that all name
// the same large range cost no more than the file.
std::optional<std::vector<BundleEntry>> parse_bundle(ByteSpan file);

}  // namespace km
