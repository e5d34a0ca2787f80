// The real server binary: start-up notices, command line errors, listening, the HTTP basics.
#include <atomic>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs without GOPATH and kiv_debug so the configuration record has its plain defaults.
const std::vector<std::pair<std::string, std::string>> kCleanEnv{{"GOPATH", std::string(1, '\0')},
                                                                 {"kiv_debug", std::string(1, '\0')}};

// The expected help text, which is written to stderr after any error line. Its first line names
// the binary exactly as passed in argv[0], which is why SERVER_BIN also leads the argv built in
// the command-line test.
std::string Usage() {
    return std::string("Usage of ") + SERVER_BIN +
           ":\n"
           "  -binDir string\n"
           "    \tdir for image processing executables\n"
           "  -cacheDir string\n"
           "    \tdir for image backup and thumbnails\n"
           "  -host string\n"
           "    \taddress to listen on (default loopback only)\n"
           "  -port int\n"
           "    \tserver port (default 8080)\n";
}

class Spine : public ::testing::Test {
protected:
    // One server with default options and the clean environment serves the whole suite. Its output
    // therefore mixes the lines of every test, so each test searches for its own lines instead of
    // comparing the whole output.
    static void SetUpTestSuite() { server_ = new harness::Server({{}, kCleanEnv}); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static std::uint16_t Port() { return server_->Port(); }
    static inline harness::Server* server_ = nullptr;
};

TEST_F(Spine, StartupNoticesInOrder) {
    // The port notice comes last, so waiting for it ensures that all three notices are in Stdout.
    ASSERT_TRUE(server_->WaitForOutput("port=" + std::to_string(Port()) + "\n"));
    std::string out = server_->Stdout();
    // CacheDir "/tmp", BinDir "src" and Debug false are the defaults that appear only because
    // kCleanEnv blanks GOPATH and kiv_debug.
    auto cfg = out.find("NOTI 001\x1b[0m |       main \u25b6 &conf.cfg{CacheDir:\"/tmp\", BinDir:\"src\", Debug:false}\n");
    auto starting = out.find("\x1b[0m |       main \u25b6 Server Starting...\n");
    auto port = out.find("\x1b[0m |       main \u25b6 port=" + std::to_string(Port()) + "\n");
    ASSERT_NE(cfg, std::string::npos) << out;
    ASSERT_NE(starting, std::string::npos) << out;
    ASSERT_NE(port, std::string::npos) << out;
    // Comparing offsets proves the order: configuration, then starting, then port.
    EXPECT_LT(cfg, starting);
    EXPECT_LT(starting, port);
    EXPECT_EQ(out.substr(0, 5), "\x1b[32m") << "NOTICE lines are green";
}

TEST_F(Spine, InfoBytesAndHeaders) {
    // The query string changes neither the route nor the answer. The length 13 is the 12
    // characters of {"ack":true} plus the newline.
    for (const char* target : {"/info", "/info?x=1"}) {
        auto r = harness::Get(Port(), target);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "{\"ack\":true}\n");
        EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(r.Header("content-length"), "13");
        EXPECT_FALSE(r.Header("date").empty());
    }
    // The request log line shows the method padded to a fixed width and the path without its
    // query.
    EXPECT_TRUE(server_->WaitForOutput(" GET     /info\n"));
}

TEST_F(Spine, UnknownPathOrMethodIs404Text) {
    struct Case {
        const char* method;
        const char* target;
    };
    // Routes match by exact case and by method: /include answers only POST and /images only GET.
    for (auto [method, target] : {Case{"GET", "/nothing"}, Case{"GET", "/INFO"}, Case{"POST", "/info"},
                                  Case{"GET", "/include"}, Case{"POST", "/images"}}) {
        auto r = harness::Request(Port(), method, target);
        EXPECT_EQ(r.status, 404u) << method << " " << target;
        EXPECT_EQ(r.body, "404 page not found");
        EXPECT_EQ(r.Header("content-type"), "text/plain");
    }
    EXPECT_TRUE(server_->WaitForOutput(" POST    /images\n"));
}

TEST_F(Spine, TrailingSlashRedirects) {
    // A GET with a trailing slash gets 301 and keeps its query. A POST gets 307 with an empty
    // body, so a client repeats the same method and body.
    auto get = harness::Get(Port(), "/info/?x=1");
    EXPECT_EQ(get.status, 301u);
    EXPECT_EQ(get.Header("location"), "/info?x=1");
    EXPECT_EQ(get.body, "<a href=\"/info?x=1\">Moved Permanently</a>.\n\n");

    auto post = harness::Post(Port(), "/include/", R"({"paths":[]})");
    EXPECT_EQ(post.status, 307u);
    EXPECT_EQ(post.Header("location"), "/include");
    EXPECT_EQ(post.body, "");

    harness::Get(Port(), "/info?after=redirects");
    ASSERT_TRUE(server_->WaitForOutput(" GET     /info\n"));
    // Redirected requests leave no log line under their slashed path.
    EXPECT_EQ(server_->Stdout().find("/info/"), std::string::npos);
    EXPECT_EQ(server_->Stdout().find("/include/"), std::string::npos);
}

TEST_F(Spine, HandlerExceptionIs500WithRecoveryReportOnly) {
    // A body that is not JSON makes the include handler fail. The answer is then 500 with a
    // zero-length body, and a recovery report is logged instead of a request line.
    auto r = harness::Post(Port(), "/include", "{not json");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("content-length"), "0");
    ASSERT_TRUE(server_->WaitForOutput(" Panic recovery -> "));
    // A later request's line shows the log has caught up; the failed one left none.
    harness::Get(Port(), "/nothing-after-panic");
    ASSERT_TRUE(server_->WaitForOutput("/nothing-after-panic\n"));
    EXPECT_EQ(server_->Stdout().find(" POST    /include\n"), std::string::npos);
}

TEST_F(Spine, ForeignHostIs403) {
    // A Host header naming another host is refused with 403 and logged. The same request with
    // localhost and the same port is accepted.
    auto r = harness::Get(Port(), "/info", {{"host", "attacker.example:" + std::to_string(Port())}});
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(server_->WaitForOutput("refused host \"attacker.example:"));
    EXPECT_EQ(harness::Get(Port(), "/info", {{"host", "localhost:" + std::to_string(Port())}}).status, 200u);
}

TEST(SpineCommandLine, HelpAndBadOptionsExit2WithUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // first line before the usage text, empty for help
    };
    const Case cases[] = {
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"-nope"}, "flag provided but not defined: -nope\n"},
        {{"-port", "eighty"}, "invalid value \"eighty\" for flag -port: parse error\n"},
        {{"-port"}, "flag needs an argument: -port\n"},
    };
    // Every case must exit with status 2, with nothing on stdout and the error line, if any,
    // followed by the usage text on stderr.
    for (const auto& c : cases) {
        std::vector<std::string> argv{SERVER_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = harness::Run(argv, kCleanEnv);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.err, c.message + Usage()) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}

TEST(SpineCommandLine, ListenFailuresExit2) {
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = std::to_string(taken.local_endpoint().port());
    auto r = harness::Run({SERVER_BIN, "-port", port}, kCleanEnv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "listen tcp 127.0.0.1:" + port + ": bind: address already in use\n");

    // 99999 is above the largest TCP port. Only the presence of the number in the error is
    // checked.
    r = harness::Run({SERVER_BIN, "-port", "99999"}, kCleanEnv);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("99999"), std::string::npos) << r.err;
}

}  // namespace
