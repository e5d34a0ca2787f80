#include "app/util/img/compress.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include "app/util/fd.hpp"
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

using util::Fd;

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

// Starts the tool: stdin from /dev/null, both outputs into the pipes, the tool folder as working
// directory, a process group of its own (so that a run past its limit can be killed with every
// child), default signal handling and an empty mask whatever the server uses. The tool is killed
// when the thread that started it dies with the server, so that a crashed server leaves no tool
// rewriting an image behind the back of the next start. posix_spawn can't ask for that signal,
// hence fork + exec; the child calls only async-signal-safe functions. Returns 0 or an errno.
int spawnTool(const std::string& exe, const std::string& dir, char* const argv[], int out, int err, pid_t& pid) {
    Pipe report;  // carries the child's errno when it can't exec
    if (int e = report.open()) return e;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int e = 0;
        if (::getppid() != parent) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0) {
            e = errno;
        } else {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(exe.c_str(), argv, environ);
            e = errno;
        }
        (void)!::write(report.write.get(), &e, sizeof e);
        ::_exit(127);
    }
    report.write.reset();
    int childErr = 0;
    ssize_t n;
    while ((n = ::read(report.read.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return childErr;
    }
    return 0;
}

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
    int e = out.open();
    if (!e) e = err.open();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (!e) e = spawnTool(exe, dir, argv.data(), out.write.get(), err.write.get(), pid);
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
