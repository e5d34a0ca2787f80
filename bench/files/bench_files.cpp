// Serves one file on GET /image/:id/original through the HTTP engine and the file
// server alone (no registry, no image lock), for load tests with wrk.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/http/file_server.hpp"
#include "app/http/server.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE PORT\n", argv[0]);
        return 2;
    }
    std::string file = argv[1];
    http::Router router;
    router.GET("/image/:id/original", [file](http::Context& c) { http::ServeFile(c, file); });
    http::Options opts;
    opts.host = "127.0.0.1";
    opts.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    http::Server server(std::move(router), opts);
    if (auto err = server.Listen()) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
        return 1;
    }
    if (auto err = server.Serve()) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
        return 1;
    }
    return 0;
}
