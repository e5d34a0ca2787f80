// One request as a handler sees it, and the ways it answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

namespace http {

using tcp = boost::asio::ip::tcp;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Params = std::vector<std::pair<std::string, std::string>>;

class Context {
public:
    Context(tcp::socket& socket, boost::beast::flat_buffer& buffer, Request& request, std::string path, Params params);
    // With the peer already known (the server asks once per connection, not per request).
    Context(tcp::socket& socket, boost::beast::flat_buffer& buffer, Request& request, std::string path, Params params,
            tcp::endpoint remote);

    const Request& Req() const { return request_; }
    Request& Req() { return request_; }
    // Percent-decoded path without the query string, as it arrived.
    const std::string& Path() const { return path_; }
    // A named route parameter (":id" -> "id"); empty when absent.
    std::string_view Param(std::string_view name) const;
    const tcp::endpoint& Remote() const { return remote_; }
    // X-Real-Ip, then the first X-Forwarded-For entry, else host:port of the peer.
    std::string ClientIP() const;

    // Answers. Each writes the whole response on the connection at once.
    // 200, application/json; charset=utf-8, compact JSON with sorted keys and a line feed.
    void JSON(const boost::json::value& body);
    // The error answer: 404, empty body, the text recorded for the request log line.
    void ErrorAnswer(std::string text);
    // An empty contentType sends no Content-Type header.
    void Text(unsigned status, std::string_view contentType, std::string body);
    // Location answer with the short HTML note for GET, as browsers and curl expect it.
    void Redirect(unsigned status, const std::string& location);
    // Serves a file as HTTP specifies (conditional and range requests, sniffed type).
    void File(const std::string& path);
    // Sets a status to be sent with an empty body when the handler writes nothing.
    void Status(unsigned status) { status_ = status; }
    // Writes a prepared response (Date added, keep-alive and version from the request,
    // no body for HEAD). Content-Length must already be set by the caller.
    void Send(Response& res);

    // For handlers that take over the connection (WebSocket upgrade). After Hijack the
    // pipeline writes nothing on the connection and closes it when the handler returns.
    tcp::socket& Socket() { return socket_; }
    boost::beast::flat_buffer& Buffer() { return buffer_; }
    void Hijack() { hijacked_ = true; written_ = true; }

    // State read by the pipeline.
    unsigned StatusCode() const { return status_; }
    bool Written() const { return written_; }
    bool Hijacked() const { return hijacked_; }
    // False once the connection must close after this request (client asked, or a write failed).
    bool KeepAlive() const { return keepAlive_; }
    const std::vector<std::string>& Errors() const { return errors_; }
    void RecordError(std::string text) { errors_.push_back(std::move(text)); }
    // Writes the status line and headers with an empty body when nothing was written yet.
    void Finish();

    // Low-level: marks the response as written by someone else (file server, tests).
    void MarkWritten(unsigned status, bool keepAlive) {
        status_ = status;
        written_ = true;
        keepAlive_ = keepAlive;
    }

private:
    tcp::socket& socket_;
    boost::beast::flat_buffer& buffer_;
    Request& request_;
    std::string path_;
    Params params_;
    tcp::endpoint remote_;
    unsigned status_ = 200;
    bool written_ = false;
    bool hijacked_ = false;
    bool keepAlive_ = true;
    std::vector<std::string> errors_;
};

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate), for Date and Last-Modified.
std::string FormatHTTPDate(std::time_t t);
// The current time in that form, formatted at most once a second per thread.
const std::string& CurrentHTTPDate();

}  // namespace http
