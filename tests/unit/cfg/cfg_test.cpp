/*
 * Table-driven unit tests for the configuration code: defaults derived from two optional inputs,
 * lexical path cleaning, a Go-syntax dump of the config, and command-line flag parsing with its
 * usage text. Each test loops over its rows with EXPECT, so one failing row does not hide the
 * others.
 */
#include <gtest/gtest.h>

#include "app/cfg/cfg.hpp"
#include "app/cfg/flags.hpp"

namespace {

TEST(Config, Defaults) {
    struct Case {
        const char* gopath;
        const char* kiv;
        const char* binDir;
        bool debug;
    };
    // A null or empty first input yields plain "src". Otherwise it is cleaned and "/src" is
    // appended, e.g. "/a//b/./c/../" becomes "/a/b/src". Any non-empty second input turns Debug
    // on, even "0" or "false".
    const Case cases[] = {
        {nullptr, nullptr, "src", false},
        {"", "", "src", false},
        {"C:\\work", "0", "C:\\work/src", true},
        {"/home/u/tools/", "false", "/home/u/tools/src", true},
        {"/a//b/./c/../", nullptr, "/a/b/src", false},
        {"/a:/b", nullptr, "/a:/b/src", false},
        {"../x", nullptr, "../x/src", false},
    };
    for (const auto& c : cases) {
        auto cfg = conf::Defaults(c.gopath, c.kiv);
        EXPECT_EQ(cfg.CacheDir, "/tmp");
        EXPECT_EQ(cfg.BinDir, c.binDir) << (c.gopath ? c.gopath : "(unset)");
        EXPECT_EQ(cfg.Debug, c.debug);
    }
}

TEST(Config, CleanSlash) {
    // Cleaning is purely lexical. An empty path gives ".", ".." cannot climb above "/", and a
    // leading ".." survives in a relative path. A backslash is an ordinary character, so "a\\b" is
    // one element that the following ".." removes.
    const std::pair<const char*, const char*> cases[] = {
        {"", "."}, {"/", "/"}, {"/..", "/"}, {"a/../..", ".."}, {"./a/", "a"}, {"a\\b/../c", "c"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(conf::CleanSlash(in), want) << in;
}

TEST(Config, GoSyntax) {
    conf::cfg c{"/tmp", "C:\\work/src", false};
    // Backslashes inside quoted values are escaped, so the single backslash in BinDir appears
    // doubled in the output.
    EXPECT_EQ(conf::GoSyntax(c), "&conf.cfg{CacheDir:\"/tmp\", BinDir:\"C:\\\\work/src\", Debug:false}");
}

TEST(Flags, UsageText) {
    EXPECT_EQ(conf::Usage("/bin/server"),
              "Usage of /bin/server:\n"
              "  -binDir string\n    \tdir for image processing executables\n"
              "  -cacheDir string\n    \tdir for image backup and thumbnails\n"
              "  -host string\n    \taddress to listen on (default loopback only)\n"
              "  -port int\n    \tserver port (default 8080)\n");
}

TEST(Flags, Parsing) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string message;
        std::int64_t port;
        std::string binDir, cacheDir;
    };
    // Parsing stops at the first non-flag argument or at "--", so later flags are ignored. One or
    // two leading dashes are accepted; three are bad syntax. The port is taken as written, so
    // 99999 passes and "0x10" reads as 16. -h and --help fail with an empty message.
    const Case cases[] = {
        {{}, true, "", 8080, "", ""},
        {{"-port", "9000"}, true, "", 9000, "", ""},
        {{"--port=9001", "-binDir="}, true, "", 9001, "", ""},
        {{"-cacheDir", "/data/cache", "rest", "-port", "1"}, true, "", 8080, "", "/data/cache"},
        {{"-port", "99999"}, true, "", 99999, "", ""},
        {{"-port=0x10"}, true, "", 16, "", ""},
        {{"--", "-port", "1"}, true, "", 8080, "", ""},
        {{"-port", "abc"}, false, "invalid value \"abc\" for flag -port: parse error", 8080, "", ""},
        {{"-port"}, false, "flag needs an argument: -port", 8080, "", ""},
        {{"-nope"}, false, "flag provided but not defined: -nope", 8080, "", ""},
        {{"-h"}, false, "", 8080, "", ""},
        {{"--help"}, false, "", 8080, "", ""},
        {{"---port=1"}, false, "bad flag syntax: ---port=1", 8080, "", ""},
    };
    for (const auto& c : cases) {
        conf::Options o;
        auto r = conf::ParseFlags("srv", c.args, o);
        EXPECT_EQ(r.ok, c.ok) << testing::PrintToString(c.args);
        EXPECT_EQ(r.message, c.message);
        // Every failure, including help, carries the full usage text. Option values are compared
        // only on success.
        if (!r.ok) {
            EXPECT_EQ(r.usage, conf::Usage("srv"));
        }
        if (r.ok) {
            EXPECT_EQ(o.port, c.port);
            EXPECT_EQ(o.binDir, c.binDir);
            EXPECT_EQ(o.cacheDir, c.cacheDir);
        }
    }
}

}  // namespace
