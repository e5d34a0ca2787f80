// A WebSocket client for end-to-end tests of the event channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>

#include "harness.hpp"

namespace webtest {

using namespace std::chrono_literals;

struct WSOptions {
    std::string origin = "http://localhost";
    int receiveBuffer = 0;  // SO_RCVBUF before connecting; 0 keeps the default
    bool read = true;       // false: never reads, like a client that hung
};

// Connects and upgrades in the constructor (throws when refused), then reads every message
// on a thread of its own.
class WSClient {
public:
    explicit WSClient(std::uint16_t port, WSOptions options = {});
    ~WSClient();
    WSClient(const WSClient&) = delete;
    WSClient& operator=(const WSClient&) = delete;

    std::vector<std::string> Messages();
    // True once at least n messages arrived.
    bool WaitMessages(std::size_t n, std::chrono::milliseconds limit = 10s);
    // True once the connection ended; Error() then holds the read error.
    bool WaitClosed(std::chrono::milliseconds limit = 5s);
    std::string Error();
    void SendText(const std::string& text);
    void SendPing();
    bool WaitPong(std::chrono::milliseconds limit = 5s);

private:
    void readNext();

    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{ioc_};
    boost::beast::flat_buffer buf_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
    std::string error_;
    bool closed_ = false;
    bool pong_ = false;
};

// A running server with its own image, cache and tool folders; the tool folder holds copies of
// the fake optimizers.
class Site {
public:
    Site();
    std::uint16_t Port() const { return server_->Port(); }
    harness::Server& Server() { return *server_; }
    const std::string& Images() const { return images_; }
    const std::string& Cache() const { return cache_; }
    // Copies a fixture image into the image folder (sub-folders allowed) and returns its path.
    std::string AddImage(const std::string& fixture, const std::string& name);
    // A .png file that holds no image: its compression fails at once, without running a tool.
    std::string AddBogus(const std::string& name);

private:
    harness::TempDir root_;
    std::string images_, cache_, tools_;
    std::unique_ptr<harness::Server> server_;
};

// The body of a JSON answer.
boost::json::value ParseJSON(const std::string& text);
// Body of {"paths":[...]} / {"ids":[...]}.
std::string PathsBody(const std::vector<std::string>& paths);
std::string IDsBody(const std::vector<std::string>& ids);

// Status of the answer to an upgrade request to /ws with this Origin header (none: absent).
unsigned HandshakeStatus(std::uint16_t port, const std::optional<std::string>& origin);

// Number of non-overlapping occurrences of needle.
std::size_t Count(const std::string& haystack, const std::string& needle);

}  // namespace webtest
