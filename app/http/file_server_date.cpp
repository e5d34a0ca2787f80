#include "app/http/file_server_date.hpp"

#include <array>
#include <chrono>

namespace http {

namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

constexpr std::array kDays = {"Sunday"sv, "Monday"sv, "Tuesday"sv, "Wednesday"sv, "Thursday"sv, "Friday"sv, "Saturday"sv};
constexpr std::array kMonths = {"January"sv, "February"sv, "March"sv,     "April"sv,   "May"sv,      "June"sv,
                                "July"sv,    "August"sv,   "September"sv, "October"sv, "November"sv, "December"sv};

// The three accepted forms, as layouts of a small pattern language: "Mon"/"Monday"
// weekday, "Jan" month, "02" two-digit day, "_2" day padded with a blank, "2006" /
// "06" year, "15" hour (one or two digits), "04" minute, "05" second, "MST" zone
// name; a blank matches one or more blanks; anything else matches itself. Hand-made
// because strptime depends on the locale and accepts much more than HTTP allows.
constexpr std::array kLayouts = {
    "Mon, 02 Jan 2006 15:04:05 GMT"sv,
    "Monday, 02-Jan-06 15:04:05 MST"sv,
    "Mon Jan _2 15:04:05 2006"sv,
};

bool digit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Index of the name in names whose prefix of length n (0: whole name) starts v; -1 if none.
int lookup(std::string_view& v, const auto& names, std::size_t n) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string_view name = n ? names[i].substr(0, n) : names[i];
        if (v.size() >= name.size() && equalFold(v.substr(0, name.size()), name)) {
            v.remove_prefix(name.size());
            return static_cast<int>(i);
        }
    }
    return -1;
}

// One or two digits; exactly two when fixed.
bool number(std::string_view& v, bool fixed, int& out) {
    if (!digit(v, 0)) return false;
    if (!digit(v, 1)) {
        if (fixed) return false;
        out = v[0] - '0';
        v.remove_prefix(1);
        return true;
    }
    out = (v[0] - '0') * 10 + (v[1] - '0');
    v.remove_prefix(2);
    return true;
}

void cutBlanks(std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
}

std::optional<std::int64_t> parseLayout(std::string_view layout, std::string_view v) {
    int year = -1, month = -1, day = -1, hour = 0, minute = 0, second = 0;
    while (!layout.empty()) {
        auto take = [&](std::string_view chunk) {
            if (!layout.starts_with(chunk)) return false;
            layout.remove_prefix(chunk.size());
            return true;
        };
        if (take("Monday")) {
            if (lookup(v, kDays, 0) < 0) return std::nullopt;
        } else if (take("Mon")) {
            if (lookup(v, kDays, 3) < 0) return std::nullopt;
        } else if (take("Jan")) {
            month = lookup(v, kMonths, 3) + 1;
            if (month == 0) return std::nullopt;
        } else if (take("2006")) {
            if (v.size() < 4 || !digit(v, 0) || !digit(v, 1) || !digit(v, 2) || !digit(v, 3)) return std::nullopt;
            year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
            v.remove_prefix(4);
        } else if (take("02")) {
            if (!number(v, true, day)) return std::nullopt;
        } else if (take("_2")) {
            if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
            if (!number(v, false, day)) return std::nullopt;
        } else if (take("06")) {
            if (!number(v, true, year)) return std::nullopt;
            year += year >= 69 ? 1900 : 2000;
        } else if (take("15")) {
            if (!number(v, false, hour) || hour > 23) return std::nullopt;
        } else if (take("04")) {
            if (!number(v, true, minute) || minute > 59) return std::nullopt;
        } else if (take("05")) {
            if (!number(v, true, second) || second > 59) return std::nullopt;
            // A fraction the layout does not name is accepted and dropped.
            if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && digit(v, 1)) {
                v.remove_prefix(1);
                while (digit(v, 0)) v.remove_prefix(1);
            }
        } else if (take("MST")) {
            // A zone abbreviation; any of them is read as UTC.
            std::size_t n = 0;
            while (n < v.size() && v[n] >= 'A' && v[n] <= 'Z') ++n;
            if (n < 3 || n > 5) return std::nullopt;
            v.remove_prefix(n);
        } else if (layout[0] == ' ') {
            if (!v.empty() && v[0] != ' ') return std::nullopt;
            cutBlanks(layout);
            cutBlanks(v);
        } else {
            if (v.empty() || v[0] != layout[0]) return std::nullopt;
            layout.remove_prefix(1);
            v.remove_prefix(1);
        }
    }
    if (!v.empty()) return std::nullopt;
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok()) return std::nullopt;
    auto t = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
    return t.time_since_epoch().count();
}

}  // namespace

std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
    for (auto layout : kLayouts)
        if (auto t = parseLayout(layout, text)) return t;
    return std::nullopt;
}

}  // namespace http
