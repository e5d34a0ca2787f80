/*
 * Implements the event channel: the route upgrades an HTTP connection to a Session, registers it
 * in a shared set, runs its single receive on the connection's own thread, and unregisters it when
 * that returns. Broadcast logs a message and appends it to a mutex-guarded deque. The detached
 * broadcaster thread started by initEvents pops each message, serialises it once, copies the
 * registry under its own lock and hands the shared text to each session through Deliver. The
 * callbacks installed on the task manager turn compression start, success and failure into such
 * messages. initEvents must run before the handler, Broadcast or the callbacks are used, since
 * they dereference g_events.
 */
#include "app/web/ws.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "app/http/guard.hpp"
#include "app/http/json.hpp"
#include "app/log/gofmt.hpp"
#include "app/log/log.hpp"
#include "app/task/task_manager.hpp"
#include "app/web/ws_session.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Package state of the event channel; made once by initEvents and never destroyed, since the
// broadcaster and connection threads use it until the process ends.
struct Events {
    std::mutex registryMu;  // taken alone, never while sending
    // Holding shared_ptrs keeps each registered session alive; the broadcaster's copy keeps a
    // session alive through Deliver even if it unregisters meanwhile.
    std::unordered_set<std::shared_ptr<Session>> registry;
    std::mutex queueMu;
    std::condition_variable queueReady;
    std::deque<Message> queue;
    logging::Logger log{"WSAPI"};
};
// Null until initEvents runs.
Events* g_events = nullptr;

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
    // The destructor unregisters the session and logs the leave also when Receive exits by an
    // exception.
    struct Leave {
        const std::shared_ptr<Session>& s;
        ~Leave() {
            unregisterSession(s);
            g_events->log.Info("xxx {}", s->Remote());
        }
    } leave{session};
    // Blocks this thread until the client sends a message, the connection fails or the session is
    // dropped.
    auto ec = session->Receive();
    // Logged at error level even when a message simply arrived, then with "<nil>".
    log.Error("!!! {}", ec ? ec.message() : std::string("<nil>"));
}

[[noreturn]] void foreverDoBroadcast() {
    auto& ev = *g_events;
    // Reused across rounds to keep its capacity, and cleared after each so that idle waits hold no
    // session alive.
    std::vector<std::shared_ptr<Session>> sessions;
    for (;;) {
        Message message;
        {
            std::unique_lock lock(ev.queueMu);
            // The predicate covers spurious wake-ups and a notify that came before this wait.
            ev.queueReady.wait(lock, [&] { return !ev.queue.empty(); });
            message = std::move(ev.queue.front());
            ev.queue.pop_front();
        }
        // Serialised once per message; every session sends the same shared bytes.
        Session::Text text = std::make_shared<const std::string>(eventWireText(message));
        {
            std::lock_guard lock(ev.registryMu);
            // Taken after the pop, so a session that registers later misses this message.
            sessions.assign(ev.registry.begin(), ev.registry.end());
        }
        for (auto& s : sessions) s->Deliver(text);
        sessions.clear();
    }
}

// Refuses a handshake with an empty answer and closes the connection.
void refuse(http::Context& c, beast::http::status status) {
    beast::http::response<beast::http::empty_body> res{status, c.Req().version()};
    res.set(beast::http::field::date, http::CurrentHTTPDate());
    // No keep-alive, and prepare_payload sets a zero Content-Length for the empty body.
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    // A write error is ignored; the status is still recorded.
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
    // Object keys keep insertion order, so the pairs are sorted to give a stable log line, e.g.
    // {"id":"7","event":"X"} becomes event before id.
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
    // A missing Origin header arrives as an empty view and is refused.
    if (origin.empty()) return false;
    // As a request URI: absolute ("app://x", "http://h:1") or an absolute path; so "null" fails.
    if (!boost::urls::parse_uri(origin) && !boost::urls::parse_origin_form(origin)) return false;
    return http::OriginAllowed(origin);
}

void WebSocketHandler(http::Context& c) {
    const auto& req = c.Req();
    if (!websocket::is_upgrade(req)) return refuse(c, beast::http::status::bad_request);
    if (!handshakeOriginAccepted(req[beast::http::field::origin])) return refuse(c, beast::http::status::forbidden);

    // Default limits: 1024 queued messages, 1 s stall grace, 30 s per write.
    auto session = std::make_shared<Session>(remoteText(c.Remote()), g_events->log, Session::Limits{});
    c.Hijack();
    // The session runs its own io_context on this thread, so it takes the descriptor over
    // from the HTTP side's socket. Bytes the client sent after its handshake request and
    // before our answer would stay in the HTTP buffer; RFC 6455 clients wait for the answer.
    beast::error_code ec;
    auto protocol = c.Remote().protocol();
    // Once released, the descriptor belongs to the session, whose Adopt closes it on failure.
    auto fd = c.Socket().release(ec);
    if (!ec) ec = session->Adopt(protocol, fd);
    if (!ec) ec = session->Accept(req);
    // Only the status is recorded here; the session is freed on return.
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
    // One waiter exists, the broadcaster, so notify_one suffices.
    ev.queueReady.notify_one();
}

void initEvents() {
    // A second call returns without starting another broadcaster.
    if (g_events) return;
    g_events = new Events();
    std::thread(foreverDoBroadcast).detach();
}

// Must follow initEvents, since each callback calls Broadcast.
void installCompressCallbacks() { task::Manager().SetCallbacks(onCompressStart, onCompressSuccess, onCompressFailed); }

}  // namespace web
