/*
 * Builds and reads the content folder's asset indexes. The planes index walks assets recursively
 * without following symlinks and sorts the paths element by element. Each parseable screen file is
 * keyed by an FNV-1a hash of its first 512 data bytes. That key is paired with a hash of the first
 * 256 bytes of the nearest character file before it in the same folder, and with its asset name.
 * The index is written as indented JSON to index/planes.json beside textures.json, and reading it
 * back drops malformed entries instead of failing.
 */
#include "nitro/assetindex.hpp"

#include <algorithm>


#include "nitro/nns2d.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace km {
namespace {

// Only A to Z are lowered. Every other byte, including UTF-8 sequences, passes unchanged.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Case-insensitive against an already lower-case extension: 'TOWN.NSCR' matches "nscr".
bool has_extension(const fs::path& path, std::string_view lower) {
    const auto extension = path_extension(path);
    return extension && lower_ascii(utf8_lossy(*extension)) == lower;
}

// Parent folders compared component by component; no parent equals no parent.
bool same_parent(const fs::path& a, const fs::path& b) {
    const bool a_has = a.has_parent_path(), b_has = b.has_parent_path();
    if (!a_has || !b_has) return a_has == b_has;
    return std::ranges::equal(a.parent_path(), b.parent_path());
}

// A read failure, a parse failure or a top-level value that is not an object all give nothing.
std::optional<Json> read_json_object(const fs::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

}  // namespace

// An error ends the listing quietly and keeps the files found so far. Symlinks and entries whose
// status cannot be read are skipped, so no link loop is followed.
void list_files_recursive(const fs::path& folder, std::vector<fs::path>& files) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code status_ec;
        const auto status = it->symlink_status(status_ec);
        if (status_ec || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            list_files_recursive(it->path(), files);
        } else {
            files.push_back(it->path());
        }
    }
}

// Compares path elements by their native strings. So 'a/b/x' sorts before 'a/b-c', although '-'
// precedes '/' in plain string order. Stable sorting keeps equal paths in listing order.
void sort_paths(std::vector<fs::path>& paths) {
    std::ranges::stable_sort(paths, [](const fs::path& a, const fs::path& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
    });
}

// Gives the text after the last dot of the file name. There is none for '..', for names without a
// dot, or for names like '.hidden'. 'a.tar.gz' gives "gz" and 'a.' gives an empty string.
std::optional<std::string> path_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Paths under assets become relative, then lose their extension and turn backslashes into slashes:
// assets/bg/town.NSCR gives "bg/town". Other paths keep their full text.
std::string asset_name(const fs::path& path, const fs::path& assets) {
    fs::path relative = path;
    if (std::mismatch(assets.begin(), assets.end(), path.begin(), path.end()).first == assets.end())
        relative = path.lexically_relative(assets);
    std::string text = relative.string();
    if (path_extension(relative)) text.erase(text.rfind('.'));
    std::ranges::replace(text, '\\', '/');
    return utf8_lossy(text);
}

// Walks backward from the screen and stops at the first entry from another folder. A subfolder
// that sorts in between therefore ends the search too. The nearest earlier character file wins.
std::optional<fs::path> find_sibling_ncgr(const std::vector<fs::path>& sorted,
                                          std::size_t position) {
    const fs::path& screen = sorted[position];
    for (std::size_t i = position; i-- > 0;) {
        if (!same_parent(sorted[i], screen)) return std::nullopt;
        if (has_extension(sorted[i], "ncgr")) return sorted[i];
    }
    return std::nullopt;
}

// Takes an optional leading '+', then one or more hex digits of either case. A value that would
// exceed 64 bits is refused before the shift; leading zeros do not count toward that.
std::optional<u64> parse_hex_key(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    u64 value = 0;
    for (char c : text) {
        u64 digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<u64>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<u64>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<u64>(c - 'A' + 10);
        else
            return std::nullopt;
        if (value >> 60) return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

PlanesIndex build_planes_index(const fs::path& content) {
    const fs::path assets = content / "assets";
    std::vector<fs::path> files;
    list_files_recursive(assets, files);
    sort_paths(files);
    PlanesIndex index;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!has_extension(files[i], "nscr")) continue;
        const auto bytes = read_file(files[i]);
        if (!bytes) continue;
        const auto screen = parse_nscr(*bytes);
        // Screens with fewer than 512 data bytes stay out of the index.
        if (!screen || screen->data.size() < 512) continue;
        const u64 screen_key = fnv1a64(ByteSpan(screen->data).first(512));
        // Stays 0 when no sibling is found, or when its data cannot be read, does not parse or is
        // under 256 bytes.
        u64 character_key = 0;
        if (const auto sibling = find_sibling_ncgr(files, i)) {
            if (const auto char_bytes = read_file(*sibling)) {
                const auto characters = parse_ncgr(*char_bytes);
                if (characters && characters->data.size() >= 256)
                    character_key = fnv1a64(ByteSpan(characters->data).first(256));
            }
        }
        // Screens sharing a key each add a pair, in sorted-path order.
        index[screen_key].emplace_back(character_key, asset_name(files[i], assets));
    }
    return index;
}

std::string planes_index_to_json(const PlanesIndex& index) {
    Json object = Json::object();
    for (const auto& [screen_key, pairs] : index) {
        Json list = Json::array();
        for (const auto& [character_key, name] : pairs)
            list.push_back({key_hex(character_key), name});
        object[key_hex(screen_key)] = std::move(list);
    }
    return json_text(object, JsonStyle::Indented);
}

// Elements past the second are ignored.
std::optional<std::pair<u64, std::string>> parse_plane_pair(const Json& value) {
    if (!value.is_array() || value.size() < 2 || !value[0].is_string() || !value[1].is_string())
        return std::nullopt;
    const auto key = parse_hex_key(value[0].get_ref<const std::string&>());
    if (!key) return std::nullopt;
    return std::pair{*key, value[1].get<std::string>()};
}

// Values that are not arrays and keys that are not hex are skipped. Bad pairs inside a list are
// dropped and the rest kept, so a list may end up empty.
PlanesIndex planes_index_from_json(const Json& object) {
    PlanesIndex index;
    for (const auto& [name, value] : object.items()) {
        if (!value.is_array()) continue;
        std::vector<std::pair<u64, std::string>> pairs;
        for (const auto& element : value)
            if (auto pair = parse_plane_pair(element)) pairs.push_back(std::move(*pair));
        const auto key = parse_hex_key(name);
        if (!key) continue;
        index[*key] = std::move(pairs);
    }
    return index;
}

// A missing or malformed file gives an empty index.
PlanesIndex load_planes_index(const fs::path& content) {
    const auto object = read_json_object(content / "index" / "planes.json");
    return object ? planes_index_from_json(*object) : PlanesIndex{};
}

// The index folder is created first. Each file is built from a fresh scan of the content folder,
// textures.json before planes.json.
Status write_asset_index(const fs::path& content) {
    const fs::path folder = content / "index";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("{}: {}", folder.string(), error_text(ec));
    KM_CHECK(write_file_whole(folder / "textures.json",
                              textures_index_to_json(build_textures_index(content))));
    return write_file_whole(folder / "planes.json",
                            planes_index_to_json(build_planes_index(content)));
}

}  // namespace km
