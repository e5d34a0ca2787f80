// What the tool programs share: a descriptor that closes itself, whole-file reads, writes at an
// offset, and bounded integers from the command line. Header-only: each tool stays one program.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toolio {

using Bytes = std::vector<unsigned char>;
using Problem = std::optional<std::string>;  // a message, or nothing when it worked

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor over, for a caller that must see close's own result.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

inline std::string sysError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

inline Problem readAll(int fd, const std::string& path, Bytes& out) {
    unsigned char buf[1 << 16];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysError("can't read", path);
        if (n == 0) return std::nullopt;
        out.insert(out.end(), buf, buf + n);
    }
}

inline Problem readFile(const std::string& path, Bytes& out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return sysError("can't read", path);
    return readAll(fd.get(), path, out);
}

// Writes all of data from the start of the file, retrying short writes.
inline Problem writeAllAt(int fd, const std::string& path, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysError("can't write", path);
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

inline bool parseInt(std::string_view s, int lo, int hi, int& out) {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace toolio
