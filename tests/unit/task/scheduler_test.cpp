#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/task/task_manager.hpp"
#include "tests/unit/task/fake_tools.hpp"

namespace {

using namespace testutil;
using task::ImagePtr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the three callbacks saw.
class Events {
public:
    struct Event {
        std::string id, what;  // "start", "success" or the failure code
        std::thread::id thread;
    };

    void Install(task::TaskManager& m) {
        m.SetCallbacks([this](const ImagePtr& i) { add(i, "start", +1); },
                       [this](const ImagePtr& i) { add(i, "success", -1); },
                       [this](const ImagePtr& i, const util::Error& e) { add(i, e.Message(), -1); });
    }
    // Waits (bounded, to fail rather than hang) until n events of kind what ("start" or
    // "outcome") were seen.
    bool WaitFor(const std::string& what, size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 60s, [&] { return count(what) >= n; });
    }
    size_t Count(const std::string& what) {
        std::lock_guard lock(mu_);
        return count(what);
    }
    int MaxActive() {
        std::lock_guard lock(mu_);
        return maxActive_;
    }
    // Per image: its events in order; each start must be followed by its outcome on the same thread.
    std::map<std::string, std::vector<std::string>> PerImage() {
        std::lock_guard lock(mu_);
        std::map<std::string, std::vector<std::string>> out;
        std::map<std::thread::id, std::string> open;  // thread -> image whose start it reported
        for (const auto& e : events_) {
            out[e.id].push_back(e.what);
            if (e.what == "start") {
                EXPECT_FALSE(open.contains(e.thread));
                open[e.thread] = e.id;
            } else {
                EXPECT_EQ(open[e.thread], e.id) << "outcome without a start on its thread";
                open.erase(e.thread);
            }
        }
        EXPECT_TRUE(open.empty()) << "a start without an outcome";
        return out;
    }

private:
    void add(const ImagePtr& i, std::string what, int delta) {
        std::lock_guard lock(mu_);
        events_.push_back({i->ID, std::move(what), std::this_thread::get_id()});
        active_ += delta;
        maxActive_ = std::max(maxActive_, active_);
        cv_.notify_all();
    }
    size_t count(const std::string& what) const {
        size_t n = 0;
        for (const auto& e : events_) n += what == "outcome" ? e.what != "start" : e.what == what;
        return n;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    int active_ = 0, maxActive_ = 0;
};

// N forced to 1: at most two compressions at once.
class Scheduler : public ::testing::Test {
protected:
    Scheduler() : tools(t / "tools") {
        conf::Cfg().CacheDir = t / "cache";
        events.Install(m);
    }
    ~Scheduler() override { Release(); }  // never leave a gated tool behind the manager's end
    void Release() const { writeFile(tools.Dir() + "/release", ""); }
    size_t GateStarts() const { return lines(tools.File("started")).size(); }
    // Waits (bounded) until a gated tool runs: its compression then holds the image lock.
    bool WaitGate(size_t n) const {
        for (int i = 0; i < 3000 && GateStarts() < n; ++i) std::this_thread::sleep_for(10ms);
        return GateStarts() >= n;
    }

