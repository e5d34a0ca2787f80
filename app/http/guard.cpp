/*
 * Decides which Host and Origin header values a request may carry. HostName splits a host[:port]
 * text, and IsLoopbackName classifies the bare name. Both feed HostGuard::Allowed, which accepts
 * loopback names, the listen address or name, and a missing Host only before HTTP/1.1.
 * OriginAllowed runs the same two helpers on the authority of an http or https origin. HostGuard's
 * state is fixed in its constructor: a wildcard listen address disables the guard, and an empty
 * one allows loopback names only.
 */
#include "app/http/guard.hpp"

#include <algorithm>
#include <cctype>

namespace http {
namespace ip = boost::asio::ip;

namespace {

bool IEquals(std::string_view a, std::string_view b) {
    // Folds case byte by byte; the unsigned char cast keeps bytes above 0x7F from reaching tolower
    // as negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// True for an empty string, so a missing port ("host" or "host:") passes in HostName.
bool AllDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<ip::address> ParseIP(std::string_view s) {
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(s), ec);  // strict: dotted quad or RFC 4291 text
    if (ec) return std::nullopt;
    return a;
}

std::string_view StripBrackets(std::string_view s) {
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
    return s;
}

}  // namespace

std::optional<std::string_view> HostName(std::string_view hp) {
    std::string_view name, port;
    if (!hp.empty() && hp.front() == '[') {
        auto close = hp.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:8080" the name is "::1" and the port "8080"; any text after the bracket other
        // than ":port" is refused.
        name = hp.substr(1, close - 1);
        std::string_view rest = hp.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
        // Only an IPv6 literal belongs in brackets.
        if (!ParseIP(name) || !ParseIP(name)->is_v6()) return std::nullopt;
    } else {
        auto colon = hp.find(':');
        if (colon != std::string_view::npos) {
            // A second colon outside brackets is refused, which rules out an unbracketed IPv6
            // address.
            if (hp.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
            port = hp.substr(colon + 1);
            name = hp.substr(0, colon);
        } else {
            name = hp;
        }
    }
    if (name.empty() || !AllDigits(port)) return std::nullopt;
    return name;
}

bool IsLoopbackName(std::string_view host) {
    if (IEquals(host, "localhost")) return true;
    constexpr std::string_view kSuffix = ".localhost";
    // The strict size check keeps ".localhost" alone, with nothing before the dot, from matching.
    if (host.size() > kSuffix.size() && IEquals(host.substr(host.size() - kSuffix.size()), kSuffix)) return true;
    auto addr = ParseIP(host);
    if (!addr) return false;
    if (addr->is_v4()) return addr->to_v4().to_bytes()[0] == 127;
    return addr->to_v6().is_loopback();
}

HostGuard::HostGuard(std::string listenHost) {
    std::string_view name = StripBrackets(listenHost);
    if (name.empty()) return;
    listenAddr_ = ParseIP(name);
    // An unspecified address listens on every interface, so no single Host can be required and the
    // guard turns off.
    if (listenAddr_ && listenAddr_->is_unspecified()) {
        enabled_ = false;
        return;
    }
    listenName_.assign(name);
    for (auto& c : listenName_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool HostGuard::Allowed(std::optional<std::string_view> host, unsigned version) const {
    if (!enabled_) return true;
    if (!host || host->empty()) return version < 11;  // HTTP/1.0 clients may omit Host
    auto name = HostName(*host);
    if (!name) return false;
    if (IsLoopbackName(*name)) return true;
    if (listenName_.empty()) return false;
    // Comparing parsed addresses lets different spellings of one IPv6 address match; a host name
    // never matches an address listener.
    if (listenAddr_) {
        auto addr = ParseIP(*name);
        return addr && *addr == *listenAddr_;
    }
    return IEquals(*name, listenName_);
}

bool OriginAllowed(std::string_view origin) {
    if (origin.empty()) return true;
    // Any page can produce the opaque origin from a sandboxed frame or a data: URL.
    if (IEquals(origin, "null")) return false;
    auto sep = origin.find("://");
    if (sep == std::string_view::npos) return true;  // not a web origin (app-specific scheme)
    std::string_view scheme = origin.substr(0, sep);
    if (!IEquals(scheme, "http") && !IEquals(scheme, "https")) return true;
    std::string_view authority = origin.substr(sep + 3);
    // The authority ends at the first slash, so any path after the host is ignored.
    authority = authority.substr(0, authority.find('/'));
    if (authority.find('@') != std::string_view::npos) return false;
    auto name = HostName(authority);
    return name && IsLoopbackName(*name);
}

}  // namespace http
