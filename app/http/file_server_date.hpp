// Reading HTTP dates in the three forms HTTP allows (writing: FormatHTTPDate in context.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

// Reads "Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT" or
// "Mon Jan  2 15:04:05 2006"; seconds since the epoch, fractions dropped.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

}  // namespace http
