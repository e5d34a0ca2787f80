// Host (DNS rebinding) and Origin (cross-site POST) rules as tables of allowed and refused values.
#include "app/http/guard.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace {

struct HostCase {
    std::optional<std::string_view> host;
    unsigned version;
    bool allowed;
};

void Check(const http::HostGuard& g, std::initializer_list<HostCase> cases, const char* label) {
    for (const auto& c : cases)
        EXPECT_EQ(g.Allowed(c.host, c.version), c.allowed)
            << label << ": " << (c.host ? std::string(*c.host) : "<none>") << " HTTP/" << c.version;
}

// Rows accepted by the default guard: localhost in any letter case, with or without a port, and
// its subdomains; any 127.x address; [::1] in short or full form. A missing or empty Host passes
// only on version 10. Lookalikes are refused: localhost as prefix or suffix of another name, "::1"
// without brackets, hex or single-number IPv4 forms, a bracketed IPv4 literal, and malformed ports
// or brackets.
TEST(HostGuard, LoopbackOnlyByDefault) {
    http::HostGuard g;
    EXPECT_TRUE(g.Enabled());
    Check(g,
          {
              {"localhost", 11, true},
              {"localhost:8080", 11, true},
              {"LocalHost:1", 11, true},
              {"app.localhost:8080", 11, true},
              {"a.b.localhost", 11, true},
              {"127.0.0.1:8080", 11, true},
              {"127.255.0.9", 11, true},
              {"[::1]:8080", 11, true},
              {"[::1]", 11, true},
              {"[0:0:0:0:0:0:0:1]:80", 11, true},
              {std::nullopt, 10, true},
              {"", 10, true},
              {std::nullopt, 11, false},
              {"", 11, false},
              {"evil.com", 11, false},
              {"evil.com:8080", 11, false},
              {"localhost.evil.com", 11, false},
              {"evillocalhost", 11, false},
              {".localhost", 11, false},
              {"128.0.0.1", 11, false},
              {"127.0.0.1.evil.com", 11, false},
              {"0x7f.1", 11, false},
              {"2130706433", 11, false},
              {"192.168.1.5:8080", 11, false},
              {"[::2]:8080", 11, false},
              {"::1", 11, false},
              {"[127.0.0.1]:80", 11, false},
              {"localhost:80x", 11, false},
              {"localhost:80:80", 11, false},
              {"[::1", 11, false},
              {"[::1]x", 11, false},
              {"evil.com", 10, false},
          },
          "default");
}

// A guard built with a listen address admits that address as well as the loopback names. Ports are
// ignored. IPv6 is compared by value, so [fe80:0::1] equals [fe80::1]. Names are compared without
// letter case, so MyBox.lan matches mybox.lan:9000.
TEST(HostGuard, SpecificListenAddressIsAllowedToo) {
    Check(http::HostGuard("192.168.1.5"),
          {{"192.168.1.5:8080", 11, true}, {"localhost", 11, true}, {"192.168.1.6", 11, false}}, "ipv4");
    Check(http::HostGuard("[fe80::1]"), {{"[fe80::1]:8080", 11, true}, {"[fe80:0::1]", 11, true}, {"[fe80::2]", 11, false}},
          "ipv6");
    Check(http::HostGuard("MyBox.lan"), {{"mybox.lan:9000", 11, true}, {"other.lan", 11, false}}, "name");
}

// A wildcard listen address (IPv4, bare IPv6 or bracketed IPv6) turns the guard off. Enabled
// reports false, and even a foreign or missing Host passes.
TEST(HostGuard, WildcardTurnsTheCheckOff) {
    for (const char* host : {"0.0.0.0", "::", "[::]"}) {
        http::HostGuard g(host);
        EXPECT_FALSE(g.Enabled()) << host;
        EXPECT_TRUE(g.Allowed("evil.com", 11)) << host;
        EXPECT_TRUE(g.Allowed(std::nullopt, 11)) << host;
    }
}

// These rows allow three kinds of origin: an empty origin (no header), loopback http or https
// origins in any letter case, and non-http schemes like file, app, tauri and chrome-extension
// whatever follows them. Refused are the literal null in any case, foreign or LAN hosts, an empty
// authority, userinfo before localhost, and IPv6 addresses other than ::1.
TEST(OriginAllowed, Table) {
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"", true},
        {"http://localhost", true},
        {"http://localhost:3000", true},
        {"https://app.localhost:8443", true},
        {"http://127.0.0.1:8080", true},
        {"http://[::1]:8080", true},
        {"HTTP://LOCALHOST:3000", true},
        {"file://", true},
        {"app://front-end", true},
        {"tauri://localhost", true},
        {"chrome-extension://abcdef", true},
        {"null", false},
        {"NULL", false},
        {"http://evil.com", false},
        {"https://evil.com:443", false},
        {"http://localhost.evil.com", false},
        {"http://192.168.1.5:8080", false},
        {"http://", false},
        {"http://user@localhost", false},
        {"https://[::2]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(http::OriginAllowed(c.origin), c.allowed) << c.origin;
}

}  // namespace
