#pragma once
// A heroine's model set, gathered once from the game's model archives in the content folder:
// her models by name, texture sets, motions, shading tables, palette variants and loose variant
// texture images. Loading never fails: whatever is missing or malformed is left out, and posing
// reports what it cannot find.

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nitro/nns3d_anim.hpp"
#include "nitro/nns3d_model.hpp"

namespace km::model {

namespace fs = std::filesystem;

// Models by name, in the order their names were first inserted, each with the file it was
// read from.
class ModelMap {
  public:
    using Entry = std::pair<std::string, NitroModel>;

    // A name already present keeps its position and gets the new model and file.
    void insert_model(std::string name, NitroModel model, std::string file = {});
    const NitroModel* find_model(std::string_view name) const;
    // The file of the model of that name, as messages name it: its path, or the model's name
    // when it came from no file.
    std::string model_file(std::string_view name) const;

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

  private:
    std::vector<Entry> entries_;
    std::vector<std::string> files_;  // per entry; empty for a model of no file
    std::unordered_map<std::string, std::size_t> positions_;
};

inline constexpr std::size_t kToonColours = 32;
inline constexpr std::size_t kOutlineColours = 8;
inline constexpr std::size_t kPaletteVariantColours = 16;

// A base or block shading table, BGR555 colours.
struct ShadingTable {
    std::array<u16, kToonColours> toon{};
    std::array<u16, kOutlineColours> outline{};

    friend bool operator==(const ShadingTable&, const ShadingTable&) = default;
};

// A loose texture image: texels and palette, without a texture record of its own. Both view
// the bundle file they lie in, which every record of the file shares, so records naming the
// same large range cost no more than the file.
struct VariantTexture {
    SharedBytes file;
    ByteSpan texels;   // inside *file
    ByteSpan palette;  // inside *file
};

// A variant texture of bytes of its own: texels and palette copied into one shared buffer.
VariantTexture own_variant_texture(ByteSpan texels, ByteSpan palette);

struct Motion {
    std::vector<NitroJointAnimation> joint_animations;
    std::vector<NitroVisAnimation> visibility_animations;
};

// Pictures decoded by posing, by key; a null picture remembers a decode that failed. The lock
// is held only to look up and to insert, never while decoding.
struct VariantCache {
    std::mutex lock;
    std::unordered_map<std::string, DecodedTexture> images;
    std::atomic<u64> decodes = 0;  // pictures decoded for the cache, counted for the tests
};

struct HeroineModel {
    std::string prefix;
    ModelMap models;
    NitroTextureLibrary textures;
    std::unordered_map<std::string, ShadingTable> shading_tables;
    std::unordered_map<std::string, std::vector<u16>> palette_variants;  // 16 colours each
    std::unordered_map<std::string, VariantTexture> variant_textures;
    std::map<std::string, Motion, std::less<>> motions;  // byte order of the names
    // Behind a pointer so that the model moves, and so that posing a const model fills it.
    std::unique_ptr<VariantCache> variant_cache = std::make_unique<VariantCache>();
};

// The files (not folders) of the folder, sorted by name as bytes; an unreadable folder has none.
std::vector<fs::path> list_files(const fs::path& folder);

// A model as read from a folder, with the path of its file (which messages name).
struct FolderModel {
    NitroModel model;
    fs::path file;
};

// The models of the folder's "BMD0" files, file by file in model order; a file that does not
// read or parse adds none. The files' own texture sets are not kept.
std::vector<FolderModel> read_model_folder(const fs::path& folder);

// The texture sets of the folder's "BTX0" files, file by file; other files add nothing.
NitroTextureLibrary read_texture_folder(const fs::path& folder);

// Adds the texture set of a "BTX0" file to the heroine's library (any other file adds nothing).
void add_texture_file(HeroineModel& heroine, Bytes file);

// The heroine of the model prefix from the archive folders in `arc` (a content folder's
// "assets/arc").
HeroineModel load_heroine(const fs::path& arc, std::string_view prefix);

}  // namespace km::model
