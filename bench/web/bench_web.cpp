// Web benchmark client.
//
//   bench_web <port> <png folder> <bogus folder> <clients>
// 1. connects <clients> WebSocket clients and measures the ping -> pong round trip (baseline);
// 2. includes the PNG folder and takes, for every COMPRESS_SUCCESS at every client, the time
//    from the last optimizer's exit (its stamp) to the client's receipt;
// 3. includes the bogus folder (files whose compression fails at once), waits for its events,
//    then times GET /images against GET /info (baseline).
//
// Called as pngquant-mod / advdef / advpng (through a link in the tool folder) it is the fake
// optimizer: pngquant-mod halves the file, advdef and advpng leave it and append
// "<file> <CLOCK_MONOTONIC ns>" to "stamps" in their folder just before they exit.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Folds the clock reading into one count of nanoseconds; for example, tv_sec 2 and tv_nsec 5 give
// 2000000005.
std::int64_t nowNs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Local time of day in ns, the clock of the server's log lines.
std::int64_t timeOfDayNs(std::int64_t realNs) {
    // Whole seconds go to localtime_r and the sub-second part is added back unchanged. A real time
    // of 13:05:07.250 local gives (13·3600+5·60+7)·1e9+250000000 = 47107250000000.
    std::time_t secs = realNs / 1000000000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    return (std::int64_t(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000000000 + realNs % 1000000000;
}

// Fake optimizer. Without a file argument it returns 2. pngquant-mod truncates its first argument
// to half, so 1001 bytes become 500. Any other name appends its last argument with a monotonic and
// a real-time stamp to "stamps". It returns 3 when that file cannot be opened or the line is not
// written whole.
int fakeTool(const std::string& name, int argc, char** argv) {
    if (argc < 2) return 2;
    if (name == "pngquant-mod") {
        std::string file = argv[1];
        auto size = std::filesystem::file_size(file);
        std::filesystem::resize_file(file, size / 2);
        return 0;
    }
    // The folder is taken from argv[0], the link's own path, so the stamps land in the tool folder
    // that main later reads.
    std::string dir = std::filesystem::path(argv[0]).parent_path().string();
    std::string line = std::string(argv[argc - 1]) + " " + std::to_string(nowNs()) + " " +
                       std::to_string(nowNs(CLOCK_REALTIME)) + "\n";
    int fd = ::open((dir + "/stamps").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != ssize_t(line.size())) return 3;
    ::close(fd);
    return 0;
}

struct HTTPAnswer {
    unsigned status;
    std::string body;
};

// Sends one request on a new connection with keep-alive off, so the server closes after answering.
// A body and Content-Length go only with POST. Beast's throwing calls turn a refused connection or
// a broken answer into an exception.
HTTPAnswer request(std::uint16_t port, beast::http::verb verb, const std::string& target, const std::string& body = "") {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    beast::http::request<beast::http::string_body> req{verb, target, 11};
    req.set(beast::http::field::host, "127.0.0.1");
    req.keep_alive(false);
    if (verb == beast::http::verb::post) {
        req.body() = body;
        req.prepare_payload();
    }
    beast::http::write(s, req);
    beast::flat_buffer buf;
    beast::http::response_parser<beast::http::string_body> p;
    // Raised to 1 GiB so that a large /images listing is read whole.
    p.body_limit(1ull << 30);
    beast::http::read(s, buf, p);
    return {p.get().result_int(), p.get().body()};
}

// One WebSocket client with its own thread; keeps the receipt time of every success event.
class Client {
public:
    // Connects and finishes the handshake synchronously on the caller's thread. The first read is
    // queued before the thread starts, so ioc_.run() has pending work and does not return at once.
    // After that, ws_ is used only on that thread.
    explicit Client(std::uint16_t port) {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port});
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& r) { r.set(beast::http::field::origin, "http://localhost"); }));
        ws_.handshake("127.0.0.1", "/ws");
        // Pongs are handled only while a read is pending, which read() keeps true. Each pong is
        // timestamped and wakes Ping.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            std::lock_guard lock(mu_);
            pongs_.push_back(nowNs());
            cv_.notify_all();
        });
        read();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    // Closing the socket on the I/O thread makes the pending read fail, and the handler then
    // queues no other. run() runs out of work and the join returns.
    ~Client() {
        asio::post(ioc_, [this] { beast::get_lowest_layer(ws_).close(); });
        thread_.join();
    }

    // Round trip of one ping, in ns.
    std::int64_t Ping() {
        // The lock is held from counting pongs until the wait releases it, so a pong for this ping
        // cannot be pushed before "before" is taken.
        std::unique_lock lock(mu_);
        auto before = pongs_.size();
        auto start = nowNs();
        // This is posted rather than called, because ws_ is touched only on the I/O thread.
        asio::post(ioc_, [this] { ws_.async_ping({}, [](beast::error_code) {}); });
        cv_.wait(lock, [&] { return pongs_.size() > before; });
        return pongs_.back() - start;
    }

    // Waits for at least the given numbers of distinct success IDs and of failure events. It
    // returns false once the limit passes first.
    bool Wait(std::size_t successes, std::size_t failures, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return received_.size() >= successes && failed_ >= failures; });
    }
    struct Receipt {
        std::int64_t mono, real;
    };
    std::map<std::string, Receipt> Received() {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    void read() {
        ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
            if (ec) return;
            // The receipt is stamped before parsing, so JSON work stays out of the latency. The
            // monotonic time is compared with the stamps, and the real time with the server log.
            Receipt at{nowNs(), nowNs(CLOCK_REALTIME)};
            auto v = json::parse(beast::buffers_to_string(buf_.data())).as_object();
            // async_read appends to buf_, so leftover bytes would be parsed with the next message.
            buf_.consume(buf_.size());
            {
                std::lock_guard lock(mu_);
                auto event = v.at("event").as_string();
                // Entries are keyed by ID, so a repeated success overwrites the earlier receipt
                // instead of adding one.
                if (event == "COMPRESS_SUCCESS") received_[std::string(v.at("id").as_string())] = at;
                if (event == "COMPRESS_FAILED") ++failed_;
                cv_.notify_all();
            }
            // Re-arming keeps one read pending for the life of the connection. An error ends the
            // chain.
            read();
        });
    }

    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
    beast::flat_buffer buf_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::int64_t> pongs_;
    std::map<std::string, Receipt> received_;
    std::size_t failed_ = 0;
};

