/*
 * Builds a map from a texture key to a name of the form asset/texture or asset/texture@palette,
 * and saves and loads it as JSON. Each key is made from a texture's parameter word and its texel,
 * index and palette bytes. build_textures_index lists and sorts every file under assets, then runs
 * three passes in a fixed order. It indexes model and texture files, builds a table from texture
 * name to the files holding it, then matches bundle palette and texture records to model textures
 * through that table. Keys are added with try_emplace, so the first name given to a key stays.
 */
#include <algorithm>
#include <memory>

#include "nitro/assetindex.hpp"
#include "nitro/bundle.hpp"
#include "nitro/nns2d.hpp"
#include "nitro/nns3d.hpp"
#include "platform/files.hpp"
#include "render3d/texture.hpp"

namespace km {
namespace {

using Names = std::map<std::string, std::vector<std::pair<std::string, u32>>>;

// An existing key keeps its name, so the earliest file and pass to produce a key decide its entry.
void insert_key(TextureIndexMap& index, u64 key, std::string name, u32 param) {
    index.try_emplace(key, TextureIndexEntry{std::move(name), param});
}

// The texel bytes (and, for 4x4 compressed textures, the palette-index bytes) of a texture.
struct TexelRuns {
    ByteSpan texels;
    ByteSpan index;
};

// Format 5 keys on both the block words and the index entries, found at half the texel offset as
// in the decoder; other formats have no index bytes.
TexelRuns texel_runs(const NitroTextureSet& set, const NitroTexture& texture) {
    const ByteSpan file = *set.file;
    if (texture.format == 5)
        return {tail_from(file, set.texel4x4_data + texture.texel_offset),
                tail_from(file, set.index4x4_data + texture.texel_offset / 2)};
    return {tail_from(file, set.texture_data + texture.texel_offset), {}};
}

// Only the TEX0 block is read; a file without one, or whose blocks or TEX0 fail to parse, gives
// none.
std::optional<NitroTextureSet> read_texture_set(std::shared_ptr<const Bytes> file) {
    const auto blocks = read_nitro_3d_blocks(*file);
    if (!blocks) return std::nullopt;
    const auto tex0 = blocks->find("TEX0");
    if (tex0 == blocks->end()) return std::nullopt;
    auto set = parse_tex0(std::move(file), tex0->second.offset);
    if (!set) return std::nullopt;
    return std::move(*set);
}

// Pass 1: the textures of model and texture files.
void index_model_files(const std::vector<fs::path>& files, const fs::path& assets,
                       TextureIndexMap& index) {
    for (const fs::path& path : files) {
        auto bytes = read_file(path);
        // Files shorter than the 4-byte magic or with any other magic are skipped silently.
        if (!bytes || bytes->size() < 4) continue;
        const std::string_view magic(reinterpret_cast<const char*>(bytes->data()), 4);
        if (magic != "BTX0" && magic != "BMD0") continue;
        const auto set = read_texture_set(std::make_shared<const Bytes>(std::move(*bytes)));
        if (!set) continue;
        const std::string asset = asset_name(path, assets);
        const ByteSpan file = *set->file;
        for (const NitroTexture& texture : set->textures) {
            // Format 0 holds no texels and is not indexed.
            if (texture.format == 0) continue;
            const TexelRuns runs = texel_runs(*set, texture);
            // Direct-colour textures need no palette and get a single key whose name has no @
            // part.
            if (texture.format == 7) {
                insert_key(index, texture_key(texture.param, runs.texels, {}, {}),
                           asset + "/" + texture.name, texture.param);
                continue;
            }
            // Every other texture gets one key per palette of the set, not only the palette it is
            // drawn with, so any pairing met later maps back to a name.
            for (const NitroTexturePalette& palette : set->palettes) {
                const ByteSpan colours = tail_from(file, set->palette_data + palette.offset);
                insert_key(index, texture_key(texture.param, runs.texels, runs.index, colours),
                           asset + "/" + texture.name + "@" + palette.name, texture.param);
            }
        }
    }
}

// Pass 2: for every texture name, the files holding a texture of that name.
Names texture_name_table(const TextureIndexMap& index) {
    Names names;
    for (const auto& [key, entry] : index) {
        // Splits e.g. a/b/tex@pal into file a/b and texture tex; names without a slash are
        // skipped.
        const std::string name = entry.name.substr(0, entry.name.find('@'));
        const auto slash = name.rfind('/');
        if (slash == std::string::npos) continue;
        auto& list = names[name.substr(slash + 1)];
        std::string file = name.substr(0, slash);
        // Each file is listed once per texture name, with the parameter of the first entry seen
        // for it.
        if (std::ranges::none_of(list, [&](const auto& item) { return item.first == file; }))
            list.emplace_back(std::move(file), entry.param);
    }
    return names;
}

// The first entry of the folder, in listing order, whose name without extension is `stem`.
std::optional<fs::path> find_model_file(const fs::path& folder, const std::string& stem) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        // A failed directory step ends the search with none rather than skipping the entry.
        if (ec) return std::nullopt;
        const fs::path name = it->path().filename();
        const auto extension = path_extension(name);
        std::string without = name.string();
        // The extra character removed is the dot: foo.bin with extension bin leaves foo.
        if (extension) without.erase(without.size() - extension->size() - 1);
        if (without == stem) return it->path();
    }
    return std::nullopt;
}

