#include "app/util/util.hpp"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/cfg/cfg.hpp"
#include "app/util/fd.hpp"

namespace util {

namespace {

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

FileInfo infoOf(const struct ::stat& st) {
    return {st.st_size, st.st_mode, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct Entry {
    std::string name;
    unsigned char type;  // d_type: DT_UNKNOWN when the file system does not tell
    bool operator<(const Entry& o) const { return name < o.name; }
};

// One folder of a walk. Listing a folder (and querying the status of its images) does not
// depend on any other folder, so several threads list folders at once; one thread then joins
// the results in walk order and stops exactly where a walk by one thread would have stopped.
// Status queries cost more than anything else here, and one thread leaves the other cores idle.
struct Folder {
    std::string path;      // clean; entries are joined to it
    std::string openPath;  // the root as given, else path
    bool unreadable = false;
    struct Item {
        std::string name;
        FileInfo info;
        std::unique_ptr<Folder> sub;  // a sub-folder, or null for an image
        bool failed = false;          // its status could not be queried: the walk stops here
    };
    std::vector<Item> items;  // images and sub-folders, in byte order of their names
};

// Lists f, entries in byte order. Status queries are relative to the open folder and never
// follow a link. The entry type from the listing spares the query for folders and for files
// that are not images, most of a tree. Sub-folders go to push as they are found.
template <typename Push>
void listFolder(Folder& f, bool root, Push&& push) {
    int fd = ::open(f.openPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0) ::close(fd);
        f.unreadable = true;
        return;
    }
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) break;
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        entries.push_back({std::string(n), e->d_type});
    }
    if (errno != 0) {
        ::closedir(dir);
        f.unreadable = true;
        return;
    }
    std::sort(entries.begin(), entries.end());

    for (auto& [name, type] : entries) {
        bool image = isImageName(name);
        if (type != DT_DIR && type != DT_UNKNOWN && !image) continue;
        struct ::stat st;
        if (type != DT_DIR && ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            f.items.push_back({std::move(name), {}, nullptr, true});
            break;
        }
        if (type == DT_DIR || S_ISDIR(st.st_mode)) {
            auto sub = std::make_unique<Folder>();
            sub->path = joinClean(f.path, name);
            sub->openPath = sub->path;
            Folder* next = sub.get();
            f.items.push_back({std::move(name), {}, std::move(sub)});
            push(next);
        } else if (image) {
            f.items.push_back({std::move(name), infoOf(st), nullptr});
        }
    }
    ::closedir(dir);
}

// Lists every folder of the tree under root, on up to the available processors.
void listTree(Folder& root) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Folder*> todo{&root};
    int busy = 0;
    auto push = [&](Folder* f) {
        {
            std::lock_guard lock(mu);
            todo.push_back(f);
        }
        cv.notify_one();
    };
    auto work = [&] {
        for (;;) {
            Folder* f;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return !todo.empty() || busy == 0; });
                if (todo.empty()) return;
                f = todo.back();
                todo.pop_back();
                ++busy;
            }
            listFolder(*f, f == &root, push);
            std::lock_guard lock(mu);
            if (--busy == 0 && todo.empty()) cv.notify_all();
        }
    };
    std::vector<std::thread> helpers;
    for (int i = 1; i < std::min(AvailableProcessors(), 8); ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers, same result
        }
    }
    work();
    for (auto& t : helpers) t.join();
}

// Emits f's images in walk order; false where the walk of the root stops.
bool joinFolder(const Folder& f, FileMap& out) {
    if (f.unreadable) return false;
    for (const auto& item : f.items) {
        if (item.failed) return false;
        if (item.sub) {
            if (!joinFolder(*item.sub, out)) return false;
        } else {
            out.emplace_back(joinClean(f.path, item.name), item.info);
        }
    }
    return true;
}

void walkRoot(const std::string& root, FileMap& out) {
    struct ::stat st;
    if (::lstat(root.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        if (isImageName(root)) out.emplace_back(root, infoOf(st));
        return;
    }
    Folder top;
    top.path = conf::CleanSlash(root);
    top.openPath = root;
    listTree(top);
    joinFolder(top, out);
}

}  // namespace

int AvailableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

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

Error WriteInPlace(const std::string& destination, std::span<const std::uint8_t> bytes) {
    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return PathError("open", destination, errno);
    if (auto err = WriteAll(out.get(), bytes)) {
        return Error(fmt::format("write {}: {}", destination, err.Message()));
    }
    if (::fsync(out.get()) != 0) return PathError("sync", destination, errno);
    return Error();
}

Error CopyInPlace(const std::string& source, const std::string& destination) {
    // The whole source first: one that can't be read leaves the destination as it was.
    auto bytes = ReadFile(source);
    if (bytes.err) return bytes.err;
    return WriteInPlace(destination, bytes.value);
}

FileMap GrepImages(const std::vector<std::string>& paths) {
    FileMap out;
    for (const auto& p : paths) walkRoot(p, out);
    // One root's walk is nearly in byte order already; only roots given out of order, or
    // names that sort below "/", need the sort.
    auto byPath = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(out.begin(), out.end(), byPath)) std::stable_sort(out.begin(), out.end(), byPath);
    // A path found again (two roots covering it) replaces what was stored before.
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (kept > 0 && out[kept - 1].first == out[i].first) {
            out[kept - 1].second = out[i].second;
        } else {
            if (kept != i) out[kept] = std::move(out[i]);
            ++kept;
        }
    }
    out.resize(kept);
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
