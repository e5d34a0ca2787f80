// The engine in-process on a free loopback port: pipeline steps, guard, limits, keep-alive.
#include "app/http/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// GCC 12 misreads Beast's optional content length as maybe-uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "app/log/log.hpp"
#include "app/util/panic.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Reply = bhttp::response<bhttp::string_body>;

// Counts calls into the /echo handler so the cross-site test can show a refused POST never reached
// it. It is atomic because the handler runs on the server thread while the test reads the count.
std::atomic<int> g_echoHits{0};

// There is one route for each behaviour probed below. The /image handler also asks for a parameter
// x that the route does not have, and its answer shows that as an empty string.
http::Router TestRoutes() {
    http::Router r;
    r.GET("/ok", [](http::Context& c) { c.JSON(boost::json::object{{"ack", true}}); });
    r.GET("/panic", [](http::Context&) { util::PanicIf(util::Error("boom value")); });
    r.GET("/std", [](http::Context&) { throw std::runtime_error("std boom"); });
    // The handler writes 200 before throwing, so the answer can no longer become a 500. The
    // late-exception test expects the connection to close instead.
    r.GET("/late", [](http::Context& c) {
        c.Text(200, "text/plain", "partial");
        throw util::Panic("after write");
    });
    r.GET("/missing", [](http::Context& c) { c.ErrorAnswer("image not found"); });
    r.GET("/status", [](http::Context& c) { c.Status(202); });
    r.GET("/image/:id/:type", [](http::Context& c) {
        c.JSON(boost::json::object{{"id", c.Param("id")}, {"type", c.Param("type")}, {"x", c.Param("x")}});
    });
    r.POST("/echo", [](http::Context& c) {
        ++g_echoHits;
        c.Text(200, "text/plain", c.Req().body());
    });
    r.GET("/client", [](http::Context& c) { c.Text(200, "text/plain", c.ClientIP()); });
    // After Hijack the handler writes raw bytes on the socket with no HTTP framing and returns.
    // The test then reads until the connection ends.
    r.GET("/hijack", [](http::Context& c) {
        c.Hijack();
        boost::system::error_code ec;
        asio::write(c.Socket(), asio::buffer(std::string_view("raw bytes")), ec);
    });
    return r;
}

