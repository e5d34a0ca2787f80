// Byte ranges of a Range header ("bytes=0-99,-500"), resolved against a file size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"

namespace http {

struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;

    // "bytes START-END/SIZE"
    std::string ContentRange(std::int64_t size) const;
};

// The error texts; they are also the bodies of the 416 answers.
inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// The satisfiable ranges of header in request order; no ranges for an empty header.
// kNoOverlap when every range starts past the end, kInvalidRange when malformed.
util::Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::int64_t size);

}  // namespace http
