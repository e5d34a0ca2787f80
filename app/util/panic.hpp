// PanicIf: turns an unexpected error into an exception at the boundaries that catch it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "app/util/error.hpp"

namespace util {

// The thrown value, carried as its text (an error's message, a string unchanged).
class Panic : public std::exception {
public:
    explicit Panic(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

namespace detail {
// Each panicOne throws only when its value holds an error: a set Error, a nonzero error_code, a
// non-empty string, or a non-null, non-empty C string.
inline void panicOne(const Error& e) {
    if (e) throw Panic(e.Message());
}
inline void panicOne(const std::error_code& ec) {
    if (ec) throw Panic(ec.message());
}
inline void panicOne(std::string_view s) {
    if (!s.empty()) throw Panic(std::string(s));
}
inline void panicOne(const char* s) {
    if (s) panicOne(std::string_view(s));
}
// A bare nullptr literal never throws.
inline void panicOne(std::nullptr_t) {}
template <typename T>
void panicOne(const T&) {}  // any other kind of value: nothing to throw

// panicText only turns the value into text; in the two-argument form the bool alone decides
// whether to throw.
inline std::string panicText(const Error& e) { return e.Message(); }
inline std::string panicText(const std::error_code& ec) { return ec.message(); }
inline std::string panicText(std::string_view s) { return std::string(s); }
inline std::string panicText(const char* s) { return s ? s : ""; }
template <typename T>
std::string panicText(const T& v) {
    // Numbers are formatted, so PanicIf(true, 42) throws "42"; any other type throws "panic".
    if constexpr (std::is_arithmetic_v<T>) return fmt::format("{}", v);
    else return "panic";
}
}  // namespace detail

template <typename... Values>
void PanicIf(const Values&... values) {
    // With one value, that value is both the condition and the message.
    if constexpr (sizeof...(Values) == 1) {
        (detail::panicOne(values), ...);
    } else if constexpr (sizeof...(Values) == 2) {
        auto pair = std::forward_as_tuple(values...);
        // The condition must decay to exactly bool, so an int or pointer condition fails to
        // compile.
        static_assert(std::is_same_v<std::decay_t<std::tuple_element_t<0, decltype(pair)>>, bool>,
                      "PanicIf(condition, value): the condition must be a bool");
        if (std::get<0>(pair)) throw Panic(detail::panicText(std::get<1>(pair)));
    } else {
        // Zero or three or more values still compile, but they throw at run time with the count.
        throw Panic(fmt::format("invalid PanicIf variable numbers(1,2): {}", sizeof...(Values)));
    }
}

}  // namespace util
