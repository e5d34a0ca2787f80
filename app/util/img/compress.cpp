#include "app/util/img/compress.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "app/cfg/cfg.hpp"
#include "app/log/gofmt.hpp"
#include "app/util/img/img.hpp"
#include "app/util/util.hpp"

extern char** environ;

namespace img {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> runLimitMs{10 * 60 * 1000};

// Executables on this platform carry no file-name suffix.
constexpr std::string_view kExeSuffix = "";

// The server never changes its working directory, so taking it once gives the folder that
// relative paths on the command line and in requests were meant against.
const std::string& startDir() {
    static const std::string dir = [] {
        std::string buf(4096, '\0');
        if (!::getcwd(buf.data(), buf.size())) return std::string(".");
        buf.resize(std::strlen(buf.c_str()));
        return buf;
    }();
    return dir;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    return startDir() + "/" + path;
}

// Tools run in the tool folder, so a relative one is resolved against the start folder.
std::string toolDir() { return conf::CleanSlash(absolute(conf::Cfg().BinDir)); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
    int open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return 0;
    }
};

// posix_spawn settings: stdin from /dev/null, both outputs into the pipes, the tool folder as
// working directory, a process group of its own (so that a run past its limit can be killed
// with every child), default signal handling and an empty mask whatever the server uses.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    int prepare(const std::string& dir, int out, int err) {
        if (int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return e;
        if (int e = posix_spawn_file_actions_adddup2(&actions, out, 1)) return e;
        if (int e = posix_spawn_file_actions_adddup2(&actions, err, 2)) return e;
        if (int e = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str())) return e;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        if (int e = posix_spawnattr_setsigmask(&attr, &none)) return e;
        if (int e = posix_spawnattr_setsigdefault(&attr, &all)) return e;
        if (int e = posix_spawnattr_setpgroup(&attr, 0)) return e;
        return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
};

struct RunOutcome {
    Bytes out, err;
    util::Error failure;  // start failure, exit status, signal or time limit
};

std::string formatLimit(std::chrono::milliseconds limit) {
    return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
    return fmt::format("wait status {}", status);
}

// Reads both pipes to their end, concurrently so that a tool filling one of them never
// blocks, and waits for the process, all within the deadline. False when the deadline passed.
bool collect(pid_t pid, Fd& outFd, Fd& errFd, Clock::time_point deadline, RunOutcome& r, int& status) {
    Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool exited = false;
    std::uint8_t buf[1 << 16];
    for (;;) {
        if (!exited && pidFd.get() < 0 && outFd.get() < 0 && errFd.get() < 0) {
            // No pidfd on this kernel: both outputs are closed, the exit is at hand.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            exited = true;
        }
        if (exited && outFd.get() < 0 && errFd.get() < 0) return true;

        pollfd fds[3];
        Fd* owners[2] = {nullptr, nullptr};
        nfds_t n = 0;
        for (Fd* f : {&outFd, &errFd}) {
            if (f->get() < 0) continue;
            owners[n] = f;
            fds[n++] = pollfd{f->get(), POLLIN, 0};
        }
        nfds_t pidSlot = n;
        if (!exited && pidFd.get() >= 0) fds[n++] = pollfd{pidFd.get(), POLLIN, 0};

        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        int ready = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left, 60 * 1000)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;

        for (nfds_t i = 0; i < pidSlot; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                owners[i]->reset();
                continue;
            }
            Bytes& dst = owners[i] == &outFd ? r.out : r.err;
            dst.insert(dst.end(), buf, buf + got);
        }
        if (pidSlot < n && fds[pidSlot].revents) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            exited = true;
        }
    }
}

RunOutcome run(const std::string& exe, const std::string& dir, const std::vector<std::string>& args) {
    RunOutcome r;
    Pipe out, err;
    SpawnSetup setup;
    int e = out.open();
    if (!e) e = err.open();
    if (!e) e = setup.prepare(dir, out.write.get(), err.write.get());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (!e) e = ::posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (e) {
        r.failure = util::Error(fmt::format("start {}: {}", exe, std::generic_category().message(e)));
        return r;
    }
    out.write.reset();
    err.write.reset();

    auto limit = std::chrono::milliseconds(runLimitMs.load());
    int status = 0;
    if (!collect(pid, out.read, err.read, Clock::now() + limit, r, status)) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.failure = util::Error(fmt::format("{}: killed after the time limit of {}", exe, formatLimit(limit)));
        return r;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.failure = util::Error(describeStatus(status));
    return r;
}

std::string_view text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

void SetRunLimitForTest(std::chrono::milliseconds limit) { runLimitMs.store(limit.count()); }

util::Result<Bytes> execute(const std::string& name, const std::vector<std::string>& args) {
    std::string dir = toolDir();
    std::string exe = conf::CleanSlash(dir + "/" + name + std::string(kExeSuffix));
    RunOutcome r = run(exe, dir, args);
    if (r.failure) {
        Log().Error("[CMD] {} : {}", exe, text(r.err));
        return {{}, r.failure};
    }
    if (!r.err.empty()) {
        Log().Error("[TOOL] Err {} : {}", exe, logging::GoBytes(r.out));
        util::Error err{std::string(text(r.err))};
        return {std::move(r.err), std::move(err)};
    }
    return {std::move(r.out), {}};
}

// Tools run in the tool folder: a relative image path would name another file there, and one
// starting with "-" would read as an option, so they always get an absolute path.
util::Result<Bytes> Advpng(const std::string& path) { return execute("advpng", {"-z", "-3", absolute(path)}); }

util::Result<Bytes> Advdef(const std::string& path) { return execute("advdef", {"-z", "-3", absolute(path)}); }

util::Result<Bytes> Pngquant(const std::string& path) {
    std::string p = absolute(path);
    return execute("pngquant-mod", {p, "--output=" + p, "--quality=10-98", "-f"});
}

util::Result<Bytes> Cjpeg(const std::string& path) {
    std::string p = absolute(path);
    auto r = execute("cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", p});
    if (r.err) return r;
    // A tool that succeeds without output must not turn the image into an empty file.
    if (r.value.empty()) {
        r.err = util::Error(fmt::format("cjpeg-mod wrote no output for {}", path));
        return r;
    }
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        r.err = util::PathError("open", p, errno);
        return r;
    }
    if (auto err = util::WriteAll(fd.get(), r.value)) r.err = util::Error(fmt::format("write {}: {}", p, err.Message()));
    return r;
}

}  // namespace img
