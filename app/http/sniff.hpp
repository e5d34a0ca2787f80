// Content-type sniffing of the first bytes of a file, by the WHATWG mime-sniffing rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// At most this many leading bytes are looked at.
inline constexpr std::size_t kSniffLen = 512;

// The content type of data (only its first kSniffLen bytes count); always a valid
// type, "application/octet-stream" when nothing matches.
std::string_view DetectContentType(std::string_view data);

}  // namespace http
