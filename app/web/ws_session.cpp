#include "app/web/ws_session.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

Session::Session(std::string remote, const logging::Logger& log, Limits limits)
    : remote_(std::move(remote)), log_(log), limits_(limits) {}

beast::error_code Session::Adopt(http::tcp::socket::protocol_type protocol, http::tcp::socket::native_handle_type fd) {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

beast::error_code Session::Accept(const http::Request& req) {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
    ws_.text(true);
    beast::error_code ec;
    ws_.accept(req, ec);
    return ec;
}

void Session::Deliver(const Text& text) {
    // A handler posted after Receive returned is never run, only freed with ioc_, so this is
    // never used after the session is gone.
    asio::post(ioc_, [this, text] { enqueue(text); });
}

beast::error_code Session::Receive() {
    ws_.async_read(in_, [this](beast::error_code ec, std::size_t) {
        received_ = ec;
        closeNow();
    });
    ioc_.run();
    return received_;
}

void Session::enqueue(const Text& text) {
    if (closed_ || failed_) return;
    queue_.push_back(text);
    if (!writing_) return writeNext();
    if (queue_.size() > limits_.maxQueued && std::chrono::steady_clock::now() - writeStarted_ > limits_.stallGrace)
        drop("send queue full");
}

void Session::writeNext() {
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    writeTimer_.expires_at(writeStarted_ + limits_.writeLimit);
    writeTimer_.async_wait([this](beast::error_code ec) {
        // A timer that fired just as its write finished is stale: its expiry has moved since.
        if (ec || !writing_ || writeTimer_.expiry() > std::chrono::steady_clock::now()) return;
        drop("write timed out");
    });
    ws_.async_write(asio::buffer(*queue_.front()), [this](beast::error_code ec, std::size_t) { onWrite(ec); });
}

void Session::onWrite(beast::error_code ec) {
    writing_ = false;
    writeTimer_.cancel();
    if (closed_) return;
    if (ec) {
        // A failed send is not reported; the stream is unusable now, so later messages are
        // skipped and the session ends through its receive.
        failed_ = true;
        return;
    }
    queue_.pop_front();
    if (!queue_.empty()) writeNext();
}

void Session::drop(const char* reason) {
    if (closed_) return;
    log_.Warning("drop {}: {}", remote_, reason);
    closeNow();
}

void Session::closeNow() {
    // No closing handshake. Pending operations end with an error; the queue stays, since a
    // write in flight may still refer to its front.
    if (closed_) return;
    closed_ = true;
    writeTimer_.cancel();
    beast::get_lowest_layer(ws_).close();
}

}  // namespace web
