#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/log/log.hpp"
#include "app/task/records.hpp"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class Records : public testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("pixpress-records-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "images");
        cache_ = (root_ / "cache").string();
        logPath_ = (root_ / "log").string();
        logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        logging::Writer::Get().SetFds(-1, logFd_);
    }
    void TearDown() override {
        logging::Writer::Get().SetFds(-1, 1);
        ::close(logFd_);
        fs::remove_all(root_);
    }

    // An image whose compression began: backup holds the original, the file is half-written.
    task::PendingRecord Interrupted(const std::string& name, const std::string& original, const std::string& now) {
        std::string path = (root_ / "images" / name).string();
        std::string backup = cache_ + "/backup/" + name;
        Write(backup, original);
        Write(path, original);
        task::PendingRecord r{path, backup, static_cast<std::int64_t>(original.size()),
                              task::Sha256File(backup).value};
        EXPECT_FALSE(task::BeginPending(cache_, name, r));
        Write(path, now);
        return r;
    }

    fs::path root_;
    std::string cache_, logPath_;
    int logFd_ = -1;
    logging::Logger log_{"TaskImage"};
};

TEST_F(Records, PendingEndsWithoutTrace) {
    auto r = Interrupted("a", "original bytes", "original bytes");
    EXPECT_TRUE(fs::exists(cache_ + "/pending/a"));
    EXPECT_FALSE(task::EndPending(cache_, "a"));
    EXPECT_FALSE(fs::exists(cache_ + "/pending/a"));
    auto counts = task::RecoverPending(cache_, log_);
    EXPECT_EQ(counts.recovered + counts.finished + counts.failed, 0);
    EXPECT_EQ(Read(r.path), "original bytes");
}

TEST_F(Records, RecoveryAtStart) {
    // Half-written file: the original comes back from the backup, in place.
    auto broken = Interrupted("broken", std::string(5000, 'o'), "half");
    struct stat before {};
    ::stat(broken.path.c_str(), &before);
    // The file already held the original again: nothing to copy.
    auto intact = Interrupted("intact", "same", "same");
    // The backup is gone: the file is left as it is and the failure logged.
    auto lost = Interrupted("lost", "orig", "half");
    fs::remove(lost.backup);
    // The backup does not hold the original any more.
    auto changed = Interrupted("changed", "orig", "half");
    Write(changed.backup, "something else");

    auto counts = task::RecoverPending(cache_, log_);
    EXPECT_EQ(counts.recovered, 1);
    EXPECT_EQ(counts.finished, 1);
    EXPECT_EQ(counts.failed, 2);

    EXPECT_EQ(Read(broken.path), std::string(5000, 'o'));
    struct stat after {};
    ::stat(broken.path.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(Read(intact.path), "same");
    EXPECT_EQ(Read(lost.path), "half");
    EXPECT_EQ(Read(changed.path), "half");
    EXPECT_EQ(Read(changed.backup), "something else");
    EXPECT_FALSE(fs::exists(cache_ + "/pending/broken"));
    EXPECT_FALSE(fs::exists(cache_ + "/pending/intact"));
    EXPECT_TRUE(fs::exists(cache_ + "/pending/lost"));
    EXPECT_TRUE(fs::exists(cache_ + "/pending/changed"));

    std::string logText = Read(logPath_);
    EXPECT_NE(logText.find("| NOTI "), std::string::npos);
    EXPECT_NE(logText.find("recovered " + broken.path + " from its backup"), std::string::npos);
    EXPECT_NE(logText.find("| ERRO "), std::string::npos);
    EXPECT_NE(logText.find("cannot recover " + lost.path), std::string::npos);
    EXPECT_NE(logText.find("cannot recover " + changed.path), std::string::npos);

    // A second start finds only the two it could not mend, and still leaves them alone.
    auto again = task::RecoverPending(cache_, log_);
    EXPECT_EQ(again.failed, 2);
    EXPECT_EQ(again.recovered, 0);
}

TEST_F(Records, PendingWhoseResultWasRecordedIsKept) {
    auto r = Interrupted("done", "the original", "small");
    struct stat st {};
    ::stat(r.path.c_str(), &st);
    task::CompressedRecord c{r.backup, r.originalSize, r.originalSha256, st.st_size,
                             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                             task::Sha256File(r.path).value};
    ASSERT_FALSE(task::SaveCompressedRecord(cache_, "done", c));
    auto counts = task::RecoverPending(cache_, log_);
    EXPECT_EQ(counts.finished, 1);
    EXPECT_EQ(Read(r.path), "small");
}

TEST_F(Records, CompressedRecordRecognisesOnlyTheWrittenFile) {
    std::string path = (root_ / "images" / "x.png").string();
    Write(path, "compressed");
    struct stat st {};
    ::stat(path.c_str(), &st);
    task::CompressedRecord c{"b", 100, "aa", st.st_size,
                             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                             task::Sha256File(path).value};
    ASSERT_FALSE(task::SaveCompressedRecord(cache_, "x", c));
    auto loaded = task::LoadCompressedRecord(cache_, "x");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->originalSize, 100);
    EXPECT_TRUE(task::HoldsCompressedResult(*loaded, path));
    EXPECT_EQ(task::RecordNames(cache_).count("x"), 1u);

    auto otherMtime = *loaded;
    otherMtime.compressedMtimeNs += 1;
    EXPECT_FALSE(task::HoldsCompressedResult(otherMtime, path));
    auto otherSha = *loaded;
    otherSha.compressedSha256[0] = otherSha.compressedSha256[0] == '0' ? '1' : '0';
    EXPECT_FALSE(task::HoldsCompressedResult(otherSha, path));

    ASSERT_FALSE(task::SaveOriginalRecord(cache_, "x"));
    EXPECT_FALSE(task::LoadCompressedRecord(cache_, "x"));

    // Damaged records are ignored, never a failure.
    for (const char* text : {"", "{", "[1]", "{\"state\":\"compressed\"}", "{\"state\":\"compressed\",\"backup\":7}"}) {
        Write(cache_ + "/records/x", text);
        EXPECT_FALSE(task::LoadCompressedRecord(cache_, "x")) << text;
    }
}

