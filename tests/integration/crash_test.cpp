// Killing the server in the middle of compressions never leaves a damaged image behind: the
// next start puts the original back wherever a compression was cut short.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app/util/util.hpp"
#include "harness.hpp"
#include "web_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// What the stand-in optimizer writes: the first half of the file and a "Q".
std::string CompressedOf(const std::string& original) { return original.substr(0, original.size() / 2) + "Q"; }

TEST(Crash, KilledCompressionsLeaveNoHalfWrittenImage) {
    harness::TempDir root;
    const std::string images = root / "images", cache = root / "cache", tools = root / "tools";
    fs::copy(FIXTURES_DIR "/crash-tools", tools);

    std::random_device seedSource;
    const unsigned seed = seedSource();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    std::vector<std::pair<std::string, std::string>> originals;
    for (int i = 0; i < 8; ++i) {
        std::string bytes = "\x89PNG\r\n\x1a\n";
        std::uniform_int_distribution<int> byte(0, 255);
        size_t size = 8000 + static_cast<size_t>(i) * 3000;
        while (bytes.size() < size) bytes.push_back(static_cast<char>(byte(rng)));
        std::string path = images + "/img" + std::to_string(i) + ".png";
        harness::WriteFile(path, bytes);
        originals.emplace_back(path, bytes);
    }

    std::string lastLog, previousLog;
    // Every file holds its original, or the complete result of a compression that was recorded.
    auto expectSound = [&](int round) {
        for (auto& [path, original] : originals) {
            std::string now = harness::ReadFile(path);
            if (now == original) continue;
            ASSERT_EQ(now, CompressedOf(original))
                << "round " << round << ": " << path << " is damaged (" << now.size() << " bytes of "
                << original.size() << "; record: " << harness::ReadFile(cache + "/records/" + util::Base64URL(path))
                << ")\n" << lastLog;
            std::string record = harness::ReadFile(cache + "/records/" + util::Base64URL(path));
            boost::system::error_code ec;
            auto v = json::parse(record, ec);
            ASSERT_FALSE(ec) << "round " << round << ": no record for " << path;
            EXPECT_EQ(v.at("state").as_string(), "compressed") << path;
            EXPECT_EQ(v.at("compressedSize").as_int64(), static_cast<std::int64_t>(now.size())) << path;
        }
    };

    std::uniform_int_distribution<int> pause(0, 1500);
    for (int round = 0; round < 30; ++round) {
        harness::Server::Config c;
        c.binDir = tools;
        c.cacheDir = cache;
        harness::Server s(c);  // ready only once recovery has run
        lastLog = previousLog + "\n---- this start:\n" + s.Stdout();
        expectSound(round);
        if (HasFatalFailure()) return;

        auto r = harness::Post(s.Port(), "/include", webtest::PathsBody({images}));
        ASSERT_EQ(r.status, 200u);
        std::vector<std::string> compressed, all;
        auto answer = webtest::ParseJSON(r.body);
        for (auto& f : answer.at("files").as_array()) {
            std::string id(f.at("id").as_string());
            all.push_back(id);
            if (f.as_object().contains("compressedSize")) compressed.push_back(id);
        }
        // Put recognised results back to their originals, so every round compresses again.
        if (!compressed.empty()) harness::Post(s.Port(), "/restore", webtest::IDsBody(compressed));
        harness::Post(s.Port(), "/compress", webtest::IDsBody(all));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
        s.Kill(SIGKILL);
        s.Wait();
        previousLog = s.Stdout();
    }
    harness::Server::Config c;
    c.binDir = tools;
    c.cacheDir = cache;
    harness::Server last(c);
    expectSound(30);
}

}  // namespace