// The vector is taken by value, so the caller's order is untouched. The rank is rounded to the
// nearest: with 200 values and p 0.9, 0.9·199+0.5 = 179.6 gives index 179. An empty vector gives
// 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::string pathsBody(const std::string& folder) {
    return json::serialize(json::object{{"paths", json::array{json::value(folder)}}});
}

// Times a GET on a fresh connection, in ms.
std::vector<double> timeGets(std::uint16_t port, const std::string& target, int runs, std::size_t* bytes) {
    // Each run opens its own connection, so connecting and closing fall inside the time. *bytes
    // ends as the size of the last body.
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto start = nowNs();
        auto res = request(port, beast::http::verb::get, target);
        ms.push_back(double(nowNs() - start) / 1e6);
        if (bytes) *bytes = res.body.size();
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    // Run through a link named like a tool, the binary becomes the fake optimizer before any
    // argument check.
    std::string self = std::filesystem::path(argv[0]).filename().string();
    if (self == "pngquant-mod" || self == "advdef" || self == "advpng" || self == "cjpeg-mod")
        return fakeTool(self, argc, argv);
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <port> <png folder> <bogus folder> <tool folder> <clients> <server log>\n",
                     argv[0]);
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    std::string pngs = argv[2], bogus = argv[3], tools = argv[4];
    int nClients = std::atoi(argv[5]);
    std::string serverLog = argv[6];

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < nClients; ++i) clients.push_back(std::make_unique<Client>(port));
    std::vector<double> rtt;
    // The 200 pings go round-robin. With 3 clients, clients 0 and 1 send 67 each and client 2
    // sends 66.
    for (int i = 0; i < 200; ++i) rtt.push_back(double(clients[i % nClients]->Ping()) / 1e6);

    // Event latency.
    auto inc = request(port, beast::http::verb::post, "/include", pathsBody(pngs));
    if (inc.status != 200) {
        std::fprintf(stderr, "include: status %u\n", inc.status);
        return 1;
    }
    // ID to path, the key that joins each receipt to its line in the stamps file.
    std::map<std::string, std::string> pathOf;
    auto included = json::parse(inc.body);
    for (auto& f : included.at("files").as_array())
        pathOf[std::string(f.at("id").as_string())] = std::string(f.at("path").as_string());
    // Every client must hold one success per included ID before stamps and receipts are compared.
    for (auto& c : clients)
        if (!c->Wait(pathOf.size(), 0, std::chrono::seconds(600))) {
            std::fprintf(stderr, "timed out waiting for %zu success events\n", pathOf.size());
            return 1;
        }
    struct Stamp {
        std::int64_t mono = 0, real = 0;
    };
    std::map<std::string, Stamp> stamp;
    {
        // The file is read after all successes have arrived. A later line for the same path
        // replaces an earlier one, so the kept stamp belongs to the last optimizer that exited for
        // that file.
        std::ifstream in(tools + "/stamps");
        std::string path;
        Stamp s;
        while (in >> path >> s.mono >> s.real) stamp[path] = s;
    }
    // The time of each success event's "~~>" line splits the way into the task side (exit ->
    // broadcast) and the event channel (broadcast -> receipt); log times have 1 ms resolution.
    std::map<std::string, std::int64_t> loggedAt;
    {
        std::ifstream in(serverLog);
        for (std::string line; std::getline(in, line);) {
            // Without the marker, searching from npos yields npos for idAt too, and the check
            // below drops the line. A line must start with HH:MM:SS.mmm: 13:05:07.250 becomes
            // 47107250000000 ns. The ID is the text between " id:" and the next ']'.
            auto mark = line.find("~~> map[compressedSize:");
            auto idAt = line.find(" id:", mark);
            if (mark == std::string::npos || idAt == std::string::npos || line.size() < 12) continue;
            std::int64_t h = std::stoll(line.substr(0, 2)), m = std::stoll(line.substr(3, 2)),
                         sec = std::stoll(line.substr(6, 2)), ms = std::stoll(line.substr(9, 3));
            loggedAt[line.substr(idAt + 4, line.find(']', idAt) - idAt - 4)] =
                ((h * 3600 + m * 60 + sec) * 1000 + ms) * 1000000;
        }
    }
    std::vector<double> latency, toBroadcast, fromBroadcast;
    for (auto& c : clients)
        for (auto& [id, at] : c->Received()) {
            // IDs without a stamp are skipped. Latency subtracts two monotonic readings from the
            // same machine. The log split goes through real time converted to time of day.
            auto it = stamp.find(pathOf[id]);
            if (it == stamp.end()) continue;
            latency.push_back(double(at.mono - it->second.mono) / 1e6);
            if (auto l = loggedAt.find(id); l != loggedAt.end())
                fromBroadcast.push_back(double(timeOfDayNs(at.real) - l->second) / 1e6);
        }
    // This is counted once per file, since both its stamp and its log time are per file.
    for (auto& [id, path] : pathOf)
        if (auto l = loggedAt.find(id); l != loggedAt.end() && stamp.count(path))
            toBroadcast.push_back(double(l->second - timeOfDayNs(stamp[path].real)) / 1e6);

    // Listing.
    auto inc2 = request(port, beast::http::verb::post, "/include", pathsBody(bogus));
    if (inc2.status != 200) {
        std::fprintf(stderr, "include: status %u\n", inc2.status);
        return 1;
    }
    auto bogusCount = json::parse(inc2.body).at("files").as_array().size();
    // Client 0's success count is already met, so this waits only for the failures the second
    // include reported.
    if (!clients[0]->Wait(pathOf.size(), bogusCount, std::chrono::seconds(600))) {
        std::fprintf(stderr, "timed out waiting for %zu failure events\n", bogusCount);
        return 1;
    }
    // Closes every WebSocket client, so no event connection stays open during the GET timings.
    clients.clear();
    std::size_t bytes = 0;
    timeGets(port, "/images", 3, nullptr);  // warm up
    auto images = timeGets(port, "/images", 30, &bytes);
    auto info = timeGets(port, "/info", 30, nullptr);
    auto listed = json::parse(request(port, beast::http::verb::get, "/images").body).at("files").as_array().size();

    std::printf("GET /images, %zu images (%zu bytes), 30 runs: median %.2f ms, min %.2f ms, max %.2f ms  [goal < 50 ms]\n",
                listed, bytes, percentile(images, 0.5), percentile(images, 0), percentile(images, 1));
    std::printf("  baseline GET /info, same connection setup: median %.3f ms\n", percentile(info, 0.5));
    std::printf("event latency, optimizer exit -> client receipt, %zu compressions x %d clients = %zu receipts:\n",
                pathOf.size(), nClients, latency.size());
    std::printf("  median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms  [goal median < 5 ms]\n",
                percentile(latency, 0.5), percentile(latency, 0.9), percentile(latency, 0.99), percentile(latency, 1));
    std::printf("  baseline WebSocket ping -> pong round trip: median %.3f ms\n", percentile(rtt, 0.5));
    std::printf("  split by the server's \"~~>\" log line (1 ms resolution): exit -> broadcast median %.1f ms, "
                "broadcast -> receipt median %.1f ms (p99 %.1f ms)\n",
                percentile(toBroadcast, 0.5), percentile(fromBroadcast, 0.5), percentile(fromBroadcast, 0.99));
    return 0;
}
