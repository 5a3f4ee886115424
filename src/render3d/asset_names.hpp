#pragma once
// The asset index's names for background planes and textures, by content key. The index is
// built from the game's files (nitro library) and read by the renderers and the presenter.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace km {

// Screen key -> (character key, asset name) pairs, in the order of the sorted file walk.
using PlanesIndex = std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::string>>>;

// Texture key -> texture name.
using TexturesIndex = std::unordered_map<std::uint64_t, std::string>;

// The asset name of the first pair whose character key matches, else of the first pair;
// nothing when the screen key is unknown or its list is empty.
inline std::optional<std::string> lookup_plane_name(const PlanesIndex& index,
                                                    std::uint64_t screen_key,
                                                    std::uint64_t character_key) {
    const auto it = index.find(screen_key);
    if (it == index.end() || it->second.empty()) return std::nullopt;
    for (const auto& [key, name] : it->second)
        if (key == character_key) return name;
    return it->second.front().second;
}

}  // namespace km
