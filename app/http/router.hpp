// Route table: segment-by-segment, case-sensitive, named ":params", trailing-slash redirect.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/context.hpp"

namespace http {

using Handler = std::function<void(Context&)>;

class Router {
public:
    void Handle(std::string method, std::string pattern, Handler handler);
    void GET(std::string pattern, Handler h) { Handle("GET", std::move(pattern), std::move(h)); }
    void POST(std::string pattern, Handler h) { Handle("POST", std::move(pattern), std::move(h)); }

    struct Match {
        const Handler* handler = nullptr;  // null: no route
        Params params;
        std::string redirect;  // non-empty: the path with one trailing slash added or removed
    };
    Match Find(std::string_view method, std::string_view path) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    const Route* match(std::string_view method, const std::vector<std::string_view>& segs, Params* params) const;

    std::vector<Route> routes_;
};

}  // namespace http
