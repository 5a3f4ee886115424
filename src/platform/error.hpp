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

// Unwraps a Result inside a function that returns a Result (or another std::expected whose
// error the failure converts to): the value when there is one, else return its error.
//     const u16 count = KM_TRY(read_u16_at(file, 14));
#define KM_TRY(...)                                                                     \
    ({                                                                                  \
        auto km_try_result_ = (__VA_ARGS__);                                            \
        if (!km_try_result_) return std::unexpected(std::move(km_try_result_.error())); \
        std::move(*km_try_result_);                                                     \
    })

// The same for a Status (no value).
#define KM_CHECK(...)                                                                       \
    do {                                                                                    \
        auto km_check_result_ = (__VA_ARGS__);                                              \
        if (!km_check_result_) return std::unexpected(std::move(km_check_result_.error())); \
    } while (false)
