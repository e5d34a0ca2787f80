/*
 * Turns a Range header value into byte ranges clipped to a file's size, and formats each range
 * back as a Content-Range value. ParseRange walks the comma-separated specs once and appends each
 * satisfiable range in request order. The first malformed spec ends parsing with kInvalidRange.
 * Ranges that start past the end are dropped, and they become kNoOverlap only when no other spec
 * produced a range.
 */
#include "app/http/file_server_range.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace http {

namespace {

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal integer with an optional sign, the whole text, within 64 bits.
std::optional<std::int64_t> parseInt(std::string_view s) {
    // from_chars accepts a minus but not a plus, so the plus is removed here; "+-5" is refused so
    // a doubled sign cannot get through.
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (s.empty() || s[0] == '-') return std::nullopt;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing text such as "12abc" fails the whole-text check, and a value beyond 64 bits comes
    // back as an error code.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string ByteRange::ContentRange(std::int64_t size) const {
    // The end is inclusive: start 100 with length 50 gives "bytes 100-149/SIZE".
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

util::Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::int64_t size) {
    util::Result<std::vector<ByteRange>> out;
    // An empty header gives an empty list and no error.
    if (header.empty()) return out;
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix)) {
        out.err = util::Error(std::string(kInvalidRange));
        return out;
    }
    auto invalid = [] {
        util::Result<std::vector<ByteRange>> r;
        r.err = util::Error(std::string(kInvalidRange));
        return r;
    };
    // Set when some spec selects nothing; it becomes kNoOverlap only if no other spec yields a
    // range.
    bool noOverlap = false;
    std::string_view rest = header.substr(prefix.size());
    while (true) {
        std::size_t comma = rest.find(',');
        // Empty specs between commas, as in "bytes=0-1,,5-6", are skipped rather than refused.
        std::string_view spec = trim(rest.substr(0, comma));
        if (!spec.empty()) {
            std::size_t dash = spec.find('-');
            if (dash == std::string_view::npos) return invalid();
            std::string_view first = trim(spec.substr(0, dash)), last = trim(spec.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                // "-N": the last N bytes.
                if (last.empty() || last[0] == '-') return invalid();
                auto n = parseInt(last);
                if (!n || *n < 0) return invalid();
                // A suffix longer than the file is clamped: "-500" on a 200-byte file gives start
                // 0, length 200.
                std::int64_t len = *n > size ? size : *n;
                if (len == 0) {
                    // "-0", or any suffix of an empty file, selects nothing.
                    noOverlap = true;
                } else {
                    r.start = size - len;
                    r.length = len;
                    out.value.push_back(r);
                }
            } else {
                auto s = parseInt(first);
                if (!s || *s < 0) return invalid();
                // A start at or past the end, such as 200 on a 200-byte file, is not malformed; it
                // only selects nothing.
                if (*s >= size) {
                    noOverlap = true;
                } else {
                    r.start = *s;
                    if (last.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto e = parseInt(last);
                        // An end before the start is malformed, while an end past the file is
                        // clamped, so "0-999" on 200 bytes gives length 200.
                        if (!e || r.start > *e) return invalid();
                        std::int64_t end = *e >= size ? size - 1 : *e;
                        r.length = end - r.start + 1;
                    }
                    out.value.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // With size 0 every well-formed spec lands in noOverlap, so such a header on an empty file
    // ends as kNoOverlap.
    if (noOverlap && out.value.empty()) out.err = util::Error(std::string(kNoOverlap));
    return out;
}

}  // namespace http
