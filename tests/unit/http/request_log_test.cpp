// The request log line, the recovery report and Go-style durations, byte for byte.
#include "app/http/request_log.hpp"

#include <ctime>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

TEST(GoDuration, MatchesGoTexts) {
    // The rows cover these rules. Zero prints 0s. Below 1µs the value is whole ns; below 1ms it is
    // µs with the two-byte micro sign; below 1s it is ms. From a minute up, the text is h, m and s
    // fields with inner zero fields kept, as in 1m0s. Fractions drop trailing zeros, so 1234500ns
    // becomes 1.2345ms, and a minus sign prefixes negatives.
    struct Case {
        nanoseconds d;
        const char* text;
    };
    const Case cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {850ns, "850ns"},
        {999ns, "999ns"},
        {1000ns, "1\u00b5s"},
        {1500ns, "1.5\u00b5s"},
        {1001ns, "1.001\u00b5s"},
        {999999ns, "999.999\u00b5s"},
        {1234500ns, "1.2345ms"},
        {1ms, "1ms"},
        {100ms, "100ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {62500ms, "1m2.5s"},
        {60s, "1m0s"},
        {3600s, "1h0m0s"},
        {3723s + 1ns, "1h2m3.000000001s"},
        {-1500ms, "-1.5s"},
        {-850ns, "-850ns"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::GoDuration(c.d), c.text) << c.d.count();
}

// The time is built from local calendar fields with mktime, and tm_isdst -1 lets mktime decide
// daylight saving. The expected text shows the same fields back, so the log formats in local time
// and the rows hold in any time zone.
system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

// Expected layout, in order: the date and time; the status with one space each side inside its
// colour escape; the latency right-aligned in 13 columns (1.2345ms gets 5 pad spaces plus the
// separator space); the client; two spaces inside the method colour; the method padded to 7; the
// path. Each error then follows on its own line, numbered from 01. The entry holds errors by
// pointer, so the vector must outlive the call.
TEST(RequestLogLine, ExactBytes) {
    std::vector<std::string> errors{"image not found", "second"};
    http::RequestLogEntry e;
    e.end = LocalTime(2017, 3, 9, 14, 5, 2);
    e.status = 404;
    e.latency = 1234500ns;
    e.client = "127.0.0.1:5000";
    e.method = "GET";
    e.path = "/image/7/original";
    e.errors = &errors;
    EXPECT_EQ(http::RequestLogLine(e),
              "[HTTP] 2017/03/09 - 14:05:02 |\x1b[97;43m 404 \x1b[0m|      1.2345ms | 127.0.0.1:5000 |"
              "\x1b[97;44m  \x1b[0m GET     /image/7/original\n"
              "Error #01: image not found\nError #02: second\n");
}

// Each status class and method has its own escape. 101 lies outside 2xx to 4xx and gets the same
// escape as 500. A method with no colour, such as PROPFIND, gets the plain reset sequence. The
// loop pads the method to 7 characters as the line does, and 850ns fills its 13 columns as 8
// spaces plus 5 characters.
TEST(RequestLogLine, StatusAndMethodColours) {
    struct Case {
        unsigned status;
        const char* method;
        const char* statusColour;
        const char* methodColour;
    };
    const Case cases[] = {
        {200, "POST", "\x1b[97;42m", "\x1b[97;46m"},    {301, "PUT", "\x1b[90;47m", "\x1b[97;43m"},
        {404, "DELETE", "\x1b[97;43m", "\x1b[97;41m"},  {500, "PATCH", "\x1b[97;41m", "\x1b[97;42m"},
        {101, "HEAD", "\x1b[97;41m", "\x1b[97;45m"},    {204, "OPTIONS", "\x1b[97;42m", "\x1b[90;47m"},
        {200, "PROPFIND", "\x1b[97;42m", "\x1b[0m"},
    };
    for (const auto& c : cases) {
        http::RequestLogEntry e;
        e.end = LocalTime(2020, 12, 31, 23, 59, 58);
        e.status = c.status;
        e.latency = 850ns;
        e.client = "[::1]:1";
        e.method = c.method;
        e.path = "/p";
        std::string method = c.method;
        if (method.size() < 7) method.resize(7, ' ');
        EXPECT_EQ(http::RequestLogLine(e), std::string("[HTTP] 2020/12/31 - 23:59:58 |") + c.statusColour + " " +
                                               std::to_string(c.status) + " \x1b[0m|         850ns | [::1]:1 |" +
                                               c.methodColour + "  \x1b[0m " + method + " /p\n");
    }
}

TEST(RequestLogLine, LatencyWidthCountsCharactersNotBytes) {
    http::RequestLogEntry e;
    e.end = LocalTime(2020, 1, 1, 0, 0, 0);
    e.latency = 1500ns;
    e.method = "GET";
    std::string line = http::RequestLogLine(e);
    // 1.5µs is 5 characters but 6 bytes, because the micro sign takes two UTF-8 bytes. Padding by
    // characters gives 8 spaces plus the separator, 9 in all; padding by bytes would give only 8.
    EXPECT_NE(line.find("|         1.5\u00b5s | "), std::string::npos) << line;
}

TEST(RecoveryReport, Layout) {
    // The report's date has no " - " separator. The trace is copied as given and one newline is
    // appended.
    EXPECT_EQ(http::RecoveryReport("boom", "\tframe1\n\tframe2", LocalTime(2017, 3, 9, 14, 5, 2)),
              "2017/03/09 14:05:02 Panic recovery -> boom\n\tframe1\n\tframe2\n");
}

// The trace has at least two frames, one per line, and no trailing newline. That is why
// RecoveryReport appends one.
TEST(StackTrace, ListsFramesOfTheCallingThread) {
    std::string trace = http::StackTrace();
    EXPECT_FALSE(trace.empty());
    EXPECT_NE(trace.back(), '\n');
    EXPECT_NE(trace.find('\n'), std::string::npos) << "one frame per line: " << trace;
}

}  // namespace
