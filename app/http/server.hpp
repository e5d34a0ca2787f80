// The HTTP engine: a listener that gives every connection its own thread running
// guard -> router -> pipeline (recovery, request log) -> handler, with keep-alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/http/router.hpp"
#include "app/util/error.hpp"

namespace http {

struct Options {
    // Address to listen on; empty means loopback only (127.0.0.1, and ::1 where available).
    std::string host;
    std::uint16_t port = 8080;
    std::size_t headerLimit = 64 * 1024;
    std::uint64_t bodyLimit = 64ull * 1024 * 1024;
};

class Server {
public:
    Server(Router router, Options options);
    ~Server();  // closes the listeners; connections already accepted run to their end
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; the error text names the address on failure.
    util::Error Listen();
    // Port actually bound (useful with port 0).
    std::uint16_t Port() const;
    // Accepts until the process ends; returns only on a fatal accept error or after Close.
    util::Error Serve();
    // Stops accepting (tests); Serve returns with no error.
    void Close();

    struct Impl;  // opaque; public only so the connection code in server.cpp can name it

private:
    std::shared_ptr<Impl> impl_;  // shared with the connection threads, which may outlive Server
};

}  // namespace http
