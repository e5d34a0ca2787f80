#include "app/web/ws.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "app/http/guard.hpp"
#include "app/http/json.hpp"
#include "app/log/gofmt.hpp"
#include "app/log/log.hpp"
#include "app/task/task_manager.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A session that falls this far behind, or whose write does not finish in this time, is
// dropped so that it cannot hold messages or memory for the others.
constexpr std::size_t kMaxQueued = 1024;
constexpr auto kWriteLimit = std::chrono::seconds(30);

// One serialised message, shared read-only by every session that sends it.
using Text = std::shared_ptr<const std::string>;

class Session;

// Package state of the event channel; made once by initEvents and never destroyed, since the
// broadcaster and connection threads use it until the process ends.
struct Events {
    std::mutex registryMu;  // taken alone, never while sending
    std::unordered_set<std::shared_ptr<Session>> registry;
    std::mutex queueMu;
    std::condition_variable queueReady;
    std::deque<Message> queue;
    logging::Logger log{"WSAPI"};
};
Events* g_events = nullptr;

// One WebSocket connection. Everything that touches the stream runs on the connection's own
// thread inside ioc_: the handshake, the one read, and the writes of the send queue. Other
// threads only post to ioc_.
class Session {
public:
    explicit Session(std::string remote) : remote_(std::move(remote)) {}

    const std::string& Remote() const { return remote_; }

    // Takes over a connected socket's descriptor.
    beast::error_code Adopt(tcp::socket::protocol_type protocol, tcp::socket::native_handle_type fd) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().assign(protocol, fd, ec);
        return ec;
    }

    // The handshake answer; on failure the library has already sent its refusal.
    beast::error_code Accept(const http::Request& req) {
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
        ws_.text(true);
        beast::error_code ec;
        ws_.accept(req, ec);
        return ec;
    }

    // Any thread. Handlers posted after the session ended are never run; they are freed with
    // ioc_, which is why capturing this is safe.
    void Deliver(const Text& text) {
        asio::post(ioc_, [this, text] { enqueue(text); });
    }

    // Waits for one data message (its content is ignored) while the send queue runs.
    // Returns the receive error, or none when a message arrived.
    beast::error_code Receive() {
        ws_.async_read(in_, [this](beast::error_code ec, std::size_t) {
            received_ = ec;
            closeNow();
        });
        ioc_.run();
        return received_;
    }

private:
    void enqueue(const Text& text) {
        if (closed_ || failed_) return;
        queue_.push_back(text);
        if (queue_.size() > kMaxQueued) return drop("send queue over 1024 messages");
        if (!writing_) writeNext();
    }

    void writeNext() {
        writing_ = true;
        writeTimer_.expires_after(kWriteLimit);
        writeTimer_.async_wait([this](beast::error_code ec) {
            // A timer that fired just as its write finished is stale: its expiry was moved.
            if (ec || !writing_ || writeTimer_.expiry() > std::chrono::steady_clock::now()) return;
            drop("write not finished after 30s");
        });
        ws_.async_write(asio::buffer(*queue_.front()), [this](beast::error_code ec, std::size_t) { onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        writing_ = false;
        writeTimer_.cancel();
        if (closed_) return;
        if (ec) {
            // A failed send is not reported; the stream is unusable, so later messages are
            // skipped and the session ends through its receive.
            failed_ = true;
            return;
        }
        queue_.pop_front();
        if (!queue_.empty()) writeNext();
    }

    void drop(std::string_view reason) {
        if (closed_) return;
        g_events->log.Warning("drop {}: {}", remote_, reason);
        closeNow();
    }

    // Closes the socket without a closing handshake; pending operations end with an error.
    // The queue is kept: a write in flight may still refer to its front.
    void closeNow() {
        if (closed_) return;
        closed_ = true;
        writeTimer_.cancel();
        beast::get_lowest_layer(ws_).close();
    }

    asio::io_context ioc_{1};
    websocket::stream<beast::tcp_stream> ws_{ioc_};
    asio::steady_timer writeTimer_{ioc_};
    beast::flat_buffer in_;
    std::deque<Text> queue_;
    std::string remote_;
    beast::error_code received_;
    bool writing_ = false;
    bool failed_ = false;
    bool closed_ = false;
};

void registerSession(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(g_events->registryMu);
    g_events->registry.insert(s);
}

void unregisterSession(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(g_events->registryMu);
    g_events->registry.erase(s);
}

// Runs one open connection until it is done.
void WebSocketAPI(const std::shared_ptr<Session>& session) {
    auto& log = g_events->log;
    registerSession(session);
    log.Info("+++ {}", session->Remote());
    struct Leave {
        const std::shared_ptr<Session>& s;
        ~Leave() {
            unregisterSession(s);
            g_events->log.Info("xxx {}", s->Remote());
        }
    } leave{session};
    auto ec = session->Receive();
    log.Error("!!! {}", ec ? ec.message() : std::string("<nil>"));
}

[[noreturn]] void foreverDoBroadcast() {
    auto& ev = *g_events;
    std::vector<std::shared_ptr<Session>> sessions;
    for (;;) {
        Message message;
        {
            std::unique_lock lock(ev.queueMu);
            ev.queueReady.wait(lock, [&] { return !ev.queue.empty(); });
            message = std::move(ev.queue.front());
            ev.queue.pop_front();
        }
        auto text = std::make_shared<const std::string>(eventWireText(message));
        {
            std::lock_guard lock(ev.registryMu);
            sessions.assign(ev.registry.begin(), ev.registry.end());
        }
        for (auto& s : sessions) s->Deliver(text);
        sessions.clear();
    }
}

// Refuses a handshake with an empty answer and closes the connection.
void refuse(http::Context& c, beast::http::status status) {
    beast::http::response<beast::http::empty_body> res{status, c.Req().version()};
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    beast::http::write(c.Socket(), res, ec);
    c.MarkWritten(static_cast<unsigned>(status), false);
}

std::string remoteText(const tcp::endpoint& ep) {
    std::ostringstream out;
    out << ep;  // 127.0.0.1:5000, [::1]:5000
    return out.str();
}

void onCompressStart(const task::ImagePtr& image) {
    Broadcast(Message{{"event", "COMPRESS_START"}, {"id", image->ID}});
}

void onCompressSuccess(const task::ImagePtr& image) {
    Broadcast(Message{{"event", "COMPRESS_SUCCESS"}, {"id", image->ID}, {"compressedSize", image->CompressedSize.load()}});
}

void onCompressFailed(const task::ImagePtr& image, const util::Error& err) {
    Broadcast(Message{{"event", "COMPRESS_FAILED"}, {"id", image->ID}, {"error", err.Message()}});
}

}  // namespace

