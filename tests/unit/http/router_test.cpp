// Route matching: literal and parameter segments, the trailing-slash redirect, no 405.
#include "app/http/router.hpp"

#include <gtest/gtest.h>

namespace {

// These handlers do nothing, because the tests only look at whether Find returns a handler. /dir/
// is registered with its trailing slash, and /image takes two parameters.
http::Router Routes() {
    http::Router r;
    auto none = [](http::Context&) {};
    r.GET("/ws", none);
    r.GET("/info", none);
    r.POST("/include", none);
    r.GET("/images", none);
    r.GET("/image/:id/:type", none);
    r.GET("/dir/", none);
    return r;
}

TEST(Router, MatchesByMethodAndSegments) {
    struct Case {
        const char* method;
        const char* path;
        bool found;
    };
    // Matching is exact, case-sensitive and per method. There is no path cleaning for ./ or
    // doubled slashes, and HEAD does not fall back to GET. An empty parameter segment, an extra
    // segment, an empty path and a path without a leading slash all find nothing. A method
    // mismatch also yields just no handler, not a separate not-allowed result.
    const Case cases[] = {
        {"GET", "/info", true},       {"GET", "/INFO", false},   {"POST", "/info", false},
        {"GET", "/include", false},   {"POST", "/include", true}, {"GET", "/images", true},
        {"GET", "/image", false},     {"GET", "/", false},       {"GET", "/info/x", false},
        {"GET", "/./info", false},    {"GET", "//info", false},  {"HEAD", "/info", false},
        {"GET", "/image//thumbnail", false},                     {"GET", "/image/1/thumbnail/x", false},
        {"GET", "", false},           {"GET", "info", false},
    };
    auto r = Routes();
    for (const auto& c : cases) {
        auto m = r.Find(c.method, c.path);
        EXPECT_EQ(m.handler != nullptr, c.found) << c.method << " " << c.path;
    }
}

TEST(Router, ParametersTakeOneWholeSegment) {
    auto r = Routes();
    // A parameter takes its whole segment unchanged, spaces and percent signs included, so Find
    // does no decoding. A successful match leaves redirect empty.
    auto m = r.Find("GET", "/image/a b%/thumbnail");
    ASSERT_NE(m.handler, nullptr);
    EXPECT_EQ(m.params, (http::Params{{"id", "a b%"}, {"type", "thumbnail"}}));
    EXPECT_TRUE(m.redirect.empty());
}

TEST(Router, TrailingSlashRedirectsForTheSameMethodOnly) {
    struct Case {
        const char* method;
        const char* path;
        const char* redirect;
    };
    // A redirect is offered only when removing or adding exactly one trailing slash reaches a
    // route of the same method. This works in both directions: /dir gains a slash. The handler
    // stays null, so the caller must answer with the redirect. Case is not folded, and the root
    // path has no redirect.
    const Case cases[] = {
        {"GET", "/info/", "/info"},
        {"POST", "/include/", "/include"},
        {"GET", "/dir", "/dir/"},
        {"GET", "/image/1/original/", "/image/1/original"},
        {"POST", "/info/", ""},   // GET only: plain 404
        {"GET", "/info//", ""},   // one slash only
        {"GET", "/Info/", ""},
        {"GET", "/", ""},
    };
    auto r = Routes();
    for (const auto& c : cases) {
        auto m = r.Find(c.method, c.path);
        EXPECT_EQ(m.handler, nullptr) << c.path;
        EXPECT_EQ(m.redirect, c.redirect) << c.method << " " << c.path;
    }
}

}  // namespace
