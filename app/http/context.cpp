/*
 * Implements the per-request Context that handlers answer through, plus the HTTP date helpers.
 * Text, JSON, Redirect and Finish each build a Beast response and pass it to Send, which copies
 * the version and keep-alive from the request, adds Date and writes the response once. The
 * written_ flag turns any later answer into a no-op, and a failed write clears keepAlive_ so the
 * connection is not reused. ErrorAnswer only sets 404 and records the text, so the empty 404 goes
 * out through Finish if nothing else was written.
 */
#include "app/http/context.hpp"

#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "app/http/file_server.hpp"
#include "app/http/json.hpp"

namespace http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Only spaces and tabs are stripped.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The escapes a browser needs inside an href attribute.
std::string HTMLEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

Context::Context(tcp::socket& socket, beast::flat_buffer& buffer, Request& request, std::string path, Params params)
    : Context(socket, buffer, request, std::move(path), std::move(params), [&] {
          boost::system::error_code ec;
          return socket.remote_endpoint(ec);
      }()) {}

Context::Context(tcp::socket& socket, beast::flat_buffer& buffer, Request& request, std::string path, Params params,
                 tcp::endpoint remote)
    : socket_(socket),
      buffer_(buffer),
      request_(request),
      path_(std::move(path)),
      params_(std::move(params)),
      remote_(remote),
      keepAlive_(request.keep_alive()) {}

std::string_view Context::Param(std::string_view name) const {
    // For duplicate names the first pair wins.
    for (const auto& [k, v] : params_)
        if (k == name) return v;
    return {};
}

std::string Context::ClientIP() const {
    if (auto real = TrimBlanks(request_["X-Real-Ip"]); !real.empty()) return std::string(real);
    std::string_view fwd = request_["X-Forwarded-For"];
    if (auto first = TrimBlanks(fwd.substr(0, fwd.find(','))); !first.empty()) return std::string(first);
    auto addr = remote_.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), remote_.port());
    return fmt::format("{}:{}", addr.to_string(), remote_.port());
}

void Context::Send(Response& res) {
    if (written_) return;  // one answer per request; a second one would corrupt the stream
    written_ = true;
    // The status is recorded before writing, so it is reported even when the write fails.
    status_ = res.result_int();
    res.version(request_.version());
    res.keep_alive(keepAlive_);
    res.set(bhttp::field::date, CurrentHTTPDate());
    beast::error_code ec;
    // For HEAD only the header goes out, still carrying the Content-Length of the body that a GET
    // would get.
    if (request_.method() == bhttp::verb::head) {
        bhttp::response_serializer<bhttp::string_body> sr(res);
        bhttp::write_header(socket_, sr, ec);
    } else {
        bhttp::write(socket_, res, ec);
    }
    // written_ stays true after a failure, so nothing retries; only keep-alive is dropped.
    if (ec) keepAlive_ = false;
}

void Context::Text(unsigned status, std::string_view contentType, std::string body) {
    Response res{static_cast<bhttp::status>(status), request_.version()};
    if (!contentType.empty()) res.set(bhttp::field::content_type, contentType);
    res.body() = std::move(body);
    // Send needs Content-Length set by its caller; this is the place where it is set.
    res.content_length(res.body().size());
    Send(res);
}

void Context::JSON(const boost::json::value& body) {
    std::string text;
    AppendJSON(text, body);
    // The trailing line feed is part of the body and its length.
    text.push_back('\n');
    Text(200, "application/json; charset=utf-8", std::move(text));
}

void Context::ErrorAnswer(std::string text) {
    status_ = 404;
    RecordError(std::move(text));
}

void Context::Redirect(unsigned status, const std::string& location) {
    Response res{static_cast<bhttp::status>(status), request_.version()};
    res.set(bhttp::field::location, location);
    auto method = request_.method();
    // HEAD gets the same Content-Type as GET so the headers match; only GET gets the body, and
    // other methods get neither.
    if (method == bhttp::verb::get || method == bhttp::verb::head)
        res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    if (method == bhttp::verb::get)
        res.body() = fmt::format("<a href=\"{}\">{}</a>.\n\n", HTMLEscape(location), bhttp::obsolete_reason(res.result()));
    res.content_length(res.body().size());
    Send(res);
}

void Context::File(const std::string& path) { ServeFile(*this, path); }

void Context::Finish() {
    // Also a no-op after Hijack, which sets written_.
    if (written_) return;
    // status_ is 200 unless Status or ErrorAnswer changed it.
    Response res{static_cast<bhttp::status>(status_), request_.version()};
    res.content_length(0);
    Send(res);
}

std::string FormatHTTPDate(std::time_t t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    // gmtime_r converts to UTC without shared static storage; tm_wday 0 maps to "Sun", tm_mon 0 to
    // "Jan".
    gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const std::string& CurrentHTTPDate() {
    // Each thread keeps its own cache, so the returned reference stays valid until that thread
    // calls again in a later second.
    thread_local std::time_t last = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        text = FormatHTTPDate(now);
    }
    return text;
}

}  // namespace http
