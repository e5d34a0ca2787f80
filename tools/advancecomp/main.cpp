// advdef / advpng in the tool folder: runs Debian's advdef on a private copy of each file and
// writes a smaller result back into the file itself.
//
//   advdef [advdef options] FILE...
//
// advdef writes its result to a new file and renames it over the old one, which gives the image
// a new inode: its owner, its hard links and anything else tied to the old inode are lost. Here
// advdef works on a copy in a private temporary folder, and the result is written over the
// original in place (rewrite, then truncate), so inode, owner, mode and links stay. advpng is the
// same program: advpng itself drops every ancillary chunk (text, pHYs, colour chunks), while
// advdef recompresses the same streams to the same size and keeps them all.
//
// advdef's own output and exit status are passed through. Exit status 1 with one line on stderr
// when a file can't be read, copied or written back; the file is then untouched, or, when the
// write back itself failed, partly rewritten (the caller keeps a backup for that case).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/io.hpp"

#ifndef ADVDEF_PROGRAM
#define ADVDEF_PROGRAM "/usr/bin/advdef"
#endif

namespace {

using toolio::Bytes;
using toolio::Fd;
using toolio::readAll;
using toolio::sysError;
using toolio::writeAllAt;
using Failure = toolio::Problem;

const char* gName = "advdef";

// A folder only this process uses, removed with its content.
class PrivateDir {
public:
    PrivateDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/advdef-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~PrivateDir() {
        if (path_.empty()) return;
        if (!file_.empty()) ::unlink(file_.c_str());
        ::rmdir(path_.c_str());
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    bool ok() const { return !path_.empty(); }
    // advdef picks the format by the file name's extension, so the copy keeps the name.
    const std::string& fileFor(const std::string& original) {
        auto slash = original.rfind('/');
        file_ = path_ + "/" + (slash == std::string::npos ? original : original.substr(slash + 1));
        return file_;
    }

private:
    std::string path_, file_;
};

// advdef's argument vector for execv: the program, then args (which must outlive it).
std::vector<char*> advdefArgv(std::vector<std::string>& args) {
    static std::string program = ADVDEF_PROGRAM;
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs advdef with the options on one file; its exit status, or -1 when it couldn't run.
int runAdvdef(const std::vector<std::string>& options, const std::string& file) {
    std::vector<std::string> args = options;
    args.push_back(file);
    std::vector<char*> argv = advdefArgv(args);

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // advdef goes when this process goes, as this one goes with the server.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::execv(argv[0], argv.data());
        std::fprintf(stderr, "%s: can't run %s: %s\n", gName, argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool sameVersion(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Compresses one file; the exit status to report, with the message for the wrapper's own failures.
int compressOne(const std::vector<std::string>& options, const std::string& path) {
    auto fail = [](const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", gName, message.c_str());
        return 1;
    };
    // Opened for writing up front: a file that can't be written back isn't worth compressing.
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return fail(sysError("can't open", path));
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return fail(sysError("can't stat", path));
    if (!S_ISREG(before.st_mode)) return fail(path + " is not a regular file");
    Bytes original;
    if (auto f = readAll(fd.get(), path, original)) return fail(*f);

    PrivateDir dir;
    if (!dir.ok()) return fail(sysError("can't make a temporary folder for", path));
    const std::string& copy = dir.fileFor(path);
    {
        Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0) return fail(sysError("can't create", copy));
        if (auto f = writeAllAt(out.get(), copy, original)) return fail(*f);
    }

    int status = runAdvdef(options, copy);
    if (status < 0) return fail(sysError("can't run advdef on", path));
    if (status != 0) return status;

    Bytes result;
    {
        Fd in(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) return fail(sysError("can't open", copy));
        if (auto f = readAll(in.get(), copy, result)) return fail(*f);
    }
    if (result == original) return 0;  // advdef keeps a file it can't make smaller
    if (result.empty()) return fail("advdef left an empty file for " + path);

    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return fail(sysError("can't stat", path));
    if (!sameVersion(before, now)) return fail(path + " changed while it was being compressed");
    if (auto f = writeAllAt(fd.get(), path, result)) return fail(*f);
    if (::ftruncate(fd.get(), static_cast<off_t>(result.size())) != 0) return fail(sysError("can't truncate", path));
    return 0;
}

// advdef's options that take a value as the next argument.
bool takesValue(std::string_view arg) { return arg == "-i" || arg == "--iter"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        gName = slash ? slash + 1 : argv[0];
    }
    std::vector<std::string> options, files;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (!optionsDone && a == "--") {
            optionsDone = true;
        } else if (!optionsDone && a.size() > 1 && a[0] == '-') {
            options.emplace_back(a);
            if (takesValue(a) && i + 1 < argc) options.emplace_back(argv[++i]);
        } else {
            files.emplace_back(a);
        }
    }
    // Without files (e.g. --help, --version) advdef speaks for itself.
    if (files.empty()) {
        std::vector<char*> advdef = advdefArgv(options);
        ::execv(advdef[0], advdef.data());
        std::fprintf(stderr, "%s: can't run %s: %s\n", gName, ADVDEF_PROGRAM, std::strerror(errno));
        return 127;
    }
    int status = 0;
    for (const auto& f : files) {
        int s = compressOne(options, f);
        if (s != 0 && status == 0) status = s;
    }
    return status;
}
