// Entry point: start-up in a fixed order, then serve HTTP until the process is killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/cfg/cfg.hpp"
#include "app/cfg/flags.hpp"
#include "app/http/server.hpp"
#include "app/log/log.hpp"
#include "app/task/records.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/img/img.hpp"
#include "app/util/panic.hpp"
#include "app/web/routes.hpp"

namespace {

[[noreturn]] void Fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(2);
}

// Serves on ":port" (or host:port); returns only when the server cannot serve.
util::Error startServer(const std::string& host, std::int64_t port) {
    if (port < 0 || port > 65535) return util::Error(fmt::format("listen tcp: address {}: invalid port", port));
    http::Options opts;
    opts.host = host;
    opts.port = static_cast<std::uint16_t>(port);
    http::Server server(web::Router(), opts);
    if (auto err = server.Listen()) return err;
    return server.Serve();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        conf::InitDefaults();
        img::Init();
        task::Init();
        web::Init();

        logging::Logger log("main");
        auto& cfg = conf::Cfg();
        if (cfg.Debug) util::PanicIf(logging::Writer::Get().OpenDebugFile("/tmp/log.txt"));
        logging::SetLevel(cfg.Debug ? logging::Level::DEBUG : logging::Level::INFO);

        conf::Options opts;
        auto parsed = conf::ParseFlags(argv[0], std::vector<std::string>(argv + 1, argv + argc), opts);
        if (!parsed.ok) {
            if (!parsed.message.empty()) std::fprintf(stderr, "%s\n", parsed.message.c_str());
            std::fputs(parsed.usage.c_str(), stderr);
            return 2;
        }
        if (!opts.binDir.empty()) cfg.BinDir = opts.binDir;
        if (!opts.cacheDir.empty()) cfg.CacheDir = opts.cacheDir;
        // A peer that leaves mid-answer must end that answer, not the process.
        std::signal(SIGPIPE, SIG_IGN);
        // Compressions cut short by a crash are mended before anyone can ask for their files.
        task::RecoverPending(cfg.CacheDir, task::Log());

        std::thread([log, c = cfg, port = opts.port] {
            log.Notice("{}", conf::GoSyntax(c));
            log.Notice("Server Starting...");
            log.Notice("port={}", port);
        }).detach();

        util::PanicIf(startServer(opts.host, opts.port));
    } catch (const std::exception& e) {
        Fatal(e.what());
    }
    return 2;
}
