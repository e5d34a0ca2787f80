// Errors are values: an Error is either none or a message text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace util {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)), set_(true) {}
    static Error FromErrno(int err) { return Error(std::generic_category().message(err)); }
    static Error From(const std::error_code& ec) { return ec ? Error(ec.message()) : Error(); }

    explicit operator bool() const { return set_; }
    const std::string& Message() const { return message_; }
    bool Is(std::string_view text) const { return set_ && message_ == text; }

private:
    std::string message_;
    bool set_ = false;
};

// A value or an error.
template <typename T>
struct Result {
    T value{};
    Error err;
};

}  // namespace util
