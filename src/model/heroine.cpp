/*
 * Gathers a heroine's model set from archive folders of loose files. Each folder is listed in name
 * order and read in four ways: model files into the ModelMap, texture files into one library,
 * animation bundles into motions, and table bundles into shading tables, palette variants and
 * variant textures. load_heroine fixes the order of folders, and in every map a later entry of the
 * same name replaces an earlier one, so that order decides which entry wins. Unreadable files and
 * records that fail a size or range check are skipped without error.
 */
#include "model/heroine.hpp"

#include <algorithm>
#include <system_error>

#include "nitro/bundle.hpp"
#include "platform/files.hpp"

namespace km::model {
namespace {

constexpr std::string_view kBaseArchive = "tm_model_block_base.arc";
constexpr std::string_view kAnimationArchive = "async3d.arc";
constexpr u64 kShadingTableSize = 120;  // 40 colours of three bytes
// Two bytes per colour, so a palette variant record must be exactly 32 bytes long.
constexpr u64 kPaletteVariantSize = 2 * kPaletteVariantColours;

bool starts_with_magic(ByteSpan bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && as_chars(bytes).substr(0, magic.size()) == magic;
}

// Appends the sets of `added` and points the heroine's index at them for every name `keep`
// accepts, replacing entries of earlier archives.
template <class Keep>
void merge_library(NitroTextureLibrary& library, NitroTextureLibrary added, Keep keep) {
    // Set indices of `added` are shifted by the sets already present: a name at set 1 of `added`,
    // merged into a library of 3 sets, points at set 4. Every set is appended, even those whose
    // names `keep` rejects, so that the shifted indices stay valid.
    const u64 first = library.sets.size();
    for (NitroTextureSet& set : added.sets) library.sets.push_back(std::move(set));
    for (auto& [name, position] : added.names)
        if (keep(name))
            library.names.insert_or_assign(name,
                                           std::pair{position.first + first, position.second});
}

// Each bundle entry named "motion.ext" goes to the motion keyed by the text before the first dot.
// An entry of another magic still creates that motion, left empty. A failed parse leaves an empty
// list, and a later entry of the same kind for that motion replaces the earlier one.
void read_motions(HeroineModel& heroine, const fs::path& folder) {
    for (const fs::path& path : list_files(folder)) {
        const auto bytes = read_file(path);
        if (!bytes || bytes->size() < 8) continue;
        if (starts_with_magic(*bytes, "BMD0") || starts_with_magic(*bytes, "BTX0")) continue;
        if (!bundle_record_count(*bytes, kAnimationBundleMaxRecords)) continue;
        auto entries = parse_bundle(*bytes);
        if (!entries) continue;
        for (const BundleEntry& entry : *entries) {
            const auto dot = entry.name.find('.');
            if (dot == std::string::npos) continue;
            Motion& motion = heroine.motions[entry.name.substr(0, dot)];
            if (starts_with_magic(entry.data, "BVA0")) {
                auto parsed = parse_vis0(entry.data);
                motion.visibility_animations =
                    parsed ? std::move(*parsed) : std::vector<NitroVisAnimation>{};
            } else if (starts_with_magic(entry.data, "BCA0")) {
                auto parsed =
                    parse_jnt0(std::make_shared<const Bytes>(entry.data.begin(), entry.data.end()));
                motion.joint_animations =
                    parsed ? std::move(*parsed) : std::vector<NitroJointAnimation>{};
            }
        }
    }
}

// Packs three bytes into one 15-bit colour, with byte 0 at bit 0, byte 1 at bit 5 and byte 2 at
// bit 10. For example, bytes 1, 2, 3 give 1 + 64 + 3072 = 3137. The span must hold 40 colours:
// 0-31 fill the toon ramp and 32-39 the outline.
ShadingTable shading_table(ByteSpan colours) {
    const auto colour = [&](std::size_t i) {
        const u8* c = colours.data() + 3 * i;
        return static_cast<u16>(c[0] | c[1] << 5 | c[2] << 10);
    };
    ShadingTable table;
    for (std::size_t i = 0; i < kToonColours; ++i) table.toon[i] = colour(i);
    for (std::size_t i = 0; i < kOutlineColours; ++i) table.outline[i] = colour(kToonColours + i);
    return table;
}

// Records are told apart by name. ".tmbsd" and ".tmbpl" records are keyed by the name without
// those six characters, and a name with no dot is a loose texture image. A record of the wrong
// length or reaching past the file is skipped, leaving any earlier entry of its key in place.
void read_tables(HeroineModel& heroine, const fs::path& folder) {
    for (const fs::path& path : list_files(folder)) {
        auto bytes = read_file(path);
        if (!bytes || bytes->size() < 8) continue;
        // The whole file goes into one shared buffer because every variant texture of the file
        // views it rather than copying.
        const SharedBytes shared = std::make_shared<const Bytes>(std::move(*bytes));
        const ByteSpan file = *shared;
        const auto records = read_bundle_records(file, kModelBundleMaxRecords);
        if (!records) continue;
        for (const BundleRecord& record : *records) {
            const std::string& name = record.name;
            const auto key = [&] { return name.substr(0, name.size() - 6); };
            if (name.ends_with(".tmbsd") && record.length == kShadingTableSize &&
                fits(file.size(), record.offset, kShadingTableSize)) {
                heroine.shading_tables.insert_or_assign(
                    key(), shading_table(file.subspan(record.offset, kShadingTableSize)));
            } else if (name.ends_with(".tmbpl") && record.length == kPaletteVariantSize &&
                       fits(file.size(), record.offset, kPaletteVariantSize)) {
                std::vector<u16> colours(kPaletteVariantColours);
                for (std::size_t i = 0; i < colours.size(); ++i)
                    colours[i] = load_u16(file.data() + record.offset + 2 * i);
                heroine.palette_variants.insert_or_assign(key(), std::move(colours));
            } else if (name.find('.') == std::string::npos) {
                // A texel or palette range that is empty or leaves the file skips the image.
                const BundleTextureRanges r = bundle_texture_ranges(record);
                if (r.texel_size == 0 || r.palette_size == 0 ||
                    !fits(file.size(), r.texel_offset, r.texel_size) ||
                    !fits(file.size(), r.palette_offset, r.palette_size))
                    continue;
                heroine.variant_textures.insert_or_assign(
                    bundle_texture_name(record),
                    VariantTexture{shared, file.subspan(r.texel_offset, r.texel_size),
                                   file.subspan(r.palette_offset, r.palette_size)});
            }
        }
    }
}

}  // namespace

// Copies the texels and then the palette into one new buffer and views its two halves. For
// example, 4 texel bytes and 2 palette bytes give texels at 0-3 and the palette at 4-5.
VariantTexture own_variant_texture(ByteSpan texels, ByteSpan palette) {
    Bytes bytes(texels.begin(), texels.end());
    bytes.insert(bytes.end(), palette.begin(), palette.end());
    const SharedBytes file = std::make_shared<const Bytes>(std::move(bytes));
    const ByteSpan all = *file;
    return {file, all.first(texels.size()), all.subspan(texels.size())};
}

// positions_ holds each name's index into entries_ and files_. These vectors only grow, so an
// index never moves.
void ModelMap::insert_model(std::string name, NitroModel model, std::string file) {
    if (const auto found = positions_.find(name); found != positions_.end()) {
        entries_[found->second].second = std::move(model);
        files_[found->second] = std::move(file);
        return;
    }
    positions_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(model));
    files_.push_back(std::move(file));
}

