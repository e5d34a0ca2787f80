// Named, levelled loggers writing one formatted line per record through the process-wide writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

namespace logging {

enum class Level : int { CRITICAL = 0, ERROR, WARNING, NOTICE, INFO, DEBUG };

// The one destination of every log line, request log line and recovery report.
// Each Write is a single write per destination under one lock, so lines never interleave.
class Writer {
public:
    static Writer& Get();

    // Debug mode: tee to this file (created 0666, appended); the file is written first and a
    // failed file write skips standard output too.
    std::error_code OpenDebugFile(const std::string& path);
    // Replaces the destinations (tests); -1 disables one.
    void SetFds(int debugFd, int outFd);
    void Write(std::string_view text);

private:
    Writer() = default;
    std::mutex mu_;
    int debugFd_ = -1;
    int outFd_ = 1;
};

// Level filter shared by all loggers: INFO by default, DEBUG in debug mode.
void SetLevel(Level max);
Level GetLevel();
bool Enabled(Level level);

// The parts of one log line, formatted exactly as written.
struct LineParts {
    Level level;
    std::string_view file;  // full path; the base name is printed
    unsigned line;
    std::uint64_t seq;
    std::string_view module;
    std::string_view message;
    std::tm local;
    int millis;
};
std::string FormatLine(const LineParts& parts);

// Takes the next sequence number; only records that pass the filter count.
std::uint64_t NextSequence();
void ResetSequenceForTest();

// A format string that remembers where the logging call stands.
template <typename... Args>
struct At {
    fmt::format_string<Args...> format;
    std::source_location where;
    template <typename S>
    consteval At(const S& s, std::source_location w = std::source_location::current())
        : format(s), where(w) {}
};

class Logger {
public:
    explicit Logger(std::string module) : module_(std::move(module)) {}

    const std::string& Module() const { return module_; }

    template <typename... Args>
    void Critical(At<std::type_identity_t<Args>...> f, Args&&... args) const {
        Emit(Level::CRITICAL, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void Error(At<std::type_identity_t<Args>...> f, Args&&... args) const {
        Emit(Level::ERROR, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void Warning(At<std::type_identity_t<Args>...> f, Args&&... args) const {
        Emit(Level::WARNING, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void Notice(At<std::type_identity_t<Args>...> f, Args&&... args) const {
        Emit(Level::NOTICE, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void Info(At<std::type_identity_t<Args>...> f, Args&&... args) const {
        Emit(Level::INFO, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void Debug(At<std::type_identity_t<Args>...> f, Args&&... args) const {
        Emit(Level::DEBUG, f, std::forward<Args>(args)...);
    }

    // Writes one record whose message is already formatted.
    void Write(Level level, const std::source_location& where, std::string_view message) const;

private:
    template <typename... Args>
    void Emit(Level level, const At<std::type_identity_t<Args>...>& f, Args&&... args) const {
        if (!Enabled(level)) return;
        Write(level, f.where, fmt::format(f.format, std::forward<Args>(args)...));
    }

    std::string module_;
};

}  // namespace logging
