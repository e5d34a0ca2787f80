// Runs the real server binary on a free loopback port and talks HTTP to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// A fresh folder under the system temp folder, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::uint16_t FreePort();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};
// Runs a program to its end with no standard input.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {},
              std::chrono::seconds limit = std::chrono::seconds(60));

class Server {
public:
    struct Config {
        std::vector<std::string> args;  // extra arguments
        std::vector<std::pair<std::string, std::string>> env;
        std::string binDir;    // -binDir, when non-empty
        std::string cacheDir;  // -cacheDir, when non-empty
        bool waitReady = true;
    };
    // Starts SERVER_BIN on a free port in its own process group and waits until it accepts.
    explicit Server(Config config);
    ~Server();  // SIGKILL to the whole group

    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until the standard output holds the text; false after the limit.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    void Kill(int sig = 9);  // the whole process group
    int Wait();              // exit status, or 128 + signal

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string outPath_, errPath_;
    TempDir logDir_;
    bool reaped_ = false;
    int status_ = -1;
};

struct Response {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string Header(const std::string& name) const;
};

// One request on a fresh connection. Headers are sent as given (a "host" entry replaces the default).
Response Request(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body = "", const std::vector<std::pair<std::string, std::string>>& headers = {});
inline Response Get(std::uint16_t port, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Request(port, "GET", target, "", headers);
}
inline Response Post(std::uint16_t port, const std::string& target, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Request(port, "POST", target, body, headers);
}

}  // namespace harness
