/*
 * Turns each log call into one text line and writes it: a Logger checks the shared level, takes a
 * sequence number and stamps local time and milliseconds. FormatLine builds the line, and the
 * process-wide Writer writes it under its mutex to the debug file and then to standard output. The
 * level and the sequence counter are process-wide atomics shared by every Logger.
 */
#include "app/log/log.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace logging {
namespace {

// Holds the most verbose level let through; since CRITICAL is 0 and DEBUG 5, at INFO (4) a DEBUG
// record is dropped and a WARNING (2) passes.
std::atomic<int> g_level{static_cast<int>(Level::INFO)};
std::atomic<std::uint64_t> g_seq{0};

constexpr std::string_view kColour[] = {"\x1b[35m", "\x1b[31m", "\x1b[33m", "\x1b[32m", "", "\x1b[36m"};
constexpr std::string_view kName[] = {"CRIT", "ERRO", "WARN", "NOTI", "INFO", "DEBU"};

// Loops because write may take only part of the text; EINTR retries, and any other error gives
// false with the rest unwritten.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

Writer& Writer::Get() {
    static Writer* w = new Writer();  // never destroyed: threads may log during exit
    return *w;
}

std::error_code Writer::OpenDebugFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, std::generic_category()};
    std::lock_guard lock(mu_);
    // The old file is closed under the lock, so no Write is still using it; when open fails the
    // old file stays in use.
    if (debugFd_ >= 0) ::close(debugFd_);
    debugFd_ = fd;
    return {};
}

void Writer::SetFds(int debugFd, int outFd) {
    std::lock_guard lock(mu_);
    debugFd_ = debugFd;
    outFd_ = outFd;
}

void Writer::Write(std::string_view text) {
    std::lock_guard lock(mu_);
    if (debugFd_ >= 0 && !WriteAll(debugFd_, text)) return;
    if (outFd_ >= 0) WriteAll(outFd_, text);
}

void SetLevel(Level max) { g_level.store(static_cast<int>(max)); }
Level GetLevel() { return static_cast<Level>(g_level.load()); }
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

// fetch_add returns the old value, so the first record gets 1 and after ResetSequenceForTest the
// next one gets 1 again.
std::uint64_t NextSequence() { return g_seq.fetch_add(1) + 1; }
void ResetSequenceForTest() { g_seq.store(0); }

std::string FormatLine(const LineParts& p) {
    auto idx = static_cast<size_t>(p.level);
    std::string_view base = p.file;
    if (auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    std::string where = fmt::format("{}:{}", base, p.line);
    std::string out;
    out.reserve(64 + p.message.size());
    // Sequence 26 prints as "01a": at least three hex digits, zero-padded.
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}:{:02}.{:03} {:<20} | {} {:03x}\x1b[0m | {:>10} \u25b6 {}",
                   kColour[idx], p.local.tm_hour, p.local.tm_min, p.local.tm_sec, p.millis, where, kName[idx],
                   p.seq, p.module, p.message);
    // A newline is added only when missing, so a message that already ends in one gets no blank
    // line.
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
}

void Logger::Write(Level level, const std::source_location& where, std::string_view message) const {
    if (!Enabled(level)) return;
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // The remainder of the epoch milliseconds: 1234567 ms gives 567.
    int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    LineParts parts{level, where.file_name(), static_cast<unsigned>(where.line()), NextSequence(), module_,
                    message, {}, millis};
    localtime_r(&secs, &parts.local);
    Writer::Get().Write(FormatLine(parts));
}

}  // namespace logging
