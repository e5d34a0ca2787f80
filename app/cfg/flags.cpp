/*
 * Parses command-line options into Options against a fixed table of four flags, and builds the
 * usage text from that same table. ParseFlags walks the arguments in order, splits the name from
 * an inline "=value" or takes the next argument as the value, looks the name up, and stores the
 * value in the matching field. Each failure, including a help request, returns an outcome that
 * carries the message and the full usage text, and parsing stops there.
 */
#include "app/cfg/flags.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace conf {
namespace {

struct Flag {
    const char* name;
    const char* kind;  // "int" or "string"
    const char* help;
    const char* defaultText;  // shown as " (default %v)" when set
};

// Alphabetical, as the usage text lists them.
constexpr Flag kFlags[] = {
    {"binDir", "string", "dir for image processing executables", nullptr},
    {"cacheDir", "string", "dir for image backup and thumbnails", nullptr},
    {"host", "string", "address to listen on (default loopback only)", nullptr},
    {"port", "int", "server port", "8080"},
};

// Linear, case-sensitive search; "Port" is not "port".
const Flag* FindFlag(std::string_view name) {
    for (const auto& f : kFlags)
        if (name == f.name) return &f;
    return nullptr;
}

// Integer syntax of the option parser: optional sign, then decimal, or 0x / 0o / 0 / 0b prefixed.
std::optional<std::int64_t> ParseInt(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // The size check keeps a lone "0" decimal; "010" is octal 8, and "0x" alone leaves nothing and
    // fails below.
    if (s.size() > 1 && s[0] == '0') {
        // OR-ing 0x20 lowercases ASCII letters, so "0X1F" and "0B101" work too.
        char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x') base = 16, s.remove_prefix(2);
        else if (p == 'b') base = 2, s.remove_prefix(2);
        else if (p == 'o') base = 8, s.remove_prefix(2);
        else base = 8, s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The whole text must be consumed ("80a" fails), and parsing into an unsigned value rejects a
    // second sign such as "--5".
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    if (!neg && v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    // Negative values may reach one past INT64_MAX, so "-9223372036854775808" parses; 0 - v wraps
    // in unsigned arithmetic before the cast.
    if (neg && v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

ParseOutcome Fail(const std::string& program, std::string message) {
    return {false, std::move(message), Usage(program)};
}

}  // namespace

std::string Usage(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& f : kFlags) {
        out += fmt::format("  -{} {}\n    \t{}", f.name, f.kind, f.help);
        if (f.defaultText) out += fmt::format(" (default {})", f.defaultText);
        out += "\n";
    }
    return out;
}

ParseOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args, Options& out) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" or any argument without a leading dash ends the options; everything after it
        // is left alone.
        if (arg.size() < 2 || arg[0] != '-') break;
        int dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options
        }
        std::string_view name = arg.substr(dashes);
        // Rejects "---x", "-=v" and "--=v".
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return Fail(program, fmt::format("bad flag syntax: {}", arg));
        std::optional<std::string_view> value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Flag* flag = FindFlag(name);
        if (!flag) {
            // Help is only recognised because no table entry uses "h" or "help"; the empty message
            // tells the caller it was a request rather than an error.
            if (name == "h" || name == "help") return Fail(program, "");
            return Fail(program, fmt::format("flag provided but not defined: -{}", name));
        }
        if (!value) {
            // Every flag takes a value, so a flag given as the last argument fails.
            if (i + 1 >= args.size()) return Fail(program, fmt::format("flag needs an argument: -{}", name));
            // The next argument is taken even when it starts with a dash: "-host -port" sets host
            // to "-port".
            value = args[++i];
        }
        // A repeated flag overwrites the earlier value, so the last one wins.
        if (name == "port") {
            auto v = ParseInt(*value);
            if (!v) return Fail(program, fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
            out.port = *v;
        } else if (name == "binDir") {
            out.binDir = *value;
        } else if (name == "cacheDir") {
            out.cacheDir = *value;
        } else if (name == "host") {
            out.host = *value;
        }
    }
    // A default outcome is a success with empty message and usage.
    return {};
}

}  // namespace conf
