// A server that restarts on the same cache folder recognises the images it compressed: it never
// compresses them again and still gives their originals back.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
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

// Builds bytes that begin like a PNG: the 8-byte signature, an 8-byte length and type for the
// header chunk, 13 zero bytes and a 4-byte trailer, then `payload` bytes of `fill`. The result is
// therefore 33 + payload bytes long; for example, PngBytes(7000, 'n') gives 7033 bytes, the size
// the edited-file test expects.
std::string PngBytes(size_t payload, char fill) {
    std::string chunk = std::string("\0\0\0\x0dIHDR", 8) + std::string(13, '\0') + "CRC!";
    return "\x89PNG\r\n\x1a\n" + chunk + std::string(payload, fill);
}

class Restart : public testing::Test {
protected:
    // Every test gets a fresh temporary root. The fake tools are copied into it, so the calls file
    // that Calls and ClearCalls use belongs to this test alone.
    void SetUp() override {
        images_ = root_ / "images";
        cache_ = root_ / "cache";
        tools_ = root_ / "tools";
        fs::copy(FIXTURES_DIR "/fake-tools", tools_);
        // One image sits in a subfolder, so including the images folder must also pick up files
        // below it.
        originals_ = {{images_ + "/a.png", PngBytes(3000, 'a')},
                      {images_ + "/b.jpg", "\xff\xd8\xff\xe0" + std::string(4000, 'b')},
                      {images_ + "/sub/c.png", PngBytes(5000, 'c')}};
        for (auto& [path, bytes] : originals_) harness::WriteFile(path, bytes);
    }

    // Every server started here shares cache_ and tools_. A server started after an earlier one
    // stops therefore sees the records and backups that the earlier one left.
    std::unique_ptr<harness::Server> Start() {
        harness::Server::Config c;
        c.binDir = tools_;
        c.cacheDir = cache_;
        return std::make_unique<harness::Server>(c);
    }

    // Includes the whole images folder and returns the `files` array of the answer; the status is
    // only expected, so a caller keeps going on a bad status.
    json::array Include(harness::Server& s) {
        auto r = harness::Post(s.Port(), "/include", webtest::PathsBody({images_}));
        EXPECT_EQ(r.status, 200u);
        return webtest::ParseJSON(r.body).at("files").as_array();
    }

