/*
 * Matches a request method and path against registered routes, segment by segment. Handle splits
 * each pattern once and stores its segments. Find splits the request path the same way and scans
 * routes in registration order, so the first match wins. When nothing matches, Find tries the path
 * with one trailing slash added or removed and reports that path as a redirect.
 */
#include "app/http/router.hpp"

namespace http {
namespace {

// Splits "/a/b/" into {"a", "b", ""}; false for a path that does not start with a slash.
bool Split(std::string_view path, std::vector<std::string_view>& out) {
    // Clearing first lets Find reuse one vector; on a false return it is left empty.
    out.clear();
    if (path.empty() || path.front() != '/') return false;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        // A trailing slash yields a final empty segment: "/a/" gives {"a", ""}, and "/" gives
        // {""}.
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

void Router::Handle(std::string method, std::string pattern, Handler handler) {
    Route r{std::move(method), {}, std::move(handler)};
    std::vector<std::string_view> parts;
    // A pattern without a leading slash splits to nothing, so it matches no path.
    Split(pattern, parts);
    for (auto p : parts) r.segments.emplace_back(p);
    routes_.push_back(std::move(r));
}

// A parameter takes one whole, non-empty segment; literals compare byte for byte.
const Router::Route* Router::match(std::string_view method, const std::vector<std::string_view>& segs,
                                   Params* params) const {
    for (const auto& r : routes_) {
        // Segment counts must be equal, so "/users/:id" never matches "/users/42/x".
        if (r.method != method || r.segments.size() != segs.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; ok && i < segs.size(); ++i) {
            const auto& s = r.segments[i];
            // A parameter refuses an empty segment, so "/users/" (segments {"users", ""}) does not
            // match "/users/:id".
            ok = (!s.empty() && s[0] == ':') ? !segs[i].empty() : s == segs[i];
        }
        if (!ok) continue;
        // Params are filled only after every segment matched, so a rejected route leaves no
        // partial values.
        if (params) {
            params->clear();
            for (std::size_t i = 0; i < segs.size(); ++i)
                if (!r.segments[i].empty() && r.segments[i][0] == ':')
                    params->emplace_back(r.segments[i].substr(1), segs[i]);
        }
        return &r;
    }
    return nullptr;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
    Match m;
    std::vector<std::string_view> segs;
    if (!Split(path, segs)) return m;
    if (const Route* r = match(method, segs, &m.params)) {
        m.handler = &r->handler;
        return m;
    }
    // One trailing slash more or less, for the same method only.
    std::string other;
    // "/info/" retries as "/info" by dropping the last empty segment; a bare "/" takes the else
    // branch and retries as "//".
    if (path.size() > 1 && path.back() == '/') {
        other.assign(path.substr(0, path.size() - 1));
        segs.pop_back();
    } else {
        other.assign(path);
        other.push_back('/');
        segs.emplace_back();
    }
    // The passed Params pointer is null, so the alternate match only proves a route exists and
    // m.params keeps nothing.
    if (match(method, segs, nullptr)) m.redirect = std::move(other);
    return m;
}

}  // namespace http
