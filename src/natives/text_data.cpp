/*
 * Reads patch/text.json from beside the content folder and derives two things from it: speaker
 * name-spec lists, and, when "proportional" is true, each code's first and last inked column in
 * two fonts. Every loader reads and parses the file again. A missing or malformed piece gives an
 * empty result; only a font that cannot be read or parsed surfaces as a failure of
 * read_proportional_widths, which load_proportional_widths turns into nothing. A name spec matches
 * either the exact bytes or a "sha1:" prefix of their hex digest.
 */
#include "natives/text_data.hpp"

#include <algorithm>

#include "content/sha1.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace km {
namespace {

// patch/text.json beside the content folder, parsed; nothing when the translation is switched
// off, the content folder has no parent, or the file is unreadable or not JSON.
std::optional<Json> read_text_json(const std::filesystem::path& content) {
    if (env_value("KM_NO_PATCH")) return std::nullopt;
    std::filesystem::path folder = content;
    // A trailing separator leaves no filename, so it is stripped first. For example,
    // "game/content/" and "game/content" both lead to "game/patch/text.json", and a bare "content"
    // leads to "./patch/text.json".
    if (!folder.has_filename()) folder = folder.parent_path();
    if (folder.empty() || folder == folder.root_path()) return std::nullopt;
    std::filesystem::path parent = folder.parent_path();
    if (parent.empty()) parent = ".";
    const auto text = read_text_file(parent / "patch" / "text.json");
    if (!text) return std::nullopt;
    auto json = parse_json(*text);
    if (!json) return std::nullopt;
    return std::move(*json);
}

void put_font_widths(ProportionalWidths& widths, std::size_t index, const Font& font) {
    const u8 base = proportional_fonts[index].base;
    const auto put = [&](u32 code, u8 first, u8 last) {
        // Each font holds proportional_codes pairs of bytes. For example, font 1 with the third
        // code after the first puts its pair at proportional_codes * 2 + 6.
        const std::size_t at =
            index * proportional_codes * 2 + (code - proportional_first_code) * 2;
        widths[at] = first;
        widths[at + 1] = last;
    };
    // The space has no ink to measure; its pair is the one of an empty glyph.
    put(proportional_first_code, 0, static_cast<u8>(base - 2));
    for (u32 code = proportional_first_code + 1; code <= proportional_last_code; ++code) {
        const u32 glyph = font.glyph_for(code);
        const i32 left = font.width_of(glyph).left;
        const GlyphImage image = render_glyph(font, glyph);
        const std::vector<u32> columns = inked_columns(image, 0, image.width);
        if (columns.empty()) {
            put(code, 0, static_cast<u8>(base - 2));
        } else {
            // The left bearing shifts the inked columns to the glyph's own position; the u8 casts
            // wrap any negative sum.
            put(code, static_cast<u8>(left + static_cast<i32>(columns.front())),
                static_cast<u8>(left + static_cast<i32>(columns.back())));
        }
    }
}

}  // namespace

SpeakerMap load_speaker_map(const std::filesystem::path& content) {
    SpeakerMap map;
    const std::optional<Json> json = read_text_json(content);
    // A speaker whose value holds no strings is left out, and elements of its array that are not
    // strings are dropped.
    if (!json || !json->is_object()) return map;
    const auto speakers = json->find("speakers");
    if (speakers == json->end() || !speakers->is_object()) return map;
    for (const auto& [name, value] : speakers->items()) {
        std::vector<std::string> specs = collect_name_specs(value);
        if (!specs.empty()) map.emplace(name, std::move(specs));
    }
    return map;
}

Result<std::optional<ProportionalWidths>> read_proportional_widths(
    const std::filesystem::path& content) {
    const std::optional<Json> json = read_text_json(content);
    if (!json || !json->is_object()) return std::nullopt;
    const auto proportional = json->find("proportional");
    // Anything but a boolean true, a string "true" included, gives nothing rather than an error.
    if (proportional == json->end() || !proportional->is_boolean() || !proportional->get<bool>())
        return std::nullopt;
    std::vector<Font> fonts;
    for (const ProportionalFont& entry : proportional_fonts) {
        const std::filesystem::path path = content / "assets" / "test_font" / entry.file;
        // A failed read returns from here through KM_TRY; the first two fonts loaded are passed as
        // the large and the small font.
        const Bytes bytes = KM_TRY(read_file(path));
        auto font = load_nftr(bytes);
        if (!font) return fail("{}: {}", path.string(), font.error().text);
        fonts.push_back(std::move(*font));
    }
    return proportional_widths_of(fonts[0], fonts[1]);
}

std::optional<ProportionalWidths> load_proportional_widths(const std::filesystem::path& content) {
    // Errors become nothing, so callers cannot tell a failure apart from the option being switched
    // off.
    return read_proportional_widths(content).value_or(std::nullopt);
}

ProportionalWidths proportional_widths_of(const Font& large, const Font& small) {
    ProportionalWidths widths{};
    put_font_widths(widths, 0, large);
    put_font_widths(widths, 1, small);
    return widths;
}

std::vector<std::string> collect_name_specs(const Json& value) {
    std::vector<std::string> specs;
    if (!value.is_array()) return specs;
    for (const Json& element : value)
        if (element.is_string()) specs.push_back(element.get<std::string>());
    return specs;
}

// A column counts as inked when any row has a nonzero byte there; rows too short to reach x are
// passed over, and the result is in ascending order.
std::vector<u32> inked_columns(const GlyphImage& image, u32 start, u32 end) {
    std::vector<u32> columns;
    for (u32 x = start; x < end; ++x) {
        const bool inked = std::ranges::any_of(
            image.rows, [x](const Bytes& row) { return x < row.size() && row[x] != 0; });
        if (inked) columns.push_back(x);
    }
    return columns;
}

bool match_name_spec(ByteSpan bytes, std::string_view spec) {
    constexpr std::string_view prefix = "sha1:";
    if (spec.starts_with(prefix)) {
        const std::string_view digits = spec.substr(prefix.size());
        // A SHA-1 hex digest has 40 characters, so a longer prefix can never match.
        if (digits.size() > 40) return false;
        return sha1_hex(bytes).starts_with(digits);
    }
    // Without the prefix, the whole byte sequence must equal the spec exactly.
    return as_chars(bytes) == spec;
}

}  // namespace km
