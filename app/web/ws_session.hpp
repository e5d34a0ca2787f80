// One WebSocket connection of the event channel: a handshake, one receive, and a send queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "app/http/context.hpp"
#include "app/log/log.hpp"

namespace web {

// Everything that touches the stream runs on the thread that calls Receive, inside the
// session's own io_context: the handshake, the one read, and the writes of the send queue.
// Other threads only hand messages over with Deliver.
class Session {
public:
    // One serialised message, shared read-only by every session that sends it.
    using Text = std::shared_ptr<const std::string>;

    // A session whose queue passes maxQueued while its write in flight has waited longer than
    // stallGrace, or whose write does not finish within writeLimit, is dropped so that it
    // cannot hold messages or memory for the others. The grace keeps a reading client that
    // merely gets a burst (thousands of messages posted before its first write completes).
    struct Limits {
        std::size_t maxQueued = 1024;
        std::chrono::steady_clock::duration stallGrace = std::chrono::seconds(1);
        std::chrono::steady_clock::duration writeLimit = std::chrono::seconds(30);
    };

    Session(std::string remote, const logging::Logger& log, Limits limits);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& Remote() const { return remote_; }

    // Takes over a connected socket's descriptor (closed on failure).
    boost::beast::error_code Adopt(http::tcp::socket::protocol_type protocol, http::tcp::socket::native_handle_type fd);
    // The handshake answer; on failure the library has already sent its refusal.
    boost::beast::error_code Accept(const http::Request& req);
    // Queues a message from any thread; messages that arrive after the session ended are dropped.
    void Deliver(const Text& text);
    // Waits for one data message (its content is ignored) while the send queue runs, then
    // closes the connection. Returns the receive error, or none when a message arrived.
    boost::beast::error_code Receive();

private:
    void enqueue(const Text& text);
    void writeNext();
    void onWrite(boost::beast::error_code ec);
    void drop(const char* reason);
    void closeNow();

    boost::asio::io_context ioc_{1};
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{ioc_};
    boost::asio::steady_timer writeTimer_{ioc_};
    boost::beast::flat_buffer in_;
    std::deque<Text> queue_;
    std::string remote_;
    const logging::Logger& log_;
    Limits limits_;
    boost::beast::error_code received_;
    std::chrono::steady_clock::time_point writeStarted_;
    bool writing_ = false;
    bool failed_ = false;
    bool closed_ = false;
};

}  // namespace web
