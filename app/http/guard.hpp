// The access rules for browsers: which Host a request may name (DNS rebinding) and which
// Origin may change state (cross-site requests). Every handler path relies on these two.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace http {

// localhost, *.localhost, 127.0.0.0/8 or [::1], given without a port.
bool IsLoopbackName(std::string_view host);

// Splits "name:port" / "[v6]:port" / "name" into the name (brackets removed); nullopt when
// malformed (several colons outside brackets, a port that is not decimal, an empty name).
std::optional<std::string_view> HostName(std::string_view hostport);

class HostGuard {
public:
    // listenHost: the address the server was told to listen on; empty means loopback only.
    // A wildcard address (0.0.0.0, ::) turns the check off.
    explicit HostGuard(std::string listenHost = "");

    bool Enabled() const { return enabled_; }
    // host: the Host header value, nullopt when absent; version: 10 or 11.
    bool Allowed(std::optional<std::string_view> host, unsigned version) const;

private:
    bool enabled_ = true;
    std::string listenName_;  // lower case, brackets removed
    std::optional<boost::asio::ip::address> listenAddr_;
};

// Origin of a state-changing request. Refused: "null", and http/https origins whose host is
// not a loopback name. Absent (empty), loopback and non-web schemes pass.
bool OriginAllowed(std::string_view origin);

}  // namespace http
