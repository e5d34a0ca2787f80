#include "app/http/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

namespace http {
namespace {

// Boost.JSON's serializer keeps insertion order and escapes only what JSON requires; the
// answers here need sorted keys and HTML-safe escapes, so strings and objects are written by hand.

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t Utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t n = s.size() - i;
    if (c < 0xC2 || c > 0xF4) return 0;
    if (c < 0xE0) {
        if (n < 2 || (b(1) & 0xC0) != 0x80) return 0;
        cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c < 0xF0) {
        if (n < 3 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
        cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
    }
    if (n < 4 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
}

void AppendString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
                ++i;
                continue;
            }
            out.append(s.substr(start, i - start));
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            }
            start = ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t n = Utf8Length(s, i, cp);
        if (n == 0) {
            out.append(s.substr(start, i - start));
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) {
            out.append(s.substr(start, i - start));
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
            i += n;
            start = i;
            continue;
        }
        i += n;
    }
    out.append(s.substr(start));
    out.push_back('"');
}

template <typename T>
void AppendInteger(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Plain decimal for ordinary magnitudes, exponent form below 1e-6 and from 1e21 on, always
// with the fewest digits that read back as the same double (1e20 is "100000000000000000000",
// not the exact binary value that to_chars' fixed form would spell out).
void AppendDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string_view sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp = std::stoi(std::string(sci.substr(e + 1)));
    double a = std::fabs(d);
    out.append(sign);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        // d.ddde-7 / d.ddde+21: sign always, at least one exponent digit
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out += exp < 0 ? "e-" : "e+";
        out += std::to_string(exp < 0 ? -exp : exp);
        return;
    }
    int point = exp + 1;  // digits before the decimal point
    auto n = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
}

}  // namespace

void AppendJSON(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: AppendInteger(out, v.get_int64()); return;
    case boost::json::kind::uint64: AppendInteger(out, v.get_uint64()); return;
    case boost::json::kind::double_: AppendDouble(out, v.get_double()); return;
    case boost::json::kind::string: {
        const auto& s = v.get_string();
        AppendString(out, std::string_view(s.data(), s.size()));
        return;
    }
    case boost::json::kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out.push_back(',');
            first = false;
            AppendJSON(out, e);
        }
        out.push_back(']');
        return;
    }
    case boost::json::kind::object: {
        const auto& obj = v.get_object();
        std::vector<const boost::json::key_value_pair*> entries;
        entries.reserve(obj.size());
        for (const auto& kv : obj) entries.push_back(&kv);
        // string_view compares as unsigned bytes, which is the order wanted.
        std::sort(entries.begin(), entries.end(),
                  [](const auto* a, const auto* b) { return a->key() < b->key(); });
        out.push_back('{');
        bool first = true;
        for (const auto* kv : entries) {
            if (!first) out.push_back(',');
            first = false;
            AppendString(out, kv->key());
            out.push_back(':');
            AppendJSON(out, kv->value());
        }
        out.push_back('}');
        return;
    }
    }
}

std::string JSONText(const boost::json::value& v) {
    std::string out;
    AppendJSON(out, v);
    return out;
}

}  // namespace http
