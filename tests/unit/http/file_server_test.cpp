// File serving over a real loopback connection: statuses, headers, ranges, conditions.
#include "app/http/file_server.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "app/http/context.hpp"
#include "app/http/file_server_date.hpp"
#include "app/http/file_server_range.hpp"
#include "app/http/sniff.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Reply = bhttp::response<bhttp::string_body>;

// Whole-second mtime given to every written file. kLastModified is its HTTP-date form, and
// kSecondBefore is one second earlier, for dates that must not match.
constexpr std::int64_t kMtime = 1500000000;  // Fri, 14 Jul 2017 02:40:00 GMT
constexpr const char* kLastModified = "Fri, 14 Jul 2017 02:40:00 GMT";
constexpr const char* kSecondBefore = "Fri, 14 Jul 2017 02:39:59 GMT";

// Serves GET /f/<name> from a folder, one thread per connection, the way the
// server's connection threads call the file server.
class FileHost {
public:
    // Port 0 lets the kernel pick a free port, which Port() reads back; the accept thread starts
    // once the acceptor is listening.
    explicit FileHost(fs::path dir) : dir_(std::move(dir)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        accepting_ = std::thread([this] { acceptLoop(); });
    }
    // accept() blocks with no timeout, so the destructor sets stop_ and then connects once itself
    // to wake it. The loop checks stop_ after that accept and returns without serving the wake
    // connection. The connection threads end only when their peers close.
    ~FileHost() {
        stop_ = true;
        asio::io_context io;
        tcp::socket wake(io);
        beast::error_code ec;
        wake.connect(acceptor_.local_endpoint(), ec);
        accepting_.join();
        for (auto& t : connections_) t.join();
    }
    unsigned short Port() const { return acceptor_.local_endpoint().port(); }

private:
    void acceptLoop() {
        for (;;) {
            tcp::socket sock(io_);
            beast::error_code ec;
            acceptor_.accept(sock, ec);
            if (stop_ || ec) return;
            // The socket is moved into the lambda, which is mutable so that it can be moved again
            // into serve().
            connections_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(tcp::socket sock) {
        beast::flat_buffer buffer;
        for (;;) {
            http::Request req;
            beast::error_code ec;
            // The buffer lives across requests because a read may already hold bytes of the next
            // request; any read error, including the peer closing, ends this thread.
            bhttp::read(sock, buffer, req, ec);
            if (ec) return;
            // The query string is cut off: "/f/page.txt?x=1" becomes "/f/page.txt".
            std::string path(req.target().substr(0, req.target().find('?')));
            http::Context c(sock, buffer, req, path, {});
            // Root reads every file; this thread's file-system identity becomes
            // nobody's for requests that test a denied open (reset by the kernel
            // capability rules when it goes back to 0).
            bool asNobody = req.count("X-As-Nobody") != 0;
            if (asNobody) ::syscall(SYS_setfsuid, 65534);
            // The full path goes to Context, while the file opened drops the "/f/" prefix:
            // "/f/page.txt" opens dir_/page.txt.
            http::ServeFile(c, (dir_ / path.substr(3)).string());
            // The identity is restored before Finish() and before the next request on this
            // connection.
            if (asNobody) ::syscall(SYS_setfsuid, 0);
            // After each ServeFile the connection either waits for the next request or the thread
            // exits.
            c.Finish();
            if (!c.KeepAlive()) return;
        }
    }

    fs::path dir_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread accepting_;
    std::vector<std::thread> connections_;  // touched by the accept thread only until join
};

// One keep-alive client connection: every answer must end exactly where its
// Content-Length says, or the next one fails to parse.
class Client {
public:
    explicit Client(unsigned short port) : sock_(io_) { sock_.connect({asio::ip::make_address("127.0.0.1"), port}); }

    // Sends one HTTP/1.1 request with Host and the given headers, then reads exactly one response.
    // set() replaces, so a repeated header keeps its last value.
    Reply Do(const std::string& method, const std::string& target, const Headers& headers = {}) {
        http::Request req{bhttp::string_to_verb(method), target, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        for (const auto& [k, v] : headers) req.set(k, v);
        bhttp::write(sock_, req);
        bhttp::response_parser<bhttp::string_body> parser;
        // The parser's default body limit is 8 MiB, below the 8 MiB + 13 bytes that makeBig()
        // writes.
        parser.body_limit(64 * 1024 * 1024);
        // A HEAD answer has a Content-Length but no body; without skip the parser would wait for
        // bytes that never come.
        parser.skip(method == "HEAD");
        bhttp::read(sock_, buffer_, parser);
        return parser.release();
    }

private:
    asio::io_context io_;
    tcp::socket sock_;
    beast::flat_buffer buffer_;
};

// Repeats a..z so every offset has a known byte: pattern(1000)[995] is 'a' + 995 % 26 = 'h'.
std::string pattern(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    // The file is 0.5 s newer than kLastModified, so the 304 and If-Range rows that send
    // kLastModified pass only if the server compares whole seconds.
    timespec times[2] = {{kMtime, 500000000}, {kMtime, 500000000}};  // a fraction Last-Modified drops
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class FileServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/file_server_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp creates the folder 0700. Execute for group and others lets a thread under
        // another file-system identity reach files inside by name, so the forbidden test is
        // refused on the file and not on the folder.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        text_ = pattern(1000);
        // Explicit lengths keep the embedded NUL bytes, at which construction from a plain literal
        // would stop.
        png_ = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + pattern(200);
        jpeg_ = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + pattern(200);
        writeFile(dir_ / "page.txt", text_);
        writeFile(dir_ / "picture", png_);
        writeFile(dir_ / "photo", jpeg_);
        writeFile(dir_ / "empty.txt", "");
        fs::create_directory(dir_ / "folder");
        // The link names itself, so opening it fails with a too-many-links error, which is neither
        // not-found nor permission denied; the table expects 500 for it.
        fs::create_symlink("loop", dir_ / "loop");
        // The host starts last, after every fixture exists.
        host_.emplace(dir_);
    }
    std::string makeBig() {
        // Random bytes from a fixed seed repeat on every run; the extra 13 bytes keep the size off
        // a power of two.
        std::string big(8 * 1024 * 1024 + 13, '\0');
        std::mt19937_64 rng(7);
        for (auto& ch : big) ch = static_cast<char>(rng());
        writeFile(dir_ / "big.bin", big);
        return big;
    }
    void TearDown() override {
        // The host is stopped before the folder is removed, so no connection thread is still
        // reading a file.
        host_.reset();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::string text_, png_, jpeg_;
    std::optional<FileHost> host_;
};

struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers request;
    unsigned status;
    Headers want;  // "-" as value: the header must be absent
    std::optional<std::string> body;
};

// Conditional rows: If-Modified-Since equal to the file's second gives 304 with no Content-Length
// or Content-Type but Last-Modified kept. An If-None-Match header switches the If-Modified-Since
// check off. If-Unmodified-Since before the file's time gives 412 with an empty body.
TEST_F(FileServerTest, AnswersByTable) {
    const std::string text = "text/plain; charset=utf-8";
    const std::vector<Case> cases = {
        {"whole file", "GET", "/f/page.txt", {}, 200,
         {{"Content-Length", "1000"}, {"Content-Type", text}, {"Last-Modified", kLastModified},
          {"Accept-Ranges", "bytes"}, {"Content-Range", "-"}},
         text_},
        {"png sniffed", "GET", "/f/picture", {}, 200, {{"Content-Type", "image/png"}}, png_},
        {"jpeg sniffed", "GET", "/f/photo", {}, 200, {{"Content-Type", "image/jpeg"}}, jpeg_},
        {"head", "HEAD", "/f/page.txt", {}, 200, {{"Content-Length", "1000"}, {"Content-Type", text}}, ""},
        {"one range", "GET", "/f/page.txt", {{"Range", "bytes=10-19"}}, 206,
         {{"Content-Range", "bytes 10-19/1000"}, {"Content-Length", "10"}, {"Content-Type", text}},
         text_.substr(10, 10)},
        {"suffix range", "GET", "/f/page.txt", {{"Range", "bytes=-5"}}, 206, {{"Content-Range", "bytes 995-999/1000"}},
         text_.substr(995)},
        {"open range with blanks", "GET", "/f/page.txt", {{"Range", "bytes= 990 - , "}}, 206,
         {{"Content-Range", "bytes 990-999/1000"}}, text_.substr(990)},
        {"end past the file", "GET", "/f/page.txt", {{"Range", "bytes=998-5000"}}, 206,
         {{"Content-Range", "bytes 998-999/1000"}}, text_.substr(998)},
        {"ranges larger than the file", "GET", "/f/page.txt", {{"Range", "bytes=0-599,500-999"}}, 200,
         {{"Content-Range", "-"}, {"Content-Length", "1000"}}, text_},
        {"unsatisfiable", "GET", "/f/page.txt", {{"Range", "bytes=1000-,2000-3000"}}, 416,
         {{"Content-Range", "bytes */1000"}, {"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}},
         "invalid range: failed to overlap\n"},
        {"malformed range", "GET", "/f/page.txt", {{"Range", "bytes=5-1"}}, 416, {{"Content-Range", "-"}},
         "invalid range\n"},
        {"range on an empty file", "GET", "/f/empty.txt", {{"Range", "bytes=0-"}}, 200, {{"Content-Length", "0"}}, ""},
        {"if-range date kept", "GET", "/f/page.txt", {{"Range", "bytes=0-1"}, {"If-Range", kLastModified}}, 206, {},
         text_.substr(0, 2)},
        {"if-range other date", "GET", "/f/page.txt", {{"Range", "bytes=0-1"}, {"If-Range", kSecondBefore}}, 200, {},
         text_},
        {"if-range etag", "GET", "/f/page.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200, {}, text_},
        {"not modified", "GET", "/f/page.txt", {{"If-Modified-Since", kLastModified}}, 304,
         {{"Content-Length", "-"}, {"Content-Type", "-"}, {"Last-Modified", kLastModified}}, ""},
        {"not modified, older form", "HEAD", "/f/page.txt", {{"If-Modified-Since", "Friday, 14-Jul-17 02:40:00 GMT"}},
         304, {}, ""},
        {"modified", "GET", "/f/page.txt", {{"If-Modified-Since", kSecondBefore}}, 200, {}, text_},
        {"if-none-match wins", "GET", "/f/page.txt", {{"If-Modified-Since", kLastModified}, {"If-None-Match", "\"x\""}},
         200, {}, text_},
        {"unmodified since earlier", "GET", "/f/page.txt", {{"If-Unmodified-Since", kSecondBefore}}, 412,
         {{"Content-Length", "0"}}, ""},
        {"unmodified since", "GET", "/f/page.txt", {{"If-Unmodified-Since", kLastModified}}, 200, {}, text_},
        {"missing", "GET", "/f/nothing.png", {}, 404,
         {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}, {"Last-Modified", "-"}},
         "404 page not found\n"},
        {"folder", "GET", "/f/folder", {}, 404, {}, "404 page not found\n"},
        {"open fails otherwise", "GET", "/f/loop", {}, 500,
         {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}}, "500 Internal Server Error\n"},
        {"dot-dot element", "GET", "/f/../page.txt", {}, 400,
         {{"Content-Type", text}, {"X-Content-Type-Options", "nosniff"}}, "invalid URL path\n"},
        {"dot-dot inside a name", "GET", "/f/page.txt/..x", {}, 404, {}, "404 page not found\n"},
    };
    Client client(host_->Port());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Reply r = client.Do(tc.method, tc.target, tc.request);
        EXPECT_EQ(r.result_int(), tc.status);
        // Every answer must carry a Date header, including 304, 404 and error answers.
        EXPECT_FALSE(r[bhttp::field::date].empty());
        for (const auto& [k, v] : tc.want) {
            // count() tells absence apart, since operator[] gives an empty value both for a
            // missing header and an empty one.
            if (v == "-") {
                EXPECT_EQ(r.count(k), 0u) << k;
            } else {
                EXPECT_EQ(r[k], v) << k;
            }
        }
        // Rows without a body leave it unchecked.
        if (tc.body) {
            EXPECT_EQ(r.body(), *tc.body);
        }
    }
}

TEST_F(FileServerTest, SeveralRangesComeAsMultipart) {
    Client client(host_->Port());
    // HEAD must announce the same multipart type but send no body; GET then checks the exact
    // framing on the same connection.
    for (const std::string method : {"HEAD", "GET"}) {
        Reply r = client.Do(method, "/f/page.txt", {{"Range", "bytes=0-9, 20-29,-3"}});
        ASSERT_EQ(r.result_int(), 206);
        std::string ctype(r[bhttp::field::content_type]);
        const std::string prefix = "multipart/byteranges; boundary=";
        ASSERT_EQ(ctype.rfind(prefix, 0), 0u) << ctype;
        std::string boundary = ctype.substr(prefix.size());
        // The boundary changes from one response to the next; only its length of 60 is fixed, so
        // the expected body is built from the announced value.
        EXPECT_EQ(boundary.size(), 60u);
        if (method == "HEAD") {
            EXPECT_TRUE(r.body().empty());
            continue;
        }
        EXPECT_EQ(r[bhttp::field::content_length], std::to_string(r.body().size()));

        struct Part {
            std::string range;
            std::string data;
        };
        // The suffix "-3" becomes 997-999 on a 1000-byte file, and the parts keep the request's
        // order.
        const std::vector<Part> want = {{"bytes 0-9/1000", text_.substr(0, 10)},
                                        {"bytes 20-29/1000", text_.substr(20, 10)},
                                        {"bytes 997-999/1000", text_.substr(997)}};
        std::string expected;
        for (std::size_t i = 0; i < want.size(); ++i) {
            // Each part after the first is preceded by CRLF. A part is "--" and the boundary, then
            // its Content-Range and Content-Type lines, a blank line and its bytes; the closing
            // delimiter adds "--" and CRLF.
            expected += (i ? "\r\n--" : "--") + boundary + "\r\nContent-Range: " + want[i].range +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + want[i].data;
        }
        expected += "\r\n--" + boundary + "--\r\n";
        EXPECT_EQ(r.body(), expected);
    }
}

TEST_F(FileServerTest, LargeFileArrivesWhole) {
    std::string big = makeBig();
    Client client(host_->Port());
    Reply r = client.Do("GET", "/f/big.bin");
    ASSERT_EQ(r.result_int(), 200);
    EXPECT_EQ(r[bhttp::field::content_type], "application/octet-stream");
    // EXPECT_TRUE keeps a failure from printing both 8 MiB strings.
    EXPECT_TRUE(r.body() == big);
    // A range deep inside, on the same connection.
    r = client.Do("GET", "/f/big.bin", {{"Range", "bytes=5000000-5999999"}});
    ASSERT_EQ(r.result_int(), 206);
    EXPECT_TRUE(r.body() == big.substr(5000000, 1000000));
}

TEST_F(FileServerTest, ClientsLeavingMidFileLeaveTheServerServing) {
    makeBig();
    // Each client reads one chunk of the large file and then resets mid-body. The server must drop
    // those connections on the write error and still answer a fresh client with 200.
    for (int i = 0; i < 8; ++i) {
        asio::io_context io;
        tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), host_->Port()});
        asio::write(s, asio::buffer(std::string("GET /f/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")));
        char some[4096];
        s.read_some(asio::buffer(some));
        // Linger on with a zero timeout makes close() send a reset and discard unsent data, so the
        // server's pending writes fail instead of draining.
        s.set_option(asio::socket_base::linger(true, 0));  // reset, not a polite close
        s.close();
    }
    Client client(host_->Port());
    EXPECT_EQ(client.Do("GET", "/f/page.txt").result_int(), 200);
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
    writeFile(dir_ / "locked.txt", "secret");
    fs::permissions(dir_ / "locked.txt", fs::perms::none);
    Headers headers;
    // Mode none stops only non-root readers. As root, the X-As-Nobody header makes FileHost switch
    // the serving thread's identity around ServeFile.
    if (::geteuid() == 0) {
        // Check on a throwaway thread that a dropped file-system identity is refused.
        bool denied = false;
        // The identity change applies per thread and is not undone here, so it is made on a thread
        // that ends at once; join() makes its write to denied visible.
        std::thread([&] {
            ::syscall(SYS_setfsuid, 65534);
            int fd = ::open((dir_ / "locked.txt").c_str(), O_RDONLY);
            denied = fd < 0 && errno == EACCES;
            if (fd >= 0) ::close(fd);
        }).join();
        // If even the dropped identity can open the file, no 403 can be produced, so the test is
        // skipped instead of failing.
        if (!denied) GTEST_SKIP() << "cannot give up root's right to read every file here";
        headers.emplace_back("X-As-Nobody", "1");
    }
    Client client(host_->Port());
    Reply r = client.Do("GET", "/f/locked.txt", headers);
    EXPECT_EQ(r.result_int(), 403);
    EXPECT_EQ(r.body(), "403 Forbidden\n");
    EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
}