// The pointer is into entries_, so inserting a new name may reallocate and invalidate it.
const NitroModel* ModelMap::find_model(std::string_view name) const {
    const auto found = positions_.find(std::string(name));
    return found == positions_.end() ? nullptr : &entries_[found->second].second;
}

std::string ModelMap::model_file(std::string_view name) const {
    const auto found = positions_.find(std::string(name));
    if (found == positions_.end() || files_[found->second].empty()) return std::string(name);
    return files_[found->second];
}

// An unopenable folder gives no files, an error while advancing stops with the files found so far,
// and an entry whose type cannot be read is skipped. Sorting by native file name keeps later-wins
// replacement independent of the directory's own order.
std::vector<fs::path> list_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return files;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code status_ec;
        if (it->is_regular_file(status_ec) && !status_ec) files.push_back(it->path());
    }
    std::ranges::sort(files, {}, [](const fs::path& p) { return p.filename().native(); });
    return files;
}

std::vector<FolderModel> read_model_folder(const fs::path& folder) {
    std::vector<FolderModel> models;
    for (const fs::path& path : list_files(folder)) {
        auto bytes = read_file(path);
        if (!bytes || !starts_with_magic(*bytes, "BMD0")) continue;
        auto parsed = parse_mdl0(std::make_shared<const Bytes>(std::move(*bytes)));
        if (!parsed) continue;
        for (NitroModel& model : parsed->models) models.push_back({std::move(model), path});
    }
    return models;
}

NitroTextureLibrary read_texture_folder(const fs::path& folder) {
    NitroTextureLibrary library;
    for (const fs::path& path : list_files(folder)) {
        auto bytes = read_file(path);
        if (bytes) load_texture_file(library, std::move(*bytes));
    }
    return library;
}

void add_texture_file(HeroineModel& heroine, Bytes file) {
    load_texture_file(heroine.textures, std::move(file));
}

// With prefix "p", the outfit archive is "p_block3d_01.arc" and the base "p_block3d_00.arc".
// Models and textures are read outfit, base, then kBaseArchive. A name found in several archives
// takes the model of the last one but keeps the position of the first.
HeroineModel load_heroine(const fs::path& arc, std::string_view prefix) {
    HeroineModel heroine;
    heroine.prefix = prefix;
    const std::string outfit = fmt::format("{}_block3d_01.arc", prefix);
    const std::string base = fmt::format("{}_block3d_00.arc", prefix);

    for (const std::string_view name :
         {std::string_view(outfit), std::string_view(base), kBaseArchive}) {
        const fs::path folder = arc / name;
        for (FolderModel& read : read_model_folder(folder)) {
            std::string model_name = read.model.name;
            heroine.models.insert_model(std::move(model_name), std::move(read.model),
                                        read.file.string());
        }
        merge_library(heroine.textures, read_texture_folder(folder),
                      [](const std::string&) { return true; });
    }

    const fs::path animations = arc / kAnimationArchive;
    read_motions(heroine, animations);
    const std::string base_models = fmt::format("{}_base_", prefix);
    for (FolderModel& read : read_model_folder(animations)) {
        if (!read.model.name.starts_with(base_models)) continue;
        std::string model_name = read.model.name;
        heroine.models.insert_model(std::move(model_name), std::move(read.model),
                                    read.file.string());
    }
    const std::string eyes = fmt::format("{}_eye.", prefix);
    // Every texture set of the animation archive is appended, but only names starting
    // "{prefix}_eye." are indexed.
    merge_library(heroine.textures, read_texture_folder(animations),
                  [&](const std::string& name) { return name.starts_with(eyes); });

    // Tables are read in a different order from models: an outfit table replaces a base one of the
    // same key, and kBaseArchive replaces both.
    for (const std::string_view name :
         {std::string_view(base), std::string_view(outfit), kBaseArchive})
        read_tables(heroine, arc / name);
    return heroine;
}

}  // namespace km::model
