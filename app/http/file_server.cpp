#include "app/http/file_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>
#include <fmt/format.h>

#include "app/http/file_server_date.hpp"
#include "app/http/file_server_range.hpp"
#include "app/http/mime.hpp"
#include "app/http/sniff.hpp"
#include "app/util/fd.hpp"

namespace http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Field = bhttp::field;
// Only the head of it is serialised here for file bodies; text answers go through Context::Send.
using Head = Response;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// ---- sending ------------------------------------------------------------------
// The body goes out with sendfile(2) straight from the page cache: Beast's file
// body copies through a small user-space buffer and is several times slower.

// Waits until the socket takes more data; only needed when it is non-blocking.
bool waitWritable(int sock) {
    pollfd p{sock, POLLOUT, 0};
    for (;;) {
        int n = ::poll(&p, 1, -1);
        if (n > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool sendAll(int sock, std::string_view data, bool more) {
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (!data.empty()) {
        ssize_t n = ::send(sock, data.data(), data.size(), flags);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitWritable(sock)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool sendFile(int sock, int fd, std::int64_t offset, std::int64_t length) {
    off_t off = static_cast<off_t>(offset);
    while (length > 0) {
        // The kernel moves at most about 2 GB per call.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(length, 0x7ffff000));
        ssize_t n = ::sendfile(sock, fd, &off, chunk);
        if (n > 0) {
            length -= n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitWritable(sock)) return false;
        } else {
            return false;  // an error, or the file shrank under us
        }
    }
    return true;
}

// sendfile(2) has no MSG_NOSIGNAL: a peer that went away would raise SIGPIPE and end
// the process. The signal is held back for this thread while a body goes out, and
// one that arrived meanwhile is taken off before the old mask returns.
class HoldSigpipe {
public:
    HoldSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~HoldSigpipe() {
        if (!sigismember(&old_, SIGPIPE)) {
            sigset_t pending;
            if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
                timespec zero{0, 0};
                while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    HoldSigpipe(const HoldSigpipe&) = delete;
    HoldSigpipe& operator=(const HoldSigpipe&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
};

// Holds TCP_CORK while a multipart body goes out in many pieces, so they leave in full segments.
class Cork {
public:
    explicit Cork(int sock) : sock_(sock) { set(1); }
    ~Cork() { set(0); }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;

private:
    void set(int on) { ::setsockopt(sock_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int sock_;
};

// ---- the response head ---------------------------------------------------------

Head newHead(const Context& c, unsigned status) {
    Head res{static_cast<bhttp::status>(status), c.Req().version()};
    res.keep_alive(c.KeepAlive());
    res.set(Field::date, CurrentHTTPDate());
    return res;
}

std::string headText(Head& res) {
    bhttp::response_serializer<bhttp::string_body> sr{res};
    sr.split(true);
    std::string out;
    beast::error_code ec;
    while (!ec && !sr.is_header_done()) {
        sr.next(ec, [&](beast::error_code& e, const auto& buffers) {
            e = {};
            for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
            sr.consume(boost::asio::buffer_size(buffers));
        });
    }
    return out;
}

bool isHead(const Context& c) { return c.Req().method() == bhttp::verb::head; }

// An error with a one-line text body. Headers already on res (Last-Modified,
// Content-Range) stay.
void errorAnswer(Context& c, Head& res, unsigned status, std::string_view text) {
    res.result(status);
    res.set(Field::content_type, kTextPlain);
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = fmt::format("{}\n", text);
    res.content_length(res.body().size());
    c.Send(res);
}

void errorAnswer(Context& c, unsigned status, std::string_view text) {
    Head res = newHead(c, status);
    errorAnswer(c, res, status, text);
}

// ---- request checks ------------------------------------------------------------

bool isSlash(char ch) { return ch == '/' || ch == '\\'; }

bool containsDotDot(std::string_view path) {
    if (path.find("..") == std::string_view::npos) return false;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && isSlash(path[i])) ++i;
        std::size_t j = i;
        while (j < path.size() && !isSlash(path[j])) ++j;
        if (path.substr(i, j - i) == "..") return true;
        i = j;
    }
    return false;
}

// Outcome of a conditional header; None when it is absent or unreadable.
enum class Cond { None, True, False };

std::string_view trimOWS(std::string_view s) {
    auto sp = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// The first entity tag of s ("xyz" or W/"xyz") and what follows it; empty when s
// does not start with one.
std::string_view scanETag(std::string_view s, std::string_view& rest) {
    s = trimOWS(s);
    std::size_t start = s.starts_with("W/") ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch == '"') {
            rest = s.substr(i + 1);
            return s.substr(0, i + 1);
        }
        if (!(ch == 0x21 || (ch >= 0x23 && ch <= 0x7E) || ch >= 0x80)) return {};
    }
    return {};
}

// The file has no entity tag, so only "*" matches any of the tag lists.
bool listHasStar(std::string_view list) {
    for (;;) {
        list = trimOWS(list);
        if (list.empty()) return false;
        if (list[0] == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list[0] == '*') return true;
        std::string_view rest;
        if (scanETag(list, rest).empty()) return false;
        list = rest;
    }
}

Cond checkIfMatch(const Request& req) {
    auto v = req[Field::if_match];
    if (v.empty()) return Cond::None;
    return listHasStar(v) ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const Request& req) {
    auto v = req[Field::if_none_match];
    if (v.empty()) return Cond::None;
    return listHasStar(v) ? Cond::False : Cond::True;
}

struct ModTime {
    std::int64_t sec = 0;  // truncated to whole seconds, as Last-Modified carries it
    bool zero = false;     // the epoch itself: treated as unknown
};

// True when the file was not modified after the header's date.
Cond notAfter(std::string_view header, const ModTime& mt) {
    if (header.empty() || mt.zero) return Cond::None;
    auto t = ParseHTTPDate(trimOWS(header));
    if (!t) return Cond::None;
    return mt.sec <= *t ? Cond::True : Cond::False;
}

bool isGetOrHead(const Request& req) {
    return req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;
}

Cond checkIfModifiedSince(const Request& req, const ModTime& mt) {
    if (!isGetOrHead(req)) return Cond::None;
    Cond c = notAfter(req[Field::if_modified_since], mt);
    if (c == Cond::None) return c;
    return c == Cond::True ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request& req, const ModTime& mt) {
    if (!isGetOrHead(req)) return Cond::None;
    auto v = req[Field::if_range];
    if (v.empty()) return Cond::None;
    std::string_view rest;
    if (!scanETag(v, rest).empty()) return Cond::False;  // no entity tag can match
    auto t = ParseHTTPDate(trimOWS(v));
    return t && *t == mt.sec ? Cond::True : Cond::False;
}

// Answers 412 or 304 when a condition says so (done), and otherwise yields the
// Range header still in force.
bool checkPreconditions(Context& c, Head& res, const ModTime& mt, std::string_view& range) {
    const Request& req = c.Req();
    Cond ch = checkIfMatch(req);
    if (ch == Cond::None) ch = notAfter(req[Field::if_unmodified_since], mt);
    if (ch == Cond::False) {
        res.result(bhttp::status::precondition_failed);
        res.content_length(0);
        c.Send(res);
        return true;
    }
    Cond inm = checkIfNoneMatch(req);
    if (inm == Cond::False && !isGetOrHead(req)) {
        res.result(bhttp::status::precondition_failed);
        res.content_length(0);
        c.Send(res);
        return true;
    }
    if (inm == Cond::False || (inm == Cond::None && checkIfModifiedSince(req, mt) == Cond::False)) {
        // Not modified: no body, so neither a length nor a type.
        res.result(bhttp::status::not_modified);
        c.Send(res);
        return true;
    }
    range = req[Field::range];
    if (!range.empty() && checkIfRange(req, mt) == Cond::False) range = {};
    return false;
}

// ---- content -------------------------------------------------------------------

std::string_view extension(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        char ch = path[i - 1];
        if (ch == '/') break;
        if (ch == '.') return path.substr(i - 1);
    }
    return {};
}

// By extension where known, else from the first bytes.
std::string contentType(const std::string& path, int fd) {
    if (auto t = TypeByExtension(extension(path)); !t.empty()) return std::string(t);
    char buf[kSniffLen];
    std::size_t n = 0;
    while (n < sizeof buf) {
        ssize_t r = ::pread(fd, buf + n, sizeof buf - n, static_cast<off_t>(n));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<std::size_t>(r);
    }
    return std::string(DetectContentType(std::string_view(buf, n)));
}

std::string randomBoundary() {
    unsigned char raw[30];
    std::size_t n = 0;
    while (n < sizeof raw) {
        ssize_t r = ::getrandom(raw + n, sizeof raw - n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<std::size_t>(r);
    }
    std::string out;
    out.reserve(2 * sizeof raw);
    for (unsigned char b : raw) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

void sendWhole(Context& c, Head& res, int fd, std::int64_t offset, std::int64_t length) {
    res.content_length(static_cast<std::uint64_t>(length));
    bool keepAlive = res.keep_alive();
    int sock = c.Socket().native_handle();
    bool body = !isHead(c) && length > 0;
    bool ok = false;
    {
        HoldSigpipe hold;
        ok = sendAll(sock, headText(res), body) && (!body || sendFile(sock, fd, offset, length));
    }
    c.MarkWritten(res.result_int(), ok && keepAlive);
}

void sendMultipart(Context& c, Head& res, int fd, const std::vector<ByteRange>& ranges, const std::string& ctype,
                   std::int64_t size) {
    std::string boundary = randomBoundary();
    std::vector<std::string> partHeads;
    std::int64_t total = 0;
    for (const auto& r : ranges) {
        partHeads.push_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                        partHeads.empty() ? "" : "\r\n", boundary, r.ContentRange(size), ctype));
        total += static_cast<std::int64_t>(partHeads.back().size()) + r.length;
    }
    std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    total += static_cast<std::int64_t>(tail.size());

    res.set(Field::content_type, "multipart/byteranges; boundary=" + boundary);
    res.content_length(static_cast<std::uint64_t>(total));
    bool keepAlive = res.keep_alive();
    int sock = c.Socket().native_handle();
    if (isHead(c)) {
        c.MarkWritten(res.result_int(), sendAll(sock, headText(res), false) && keepAlive);
        return;
    }
    bool ok = false;
    {
        HoldSigpipe hold;
        Cork cork(sock);
        ok = sendAll(sock, headText(res), true);
        for (std::size_t i = 0; ok && i < ranges.size(); ++i)
            ok = sendAll(sock, partHeads[i], true) && sendFile(sock, fd, ranges[i].start, ranges[i].length);
        ok = ok && sendAll(sock, tail, false);
    }
    c.MarkWritten(res.result_int(), ok && keepAlive);
}

}  // namespace

void ServeFile(Context& c, const std::string& path) {
    if (containsDotDot(c.Path())) return errorAnswer(c, 400, "invalid URL path");

    util::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return errorAnswer(c, 404, "404 page not found");
        if (err == EACCES || err == EPERM) return errorAnswer(c, 403, "403 Forbidden");
        return errorAnswer(c, 500, "500 Internal Server Error");
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return errorAnswer(c, 500, "500 Internal Server Error");
    // Only regular files: a folder or a device is nothing the file routes name.
    if (!S_ISREG(st.st_mode)) return errorAnswer(c, 404, "404 page not found");

    ModTime mt{st.st_mtim.tv_sec, st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0};
    const std::int64_t size = st.st_size;

    Head res = newHead(c, 200);
    if (!mt.zero) res.set(Field::last_modified, FormatHTTPDate(static_cast<std::time_t>(mt.sec)));
    std::string_view rangeHeader;
    if (checkPreconditions(c, res, mt, rangeHeader)) return;

    std::string ctype = contentType(path, file.get());
    res.set(Field::content_type, ctype);

    auto ranges = ParseRange(rangeHeader, size);
    if (ranges.err) {
        if (!ranges.err.Is(kNoOverlap)) return errorAnswer(c, res, 416, ranges.err.Message());
        if (size != 0) {
            res.set(Field::content_range, fmt::format("bytes */{}", size));
            return errorAnswer(c, res, 416, ranges.err.Message());
        }
        // Some clients put a Range on every request; an empty file is simply sent whole.
        ranges.value.clear();
    }
    std::int64_t sum = 0;
    for (const auto& r : ranges.value) {
        sum += r.length;  // each length is at most size, so stopping early keeps this from overflowing
        if (sum > size) break;
    }
    // Ranges that add up to more than the file are a mistake or an attack: send it once.
    if (sum > size) ranges.value.clear();

    res.set(Field::accept_ranges, "bytes");
    if (ranges.value.empty()) return sendWhole(c, res, file.get(), 0, size);
    res.result(bhttp::status::partial_content);
    if (ranges.value.size() == 1) {
        res.set(Field::content_range, ranges.value[0].ContentRange(size));
        return sendWhole(c, res, file.get(), ranges.value[0].start, ranges.value[0].length);
    }
    sendMultipart(c, res, file.get(), ranges.value, ctype, size);
}

}  // namespace http
