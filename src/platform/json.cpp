#include "platform/json.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace km {

std::string json_text(const Json& value, JsonStyle style) {
    if (style == JsonStyle::Compact)
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Builds the value as the library's own parser does, but stops at the first object or array
// nested deeper than the limit, and keeps the position and reason of a syntax error.
class Builder : public nlohmann::json_sax<Json> {
  public:
    explicit Builder(Json& value) : dom_(value, false) {}

    bool null() override { return dom_.null(); }
    bool boolean(bool v) override { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override {
        return dom_.number_float(v, s);
    }
    bool string(string_t& v) override { return dom_.string(v); }
    bool binary(binary_t& v) override { return dom_.binary(v); }
    bool start_object(std::size_t n) override { return deeper() && dom_.start_object(n); }
    bool key(string_t& v) override { return dom_.key(v); }
    bool end_object() override {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) override { return deeper() && dom_.start_array(n); }
    bool end_array() override {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) override {
        position_ = position;
        reason_ = error.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    std::size_t position() const { return position_; }
    const std::string& reason() const { return reason_; }

  private:
    bool deeper() {
        if (++depth_ <= json_depth_limit) return true;
        too_deep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
    std::size_t position_ = 0;
    std::string reason_;
};

// "line {}, column {}" of the character at `offset`.
std::string place_of(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < std::min(offset, text.size()); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("line {}, column {}", line, column);
}

// Where the first object or array nested deeper than the limit opens.
std::size_t deep_offset(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > json_depth_limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

// The library's reasons for a token it could not read, in plain words; the rest it gives are
// plain already ("unexpected ','; expected ...", "number overflow parsing '1e999'").
struct PlainReason {
    std::string_view library, plain;
};
constexpr PlainReason plain_reasons[] = {
    {"invalid string: ill-formed UTF-8 byte", "a byte that is not UTF-8 in a text"},
    {"invalid string: missing closing quote", "a text without its closing quote"},
    {"invalid string: control character", "a control character in a text (it must be escaped)"},
    {"invalid string: forbidden character after backslash", "an unknown escape in a text"},
    {"invalid string: '\\u' must be followed by 4 hex digits",
     "\\u in a text without four hexadecimal digits"},
    {"invalid string: surrogate", "half of a surrogate pair in a text"},
    {"invalid literal", "not a JSON value"},
    {"invalid number", "a malformed number"},
    {"invalid comment", "a malformed comment"},
};

// The library's message without its tag and position, and without the bytes it last read (the
// position shows where they are, and they may be anything): "syntax error while parsing value
// - invalid literal; last read: 'tru'" becomes "not a JSON value".
std::string reason_of(std::string message) {
    if (const std::size_t tag = message.find("] ");
        message.starts_with("[json.exception.") && tag != std::string::npos)
        message.erase(0, tag + 2);
    if (message.starts_with("parse error")) {
        const std::size_t colon = message.find(": ");
        message.erase(0, colon == std::string::npos ? message.size() : colon + 2);
    }
    if (message.starts_with("syntax error while parsing ")) {
        const std::size_t dash = message.find(" - ");
        if (dash != std::string::npos) message.erase(0, dash + 3);
    }
    if (const std::size_t last = message.find("; last read: "); last != std::string::npos)
        message.erase(last);
    for (const PlainReason& reason : plain_reasons)
        if (message.starts_with(reason.library)) return std::string(reason.plain);
    return utf8_lossy(message.empty() ? "not valid JSON" : message);
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
    Json value;
    Builder builder(value);
    if (Json::sax_parse(text, &builder, Json::input_format_t::json, true)) return value;
    if (builder.too_deep())
        return fail("{}: nested more than {} levels deep", place_of(text, deep_offset(text)),
                    json_depth_limit);
    const std::size_t position = builder.position() > 0 ? builder.position() - 1 : 0;
    return fail("{}: {}", place_of(text, position), reason_of(builder.reason()));
}

std::optional<std::uint32_t> json_u32(const Json& value) {
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace km