std::string eventWireText(const Message& message) { return http::JSONText(message); }

std::string eventLogText(const Message& message) {
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve(message.size());
    for (const auto& kv : message) {
        const auto& v = kv.value();
        std::string text;
        if (v.is_string()) text = std::string(v.get_string());
        else if (v.is_int64()) text = std::to_string(v.get_int64());
        else if (v.is_uint64()) text = std::to_string(v.get_uint64());
        else if (v.is_bool()) text = v.get_bool() ? "true" : "false";
        else if (v.is_null()) text = "<nil>";
        else text = http::JSONText(v);
        entries.emplace_back(std::string(kv.key()), std::move(text));
    }
    std::sort(entries.begin(), entries.end());
    return logging::GoMap(entries);
}

bool handshakeOriginAccepted(std::string_view origin) {
    if (origin.empty()) return false;
    // As a request URI: absolute ("app://x", "http://h:1") or an absolute path; so "null" fails.
    if (!boost::urls::parse_uri(origin) && !boost::urls::parse_origin_form(origin)) return false;
    return http::OriginAllowed(origin);
}

void WebSocketHandler(http::Context& c) {
    const auto& req = c.Req();
    if (!websocket::is_upgrade(req)) return refuse(c, beast::http::status::bad_request);
    if (!handshakeOriginAccepted(req[beast::http::field::origin])) return refuse(c, beast::http::status::forbidden);

    auto session = std::make_shared<Session>(remoteText(c.Remote()));
    c.Hijack();
    // The session runs its own io_context on this thread, so it takes the descriptor over
    // from the HTTP side's socket. Bytes the client sent after its handshake request and
    // before our answer would stay in the HTTP buffer; RFC 6455 clients wait for the answer.
    beast::error_code ec;
    auto protocol = c.Remote().protocol();
    auto fd = c.Socket().release(ec);
    if (!ec) {
        ec = session->Adopt(protocol, fd);
        if (ec) ::close(fd);
    }
    if (!ec) ec = session->Accept(req);
    if (ec) {
        c.Status(400);
        return;
    }
    WebSocketAPI(session);
}

void Broadcast(Message message) {
    auto& ev = *g_events;
    ev.log.Info("~~> {}", eventLogText(message));
    {
        std::lock_guard lock(ev.queueMu);
        ev.queue.push_back(std::move(message));
    }
    ev.queueReady.notify_one();
}

void initEvents() {
    if (g_events) return;
    g_events = new Events();
    std::thread(foreverDoBroadcast).detach();
}

void installCompressCallbacks() { task::Manager().SetCallbacks(onCompressStart, onCompressSuccess, onCompressFailed); }

}  // namespace web
