#include "platform/json.hpp"

#include <algorithm>

namespace km {

std::string json_text(const Json& value, JsonStyle style) {
    if (style == JsonStyle::Compact)
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (!value.is_discarded()) return value;
    // Parse again through the SAX interface to find where it went wrong, without exceptions.
    struct Locate : nlohmann::json_sax<Json> {
        std::size_t position = 0;
        std::string message;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return true; }
        bool key(string_t&) override { return true; }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return true; }
        bool end_array() override { return true; }
        bool parse_error(std::size_t pos, const std::string&,
                         const nlohmann::detail::exception& error) override {
            position = pos;
            message = error.what();
            return false;
        }
    } locate;
    Json::sax_parse(text, &locate, Json::input_format_t::json, false);
    const std::size_t upto = std::min(locate.position > 0 ? locate.position - 1 : 0, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < upto; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fail("line {}, column {}: {}", line, column, locate.message);
}

}  // namespace km
