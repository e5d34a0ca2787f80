/*
 * Starts a program as a child in its own process group, with standard input from /dev/null and
 * standard output and error sent to files, and talks HTTP to it over loopback. Run polls such a
 * child to its end under a deadline. Server spawns the server binary, polls until its port
 * accepts, and reaps it once through Kill and Wait. Its destructor kills the group when Wait was
 * never reached.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

extern char** environ;

namespace harness {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// mkdtemp fills in the XXXXXX in place, which writing through data() allows. A failure throws.
TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pixpress-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write access first so read-only fixtures can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Owner permissions are added to every directory, so remove_all can empty folders a test
        // made read-only. Symlinked directories are left alone. Errors go to ec, so the destructor
        // never throws.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

// Binding port 0 lets the kernel pick an unused port. The acceptor closes on return, which frees
// the port for the server to bind.
std::uint16_t FreePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// A missing file yields an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream closes at the end of its scope, before chmod. chmod then sets the mode exactly,
// unlike the umask-reduced mode a create gives.
void WriteFile(const std::string& path, const std::string& bytes, unsigned mode) {
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ::chmod(path.c_str(), mode);
}

namespace {

// Copies the environment without any key named in extra, then adds the extra pairs. A value of one
// NUL character removes the key without re-adding it; {"HOME", std::string(1, '\0')} drops HOME.
std::vector<std::string> MergedEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool overridden = false;
        for (auto& [k, v] : extra)
            if (kv.rfind(k + "=", 0) == 0) overridden = true;
        if (!overridden) env.push_back(kv);
    }
    for (auto& [k, v] : extra)
        if (!(v.size() == 1 && v[0] == '\0')) env.push_back(k + "=" + v);
    return env;
}

// Starts argv with stdin from /dev/null and stdout/stderr into files, in a new process group.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Process group 0 makes the child lead a new group whose ID is its PID, so kill(-pid) also
    // reaches the tools it starts.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // envs must outlive posix_spawn, since envp points into its strings.
    auto envs = MergedEnv(env);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
    return pid;
}

// Exit codes pass through unchanged. A death by signal maps to 128 plus the signal, so SIGKILL
// gives 137. Anything else is -1.
int DecodeStatus(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

bool CanConnect(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
              std::chrono::seconds limit) {
    TempDir dir;
    std::string out = dir / "out", err = dir / "err";
    pid_t pid = Spawn(argv, env, out, err);
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (true) {
        // The child is polled every 5 ms. Past the deadline the whole group is killed and then
        // reaped with a blocking wait.
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.status = DecodeStatus(st);
    // Both files are read before dir is destroyed on return, which deletes them.
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

Server::Server(Config config) {
    port_ = FreePort();
    outPath_ = logDir_ / "stdout";
    errPath_ = logDir_ / "stderr";
    std::vector<std::string> argv{SERVER_BIN, "-port", std::to_string(port_)};
    if (!config.binDir.empty()) argv.insert(argv.end(), {"-binDir", config.binDir});
    if (!config.cacheDir.empty()) argv.insert(argv.end(), {"-cacheDir", config.cacheDir});
    argv.insert(argv.end(), config.args.begin(), config.args.end());
    pid_ = Spawn(argv, config.env, outPath_, errPath_);
    if (!config.waitReady) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 10 ms for up to 20 seconds. A child that exits before it listens is reaped here,
    // and its standard error goes into the exception.
    while (!CanConnect(port_)) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = DecodeStatus(st);
            throw std::runtime_error("server exited early: " + Stderr());
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Server::~Server() {
    if (!reaped_) {
        Kill(SIGKILL);
        Wait();
    }
}

std::string Server::Stdout() const { return ReadFile(outPath_); }
std::string Server::Stderr() const { return ReadFile(errPath_); }

bool Server::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The whole output file is read again on each 10 ms poll.
    while (Stdout().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void Server::Kill(int sig) {
    // After reaping no signal is sent, since the PID may by then belong to another process.
    if (!reaped_) ::kill(-pid_, sig);
}

int Server::Wait() {
    if (reaped_) return status_;
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    status_ = DecodeStatus(st);
    return status_;
}

std::string Response::Header(const std::string& name) const {
    auto it = headers.find(name);
    // The lookup uses the lower-case names that Request stores. An absent header gives an empty
    // string.
    return it == headers.end() ? "" : it->second;
}

Response Request(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::http::request<beast::http::string_body> req{beast::http::string_to_verb(method), target, 11};
    // The default Host is set before the caller's headers, so a "host" entry replaces it.
    req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto& [k, v] : headers) req.set(k, v);
    req.keep_alive(false);
    // A POST always carries a Content-Length, which is 0 for an empty body.
    if (!body.empty() || method == "POST") {
        req.body() = body;
        req.prepare_payload();
    }
    beast::http::write(s, req);
    beast::flat_buffer buf;
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(1ull << 32);
    // A HEAD answer announces a body it does not send, so the parser must not wait for one.
    if (method == "HEAD") parser.skip(true);
    beast::http::read(s, buf, parser);
    auto& res = parser.get();
    Response r;
    r.status = res.result_int();
    for (auto& f : res) {
        std::string name(f.name_string());
        // Header names are lower-cased, and a repeated header keeps its last value.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
    }
    r.body = res.body();
    return r;
}

}  // namespace harness