    TempDir t{"scheduler"};
    FakeTools tools;
    LogCapture log{t / "log.txt"};
    Events events;
    task::TaskManager m{std::make_shared<task::ImageQueue>(), 1};
};

TEST_F(Scheduler, AtMostNPlusOneAtOnceAndOneOutcomePerStart) {
    for (const char* n : {"1.jpg", "2.jpg", "3.jpg", "4.jpg"}) writeFile(t / ("img/" + std::string(n)), jpegBytes());
    tools.Mode("cjpeg-mod", "gate");
    m.Start();
    auto imgs = m.Include({t / "img"});
    ASSERT_EQ(imgs.size(), 4u);

    ASSERT_TRUE(events.WaitFor("start", 2));
    ASSERT_TRUE(WaitGate(2));
    std::this_thread::sleep_for(300ms);  // room for a wrong third start to show
    EXPECT_EQ(events.Count("start"), 2u);
    EXPECT_EQ(GateStarts(), 2u);
    EXPECT_EQ(m.Queue().Length(), 2);
    Release();

    ASSERT_TRUE(events.WaitFor("outcome", 4));
    EXPECT_EQ(events.MaxActive(), 2);
    auto per = events.PerImage();
    for (const auto& i : imgs) EXPECT_EQ(per[i->ID], (std::vector<std::string>{"start", "success"})) << i->Path;
    // Started in queue order.
    EXPECT_NE(log.Text().find("compress ... " + imgs[0]->Path), std::string::npos);
    EXPECT_LT(log.Text().find("compress ... " + imgs[1]->Path), log.Text().find("compress ... " + imgs[2]->Path));
}

TEST_F(Scheduler, FailureCodes) {
    writeFile(t / "img/a.png", pngBytes(true));   // pngquant, advdef: smaller
    writeFile(t / "img/b.png", "GIF89a" + std::string(50, 'g'));
    writeFile(t / "img/c.jpg", jpegBytes());     // cjpeg: same size
    writeFile(t / "img/d.png", pngBytes(false)); // pngquant, advpng: fails
    tools.Mode("cjpeg-mod", "same");
    tools.Mode("advpng", "fail");
    m.Start();
    auto imgs = m.Include({t / "img"});
    ASSERT_EQ(imgs.size(), 4u);
    ASSERT_TRUE(events.WaitFor("outcome", 4));

    auto& a = imgs[0];
    std::string compressed = readFile(a->Path);
    m.Compress({a->ID, "nope"});  // already compressed: fails, the file is not touched
    ASSERT_TRUE(events.WaitFor("outcome", 5));
    EXPECT_EQ(readFile(a->Path), compressed);

    auto per = events.PerImage();
    using V = std::vector<std::string>;
    EXPECT_EQ(per[a->ID], (V{"start", "success", "start", "COMPRESS_FAILED"}));
    EXPECT_EQ(per[imgs[1]->ID], (V{"start", "COMPRESS_FAILED"}));
    EXPECT_EQ(per[imgs[2]->ID], (V{"start", "COMPRESS_LARGER"}));
    EXPECT_EQ(per[imgs[3]->ID], (V{"start", "COMPRESS_FAILED"}));
    EXPECT_EQ(readFile(imgs[3]->Path), pngBytes(false));

    std::string text = log.Text();
    for (const std::string& line : {
             "TaskImage \u25b6 compress ... " + a->Path + "\n",
             "TaskImage \u25b6 compress >>> " + a->Path + " " + std::to_string(compressed.size()) + "\n",
             "TaskImage \u25b6 compress !!! " + a->Path + " already compressed\n",
             "TaskImage \u25b6 compress !!! " + imgs[1]->Path + " not supported format: gif\n",
             "TaskImage \u25b6 compress !!! " + imgs[2]->Path + " COMPRESS_LARGER\n",
             "TaskImage \u25b6 compress !!! " + imgs[3]->Path + " exit status 3\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST_F(Scheduler, RemovedOrRestoredWaitingImagesAreNotCompressed) {
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) writeFile(t / ("img/" + std::string(n)), jpegBytes());
    auto imgs = m.Include({t / "img"});
    m.Remove({imgs[0]->ID});
    m.Restore({imgs[1]->ID});
    m.Start();
    ASSERT_TRUE(events.WaitFor("outcome", 1));
    m.Compress({"nope"});
    std::this_thread::sleep_for(200ms);  // room for a wrong start to show
    auto per = events.PerImage();
    EXPECT_EQ(per.size(), 1u);
    EXPECT_EQ(per[imgs[2]->ID], (std::vector<std::string>{"start", "success"}));
    EXPECT_EQ(readFile(imgs[0]->Path), jpegBytes());
    EXPECT_EQ(readFile(imgs[1]->Path), jpegBytes());
}

TEST_F(Scheduler, QueuedAgainWhileRunningWaitsForTheImage) {
    writeFile(t / "img/a.jpg", jpegBytes());
    tools.Mode("cjpeg-mod", "gate");
    m.Start();
    auto a = m.Include({t / "img"}).at(0);
    ASSERT_TRUE(WaitGate(1));
    m.Compress({a->ID});
    ASSERT_TRUE(events.WaitFor("start", 2));  // started, waiting for the image lock
    Release();
    ASSERT_TRUE(events.WaitFor("outcome", 2));
    // The outcomes of the two runs may be reported in either order.
    auto per = events.PerImage()[a->ID];
    std::sort(per.begin(), per.end());
    EXPECT_EQ(per, (std::vector<std::string>{"COMPRESS_FAILED", "start", "start", "success"}));
    EXPECT_EQ(tools.Calls().size(), 1u);
}

TEST_F(Scheduler, RestoreWaitsForTheRunningCompression) {
    writeFile(t / "img/a.jpg", jpegBytes());
    tools.Mode("cjpeg-mod", "gate");
    m.Start();
    auto a = m.Include({t / "img"}).at(0);
    ASSERT_TRUE(WaitGate(1));
    std::thread restorer([&] { m.Restore({a->ID}); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.Count("outcome"), 0u);
    Release();
    restorer.join();
    ASSERT_TRUE(events.WaitFor("outcome", 1));
    // Compressed, then restored: or, when the restore won the race for the image after the
    // compression released it and before the check of the compressed file, that check fails.
    auto per = events.PerImage()[a->ID];
    EXPECT_TRUE(per == (std::vector<std::string>{"start", "success"}) ||
                per == (std::vector<std::string>{"start", "COMPRESS_FILE_FAILED"}));
    EXPECT_EQ(readFile(a->Path), jpegBytes());
    EXPECT_FALSE(a->IsCompressed());
}

}  // namespace
