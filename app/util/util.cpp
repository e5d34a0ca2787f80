#include "app/util/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/cfg/cfg.hpp"

namespace util {

namespace {

// Closes a descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Error copyFd(int in, int out, const std::string& source, const std::string& destination) {
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return PathError("read", source, errno);
        }
        if (n == 0) return Error();
        if (auto err = WriteAll(out, std::span(buf.data(), static_cast<size_t>(n)))) {
            return Error(fmt::format("write {}: {}", destination, err.Message()));
        }
    }
}

// The extension of the last path element, from its last dot on, lower-cased, matched.
bool isImageName(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view elem = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = elem.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view ext = elem.substr(dot);
    if (ext.size() > 5) return false;
    std::array<char, 5> low{};
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view l(low.data(), ext.size());
    return l == ".png" || l == ".jpg" || l == ".jpeg";
}

// base is already clean and name is a plain entry name, so the join needs no further cleaning.
std::string joinClean(const std::string& base, std::string_view name) {
    if (base == ".") return std::string(name);
    std::string out;
    out.reserve(base.size() + 1 + name.size());
    out += base;
    if (out.back() != '/') out.push_back('/');
    out += name;
    return out;
}

// Walks the folder open as dfd (taken over) whose clean path is base, entries in byte order,
// depth first. Status queries are relative to the open folder, which keeps them cheap and
// never follows a link. Returns false when the walk of this root must stop.
bool walkDir(int dfd, const std::string& base, FileInfoMap& out) {
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
        ::close(dfd);
        return false;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) break;
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    if (errno != 0) {
        ::closedir(dir);
        return false;
    }
    std::sort(names.begin(), names.end());

    int fd = ::dirfd(dir);
    bool ok = true;
    for (const auto& name : names) {
        struct ::stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || !walkDir(sub, joinClean(base, name), out)) {
                ok = false;
                break;
            }
        } else if (isImageName(name)) {
            out.insert_or_assign(joinClean(base, name), st);
        }
    }
    ::closedir(dir);
    return ok;
}

void walkRoot(const std::string& root, FileInfoMap& out) {
    struct ::stat st;
    if (::lstat(root.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        if (isImageName(root)) out.insert_or_assign(root, st);
        return;
    }
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    walkDir(fd, conf::CleanSlash(root), out);
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) {
    return Error(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)));
}

Error WriteAll(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::FromErrno(errno);
        }
        data = data.subspan(static_cast<size_t>(n));
    }
    return Error();
}

Error CopyFile(const std::string& source, const std::string& destination) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return PathError("open", source, errno);

    size_t slash = destination.rfind('/');
    std::string dir = conf::CleanSlash(slash == std::string::npos ? "." : destination.substr(0, slash));
    struct ::stat st;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);  // mkdir with 0777, as wanted
        if (ec) return Error(fmt::format("mkdir {}: {}", dir, ec.message()));
    }

    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    if (out.get() < 0) return PathError("open", destination, errno);
    return copyFd(in.get(), out.get(), source, destination);
}

FileInfoMap GrepImages(const std::vector<std::string>& paths) {
    FileInfoMap out;
    for (const auto& p : paths) walkRoot(p, out);
    return out;
}

bool StringInSlice(std::string_view text, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Hand-written: the Debian libraries at hand offer base64 only with the standard alphabet
// (Boost's coder lives in a detail namespace), and this is a dozen lines.
std::string Base64URL(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = at(i) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

Result<std::vector<std::uint8_t>> ReadFile(const std::string& path) {
    Result<std::vector<std::uint8_t>> r;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        r.err = PathError("open", path, errno);
        return r;
    }
    struct ::stat st;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) r.value.reserve(static_cast<size_t>(st.st_size));
    std::uint8_t buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.err = PathError("read", path, errno);
            r.value.clear();
            return r;
        }
        if (n == 0) return r;
        r.value.insert(r.value.end(), buf, buf + n);
    }
}

}  // namespace util
