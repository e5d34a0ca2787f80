/*
 * Serves HTTP/1.x with blocking sockets and one thread per connection. Listen resolves the
 * configured host and binds one or two acceptors. Serve starts a detached accept thread for each
 * acceptor and waits until the first one reports a result. Each accepted socket gets a detached
 * Session thread that reads requests with Beast, then checks the target, host and origin, routes
 * the request, redirects it or runs the handler. A handler that throws is turned into a recovery
 * report and a 500. Server, accept threads and sessions share one Impl through shared_ptr, and
 * Close ends accepting by setting closing and shutting down the listening sockets.
 */
#include "app/http/server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
// GCC 12 misreads Beast's optional content length as maybe-uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "app/http/guard.hpp"
#include "app/http/request_log.hpp"
#include "app/log/gofmt.hpp"
#include "app/log/log.hpp"
#include "app/util/panic.hpp"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// A function-local static is built on first use, and that initialisation is thread-safe, so any
// connection thread may log first.
const logging::Logger& Log() {
    static const logging::Logger log("http");
    return log;
}

std::string EndpointText(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// "Address already in use" -> "address already in use", as network errors are usually quoted.
std::string ErrorText(const boost::system::error_code& ec) {
    std::string m = ec.message();
    // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding by hand: URL parsers reject characters such as { } | that browsers send
// unescaped in paths; only a malformed escape makes the path invalid.
std::optional<std::string> DecodePath(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out.push_back(raw[i]);
            continue;
        }
        // An escape needs two more characters: "%4" at the end (i=0, size 2) fails, and "%41"
        // decodes to 4*16+1 = 65.
        if (i + 2 >= raw.size()) return std::nullopt;
        int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The decoded byte goes straight into the path, so "%2F" becomes a '/' that Split later
        // treats as a separator.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// The path for a Location header: everything but unreserved and a few sub-delimiters escaped.
std::string EscapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High nibble, then low: byte 0x20 becomes "%20".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// query and authority point into the request's target text, so a Target must not outlive its
// request.
struct Target {
    std::string path;       // percent-decoded
    std::string_view query; // raw, without '?'
    std::optional<std::string_view> authority;  // absolute-form targets only
};

std::optional<Target> ParseTarget(std::string_view target) {
    Target t;
    // The fragment is cut first, so a '?' after '#' is never taken as the query.
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (auto q = target.find('?'); q != std::string_view::npos) {
        t.query = target.substr(q + 1);
        target = target.substr(0, q);
    }
    // A target that is neither origin-form nor contains "://" (for example "*") stays without a
    // leading slash; Split then rejects it and the request gets the 404.
    if (!target.empty() && target.front() != '/') {
        // absolute-form: scheme://authority/path
        auto sep = target.find("://");
        if (sep != std::string_view::npos) {
            std::string_view rest = target.substr(sep + 3);
            auto slash = rest.find('/');
            t.authority = rest.substr(0, slash);
            target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        }
    }
    auto path = DecodePath(target);
    if (!path) return std::nullopt;
    t.path = std::move(*path);
    return t;
}

bool IsTemporary(const boost::system::error_code& ec) {
    switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EPROTO: case EPERM:
        // These numbers are treated as temporary only in the system category, where they are errno
        // values.
        return ec.category() == boost::system::system_category();
    default: return false;
    }
}

}  // namespace

// Shared by Server, every accept thread and every Session, so it lives until the last of them
// drops its shared_ptr.
struct Server::Impl {
    Router router;
    Options opts;
    HostGuard guard;
    asio::io_context io;  // never run: every socket operation here is synchronous
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    // Set once by Close; accept threads read it after each accept returns.
    std::atomic<bool> closing{false};

    std::mutex mu;
    std::condition_variable done;
    std::optional<util::Error> result;

    Impl(Router r, Options o) : router(std::move(r)), opts(std::move(o)), guard(opts.host) {}

    // Only the first error is kept. Every call notifies, and Serve's predicate waits until a
    // result exists.
    void Finish(util::Error err) {
        std::lock_guard lock(mu);
        if (!result) result = std::move(err);
        done.notify_all();
    }
};

namespace {

// One connection: read a request, answer it, repeat while the connection is kept alive.
class Session {
public:
    Session(std::shared_ptr<Server::Impl> impl, tcp::socket socket) : impl_(std::move(impl)), socket_(std::move(socket)) {
        boost::system::error_code ec;
        // The error is ignored: if the peer is already gone, remote_ stays a default endpoint.
        remote_ = socket_.remote_endpoint(ec);
    }

