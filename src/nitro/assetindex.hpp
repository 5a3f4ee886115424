#pragma once
// The asset index: names for the game's background planes and textures by content key, built
// once from the content folder's assets, written to index/planes.json and index/textures.json
// and loaded again at every start.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content/bytes.hpp"
#include "platform/json.hpp"
#include "render3d/asset_names.hpp"
#include "render3d/texture_key.hpp"

namespace km {

namespace fs = std::filesystem;

// Appends every file below the folder. Links are not followed, so the walk cannot loop.
void list_files_recursive(const fs::path& folder, std::vector<fs::path>& files);

// Sorts paths component by component, each component compared as bytes.
void sort_paths(std::vector<fs::path>& paths);

// The extension of the last path component (without the dot), or nothing.
std::optional<std::string> path_extension(const fs::path& path);

// The path below `assets` without its extension, UTF-8, with forward slashes.
std::string asset_name(const fs::path& path, const fs::path& assets);

// The character file of the screen file at `position` of a sorted list.
std::optional<fs::path> find_sibling_ncgr(const std::vector<fs::path>& sorted,
                                          std::size_t position);

// A hexadecimal number as the index files write keys: optional "+", digits, fits 64 bits.
std::optional<u64> parse_hex_key(std::string_view text);

PlanesIndex build_planes_index(const fs::path& content);
std::string planes_index_to_json(const PlanesIndex& index);
std::optional<std::pair<u64, std::string>> parse_plane_pair(const Json& value);
PlanesIndex planes_index_from_json(const Json& object);
PlanesIndex load_planes_index(const fs::path& content);

// Builds both indexes and writes index/textures.json, then index/planes.json.
Status write_asset_index(const fs::path& content);

}  // namespace km

namespace km {

// Textures by key, as the builder makes them: the name and the TEXIMAGE_PARAM the key was
// computed with. A key keeps the first entry inserted for it.
struct TextureIndexEntry {
    std::string name;
    u32 param = 0;

    friend bool operator==(const TextureIndexEntry&, const TextureIndexEntry&) = default;
};
using TextureIndexMap = std::map<u64, TextureIndexEntry>;

TextureIndexMap build_textures_index(const fs::path& content);
std::string textures_index_to_json(const TextureIndexMap& index);
TexturesIndex textures_index_from_json(const Json& object);
TexturesIndex load_textures_index(const fs::path& content);

}  // namespace km
