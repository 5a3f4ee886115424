/*
 * Converts between triangles and Wavefront OBJ text. obj_text writes three vertex lines for each
 * corner, so that triangle i refers to indices 3i+1 to 3i+3 with the same index for v, vt and vn.
 * read_obj walks the text line by line, gathering positions, texture coordinates and normals into
 * separate lists and resolving each face corner against them, with the latest usemtl applying to
 * the faces that follow. Small helpers split a line into words and require every number to fill
 * its whole word.
 */
#include "obj.hpp"

#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace kmdev {
namespace {

// Spaces, tabs and carriage returns separate words, so lines ending in CRLF read like LF lines;
// newlines never reach here.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t\r", start);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

bool parse_double(std::string_view text, double& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

// A 1-based index into `count` values.
bool parse_index(std::string_view text, std::size_t count, std::size_t& value) {
    // Indices are decimal and 1-based; 0, anything beyond the values read so far and negative,
    // relative indices all fail.
    return parse_whole(text, value) && value > 0 && value <= count;
}

// The N values after the keyword, no more.
template <std::size_t N>
bool parse_values(const std::vector<std::string_view>& words, std::array<double, N>& values) {
    // The word count must be exact, so a "v" line with a fourth w value is rejected.
    if (words.size() != N + 1) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (!parse_double(words[i + 1], values[i])) return false;
    return true;
}

}  // namespace

std::string obj_text(std::span<const km::ModelTriangle> triangles) {
    std::string text;
    for (const km::ModelTriangle& t : triangles)
        for (const km::ModelVertex& v : t.vertices) {
            // Adding 0.0 turns a negative zero into positive zero, so an exact zero never prints
            // as "-0.000000".
            text += fmt::format("v {:.6f} {:.6f} {:.6f}\n", v.x + 0.0, v.y + 0.0, v.z + 0.0);
            text += fmt::format("vt {:.6f} {:.6f}\n", v.s + 0.0, v.t + 0.0);
            text += fmt::format("vn {:.6f} {:.6f} {:.6f}\n", v.nx + 0.0, v.ny + 0.0, v.nz + 0.0);
        }
    // The material starts unset, so the first triangle always gets a usemtl line, even for
    // material 0.
    std::optional<km::u64> material;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        if (triangles[i].material != material) {
            material = triangles[i].material;
            text += fmt::format("usemtl material{}\n", *material);
        }
        // Triangle 0 uses indices 1 to 3 and triangle 2 uses 7 to 9, matching the three vertex
        // lines written for each corner above.
        const std::size_t a = 3 * i + 1;
        text += fmt::format("f {0}/{0}/{0} {1}/{1}/{1} {2}/{2}/{2}\n", a, a + 1, a + 2);
    }
    return text;
}

km::Result<std::vector<km::ModelTriangle>> read_obj(std::string_view text) {
    std::vector<std::array<double, 3>> positions, normals;
    std::vector<std::array<double, 2>> uvs;
    std::vector<km::ModelTriangle> triangles;
    km::u64 material = 0;
    std::size_t number = 0;
    // Lines are counted from 1, including blank and ignored ones, so error messages point at the
    // real line.
    while (!text.empty()) {
        ++number;
        // Without a further newline, the remainder of the text is the last line.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const auto words = words_of(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        // Blank lines are skipped, and keywords such as o, g, s, mtllib or # fall through every
        // branch without effect.
        if (words.empty()) continue;
        const std::string_view key = words[0];
        if (key == "v" || key == "vn") {
            std::array<double, 3> values{};
            if (!parse_values(words, values)) return km::fail("line {}: bad {}", number, key);
            (key == "v" ? positions : normals).push_back(values);
        } else if (key == "vt") {
            std::array<double, 2> values{};
            if (!parse_values(words, values)) return km::fail("line {}: bad vt", number);
            uvs.push_back(values);
        } else if (key == "usemtl") {
            // The name must be "material" followed by a decimal; "material" alone leaves empty
            // text after the 8 prefix characters, which fails.
            const bool named = words.size() == 2 && words[1].starts_with("material");
            std::size_t value = 0;
            if (!named || !parse_whole(words[1].substr(8), value))
                return km::fail("line {}: materials are named material{{n}}", number);
            // The material holds until the next usemtl, and faces before any usemtl get material
            // 0.
            material = value;
        } else if (key == "f") {
            if (words.size() != 4) return km::fail("line {}: only triangles are read", number);
            km::ModelTriangle triangle;
            triangle.material = material;
            for (std::size_t k = 0; k < 3; ++k) {
                km::ModelVertex& v = triangle.vertices[k];
                v.r = v.g = v.b = 1;
                std::string_view corner = words[k + 1];
                std::array<std::string_view, 3> parts{};
                // A corner splits into at most three slash-separated parts: "4//2" gives "4", ""
                // and "2", while a fourth part such as "1/2/3/4" is left over and rejected.
                for (std::size_t p = 0; p < 3 && !corner.empty(); ++p) {
                    const std::size_t slash = std::min(corner.find('/'), corner.size());
                    parts[p] = corner.substr(0, slash);
                    corner.remove_prefix(std::min(slash + 1, corner.size()));
                }
                if (!corner.empty())
                    return km::fail("line {}: bad corner {}", number, words[k + 1]);
                std::size_t vi = 0, ti = 0, ni = 0;
                // Indices are checked against the counts read so far, so a face may only refer to
                // vertex lines that come before it.
                if (!parse_index(parts[0], positions.size(), vi) ||
                    (!parts[1].empty() && !parse_index(parts[1], uvs.size(), ti)) ||
                    (!parts[2].empty() && !parse_index(parts[2], normals.size(), ni)))
                    return km::fail("line {}: bad corner {}", number, words[k + 1]);
                // A zero ti or ni means the part was empty, since valid indices start at 1, so the
                // coordinate or normal is left as it was.
                const auto& p = positions[vi - 1];
                v.x = p[0], v.y = p[1], v.z = p[2];
                if (ti) v.s = uvs[ti - 1][0], v.t = uvs[ti - 1][1];
                if (ni)
                    v.nx = normals[ni - 1][0], v.ny = normals[ni - 1][1], v.nz = normals[ni - 1][2];
            }
            triangles.push_back(std::move(triangle));
        }
    }
    return triangles;
}

}  // namespace kmdev
