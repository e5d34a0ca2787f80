// JSON answers: compact, keys sorted by bytes at every level, HTML-safe and UTF-8-safe strings.
#include "app/http/json.hpp"

#include <cstdint>
#include <limits>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;

// Str wraps raw bytes in a JSON string value, so each escape row exercises only the string
// encoder.
std::string Str(std::string_view bytes) { return http::JSONText(json::string(bytes)); }

TEST(JSONText, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        // invalid UTF-8: each offending byte becomes one U+FFFD
        {"a\xff" "b", R"("a\ufffdb")"},
        {"\xc3", R"("\ufffd")"},                       // truncated
        {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xe2\x82" "x", R"("\ufffd\ufffdx")"},
    };
    for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.out) << c.in;
}

TEST(JSONText, KeysSortedByBytesAtEveryLevel) {
    json::value v = {{"id", "7"},
                     {"event", "COMPRESS_SUCCESS"},
                     {"compressedSize", 1234},
                     {"Z", json::array{json::object{{"b", 1}, {"a", 2}}, nullptr}},
                     {"\xc3\xa9", true},
                     {"error", false}};
    EXPECT_EQ(http::JSONText(v),
              "{\"Z\":[{\"a\":2,\"b\":1},null],\"compressedSize\":1234,\"error\":false,\"event\":\"COMPRESS_SUCCESS\","
              "\"id\":\"7\",\"\xc3\xa9\":true}");
    EXPECT_EQ(http::JSONText(json::object{{"k<", "v"}}), R"({"k\u003c":"v"})");
}

// Integers print exactly, even at the int64 and uint64 limits. Doubles use the shortest form that
// round-trips, with no trailing .0 (100.0 gives 100). Plain notation covers magnitudes from 1e-6
// up to below 1e21, so 0.000001 stays plain while 1e-7 switches to an exponent. 123456789e12
// (1.23456789e20) still prints in full, while 1e21 becomes 1e+21 with a signed exponent.
TEST(JSONText, Numbers) {
    struct Case {
        json::value v;
        const char* out;
    };
    const Case cases[] = {
        {0, "0"},
        {-42, "-42"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {1.5, "1.5"},
        {100.0, "100"},
        {0.000001, "0.000001"},
        {0.0000001, "1e-7"},
        {1e21, "1e+21"},
        {-1.5e300, "-1.5e+300"},
        {1.25e-10, "1.25e-10"},
        {-0.0625, "-0.0625"},
        {123.456, "123.456"},
        {123456789e12, "123456789000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::JSONText(c.v), c.out);
}

// JSONText adds no trailing newline. The newline seen in the server's JSON answers comes from
// elsewhere.
TEST(JSONText, EmptyContainers) {
    EXPECT_EQ(http::JSONText(json::object{}), "{}");
    EXPECT_EQ(http::JSONText(json::array{}), "[]");
    EXPECT_EQ(http::JSONText(json::object{{"ack", true}}), R"({"ack":true})");
}

}  // namespace
