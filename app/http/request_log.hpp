// The request log line, the recovery report and the duration text they use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// A duration as Go prints one: 0s, 850ns, 1.5µs, 1.2345ms, 1.5s, 1m2.5s, 1h0m0s.
std::string GoDuration(std::chrono::nanoseconds d);

struct RequestLogEntry {
    std::chrono::system_clock::time_point end;  // when the handler returned
    unsigned status = 200;
    std::chrono::nanoseconds latency{0};
    std::string_view client;
    std::string_view method;
    std::string_view path;
    const std::vector<std::string>* errors = nullptr;
};

// "[HTTP] 2017/03/09 - 14:05:02 |<c> 200 <r>|     1.2345ms | 127.0.0.1:5000 |<c>  <r> GET     /info\n"
// followed by one "Error #01: text\n" line per recorded error.
std::string RequestLogLine(const RequestLogEntry& e);

// "2017/03/09 14:05:02 Panic recovery -> text\n<stack>\n"
std::string RecoveryReport(std::string_view text, std::string_view stack, std::chrono::system_clock::time_point now);

// The calling thread's stack, one frame per line, innermost first, without this function.
std::string StackTrace();

}  // namespace http