// With status change time and inode recorded, an untouched result is recognised without being
// read; a rewrite or a replacement, even with size and modification time put back, is read.
TEST_F(Records, RecordedStatusSparesTheReadUntilAnythingChanged) {
    std::string path = (root_ / "images" / "y.png").string();
    Write(path, "compressed");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Change times a later change could repeat are not kept: not yet past, or whole milliseconds.
    for (auto ctime : {timespec{st.st_ctim.tv_sec + 60, st.st_ctim.tv_nsec}, timespec{st.st_ctim.tv_sec, 0},
                       timespec{st.st_ctim.tv_sec, 10000000}}) {
        struct stat coarse = st;
        coarse.st_ctim = ctime;
        task::CompressedRecord r;
        task::SetCompressedStatus(r, coarse);
        EXPECT_EQ(r.compressedCtimeNs, 0);
        EXPECT_EQ(r.compressedInode, 0);
    }
    // A file system with whole-millisecond stamps can't give this test a change time to keep.
    if (st.st_ctim.tv_nsec % 1000000 == 0) GTEST_SKIP() << "change times rounded to milliseconds here";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the file clock moves on

    task::CompressedRecord c;
    c.backup = "b";
    c.originalSize = 100;
    c.compressedSha256 = task::Sha256File(path).value;
    task::SetCompressedStatus(c, st);
    ASSERT_FALSE(task::SaveCompressedRecord(cache_, "y", c));
    auto loaded = task::LoadCompressedRecord(cache_, "y");
    ASSERT_TRUE(loaded);
    ASSERT_NE(c.compressedCtimeNs, 0);
    EXPECT_EQ(loaded->compressedCtimeNs, c.compressedCtimeNs);
    EXPECT_EQ(loaded->compressedInode, static_cast<std::int64_t>(st.st_ino));

    // A wrong digest shows whether the file was read.
    auto wrongSha = *loaded;
    wrongSha.compressedSha256 = std::string(64, '0');
    EXPECT_TRUE(task::HoldsCompressedResult(wrongSha, path));
    auto unrecorded = wrongSha;
    unrecorded.compressedCtimeNs = 0;
    unrecorded.compressedInode = 0;
    EXPECT_FALSE(task::HoldsCompressedResult(unrecorded, path));

    auto putTimesBack = [&](const std::string& p) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    // Rewritten in place with other bytes of the same size.
    Write(path, "COMPRESSED");
    putTimesBack(path);
    EXPECT_FALSE(task::HoldsCompressedResult(*loaded, path));
    // Replaced by a copy of the result: another inode, so the bytes decide.
    std::string copy = path + ".new";
    Write(copy, "compressed");
    putTimesBack(copy);
    ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
    EXPECT_TRUE(task::HoldsCompressedResult(*loaded, path));
    EXPECT_FALSE(task::HoldsCompressedResult(wrongSha, path));
}

TEST(Sha256, KnownValue) {
    std::string path = fs::temp_directory_path() / ("pixpress-sha-" + std::to_string(::getpid()));
    Write(path, "abc");
    EXPECT_EQ(task::Sha256File(path).value, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    fs::remove(path);
    EXPECT_TRUE(task::Sha256File(path).err);
}

}  // namespace