    void Run() {
        beast::flat_buffer buffer;  // kept across requests: it may already hold the next one
        for (;;) {
            // A fresh parser per request, because one parser reads one message; the limits are
            // reapplied each time.
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(impl_->opts.headerLimit));
            parser.body_limit(impl_->opts.bodyLimit);
            beast::error_code ec;
            bhttp::read_header(socket_, buffer, parser, ec);
            // 100 Continue is sent only when the header is read and a body is still expected; a
            // header-only request skips it.
            if (!ec && !parser.is_done()) {
                if (ExpectsContinue(parser.get())) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    asio::write(socket_, asio::buffer(kContinue.data(), kContinue.size()), ec);
                }
                if (!ec) bhttp::read(socket_, buffer, parser, ec);
            }
            if (ec) {
                ReadFailed(ec);
                break;
            }
            if (!Serve(parser.get(), buffer)) break;
        }
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    static bool ExpectsContinue(const Request& req) {
        // HTTP/1.0 clients never get an interim response.
        if (req.version() < 11) return false;
        auto v = req[bhttp::field::expect];
        // The length test (12 = "100-continue") rejects other values before the case-insensitive
        // compare.
        return v.size() == 12 && beast::iequals(v, "100-continue");
    }

    // Answers a request that could not be read, when the peer is still there to read it.
    void ReadFailed(const beast::error_code& ec) {
        // Only Beast HTTP parse errors get an answer; socket errors such as a reset close
        // silently.
        if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return;
        // The peer closed before or during a message, so no one is left to read an answer.
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return;
        if (ec == bhttp::error::header_limit) return RefuseAndClose("431 Request Header Fields Too Large");
        if (ec == bhttp::error::body_limit) return RefuseAndClose("413 Request Entity Too Large");
        RefuseAndClose("400 Bad Request");
    }

