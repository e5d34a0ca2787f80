// JSON text as the front end expects it: compact, object keys in byte order, HTML-safe strings.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace http {

// Compact JSON without a final line feed. Object keys are sorted by byte order at every
// level; <, >, & and U+2028/U+2029 are escaped, invalid UTF-8 bytes become U+FFFD.
std::string JSONText(const boost::json::value& v);
void AppendJSON(std::string& out, const boost::json::value& v);

}  // namespace http
