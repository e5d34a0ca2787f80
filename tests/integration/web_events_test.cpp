// The event channel end to end: handshake rules, delivery to every client exactly once, the
// end of a session, and a client that stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "web_support.hpp"

namespace {

using namespace std::chrono_literals;
using webtest::Count;
using webtest::IDsBody;
using webtest::PathsBody;
using webtest::Site;
using webtest::WSClient;

TEST(WebSocketHandshake, OriginRule) {
    Site site;
    struct Case {
        std::optional<std::string> origin;
        unsigned status;
    } cases[] = {
        {std::nullopt, 403},
        {"", 403},
        {"null", 403},
        {"http://evil.example", 403},
        {"https://10.0.0.8:8080", 403},
        {"http://localhost:5173", 101},
        {"http://127.0.0.1", 101},
        {"file://", 101},
    };
    for (const auto& c : cases)
        EXPECT_EQ(webtest::HandshakeStatus(site.Port(), c.origin), c.status) << c.origin.value_or("(none)");
    // A refused handshake answers with an empty body, and a plain GET is no upgrade.
    auto res = harness::Get(site.Port(), "/ws", {{"Origin", "http://evil.example"}, {"Connection", "Upgrade"},
                                                 {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(res.status, 403u);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(harness::Get(site.Port(), "/ws", {{"Origin", "http://localhost"}}).status, 400u);
}

// Compressions of files that hold no image each give one start and one failure event at once.
TEST(WebSocketEvents, TwoClientsEachGetEveryEventOnce) {
    Site site;
    for (int i = 0; i < 5; ++i) site.AddBogus("bogus" + std::to_string(i) + ".png");
    WSClient a(site.Port()), b(site.Port());
    ASSERT_TRUE(site.Server().WaitForOutput("+++ 127.0.0.1:"));
    ASSERT_EQ(harness::Post(site.Port(), "/include", PathsBody({site.Images()})).status, 200u);

    ASSERT_TRUE(a.WaitMessages(10));
    ASSERT_TRUE(b.WaitMessages(10));
    std::this_thread::sleep_for(300ms);  // room for a duplicate to show up
    auto ma = a.Messages(), mb = b.Messages();
    ASSERT_EQ(ma.size(), 10u);
    ASSERT_EQ(mb.size(), 10u);
    std::sort(ma.begin(), ma.end());
    std::sort(mb.begin(), mb.end());
    EXPECT_EQ(ma, mb);
    std::vector<std::string> want;
    for (int id = 1; id <= 5; ++id) {
        want.push_back(R"({"error":"COMPRESS_FAILED","event":"COMPRESS_FAILED","id":")" + std::to_string(id) + "\"}");
        want.push_back(R"({"event":"COMPRESS_START","id":")" + std::to_string(id) + "\"}");
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ma, want);
    auto out = site.Server().Stdout();
    EXPECT_EQ(Count(out, "~~> map[event:COMPRESS_START id:"), 5u);
    EXPECT_EQ(Count(out, "~~> map[error:COMPRESS_FAILED event:COMPRESS_FAILED id:"), 5u);
}

TEST(WebSocketEvents, TextMessageEndsTheSessionPingDoesNot) {
    Site site;
    site.AddBogus("a.png");
    WSClient talker(site.Port()), listener(site.Port());
    listener.SendPing();
    EXPECT_TRUE(listener.WaitPong());

    talker.SendText("hello");
    ASSERT_TRUE(talker.WaitClosed());
    ASSERT_TRUE(site.Server().WaitForOutput("xxx 127.0.0.1:"));
    // The request log line of the upgrade is written when its session ends, with status 200,
    // just after the session's own lines.
    ASSERT_TRUE(site.Server().WaitForOutput("/ws\n"));
    auto out = site.Server().Stdout();
    EXPECT_EQ(Count(out, "!!! <nil>"), 1u);
    auto line = out.substr(out.rfind('\n', out.find("/ws\n")) + 1);
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find(" 200 "), std::string::npos) << line;

    ASSERT_EQ(harness::Post(site.Port(), "/include", PathsBody({site.Images()})).status, 200u);
    ASSERT_TRUE(listener.WaitMessages(2));
    EXPECT_TRUE(talker.Messages().empty());
    EXPECT_EQ(Count(site.Server().Stdout(), "+++ 127.0.0.1:"), 2u);
}

// A client that never reads must not hold up the others: they get every event, in time.
TEST(WebSocketEvents, StalledClientDoesNotDelayOthers) {
    Site site;
    constexpr int kImages = 1500;
    for (int i = 0; i < kImages; ++i) site.AddBogus("b" + std::to_string(i) + ".png");
    webtest::WSOptions stalled;
    stalled.read = false;
    stalled.receiveBuffer = 4096;
    WSClient hung(site.Port(), stalled), a(site.Port()), b(site.Port());
    ASSERT_EQ(harness::Post(site.Port(), "/include", PathsBody({site.Images()})).status, 200u);
    EXPECT_TRUE(a.WaitMessages(2 * kImages, 60s)) << a.Messages().size();
    EXPECT_TRUE(b.WaitMessages(2 * kImages, 60s)) << b.Messages().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.Messages().size(), 2u * kImages);
    EXPECT_EQ(b.Messages().size(), 2u * kImages);
}

}  // namespace