    void RefuseAndClose(std::string_view status) {
        // The body repeats the status, so Content-Length is its size: "400 Bad Request" gives 15.
        std::string res = fmt::format(
            "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            status, status.size(), status);
        beast::error_code ec;
        asio::write(socket_, asio::buffer(res), ec);
        LingerClose();
    }

    // Closing with unread input makes the kernel reset the connection, which may destroy the
    // answer before the client reads it; so stop sending and drain for a moment first.
    void LingerClose() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        int fd = socket_.native_handle();
        // The drain lasts at most one second. Each poll waits only for the time left, and it stops
        // on timeout, error, EOF or a failed recv.
        auto deadline = Clock::now() + std::chrono::seconds(1);
        char scratch[16 * 1024];
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (::poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) break;
            if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) break;
        }
    }

    // Runs one request through guard, router and pipeline; false when the connection must close.
    bool Serve(Request& req, beast::flat_buffer& buffer) {
        // Timing starts before parsing, so the logged latency includes routing and the guards.
        auto start = Clock::now();
        auto target = ParseTarget(req.target());
        if (!target) {
            RefuseAndClose("400 Bad Request");
            return false;
        }
        // Routing runs before the guards so Context can be built with the params, but no handler
        // runs until both guards pass.
        auto match = impl_->router.Find(req.method_string(), target->path);
        // The path is moved into the Context; target->query is a view and stays usable for the
        // redirect below.
        Context ctx(socket_, buffer, req, std::move(target->path), std::move(match.params), remote_);
        if (!HostAllowed(req, *target)) {
            Log().Warning("refused host {} from {}", logging::GoQuote(req[bhttp::field::host]), ctx.ClientIP());
            // A refused host gets an empty 403 and writes no request log line; the connection may
            // still be kept alive.
            ctx.Text(403, "", "");
            return ctx.KeepAlive();
        }
        // Only POST requests have their Origin headers checked.
        if (req.method() == bhttp::verb::post && !OriginsAllowed(req)) {
            Log().Warning("refused origin {} for POST {} from {}", logging::GoQuote(req[bhttp::field::origin]),
                          ctx.Path(), ctx.ClientIP());
            ctx.Text(403, "", "");
            return ctx.KeepAlive();
        }
        if (!match.redirect.empty()) {
            std::string location = EscapePath(match.redirect);
            if (!target->query.empty()) location += "?" + std::string(target->query);
            // GET gets 301; other methods get 307, which keeps the method and body. "/info/?x=1"
            // redirects to "/info?x=1".
            ctx.Redirect(req.method() == bhttp::verb::get ? 301 : 307, location);
            return ctx.KeepAlive();
        }
        return Pipeline(ctx, match, start);
    }

    bool HostAllowed(const Request& req, const Target& target) const {
        const auto& guard = impl_->guard;
        if (!guard.Enabled()) return true;
        auto range = req.equal_range(bhttp::field::host);
        std::optional<std::string_view> host;
        for (auto it = range.first; it != range.second; ++it) {
            // Two Host headers are refused outright.
            if (host) return false;  // more than one Host
            host = it->value();
        }
        // host stays empty when the request has no Host header, and the guard decides that case
        // along with the HTTP version.
        if (!guard.Allowed(host, req.version())) return false;
        // An absolute-form authority must pass too, checked as version 11 whatever the request
        // said.
        return !target.authority || guard.Allowed(*target.authority, 11);
    }

    static bool OriginsAllowed(const Request& req) {
        auto range = req.equal_range(bhttp::field::origin);
        // Every Origin header must pass; a request with none is allowed.
        for (auto it = range.first; it != range.second; ++it)
            if (!OriginAllowed(it->value())) return false;
        return true;
    }

    // Recovery step around the request logger around the handler.
    bool Pipeline(Context& ctx, const Router::Match& match, Clock::time_point start) {
        try {
            if (match.handler) {
                (*match.handler)(ctx);
            } else {
                // Unrouted paths, including those with only a slash redirect ruled out, end here.
                ctx.Text(404, "text/plain", "404 page not found");
            }
            auto latency = Clock::now() - start;
            RequestLogEntry entry;
            entry.end = std::chrono::system_clock::now();
            // A hijacked connection is always logged as 200, since its status is no longer tracked
            // here.
            entry.status = ctx.Hijacked() ? 200 : ctx.StatusCode();
            entry.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
            // entry.client is a view, so the string must outlive the RequestLogLine call.
            std::string client = ctx.ClientIP();
            entry.client = client;
            entry.method = ctx.Req().method_string();
            entry.path = ctx.Path();
            entry.errors = &ctx.Errors();
            logging::Writer::Get().Write(RequestLogLine(entry));
            // Returning false ends Run's loop, which then shuts down and closes the socket.
            if (ctx.Hijacked()) return false;
            ctx.Finish();
            return ctx.KeepAlive();
        } catch (const util::Panic& p) {
            return Recover(ctx, p.Text());
        } catch (const std::exception& e) {
            return Recover(ctx, e.what());
        } catch (...) {
            return Recover(ctx, "unknown exception");
        }
    }

    static bool Recover(Context& ctx, std::string_view text) {
        logging::Writer::Get().Write(RecoveryReport(text, StackTrace(), std::chrono::system_clock::now()));
        // Once bytes have been written, a 500 cannot follow, so the connection is closed instead.
        if (ctx.Written()) return false;  // a half-sent answer cannot be repaired
        ctx.Status(500);
        ctx.Finish();
        return ctx.KeepAlive();
    }

    std::shared_ptr<Server::Impl> impl_;
    tcp::socket socket_;
    tcp::endpoint remote_;
};

util::Error AcceptLoop(const std::shared_ptr<Server::Impl>& impl, tcp::acceptor& acceptor) {
    // The backoff doubles after each temporary error, 5, 10, 20 … 640 ms, then stays at 1000 ms.
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(impl->io);
        acceptor.accept(socket, ec);
        // closing is tested before ec, so the error caused by Close's shutdown ends the loop
        // without an error.
        if (impl->closing) return {};
        if (ec) {
            if (!IsTemporary(ec)) {
                boost::system::error_code ignored;
                return util::Error(
                    fmt::format("accept tcp {}: {}", EndpointText(acceptor.local_endpoint(ignored)), ErrorText(ec)));
            }
            // Out of descriptors or memory: wait for connections to end instead of spinning.
            Log().Warning("accept: {}; retrying in {}", ErrorText(ec), GoDuration(backoff));
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        // One successful accept resets the backoff.
        backoff = std::chrono::milliseconds(5);
        // A failure to set no_delay is ignored; ec is not read again.
        socket.set_option(tcp::no_delay(true), ec);
        try {
            // The socket moves into the thread's lambda, and the copied impl keeps Impl alive. If
            // the thread cannot start, the lambda and its socket are destroyed, which closes the
            // connection.
            std::thread([impl, s = std::move(socket)]() mutable { Session(impl, std::move(s)).Run(); }).detach();
        } catch (const std::system_error& e) {
            Log().Error("connection dropped: {}", e.what());
        }
    }
}

}  // namespace

Server::Server(Router router, Options options) : impl_(std::make_shared<Impl>(std::move(router), std::move(options))) {}

// Only listening stops; Sessions keep their own shared_ptr to Impl.
Server::~Server() { Close(); }

