/*
 * Holds the single process-wide configuration record and fills it from the environment. Defaults
 * builds a record from given GOPATH and kiv_debug values, InitDefaults reads both variables and
 * overwrites the shared record, CleanSlash normalises a path lexically, and GoSyntax renders a
 * record as a Go-style literal.
 */
#include "app/cfg/cfg.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "app/log/gofmt.hpp"

namespace conf {

cfg& Cfg() {
    static cfg* c = new cfg();  // lives as long as the process, read by threads at exit too
    return *c;
}

cfg Defaults(const char* gopath, const char* kivDebug) {
    cfg c;
    c.CacheDir = "/tmp";
    // Joining skips an empty element, so an unset GOPATH gives the relative "src".
    std::string base = gopath ? gopath : "";
    c.BinDir = CleanSlash(base.empty() ? "src" : base + "/src");
    // Any non-empty value turns Debug on, so "0" or "false" also enable it.
    c.Debug = kivDebug && *kivDebug;
    return c;
}

void InitDefaults() { Cfg() = Defaults(std::getenv("GOPATH"), std::getenv("kiv_debug")); }

std::string CleanSlash(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    // The loop runs with i equal to the size so the last element after the final slash is read; a
    // trailing slash gives an empty element, which is skipped.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // ".." removes the previous real element; at the root it is dropped ("/.." gives "/"),
            // while a relative path keeps it, e.g. "a/../../b" gives "../b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(elem);
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back('/');
        out += parts[k];
    }
    // A rooted path never ends up empty because out starts with "/"; only a relative path that
    // cleans to nothing becomes ".".
    return out.empty() ? "." : out;
}

std::string GoSyntax(const cfg& c) {
    return fmt::format("&conf.cfg{{CacheDir:{}, BinDir:{}, Debug:{}}}", logging::GoQuote(c.CacheDir),
                       logging::GoQuote(c.BinDir), c.Debug);
}

}  // namespace conf