    // Summaries by path once every image is compressed.
    std::map<std::string, json::object> WaitAllCompressed(harness::Server& s) {
        // Polls /images every 20 ms for up to 15 s. An entry counts only once it carries
        // compressedSize, and the loop ends when the count reaches the three originals. On timeout
        // it records a failure and still returns the partial map, so the caller carries on.
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (true) {
            auto files = webtest::ParseJSON(harness::Get(s.Port(), "/images").body).at("files").as_array();
            std::map<std::string, json::object> byPath;
            for (auto& f : files)
                if (f.as_object().contains("compressedSize"))
                    byPath[std::string(f.at("path").as_string())] = f.as_object();
            if (byPath.size() == originals_.size()) return byPath;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "not all compressed: " << json::serialize(files);
                return byPath;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string Calls() { return harness::ReadFile(tools_ + "/calls"); }
    void ClearCalls() { fs::remove(tools_ + "/calls"); }

    harness::TempDir root_;
    std::string images_, cache_, tools_;
    std::map<std::string, std::string> originals_;
};

TEST_F(Restart, CompressedImagesAreRecognisedAfterKillOrStop) {
    // Runs the whole cycle twice: once with SIGKILL, which gives the server no chance to finish,
    // and once with SIGTERM. Both must leave records that a restarted server reads.
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        std::map<std::string, std::string> compressed;
        {
            auto s = Start();
            Include(*s);
            WaitAllCompressed(*s);
            // Compression replaces each file at its own path, so the compressed bytes are
            // snapshotted here before the server goes away.
            for (auto& [path, bytes] : originals_) compressed[path] = harness::ReadFile(path);
            s->Kill(sig);
            s->Wait();
        }
        // An empty calls file from here on shows that the restarted server ran no optimizer.
        ClearCalls();
        auto s = Start();
        auto files = Include(*s);
        ASSERT_EQ(files.size(), originals_.size());
        std::vector<std::string> ids;
        for (auto& f : files) {
            std::string path(f.at("path").as_string());
            std::string id(f.at("id").as_string());
            ids.push_back(id);
            // The file on disk is now the compressed one, so a matching originalSize must come
            // from the restarted server's record.
            EXPECT_EQ(f.at("originalSize").as_int64(), static_cast<std::int64_t>(originals_[path].size())) << path;
            ASSERT_TRUE(f.as_object().contains("compressedSize")) << path;
            EXPECT_EQ(f.at("compressedSize").as_int64(), static_cast<std::int64_t>(compressed[path].size()));
            EXPECT_EQ(harness::Get(s->Port(), "/image/" + id + "/original").body, originals_[path]);
            EXPECT_EQ(harness::Get(s->Port(), "/image/" + id + "/compressed").body, compressed[path]);
        }
        // Asking again is refused like for any compressed image, and runs no optimizer.
        EXPECT_EQ(harness::Post(s->Port(), "/compress", webtest::IDsBody(ids)).status, 200u);
        // The compress request is only queued, so this pause gives any queued work time to start
        // an optimizer before the calls file is checked.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(Calls(), "");

        EXPECT_EQ(harness::Post(s->Port(), "/restore", webtest::IDsBody(ids)).status, 200u);
        for (auto& [path, bytes] : originals_) EXPECT_EQ(harness::ReadFile(path), bytes) << path;
        // Restored files are originals again for the next run.
        s->Kill(SIGKILL);
        s->Wait();
        // A third server started after the restore must treat the restored files as new originals.
        // That shows as no compressedSize at include, and then as optimizer calls while it
        // compresses them again.
        ClearCalls();
        auto next = Start();
        auto files2 = Include(*next);
        for (auto& f : files2) EXPECT_FALSE(f.as_object().contains("compressedSize"));
        WaitAllCompressed(*next);
        EXPECT_NE(Calls(), "");
        next->Kill(SIGKILL);
        next->Wait();
        // Leave originals in place for the next signal.
        for (auto& [path, bytes] : originals_) harness::WriteFile(path, bytes);
        // Dropping the cache makes the SIGTERM pass start with no records, just as the SIGKILL
        // pass did.
        fs::remove_all(cache_);
    }
}

TEST_F(Restart, EditedOrUnrecordedFilesAreNewOriginals) {
    const std::string edited = images_ + "/a.png";
    const std::string damaged = images_ + "/b.jpg";
    {
        auto s = Start();
        Include(*s);
        WaitAllCompressed(*s);
        s->Kill(SIGKILL);
        s->Wait();
    }
    std::string newContent = PngBytes(7000, 'n');
    harness::WriteFile(edited, newContent);
    // Records live under cache/records, named by the Base64URL of the image path. This one is
    // overwritten with text that is not JSON, so b.jpg must come back with no compressedSize.
    harness::WriteFile(cache_ + "/records/" + util::Base64URL(damaged), "{not json");
    ClearCalls();

    auto s = Start();
    std::map<std::string, json::object> fresh;
    auto files = Include(*s);
    for (auto& f : files) fresh[std::string(f.at("path").as_string())] = f.as_object();
    EXPECT_FALSE(fresh[edited].contains("compressedSize"));
    // 7000 payload bytes plus the 33-byte header that PngBytes always adds.
    EXPECT_EQ(fresh[edited].at("originalSize").as_int64(), 7000 + 33);
    EXPECT_FALSE(fresh[damaged].contains("compressedSize"));
    // c.png was left untouched, so its record is still recognised.
    EXPECT_TRUE(fresh[images_ + "/sub/c.png"].contains("compressedSize"));
    WaitAllCompressed(*s);
    // The edited PNG went through the PNG optimizer again.
    EXPECT_NE(Calls().find("pngquant-mod"), std::string::npos);

    // Both former originals are still in the backup folder, byte for byte.
    std::vector<std::string> backups;
    // Every file in the backup folder is read, so the checks below compare contents only, whatever
    // the files are named.
    for (auto& e : fs::directory_iterator(cache_ + "/backup")) backups.push_back(harness::ReadFile(e.path()));
    for (const auto& path : {edited, damaged}) {
        EXPECT_NE(std::find(backups.begin(), backups.end(), originals_[path]), backups.end()) << path;
    }
    // The edited content was backed up too, when it was compressed as a new original.
    EXPECT_NE(std::find(backups.begin(), backups.end(), newContent), backups.end());
}

}  // namespace