util::Error Server::Listen() {
    auto& d = *impl_;
    struct Want {
        tcp::endpoint ep;
        bool optional;  // ::1 on a machine without IPv6
    };
    std::vector<Want> wants;
    std::string_view host = d.opts.host;
    // "[::1]" is reduced to "::1" before parsing.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) {
        // An empty host means both loopbacks; ::1 is optional, so a machine without IPv6 still
        // listens on 127.0.0.1.
        wants.push_back({tcp::endpoint(asio::ip::address_v4::loopback(), d.opts.port), false});
        wants.push_back({tcp::endpoint(asio::ip::address_v6::loopback(), d.opts.port), true});
    } else {
        boost::system::error_code ec;
        // A literal address is used as given. Otherwise the name is resolved, and only its first
        // result is bound.
        auto addr = asio::ip::make_address(std::string(host), ec);
        if (!ec) {
            wants.push_back({tcp::endpoint(addr, d.opts.port), false});
        } else {
            tcp::resolver resolver(d.io);
            auto results = resolver.resolve(std::string(host), std::to_string(d.opts.port), ec);
            if (ec || results.empty())
                return util::Error(fmt::format("listen tcp: lookup {}: {}", host, ec ? ErrorText(ec) : "no such host"));
            wants.push_back({results.begin()->endpoint(), false});
        }
    }

    // With port 0 the second address takes the port the first one got; should that port be
    // taken on the other address, start over with a new one.
    for (int attempt = 0;; ++attempt) {
        // Clearing closes the acceptors left from a failed attempt.
        d.acceptors.clear();
        // The port goes back to the configured value each attempt, so port 0 asks the kernel for a
        // new one.
        std::uint16_t port = d.opts.port;
        bool retry = false;
        for (const auto& w : wants) {
            tcp::endpoint ep(w.ep.address(), port);
            auto acc = std::make_unique<tcp::acceptor>(d.io);
            boost::system::error_code ec;
            acc->open(ep.protocol(), ec);
            if (ec) {
                if (w.optional) continue;
                return util::Error(fmt::format("listen tcp {}: socket: {}", EndpointText(ep), ErrorText(ec)));
            }
            // This error is ignored; bind below overwrites ec.
            acc->set_option(tcp::acceptor::reuse_address(true), ec);
            // The loopback pair is bound address by address; a wildcard "::" given by the
            // user stays dual-stack.
            if (ep.address().is_v6() && !ep.address().is_unspecified()) acc->set_option(asio::ip::v6_only(true), ec);
            acc->bind(ep, ec);
            if (ec) {
                // A missing optional address is skipped, but "address in use" on it falls through
                // to the retry or the error.
                if (w.optional && ec != asio::error::address_in_use) continue;
                if (d.opts.port == 0 && ec == asio::error::address_in_use && !d.acceptors.empty() && attempt < 10) {
                    retry = true;
                    break;
                }
                return util::Error(fmt::format("listen tcp {}: bind: {}", EndpointText(ep), ErrorText(ec)));
            }
            acc->listen(asio::socket_base::max_listen_connections, ec);
            if (ec) return util::Error(fmt::format("listen tcp {}: listen: {}", EndpointText(ep), ErrorText(ec)));
            // The first bound port is reused for every later address.
            if (port == 0) port = acc->local_endpoint().port();
            d.acceptors.push_back(std::move(acc));
        }
        if (!retry) return {};
    }
}

std::uint16_t Server::Port() const {
    // 0 before Listen; otherwise the port of the first acceptor.
    if (impl_->acceptors.empty()) return 0;
    boost::system::error_code ec;
    return impl_->acceptors.front()->local_endpoint(ec).port();
}

util::Error Server::Serve() {
    // The local copy keeps Impl alive while Serve waits.
    auto impl = impl_;
    if (impl->acceptors.empty()) return util::Error("http: Serve called before Listen");
    for (auto& acc : impl->acceptors) {
        // Each acceptor's loop reports through Finish, and Serve returns the first result.
        std::thread([impl, a = acc.get()] { impl->Finish(AcceptLoop(impl, *a)); }).detach();
    }
    std::unique_lock lock(impl->mu);
    impl->done.wait(lock, [&] { return impl->result.has_value(); });
    return *impl->result;
}

void Server::Close() {
    // exchange makes Close run only once, including the call from the destructor.
    if (!impl_ || impl_->closing.exchange(true)) return;
    // shutdown() wakes a thread blocked in accept() without touching the acceptor object.
    for (auto& acc : impl_->acceptors)
        if (acc->is_open()) ::shutdown(acc->native_handle(), SHUT_RDWR);
}

}  // namespace http
