// Text renderings in the style the log formats rely on ("%v" of byte lists and maps, "%#v" strings).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

// [79 75 10]
std::string GoBytes(std::span<const std::uint8_t> bytes);
std::string GoBytes(std::string_view bytes);
// map[k1:v1 k2:v2], entries in the order given.
std::string GoMap(const std::vector<std::pair<std::string, std::string>>& entries);
// "text" with backslashes, quotes and control characters escaped.
std::string GoQuote(std::string_view text);

}  // namespace logging