// A palette record: one key for every model file that holds a texture of the record's name.
void index_palette_record(const fs::path& assets, ByteSpan file, const BundleRecord& record,
                          const Names& names, TextureIndexMap& index) {
    // Drops the 6-character .tmbpl suffix; the texture name is what precedes the last underscore,
    // so tex_a.tmbpl colours texture tex and names the entry tex@tex_a.
    const std::string s = record.name.substr(0, record.name.size() - 6);
    const auto underscore = s.rfind('_');
    if (underscore == std::string::npos || !fits(file.size(), record.offset, record.length)) return;
    const std::string texture_name = s.substr(0, underscore);
    const auto list = names.find(texture_name);
    if (list == names.end()) return;
    const ByteSpan colours = file.subspan(static_cast<std::size_t>(record.offset),
                                          static_cast<std::size_t>(record.length));
    // Every model file listed for the name is read and parsed again for each palette record, and
    // its texture's bytes are keyed with the record's colours and the parameter from the name
    // table.
    for (const auto& [asset, param] : list->second) {
        const fs::path relative(asset);
        if (relative.empty()) continue;
        const auto model =
            find_model_file(assets / relative.parent_path(), relative.filename().string());
        if (!model) continue;
        auto bytes = read_file(*model);
        if (!bytes) continue;
        const auto set = read_texture_set(std::make_shared<const Bytes>(std::move(*bytes)));
        if (!set) continue;
        const auto texture = std::ranges::find(set->textures, texture_name, &NitroTexture::name);
        if (texture == set->textures.end()) continue;
        const TexelRuns runs = texel_runs(*set, *texture);
        insert_key(index, texture_key(param, runs.texels, runs.index, colours),
                   asset + "/" + texture_name + "@" + s, param);
    }
}

// A texture record: loose texels and palette, keyed with the TEXIMAGE_PARAM of every model
// texture of the same name.
void index_texture_record(ByteSpan file, const BundleRecord& record, const Names& names,
                          TextureIndexMap& index) {
    // The texture name is the record name up to its last underscore; the full record name goes
    // into the entry.
    const std::string name = bundle_texture_name(record);
    const auto underscore = name.rfind('_');
    if (underscore == std::string::npos) return;
    const auto list = names.find(name.substr(0, underscore));
    if (list == names.end()) return;
    const BundleTextureRanges ranges = bundle_texture_ranges(record);
    // These subspans are unchecked; they rely on is_texture_record having accepted the record,
    // which verifies both ranges fit.
    const ByteSpan texels = file.subspan(ranges.texel_offset, ranges.texel_size);
    const ByteSpan colours = file.subspan(ranges.palette_offset, ranges.palette_size);
    // No index bytes are used, as pass 1 does for every format but 5.
    for (const auto& [asset, param] : list->second)
        insert_key(index, texture_key(param, texels, {}, colours), asset + "/" + name, param);
}

bool is_texture_record(ByteSpan file, const BundleRecord& record) {
    // Names with a dot are other record types; both ranges must be non-empty and inside the file.
    if (record.name.find('.') != std::string::npos) return false;
    const BundleTextureRanges r = bundle_texture_ranges(record);
    return r.texel_size != 0 && r.palette_size != 0 &&
           fits(file.size(), r.texel_offset, r.texel_size) &&
           fits(file.size(), r.palette_offset, r.palette_size);
}

// Pass 3: bundle files.
void index_bundles(const std::vector<fs::path>& files, const fs::path& assets, const Names& names,
                   TextureIndexMap& index) {
    for (const fs::path& path : files) {
        const auto bytes = read_file(path);
        if (!bytes) continue;
        // Every listed file is tried again as a bundle; files that do not yield bundle records are
        // skipped.
        const auto records = read_bundle_records(*bytes, kModelBundleMaxRecords);
        if (!records) continue;
        for (const BundleRecord& record : *records) {
            if (record.name.ends_with(".tmbpl"))
                index_palette_record(assets, *bytes, record, names, index);
            else if (is_texture_record(*bytes, record))
                index_texture_record(*bytes, record, names, index);
        }
    }
}

}  // namespace

TextureIndexMap build_textures_index(const fs::path& content) {
    const fs::path assets = content / "assets";
    std::vector<fs::path> files;
    list_files_recursive(assets, files);
    // Sorting fixes the order files are seen in, and with it which name wins a shared key.
    sort_paths(files);
    TextureIndexMap index;
    index_model_files(files, assets, index);
    // The name table holds pass 1 entries only, since it is built before bundles add theirs.
    const Names names = texture_name_table(index);
    index_bundles(files, assets, names, index);
    return index;
}

std::string textures_index_to_json(const TextureIndexMap& index) {
    Json object = Json::object();
    // Only the names are written, with keys as hex strings; parameters are dropped.
    for (const auto& [key, entry] : index) object[key_hex(key)] = entry.name;
    return json_text(object, JsonStyle::Indented);
}

TexturesIndex textures_index_from_json(const Json& object) {
    TexturesIndex index;
    for (const auto& [name, value] : object.items()) {
        const auto key = parse_hex_key(name);
        // Members whose name is not a hex key or whose value is not a string are skipped.
        if (key && value.is_string()) index[*key] = value.get<std::string>();
    }
    return index;
}

TexturesIndex load_textures_index(const fs::path& content) {
    auto text = read_text_file(content / "index" / "textures.json");
    // A missing file, unparsable text or a non-object gives an empty index, not an error.
    if (!text) return {};
    auto value = parse_json(*text);
    if (!value || !value->is_object()) return {};
    return textures_index_from_json(*value);
}

}  // namespace km
