/*
 * Formats byte lists, key/value lists and strings in the bracketed and quoted styles used in log
 * lines. Every function builds a new string and keeps its input order.
 */
#include "app/log/gofmt.hpp"

#include <fmt/format.h>

namespace logging {

// Each byte is printed as a decimal number: {1, 2, 255} gives "[1 2 255]".
std::string GoBytes(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out += std::to_string(bytes[i]);
    }
    out.push_back(']');
    return out;
}

std::string GoBytes(std::string_view bytes) {
    return GoBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Entries are neither sorted nor quoted: {{"a","1"},{"b","2"}} gives "map[a:1 b:2]".
std::string GoMap(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = "map[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out.push_back(' ');
        out += entries[i].first;
        out.push_back(':');
        out += entries[i].second;
    }
    out.push_back(']');
    return out;
}

std::string GoQuote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Other control bytes use two hex digits, so 0x01 gives "\x01". Bytes of 0x80 and up
            // are copied unchanged.
            if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
            else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace logging
