// A WebSocket session over a real loopback connection: a reading client gets every message in
// order; a client that stops reading is dropped by the queue bound or the write time limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/log/log.hpp"
#include "app/web/ws_session.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Log lines go to a temporary file for the test's life.
class CapturedLog {
public:
    CapturedLog() {
        std::FILE* f = std::tmpfile();
        fd_ = ::dup(fileno(f));
        std::fclose(f);
        logging::Writer::Get().SetFds(-1, fd_);
    }
    ~CapturedLog() {
        logging::Writer::Get().SetFds(-1, 1);
        ::close(fd_);
    }
    std::string Text() const {
        std::string out(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
        if (::pread(fd_, out.data(), out.size(), 0) < 0) return {};
        return out;
    }

private:
    int fd_ = -1;
};

// A client connected to a session whose Receive runs on a thread of its own. Buffers on both
// ends are small so that a client that does not read stalls the session's writes quickly.
class Connected {
public:
    Connected(web::Session::Limits limits, bool smallBuffers) : session_("peer", log_, limits) {
        tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
        auto& sock = client_.next_layer();
        sock.open(tcp::v4());
        if (smallBuffers) sock.set_option(asio::socket_base::receive_buffer_size(4096));
        sock.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();
        if (smallBuffers) server.set_option(asio::socket_base::send_buffer_size(4096));
        server_ = std::thread([this, s = std::move(server)]() mutable {
            beast::flat_buffer buf;
            beast::http::request<beast::http::string_body> req;
            beast::http::read(s, buf, req);
            auto protocol = s.local_endpoint().protocol();
            if (session_.Adopt(protocol, s.release()) || session_.Accept(req)) return;
            result_ = session_.Receive();
            done_ = true;
        });
        client_.handshake("127.0.0.1", "/ws");
    }
    ~Connected() {
        beast::error_code ec;
        client_.next_layer().close(ec);
        server_.join();
    }

    // Delivers count messages of the given size; each starts with its number.
    void Deliver(int count, std::size_t size) {
        for (int i = 0; i < count; ++i) {
            auto text = std::to_string(i);
            text.resize(size, '.');
            session_.Deliver(std::make_shared<const std::string>(std::move(text)));
        }
    }
    bool WaitDone(std::chrono::milliseconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done_) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done_;
    }

    asio::io_context ioc_;
    websocket::stream<tcp::socket> client_{ioc_};
    logging::Logger log_{"WSAPI"};
    web::Session session_;
    std::thread server_;
    std::atomic<bool> done_{false};
    beast::error_code result_;
};

TEST(Session, ReadingClientGetsEveryMessageInOrderUntilItSpeaks) {
    CapturedLog log;
    Connected c({}, false);
    constexpr int kCount = 3000;
    c.Deliver(kCount, 200);
    beast::flat_buffer buf;
    for (int i = 0; i < kCount; ++i) {
        c.client_.read(buf);
        auto text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        ASSERT_EQ(text.substr(0, text.find('.')), std::to_string(i));
        ASSERT_TRUE(c.client_.got_text());
    }
    c.client_.write(asio::buffer(std::string("bye")));
    ASSERT_TRUE(c.WaitDone(5s));
    EXPECT_FALSE(c.result_) << c.result_.message();
    EXPECT_EQ(log.Text().find("drop"), std::string::npos);
}

TEST(Session, StalledClientIsDroppedWhenItsQueueOverflows) {
    CapturedLog log;
    Connected c({1024, 200ms, 30s}, true);
    c.Deliver(3000, 1000);  // far more than the socket buffers hold
    // Once the write in flight has waited past the grace, the next message drops the session.
    for (int i = 0; i < 100 && !c.WaitDone(100ms); ++i) c.Deliver(1, 1000);
    ASSERT_TRUE(c.WaitDone(1s));
    EXPECT_EQ(c.result_, asio::error::operation_aborted);
    EXPECT_NE(log.Text().find("drop peer: send queue full"), std::string::npos) << log.Text();
}

TEST(Session, StalledWriteIsDroppedAfterTheTimeLimit) {
    CapturedLog log;
    Connected c({1u << 20, 0ms, 300ms}, true);
    c.Deliver(200, 1000);
    EXPECT_FALSE(c.WaitDone(100ms));
    ASSERT_TRUE(c.WaitDone(5s));
    EXPECT_NE(log.Text().find("drop peer: write timed out"), std::string::npos) << log.Text();
}

}  // namespace
