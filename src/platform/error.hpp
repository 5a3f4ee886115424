#pragma once
// Failures are values: an operation that can fail returns Result<T>, whose error carries the
// text the system shows for it.

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace km {

struct Error {
    std::string text;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// fail("read past end at {:#x}", pos) -> an unexpected Error with the formatted text.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

inline std::unexpected<Error> fail_text(std::string text) {
    return std::unexpected(Error{std::move(text)});
}

}  // namespace km
