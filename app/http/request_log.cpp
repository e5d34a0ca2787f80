/*
 * Formats the per-request log line, the panic recovery report and a stack trace. RequestLogLine
 * combines a local timestamp from LocalTime, ANSI colours chosen by status and by method, the
 * latency from GoDuration right-aligned by its width in characters, and one extra line per
 * recorded error. GoDuration and its helpers PutFrac and PutInt write digits backwards from the
 * end of a buffer, each taking the current write pointer and returning the new one. Because of
 * that, the calls run from the unit suffix back to the sign. StackTrace resolves frames with
 * backtrace_symbols and demangles each C++ name.
 */
#include "app/http/request_log.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace http {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Writes the fraction digits of v (prec of them, trailing zeros dropped) before w.
char* PutFrac(char* w, std::uint64_t& v, int prec) {
    // Low digits come out first, so print stays false through the trailing zeros; 1500 ns at prec
    // 3 writes ".5" and leaves v at 1.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        auto digit = static_cast<char>(v % 10);
        print = print || digit != 0;
        if (print) *--w = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) *--w = '.';
    return w;
}

char* PutInt(char* w, std::uint64_t v) {
    // Zero needs its own case because the loop below would write no digit.
    if (v == 0) {
        *--w = '0';
        return w;
    }
    while (v > 0) {
        *--w = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

std::string_view StatusColour(unsigned status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if (status >= 300 && status < 400) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[97;43m";
    // Everything else, 1xx and 5xx included, gets the red background.
    return "\x1b[97;41m";
}

std::string_view MethodColour(std::string_view m) {
    if (m == "GET") return "\x1b[97;44m";
    if (m == "POST") return "\x1b[97;46m";
    if (m == "PUT") return "\x1b[97;43m";
    if (m == "DELETE") return "\x1b[97;41m";
    if (m == "PATCH") return "\x1b[97;42m";
    if (m == "HEAD") return "\x1b[97;45m";
    if (m == "OPTIONS") return "\x1b[90;47m";
    // Unknown methods get no colour, only the reset code.
    return kReset;
}

// localtime_r takes a process-wide lock; every request logs, so each thread keeps its last second.
std::tm LocalTime(std::chrono::system_clock::time_point t) {
    // Kept per thread, so no lock is shared; a call within the same second returns the copy
    // without calling localtime_r.
    thread_local std::time_t lastSecs = -1;
    thread_local std::tm last{};
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    if (secs != lastSecs) {
        localtime_r(&secs, &last);
        lastSecs = secs;
    }
    return last;
}

// Width in characters, not bytes: the micro sign takes two bytes but one column.
std::size_t Runes(std::string_view s) {
    std::size_t n = 0;
    // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "1.5µs" is 5 columns
    // although it is 6 bytes.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// "binary(_ZN4http3FooEv+0x1c) [0x55d0]" -> "binary(http::Foo()+0x1c) [0x55d0]"
std::string Demangled(std::string_view frame) {
    auto open = frame.find('(');
    auto plus = frame.find('+', open == std::string_view::npos ? 0 : open);
    // Frames without "(", without a "+" after it, or with nothing between them, as in
    // "binary(+0x1c)", are returned unchanged.
    if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(frame);
    std::string mangled(frame.substr(open + 1, plus - open - 1));
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                      &std::free);
    // A nonzero status means the text was not a mangled name, as for a plain C symbol, so the
    // frame is kept as it was.
    if (status != 0 || !name) return std::string(frame);
    return std::string(frame.substr(0, open + 1)) + name.get() + std::string(frame.substr(plus));
}

}  // namespace

std::string GoDuration(std::chrono::nanoseconds d) {
    // Same digits as Go's time.Duration.String, written from the end of the buffer.
    char buf[40];
    char* end = buf + sizeof buf;
    char* w = end;
    auto n = d.count();
    bool neg = n < 0;
    // Negating through unsigned keeps the most negative count representable, since its magnitude
    // fits in uint64.
    std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    if (u == 0) return "0s";
    // Below one second the unit follows the size, and prec sets the decimal point: 1500000 ns with
    // prec 6 gives "1.5ms".
    if (u < 1'000'000'000) {
        int prec;
        *--w = 's';
        if (u < 1'000) {
            prec = 0;
            *--w = 'n';
        } else if (u < 1'000'000) {
            prec = 3;
            *--w = '\xb5';  // U+00B5 in UTF-8
            *--w = '\xc2';
        } else {
            prec = 6;
            *--w = 'm';
        }
        w = PutFrac(w, u, prec);
        w = PutInt(w, u);
    } else {
        *--w = 's';
        w = PutFrac(w, u, 9);
        w = PutInt(w, u % 60);
        u /= 60;
        if (u > 0) {
            *--w = 'm';
            w = PutInt(w, u % 60);
            u /= 60;
            if (u > 0) {
                *--w = 'h';
                w = PutInt(w, u);
            }
        }
    }
    if (neg) *--w = '-';
    return std::string(w, end);
}

std::string RequestLogLine(const RequestLogEntry& e) {
    std::tm tm = LocalTime(e.end);
    std::string latency = GoDuration(e.latency);
    // The latency is padded to 13 columns counted in characters, so microsecond values line up; a
    // wider latency gets no padding.
    std::size_t width = Runes(latency);
    std::string out;
    out.reserve(128 + e.path.size());
    auto it = std::back_inserter(out);
    fmt::format_to(it, "[HTTP] {:04}/{:02}/{:02} - {:02}:{:02}:{:02} |{} {:>3} {}| {}{} | {} |{}  {} {:<7} {}\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   StatusColour(e.status), e.status, kReset, std::string(width < 13 ? 13 - width : 0, ' '), latency,
                   e.client, MethodColour(e.method), kReset, e.method, e.path);
    if (e.errors) {
        // Errors are numbered from 01 on lines under the request line they belong to.
        for (std::size_t i = 0; i < e.errors->size(); ++i) fmt::format_to(it, "Error #{:02}: {}\n", i + 1, (*e.errors)[i]);
    }
    return out;
}

std::string RecoveryReport(std::string_view text, std::string_view stack, std::chrono::system_clock::time_point now) {
    std::tm tm = LocalTime(now);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} Panic recovery -> {}\n{}\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text, stack);
}

std::string StackTrace() {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
    std::string out;
    // Frame 0 is StackTrace itself and is skipped.
    for (int i = 1; i < n; ++i) {
        if (!out.empty()) out.push_back('\n');
        out += "\t";
        // If backtrace_symbols returns nothing, the raw return addresses are printed instead.
        out += names ? Demangled(names.get()[i]) : fmt::format("{}", frames[i]);
    }
    return out;
}

}  // namespace http