TEST(ParseRange, ReadsAsHTTPDefines) {
    struct RangeCase {
        std::string header;
        std::vector<std::pair<std::int64_t, std::int64_t>> want;  // start, length
        std::string err;
    };
    // Ranges are clipped to a 100-byte file: "-200" becomes the whole file from 0, and "100-"
    // starts at the end and is dropped. When nothing remains the error is kNoOverlap. Signs such
    // as "+5" are accepted, overlapping ranges are kept as given, and a start too large for the
    // integer type is invalid.
    const std::vector<RangeCase> cases = {
        {"", {}, ""},
        {"bytes=0-0", {{0, 1}}, ""},
        {"bytes=+5-+6", {{5, 2}}, ""},
        {"bytes=-200", {{0, 100}}, ""},
        {"bytes=,\t50-,", {{50, 50}}, ""},
        {"bytes=0-1,1-2", {{0, 2}, {1, 2}}, ""},
        {"bytes=100-,5-7", {{5, 3}}, ""},
        {"bytes=100-", {}, std::string(http::kNoOverlap)},
        {"bytes=-0", {}, std::string(http::kNoOverlap)},
        {"items=0-1", {}, std::string(http::kInvalidRange)},
        {"bytes=5", {}, std::string(http::kInvalidRange)},
        {"bytes=-", {}, std::string(http::kInvalidRange)},
        {"bytes=--5", {}, std::string(http::kInvalidRange)},
        {"bytes=-5-", {}, std::string(http::kInvalidRange)},
        {"bytes=1-x", {}, std::string(http::kInvalidRange)},
        {"bytes=99999999999999999999-", {}, std::string(http::kInvalidRange)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.header);
        auto r = http::ParseRange(tc.header, 100);
        // An empty error text means success; the ranges are compared only then.
        EXPECT_EQ(r.err ? r.err.Message() : "", tc.err);
        std::vector<std::pair<std::int64_t, std::int64_t>> got;
        for (const auto& b : r.value) got.emplace_back(b.start, b.length);
        if (!r.err) {
            EXPECT_EQ(got, tc.want);
        }
    }
}

