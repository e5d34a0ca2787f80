/*
 * Helpers for end-to-end web tests: a WebSocket client that talks to the server over loopback, a
 * temporary site with a running server, and small JSON and string utilities. WSClient upgrades
 * synchronously in its constructor. Unless told not to read, it then hands the stream to one
 * io_context thread that chains reads; later sends, pings and the final close are posted onto that
 * thread too. Messages, read errors and pongs land in fields guarded by one mutex, and every Wait
 * method blocks on the single condition variable that each such change notifies.
 */
#include "web_support.hpp"

#include <filesystem>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace webtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// WSClient and HandshakeStatus both connect here, to IPv4 loopback only.
tcp::endpoint Loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

}  // namespace

WSClient::WSClient(std::uint16_t port, WSOptions options) {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.open(tcp::v4());
    // Set before connect() so the size is already in force while the connection is being
    // established; 0 leaves the system default.
    if (options.receiveBuffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer));
    sock.connect(Loopback(port));
    // Every upgrade request from WSClient carries an Origin header taken from the options.
    ws_.set_option(websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
        req.set(beast::http::field::origin, origin);
    }));
    // Beast invokes this during reads when a control frame arrives, so it runs on the io thread
    // and needs the lock. Only pongs count; with read=false no read runs, so WaitPong cannot
    // succeed.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        std::lock_guard lock(mu_);
        pong_ = true;
        changed_.notify_all();
    });
    websocket::response_type res;
    beast::error_code ec;
    // Blocking handshake done before any thread exists. On refusal the HTTP status goes into the
    // exception text, e.g. "handshake refused: 403 ...".
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
    if (ec) throw std::runtime_error("handshake refused: " + std::to_string(res.result_int()) + " " + ec.message());
    // With read=false no read is queued and no thread runs the io_context, so the connection is
    // left unread.
    if (!options.read) return;
    // The first read is queued before run() starts, so the io_context has pending work and run()
    // does not return at once.
    readNext();
    thread_ = std::thread([this] { ioc_.run(); });
}

WSClient::~WSClient() {
    if (thread_.joinable()) {
        // Closing the socket on the io thread makes the pending read fail; its handler then queues
        // no further read, run() runs out of work and returns, and join completes.
        asio::post(ioc_, [this] { beast::get_lowest_layer(ws_).close(); });
        thread_.join();
    }
}

void WSClient::readNext() {
    // The handler runs on the io thread. buf_ is reused for every read and emptied after each
    // message has been copied out.
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
        std::lock_guard lock(mu_);
        // Any read error, including an orderly close by the server, ends the chain: closed_ is
        // set, the text is kept for Error(), and no further read is queued.
        if (ec) {
            closed_ = true;
            error_ = ec.message();
        } else {
            messages_.push_back(beast::buffers_to_string(buf_.data()));
            buf_.consume(buf_.size());
        }
        changed_.notify_all();
        if (!ec) readNext();
    });
}

std::vector<std::string> WSClient::Messages() {
    std::lock_guard lock(mu_);
    return messages_;
}

bool WSClient::WaitMessages(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate form returns at once if n messages already arrived, and it copes with spurious
    // wakeups; the result is false on timeout.
    return changed_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
}

bool WSClient::WaitClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return closed_; });
}

std::string WSClient::Error() {
    std::lock_guard lock(mu_);
    return error_;
}

void WSClient::SendText(const std::string& text) {
    // The copy is held by shared_ptr and captured by the write handler, so the buffer stays alive
    // until the asynchronous write completes.
    auto owned = std::make_shared<std::string>(text);
    asio::post(ioc_, [this, owned] { ws_.async_write(asio::buffer(*owned), [owned](beast::error_code, std::size_t) {}); });
}

void WSClient::SendPing() {
    asio::post(ioc_, [this] { ws_.async_ping({}, [](beast::error_code) {}); });
}

bool WSClient::WaitPong(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return pong_; });
}

// Uses a fresh connection and returns the response status whether or not the upgrade succeeded,
// e.g. 101 when accepted; the handshake error code itself is not returned.
unsigned HandshakeStatus(std::uint16_t port, const std::optional<std::string>& origin) {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(Loopback(port));
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        // An empty optional leaves the Origin header out entirely, whereas WSClient always sends
        // one.
        if (origin) req.set(beast::http::field::origin, *origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
    return res.result_int();
}

// root_ is declared before the three paths, so it is constructed first and can supply their base.
Site::Site() : images_(root_ / "images"), cache_(root_ / "cache"), tools_(root_ / "tools") {
    namespace fs = std::filesystem;
    fs::create_directories(images_);
    // The recursive copy creates the tools folder itself, giving this server a private copy of the
    // fake tools.
    fs::copy(std::string(FIXTURES_DIR) + "/fake-tools", tools_, fs::copy_options::recursive);
    harness::Server::Config config;
    config.binDir = tools_;
    config.cacheDir = cache_;
    // The server is built last, after the folders it is given exist.
    server_ = std::make_unique<harness::Server>(config);
}

std::string Site::AddImage(const std::string& fixture, const std::string& name) {
    std::string path = images_ + "/" + name;
    harness::WriteFile(path, harness::ReadFile(std::string(FIXTURES_DIR) + "/web/" + fixture));
    return path;
}

std::string Site::AddBogus(const std::string& name) {
    std::string path = images_ + "/" + name;
    harness::WriteFile(path, "not an image");
    return path;
}

boost::json::value ParseJSON(const std::string& text) { return boost::json::parse(text); }

namespace {
std::string ListBody(const char* key, const std::vector<std::string>& items) {
    boost::json::array list;
    for (const auto& s : items) list.emplace_back(s);
    // Example: key "ids" with items {"a","b"} yields {"ids":["a","b"]}.
    return boost::json::serialize(boost::json::object{{key, std::move(list)}});
}
}  // namespace

std::string PathsBody(const std::vector<std::string>& paths) { return ListBody("paths", paths); }
std::string IDsBody(const std::vector<std::string>& ids) { return ListBody("ids", ids); }

std::size_t Count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    // Each search resumes after the end of the previous match. Count("aaaa", "aa") finds positions
    // 0 and 2, then searches from 4 and gets npos, so n is 2.
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size())) ++n;
    return n;
}

}  // namespace webtest