// A blocking test client with its own io_context. One flat_buffer persists across reads, so bytes
// read past one reply stay for the next and pipelined replies parse in order.
class Conn {
public:
    // The connect is synchronous and throws system_error on failure, which the IPv4-only listener
    // test relies on.
    explicit Conn(std::uint16_t port, const char* addr = "127.0.0.1") : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address(addr), port));
    }
    void Send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
    // No body limit is set. With head the parser skips the body, which a HEAD reply needs: it
    // carries Content-Length but no body, and the parser would otherwise wait for those bytes.
    Reply Read(bool head = false) {
        bhttp::response_parser<bhttp::string_body> p;
        p.body_limit(boost::none);
        if (head) p.skip(true);
        bhttp::read(socket_, buffer_, p);
        return p.release();
    }
    // True when the server closed the connection (after any bytes still buffered).
    bool AtEOF() {
        boost::system::error_code ec;
        char c;
        // Leftover parsed bytes mean the stream has not ended. Otherwise a one-byte read must fail
        // with eof or reset. That read blocks until the server either sends or closes.
        if (buffer_.size() > 0) return false;
        socket_.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    // Returns the already-buffered bytes plus everything read until the first error, normally the
    // server closing.
    std::string ReadAll() {
        std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        boost::system::error_code ec;
        char chunk[4096];
        for (;;) {
            auto n = socket_.read_some(asio::buffer(chunk), ec);
            if (ec) break;
            out.append(chunk, n);
        }
        return out;
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// Glob over text: '#' is one or more digits, '*' any run of characters, others literal.
bool Like(std::string_view s, std::string_view shape) {
    // A recursive glob match. '*' tries every split point, including the empty run. '#' finds the
    // digit run and tries the longest first, backing off one digit at a time. For example,
    // Like("12:5", "#:#") matches "12" with the first '#', the literal ':', and "5" with the
    // second.
    if (shape.empty()) return s.empty();
    if (shape[0] == '*') {
        for (std::size_t i = 0; i <= s.size(); ++i)
            if (Like(s.substr(i), shape.substr(1))) return true;
        return false;
    }
    if (shape[0] == '#') {
        std::size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
        // The loop stops at 1, so '#' always needs at least one digit. When the text starts with
        // no digit, n is 0, the loop never runs and the match fails.
        for (std::size_t i = n; i >= 1; --i)
            if (Like(s.substr(i), shape.substr(1))) return true;
        return false;
    }
    return !s.empty() && s[0] == shape[0] && Like(s.substr(1), shape.substr(1));
}

// The log line that ends with `tail`, or empty.
std::string LineEndingWith(const std::string& log, const std::string& tail) {
    // Only the first occurrence of tail counts. The line starts after the last newline before it,
    // or at the log's start, and the result ends with tail itself.
    auto end = log.find(tail);
    if (end == std::string::npos) return "";
    auto begin = log.rfind('\n', end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, end + tail.size() - begin);
}

// extra must be whole header lines, each ending in CRLF. The Host of localhost passes the server's
// default guard.
std::string Get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Run once per suite. The log goes to a temporary file so tests can read it back. Host ""
        // and port 0 listen on a free port with the default guard. Serve blocks, so it runs on its
        // own thread.
        char tmpl[] = "/tmp/http-server-test-XXXXXX";
        logFd_ = ::mkstemp(tmpl);
        logPath_ = tmpl;
        logging::Writer::Get().SetFds(-1, logFd_);
        server_ = new http::Server(TestRoutes(), http::Options{"", 0});
        auto err = server_->Listen();
        ASSERT_FALSE(err) << err.Message();
        serving_ = new std::thread([] { server_->Serve(); });
    }
    static void TearDownTestSuite() {
        // Close must come before join, or Serve would never return. The log writer is pointed back
        // at descriptor 1 before the temporary file is closed and removed.
        server_->Close();
        serving_->join();
        delete serving_;
        delete server_;
        logging::Writer::Get().SetFds(-1, 1);
        ::close(logFd_);
        std::remove(logPath_.c_str());
    }
    // Records the log size before each test, so a test sees only its own lines. A test that loops
    // resets it after each round.
    void SetUp() override { mark_ = Log().size(); }

    // Reopens the file and reads it whole on each call, so it sees everything the server thread
    // has written so far.
    static std::string Log() {
        std::string out;
        int fd = ::open(logPath_.c_str(), O_RDONLY);
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return out;
    }
    // The log written since this test began, once it holds `text`.
    std::string LogWith(const std::string& text) const {
        // Polls every 5ms for up to 10s, because the server may write its log after the client has
        // already read the answer. On timeout it still returns the log, so the caller's
        // expectation prints what was there.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::string log = Log().substr(mark_);
            if (log.find(text) != std::string::npos || std::chrono::steady_clock::now() > deadline) return log;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    static std::uint16_t Port() { return server_->Port(); }

    // These members are shared by every test in the suite. Only mark_ belongs to each test.
    static inline http::Server* server_ = nullptr;
    static inline std::thread* serving_ = nullptr;
    static inline int logFd_ = -1;
    static inline std::string logPath_;
    std::size_t mark_ = 0;
};

// The body's trailing newline gives Content-Length 13 (12 bytes of JSON plus one). The logged path
// omits the query, so the line ends in /ok.
TEST_F(ServerTest, JSONAnswerAndRequestLogLine) {
    Conn c(Port());
    c.Send(Get("/ok?x=1"));
    auto r = c.Read();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "{\"ack\":true}\n");
    EXPECT_EQ(r[bhttp::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(r[bhttp::field::content_length], "13");
    EXPECT_FALSE(r[bhttp::field::date].empty());
    std::string line = LineEndingWith(LogWith("/ok\n"), "GET     /ok\n");
    EXPECT_TRUE(Like(line, "[HTTP] #/#/# - #:#:# |\x1b[97;42m 200 \x1b[0m| * | 127.0.0.1:# |\x1b[97;44m  \x1b[0m GET     /ok\n"))
        << line;
    // from skips the status reset sequence and its "| " (6 bytes). to stops at the client column,
    // so latency includes its padding.
    auto from = line.find("\x1b[0m| ") + 6, to = line.find(" | 127.0.0.1:");
    std::string latency = line.substr(from, to - from);
    // UTF-8 continuation bytes have top bits 10 and are not counted, so a micro sign counts as one
    // column.
    auto runes = std::count_if(latency.begin(), latency.end(), [](char ch) { return (ch & 0xC0) != 0x80; });
    EXPECT_EQ(runes, 13) << "latency right-aligned in 13 columns: [" << latency << "]";
}

// Both a util panic and a std exception give an empty 500 and leave the connection open. The
// failed request produces a recovery report (date, message, tab-led trace) but no request log
// line. The follow-up /ok gives LogWith a line to wait for.
TEST_F(ServerTest, ThrowingHandlerGets500AndRecoveryReportOnly) {
    struct Case {
        const char* path;
        const char* text;
    };
    for (auto [path, text] : {Case{"/panic", "boom value"}, Case{"/std", "std boom"}}) {
        Conn c(Port());
        c.Send(Get(path));
        auto r = c.Read();
        EXPECT_EQ(r.result_int(), 500) << path;
        EXPECT_EQ(r.body(), "");
        EXPECT_EQ(r[bhttp::field::content_length], "0");
        // The connection survives; the next request's log line proves the failed one wrote none.
        c.Send(Get("/ok"));
        EXPECT_EQ(c.Read().result_int(), 200);
        std::string log = LogWith("GET     /ok\n");
        std::string head = LineEndingWith(log, "Panic recovery -> " + std::string(text) + "\n");
        EXPECT_TRUE(Like(head, "#/#/# #:#:# Panic recovery -> *")) << log;
        auto after = log.find(head) + head.size();
        EXPECT_EQ(log.substr(after, 1), "\t") << "stack trace follows: " << log;
        // A request line would end in " /panic" or " /std" followed by a newline, so its absence
        // shows none was written.
        EXPECT_EQ(log.find(std::string(" ") + path + "\n"), std::string::npos) << log;
        // Resetting the mark keeps the first case's report out of the second case's search.
        mark_ = Log().size();
    }
}

// The 200 and body arrive intact, the server then closes instead of reusing the connection, and
// the report still names the exception.
TEST_F(ServerTest, ExceptionAfterTheAnswerClosesTheConnection) {
    Conn c(Port());
    c.Send(Get("/late"));
    auto r = c.Read();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "partial");
    EXPECT_TRUE(c.AtEOF());
    EXPECT_NE(LogWith("after write").find("Panic recovery -> after write\n"), std::string::npos);
}

// GET gets 301. Location keeps the query raw, and the HTML body escapes it (& to &amp;, < and > to
// entities). POST gets 307 with an empty body, and the parameter route is redirected as well. None
// of these redirects is logged, and the final /ok marks where the log can be checked.
TEST_F(ServerTest, TrailingSlashRedirectsAreNotLogged) {
    Conn c(Port());
    c.Send(Get("/ok/?q=a%20b&r=<x>"));
    auto r = c.Read();
    EXPECT_EQ(r.result_int(), 301);
    EXPECT_EQ(r[bhttp::field::location], "/ok?q=a%20b&r=<x>");
    EXPECT_EQ(r[bhttp::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(r.body(), "<a href=\"/ok?q=a%20b&amp;r=&lt;x&gt;\">Moved Permanently</a>.\n\n");

    c.Send("POST /echo/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi");
    r = c.Read();
    EXPECT_EQ(r.result_int(), 307);
    EXPECT_EQ(r[bhttp::field::location], "/echo");
    EXPECT_EQ(r.body(), "");

    c.Send(Get("/image/1/original/"));
    EXPECT_EQ(c.Read()[bhttp::field::location], "/image/1/original");

    c.Send(Get("/ok"));
    EXPECT_EQ(c.Read().result_int(), 200);
    std::string log = LogWith("GET     /ok\n");
    EXPECT_EQ(log.find("/ok/"), std::string::npos) << log;
    EXPECT_EQ(log.find("/echo/"), std::string::npos) << log;
    EXPECT_EQ(log.find("/original/"), std::string::npos) << log;
}

// A wrong path, wrong case and wrong method each give the same 18-byte plain-text 404. These 404s
// are logged, unlike redirects. The wait uses the POST line, since it is the last of the three
// logged.
TEST_F(ServerTest, UnmatchedIs404PlainTextAndLogged) {
    Conn c(Port());
    for (std::string req : {Get("/nothing"), Get("/OK"), std::string("POST /ok HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")}) {
        c.Send(req);
        auto r = c.Read();
        EXPECT_EQ(r.result_int(), 404);
        EXPECT_EQ(r[bhttp::field::content_type], "text/plain");
        EXPECT_EQ(r.body(), "404 page not found");
    }
    c.Send("HEAD /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto head = c.Read(true);
    EXPECT_EQ(head.result_int(), 404);
    EXPECT_EQ(head[bhttp::field::content_length], "18");
    // If the HEAD reply had carried its 18 bytes, the parser would have swallowed the start of
    // this reply.
    c.Send(Get("/ok"));  // would be read as body if HEAD had sent one
    EXPECT_EQ(c.Read().result_int(), 200);
    std::string log = LogWith("POST    /ok\n");
    EXPECT_NE(log.find("\x1b[97;43m 404 \x1b[0m"), std::string::npos) << log;
    EXPECT_NE(log.find("GET     /nothing\n"), std::string::npos) << log;
}

// ErrorAnswer sends 404 with an empty body and attaches its message to the log line as Error #01.
// Status alone sends the code with an empty body.
TEST_F(ServerTest, ErrorAnswerAndStatusOnly) {
    Conn c(Port());
    c.Send(Get("/missing"));
    auto r = c.Read();
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), "");
    EXPECT_EQ(r[bhttp::field::content_length], "0");
    EXPECT_NE(LogWith("Error #01").find("GET     /missing\nError #01: image not found\n"), std::string::npos);

    c.Send(Get("/status"));
    r = c.Read();
    EXPECT_EQ(r.result_int(), 202);
    EXPECT_EQ(r[bhttp::field::content_length], "0");
}

// The path is percent-decoded before matching and logging, and the logged path shows a space.
// Query values never become parameters, so id=9 is ignored and x stays empty.
TEST_F(ServerTest, ParametersArePercentDecodedSegments) {
    Conn c(Port());
    c.Send(Get("/image/a%20b/thumbnail?id=9"));
    auto r = c.Read();
    EXPECT_EQ(r.body(), "{\"id\":\"a b\",\"type\":\"thumbnail\",\"x\":\"\"}\n");
    EXPECT_NE(LogWith("thumbnail\n").find("GET     /image/a b/thumbnail\n"), std::string::npos);

    // Matching runs on the decoded path, so an escaped slash separates segments.
    c.Send(Get("/image/a%2Fb/thumbnail"));
    EXPECT_EQ(c.Read().result_int(), 404);

    // A malformed escape gets 400, and the connection is closed.
    c.Send(Get("/bad%zz"));
    EXPECT_EQ(c.Read().result_int(), 400);
    EXPECT_TRUE(c.AtEOF());
}

// A 64 KiB header line gets 431 with Connection: close, followed by the close. A declared body of
// 67108865 bytes (64 MiB plus one) gets 413 from the header alone, since only three body bytes
// follow, and the connection closes. 60 KiB still passes, so the header limit lies between the
// two.
TEST_F(ServerTest, HeaderAndBodyLimits) {
    {
        Conn c(Port());
        c.Send(Get("/ok", "X-Big: " + std::string(64 * 1024, 'a') + "\r\n"));
        auto r = c.Read();
        EXPECT_EQ(r.result_int(), 431);
        EXPECT_EQ(r[bhttp::field::connection], "close");
        EXPECT_TRUE(c.AtEOF());
    }
    {
        Conn c(Port());
        c.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 67108865\r\n\r\nxyz");
        auto r = c.Read();
        EXPECT_EQ(r.result_int(), 413);
        EXPECT_TRUE(c.AtEOF());
    }
    {
        // Just under the header limit passes.
        Conn c(Port());
        c.Send(Get("/ok", "X-Big: " + std::string(60 * 1024, 'a') + "\r\n"));
        EXPECT_EQ(c.Read().result_int(), 200);
    }
}

TEST_F(ServerTest, KeepAliveAcrossVersions) {
    {
        Conn c(Port());
        // Both requests go out in one write. The answers come in order, the second echoes
        // Connection: close, and the server then closes.
        c.Send(Get("/ok") + Get("/ok", "Connection: close\r\n"));  // pipelined
        EXPECT_EQ(c.Read().result_int(), 200);
        auto last = c.Read();
        EXPECT_EQ(last.result_int(), 200);
        EXPECT_EQ(last[bhttp::field::connection], "close");
        EXPECT_TRUE(c.AtEOF());
    }
    {
        // Plain HTTP/1.0 gets a 1.0 reply and a close. With keep-alive the header is echoed and
        // one more request is served; that request lacks keep-alive, so the connection closes
        // after it.
        Conn c(Port());
        c.Send("GET /ok HTTP/1.0\r\n\r\n");
        auto r = c.Read();
        EXPECT_EQ(r.result_int(), 200);
        EXPECT_EQ(r.version(), 10);
        EXPECT_TRUE(c.AtEOF());
    }
    {
        Conn c(Port());
        c.Send("GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        auto r = c.Read();
        EXPECT_EQ(r[bhttp::field::connection], "keep-alive");
        c.Send("GET /ok HTTP/1.0\r\n\r\n");
        EXPECT_EQ(c.Read().result_int(), 200);
        EXPECT_TRUE(c.AtEOF());
    }
}

TEST_F(ServerTest, ForeignHostIsRefusedBeforeAnyHandler) {
    Conn c(Port());
    // Each of these gets 403 with an empty body: a foreign Host; no Host on HTTP/1.1; a second,
    // foreign Host; and an absolute-form target naming a foreign host even though the Host header
    // is localhost. Refusals log a WARN with the quoted host but no request log line. An
    // absolute-form target on localhost with a different port is allowed.
    for (std::string req : {std::string("GET /ok HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n"),
                            std::string("GET /ok HTTP/1.1\r\n\r\n"),
                            std::string("GET /ok HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n"),
                            std::string("GET http://evil.example/ok HTTP/1.1\r\nHost: localhost\r\n\r\n")}) {
        c.Send(req);
        auto r = c.Read();
        EXPECT_EQ(r.result_int(), 403) << req;
        EXPECT_EQ(r.body(), "");
    }
    std::string log = LogWith("evil.example");
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("refused host \"evil.example:8080\""), std::string::npos) << log;
    EXPECT_EQ(log.find("[HTTP]"), std::string::npos) << log;

    c.Send("GET http://localhost:1/ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(c.Read().result_int(), 200);
}

// A POST with a foreign origin or a null Origin gets 403, and the echo counter stays unchanged.
// Loopback, absent and non-http origins reach the handler, adding three calls. A GET with a
// foreign Origin still succeeds.
TEST_F(ServerTest, CrossSitePostIsRefusedWithoutEffect) {
    Conn c(Port());
    auto post = [&](std::string_view origin) {
        std::string req = "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n";
        if (!origin.empty()) req += "Origin: " + std::string(origin) + "\r\n";
        c.Send(req + "\r\nhi");
        return c.Read();
    };
    int before = g_echoHits;
    EXPECT_EQ(post("http://evil.example").result_int(), 403);
    EXPECT_EQ(post("null").result_int(), 403);
    EXPECT_EQ(g_echoHits, before);
    EXPECT_EQ(post("http://localhost:3000").body(), "hi");
    EXPECT_EQ(post("").body(), "hi");
    EXPECT_EQ(post("app://front").body(), "hi");
    EXPECT_EQ(g_echoHits, before + 3);
    c.Send(Get("/ok", "Origin: http://evil.example\r\n"));  // GET is not state-changing
    EXPECT_EQ(c.Read().result_int(), 200);
}

// The log records 200 once the handler returns, even though no HTTP answer was written.
TEST_F(ServerTest, HijackedRequestIsLoggedWith200WhenTheHandlerReturns) {
    Conn c(Port());
    c.Send(Get("/hijack"));
    EXPECT_EQ(c.ReadAll(), "raw bytes");
    EXPECT_NE(LogWith("/hijack").find("\x1b[97;42m 200 \x1b[0m"), std::string::npos);
}

// A non-blank X-Real-Ip wins, trimmed. Otherwise the first comma-separated X-Forwarded-For entry
// is used, trimmed. If that entry is empty, the peer's host:port is used, and an IPv6 peer shows
// in brackets.
TEST_F(ServerTest, ClientAddressRule) {
    struct Case {
        std::string headers;
        std::string want;  // empty: the peer's host:port
    };
    const Case cases[] = {
        {"X-Real-Ip:  10.0.0.1 \r\nX-Forwarded-For: 10.0.0.2\r\n", "10.0.0.1"},
        {"X-Real-Ip:   \r\nX-Forwarded-For:  10.0.0.2 , 10.0.0.3\r\n", "10.0.0.2"},
        {"X-Forwarded-For: , 10.0.0.3\r\n", ""},
        {"", ""},
    };
    Conn c(Port());
    for (const auto& k : cases) {
        c.Send(Get("/client", k.headers));
        auto body = c.Read().body();
        if (k.want.empty()) EXPECT_TRUE(Like(body, "127.0.0.1:#")) << body;
        else EXPECT_EQ(body, k.want);
    }
    Conn v6(Port(), "::1");
    v6.Send(Get("/client"));
    EXPECT_TRUE(Like(v6.Read().body(), "[::1]:#"));
}

// The server sends an interim 100 before reading the body. The test sends the body only after
// reading it, then reads the final answer.
TEST_F(ServerTest, ExpectContinue) {
    Conn c(Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.Read().result_int(), 100);
    c.Send("hello");
    EXPECT_EQ(c.Read().body(), "hello");
}

TEST_F(ServerTest, ConcurrentConnectionsEachGetTheirOwnAnswers) {
    // Eight threads alternate between IPv4 and IPv6 loopback. Each round pipelines three requests
    // and checks that its own id comes back, then 500, then 404. Mismatches are counted in an
    // atomic and checked once after every thread joins.
    constexpr int kClients = 8, kRounds = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            Conn c(Port(), i % 2 ? "127.0.0.1" : "::1");
            for (int k = 0; k < kRounds; ++k) {
                std::string id = std::to_string(i * 1000 + k);
                c.Send(Get("/image/" + id + "/t") + Get("/panic") + Get("/missing"));
                wrong += c.Read().body() != "{\"id\":\"" + id + "\",\"type\":\"t\",\"x\":\"\"}\n";
                wrong += c.Read().result_int() != 500;
                wrong += c.Read().result_int() != 404;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(ServerTest, ListenErrorNamesTheAddress) {
    http::Server other(http::Router{}, http::Options{"", Port()});
    auto err = other.Listen();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "listen tcp 127.0.0.1:" + std::to_string(Port()) + ": bind: address already in use");

    http::Server bad(http::Router{}, http::Options{"no-such-host.invalid", 0});
    err = bad.Listen();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("listen tcp: lookup no-such-host.invalid: ", 0), 0u) << err.Message();
}

TEST_F(ServerTest, SpecificHostListensThereOnly) {
    http::Server one(TestRoutes(), http::Options{"127.0.0.1", 0});
    ASSERT_FALSE(one.Listen());
    std::thread t([&] { one.Serve(); });
    {
        Conn c(one.Port());
        c.Send(Get("/ok"));
        EXPECT_EQ(c.Read().result_int(), 200);
    }
    EXPECT_THROW(Conn(one.Port(), "::1"), boost::system::system_error);
    one.Close();
    t.join();
}

}  // namespace