TEST(ParseHTTPDate, ReadsTheThreeForms) {
    // Three forms are accepted: the fixed GMT form, the older dashed form with a two-digit year,
    // and the asctime form with no zone. Fractions of a second are ignored, case does not matter,
    // and a one-digit hour is allowed. Another zone, an impossible date, hour 24 or trailing text
    // give nullopt.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {kLastModified, kMtime},
        {"Friday, 14-Jul-17 02:40:00 GMT", kMtime},
        {"Fri Jul 14 02:40:00 2017", kMtime},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Fri, 14 Jul 2017 02:40:00.75 GMT", kMtime},
        {"fri, 14 jul 2017 2:40:00 GMT", kMtime},
        {"Fri, 14 Jul 2017 02:40:00 UTC", std::nullopt},
        {"Fri, 31 Feb 2017 02:40:00 GMT", std::nullopt},
        {"Fri, 14 Jul 2017 24:00:00 GMT", std::nullopt},
        {"Fri, 14 Jul 2017 02:40:00 GMT x", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(http::ParseHTTPDate(text), want) << text;
}

TEST(DetectContentType, FollowsTheSniffingRules) {
    // Leading whitespace is skipped before HTML signatures, and "<p" matches but "<pre>" does not.
    // Empty input counts as text. A NUL within the first 512 bytes makes the data binary, while a
    // NUL at index 512 lies outside the bytes examined.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {"\xFF\xD8\xFF\xDB", "image/jpeg"},
        {"GIF89a...", "image/gif"},
        {"GIF87a...", "image/gif"},
        {"BM\x36\x01", "image/bmp"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {" \n<!DOCTYPE html>", "text/html; charset=utf-8"},
        {"<p>hi", "text/html; charset=utf-8"},
        {"<pre>", "text/plain; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"plain words\n", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {std::string("ab\0cd", 5), "application/octet-stream"},
        {std::string(512, 'a') + std::string("\0", 1), "text/plain; charset=utf-8"},
    };
    for (const auto& [data, want] : cases) EXPECT_EQ(http::DetectContentType(data), want) << data;
}

}  // namespace
