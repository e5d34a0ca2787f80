// Event messages on the wire and in the log, and the handshake's Origin rule.
#include <gtest/gtest.h>

#include <string>

#include "app/web/ws.hpp"

namespace {

TEST(EventText, WireFormIsCompactWithSortedKeys) {
    web::Message success{{"event", "COMPRESS_SUCCESS"}, {"id", "12"}, {"compressedSize", 345}};
    EXPECT_EQ(web::eventWireText(success), R"({"compressedSize":345,"event":"COMPRESS_SUCCESS","id":"12"})");
    web::Message failed{{"event", "COMPRESS_FAILED"}, {"id", "3"}, {"error", "COMPRESS_LARGER"}};
    EXPECT_EQ(web::eventWireText(failed), R"({"error":"COMPRESS_LARGER","event":"COMPRESS_FAILED","id":"3"})");
    web::Message start{{"id", "1"}, {"event", "COMPRESS_START"}};
    EXPECT_EQ(web::eventWireText(start), R"({"event":"COMPRESS_START","id":"1"})");
}

TEST(EventText, LogFormIsAGoMapWithoutQuotes) {
    web::Message success{{"event", "COMPRESS_SUCCESS"}, {"id", "12"}, {"compressedSize", 345}};
    EXPECT_EQ(web::eventLogText(success), "map[compressedSize:345 event:COMPRESS_SUCCESS id:12]");
    web::Message failed{{"event", "COMPRESS_FAILED"}, {"id", "3"}, {"error", "COMPRESS_FAILED"}};
    EXPECT_EQ(web::eventLogText(failed), "map[error:COMPRESS_FAILED event:COMPRESS_FAILED id:3]");
    EXPECT_EQ(web::eventLogText(web::Message{}), "map[]");
}

TEST(HandshakeOrigin, Table) {
    struct Case {
        const char* origin;
        bool accepted;
    } cases[] = {
        {"", false},
        {"null", false},                   // not a request URI, and the opaque origin
        {"localhost", false},              // a relative reference, not a request URI
        {"http://evil.example", false},    // a web page elsewhere
        {"https://192.168.1.2:8080", false},
        {"http://localhost:3000", true},
        {"http://127.0.0.1", true},
        {"https://[::1]:8443", true},
        {"http://app.localhost", true},
        {"file://", true},                 // desktop front ends
        {"app://front-end", true},
        {"/index.html", true},             // an absolute path is a request URI
        {"http://[bad", false},
    };
    for (const auto& c : cases) EXPECT_EQ(web::handshakeOriginAccepted(c.origin), c.accepted) << c.origin;
}

}  // namespace
