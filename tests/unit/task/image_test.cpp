/*
 * Runs the compress and restore cycle of a task image against fake optimizer tools, each driven by
 * a per-tool mode file. Every case checks the resulting file, the backup folder, the tool calls
 * and the recorded paths and sizes. The fixture points the configured cache and tool folders into
 * one temporary folder and captures the log there. Further tests cover a failed copy back that
 * leaves a restore pending, numbered older backups, rising IDs and fixed encoded names, the
 * recorded original size, and thumbnails made from the original and kept only on success.
 */
#include "app/task/image_model.hpp"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "app/util/img/png_meta.hpp"
#include "tests/unit/task/fake_tools.hpp"

namespace {

using namespace testutil;
namespace fs = std::filesystem;

class TaskImageTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so t exists before tools and log use its path. The
    // ./ and the trailing slash do not reach the folder paths; see BackupFolder below.
    TaskImageTest() : tools(t / "tools") { conf::Cfg().CacheDir = t.Path() + "/cache/./"; }
    // Gives the owner full rights again before the members are destroyed, so that TempDir's
    // remove_all can still clear the tree.
    ~TaskImageTest() override { fs::permissions(t.Path(), fs::perms::owner_all); }

    // Where a compressed image's original is expected: the backup folder plus the encoded path.
    std::string backupFile(const std::string& path) const {
        return t.Path() + "/cache/backup/" + task::EncodedPath(path);
    }
    // Every file in the backup folder (temporary files included), by name.
    std::map<std::string, std::string> backups() const {
        std::map<std::string, std::string> out;
        // A backup folder that does not exist yet reads as no backups.
        if (!fs::exists(t / "cache/backup")) return out;
        for (const auto& e : fs::directory_iterator(t / "cache/backup")) {
            out[e.path().filename().string()] = readFile(e.path().string());
        }
        return out;
    }

    TempDir t{"taskimage"};
    FakeTools tools;
    LogCapture log{t / "log.txt"};
};

enum class Op { Compress, Restore };

TEST_F(TaskImageTest, StateMachine) {
    const std::string png = pngBytes(false), pngProfile = pngBytes(true), jpeg = jpegBytes();
    // Expected result of a tool in the default shrink mode: the first size/2 bytes, with integer
    // division (7 bytes give 3).
    auto half = [](const std::string& s) { return s.substr(0, s.size() / 2); };
    struct Row {
        std::string name;
        std::string file;     // image file name
        std::string content;  // "" removes the file after the record is made
        std::map<std::string, std::string> modes;
        bool compressedBefore;  // a successful Compress first (default modes)
        Op op;
        std::string wantErr;  // exact text, or a part of it when it starts with "~"
        std::optional<std::string> wantFile;    // nullopt: the file stays as it was before op
        std::optional<std::string> wantBackup;  // nullopt: no backup file
        bool wantCompressed;
        std::vector<std::string> wantCalls;  // tools run by op
    };
    const std::vector<std::string> none;
    // Tracing the first row: pngquant-mod halves the file and advpng in same mode leaves it. The
    // half is smaller than the recorded size, so Compress succeeds, the file holds half(png) and
    // the backup holds the untouched png. An equal size counts as not smaller. After any failing
    // optimizer, the file is back to its content before the op while the backup stays.
    std::vector<Row> rows{
        {"png without profile: pngquant then advpng", "a.png", png, {{"advpng", "same"}}, false, Op::Compress, "",
         half(png), png, true, {"pngquant-mod", "advpng"}},
        {"png with profile: pngquant then advdef", "a.png", pngProfile, {{"advdef", "same"}}, false, Op::Compress, "",
         half(pngProfile), pngProfile, true, {"pngquant-mod", "advdef"}},
        {"jpeg content named .png goes to cjpeg", "a.png", jpeg, {}, false, Op::Compress, "", half(jpeg), jpeg, true,
         {"cjpeg-mod"}},
        {"tool writes a new file with other permissions", "a.png", png, {{"pngquant-mod", "replace"}, {"advpng", "same"}},
         false, Op::Compress, "", half(png), png, true, {"pngquant-mod", "advpng"}},
        {"equal size is not smaller", "a.jpg", jpeg, {{"cjpeg-mod", "same"}}, false, Op::Compress, "COMPRESS_LARGER",
         jpeg, jpeg, false, {"cjpeg-mod"}},
        {"larger", "a.png", png, {{"pngquant-mod", "grow"}, {"advpng", "same"}}, false, Op::Compress, "COMPRESS_LARGER",
         png, png, false, {"pngquant-mod", "advpng"}},
        {"second optimizer fails after the first rewrote", "a.png", png, {{"advpng", "fail"}}, false, Op::Compress,
         "exit status 3", png, png, false, {"pngquant-mod", "advpng"}},
        {"first optimizer fails", "a.png", png, {{"pngquant-mod", "fail"}}, false, Op::Compress, "exit status 3", png,
         png, false, {"pngquant-mod"}},
        {"gif content", "a.png", "GIF89a" + std::string(100, 'g'), {}, false, Op::Compress, "not supported format: gif",
         std::nullopt, std::nullopt, false, none},
        {"vanished file", "a.png", "", {}, false, Op::Compress, "not supported format: ", std::nullopt, std::nullopt,
         false, none},
        {"already compressed", "a.jpg", jpeg, {}, true, Op::Compress, "already compressed", std::nullopt, jpeg, true,
         none},
        {"restore", "a.jpg", jpeg, {}, true, Op::Restore, "", jpeg, jpeg, false, none},
        {"restore of an image not compressed", "a.jpg", jpeg, {}, false, Op::Restore, "not compressed", std::nullopt,
         std::nullopt, false, none},
        // 180 bytes of name in a temp folder make a path over 190 bytes: its encoded name
        // exceeds what the file system allows.
        {"backup impossible", std::string(180, 'n') + ".png", png, {}, false, Op::Compress, "~File name too long",
         std::nullopt, std::nullopt, false, none},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(t / "img");
        fs::remove_all(t / "cache");
        // Every tool is reset to shrink for each row, so a mode set by the previous row doesn't
        // carry over.
        for (const char* tool : {"pngquant-mod", "advpng", "advdef", "cjpeg-mod"}) tools.Mode(tool, "shrink");

        std::string path = t / ("img/" + row.file);
        writeFile(path, row.content);
        // Fixed permissions let the later check show that the result keeps them, even when a tool
        // writes a new file.
        fs::permissions(path, static_cast<fs::perms>(0640));
        auto image = task::NewTaskImage(path, static_cast<std::int64_t>(row.content.size()));
        // For the vanished-file row, the record is made with size 0 and the file is then removed.
        if (row.content.empty()) fs::remove(path);
        // The preliminary Compress runs with the default modes, because the row's own modes are
        // applied only after it.
        if (row.compressedBefore) {
            ASSERT_FALSE(image->Compress());
        }
        // Read after the preliminary Compress, so a nullopt wantFile compares against the
        // compressed content; a missing file reads as empty.
        std::string before = readFile(path);
        for (const auto& [tool, mode] : row.modes) tools.Mode(tool, mode);
        tools.ClearCalls();

        // Error is falsy on success.
        util::Error err = row.op == Op::Compress ? image->Compress() : image->Restore();

        // A leading ~ asks only for a substring, for messages whose full text comes from the
        // operating system.
        if (!row.wantErr.empty() && row.wantErr[0] == '~') {
            EXPECT_NE(err.Message().find(row.wantErr.substr(1)), std::string::npos) << err.Message();
        } else {
            EXPECT_EQ(err.Message(), row.wantErr);
        }
        EXPECT_EQ(static_cast<bool>(err), !row.wantErr.empty());
        EXPECT_EQ(readFile(path), row.wantFile.value_or(before));
        std::map<std::string, std::string> wantBackups;
        if (row.wantBackup) wantBackups[task::EncodedPath(path)] = *row.wantBackup;
        // Exact equality over the whole folder also proves that no temporary file was left behind.
        EXPECT_EQ(backups(), wantBackups);  // no temporary file is left either
        if (!row.content.empty()) {
            EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0640));
        }
        EXPECT_EQ(tools.Calls(), row.wantCalls);

        EXPECT_EQ(image->IsCompressed(), row.wantCompressed);
        EXPECT_FALSE(image->RestorePending());
        // A compressed image has its original in the backup and its compressed copy at the image
        // path. Otherwise the original path is the image itself and the compressed path is empty.
        if (row.wantCompressed) {
            EXPECT_EQ(image->OriginalImagePath(), backupFile(path));
            EXPECT_EQ(image->CompressedImagePath(), path);
            EXPECT_EQ(image->CompressedSize.load(), static_cast<std::int64_t>(readFile(path).size()));
        } else {
            EXPECT_EQ(image->OriginalImagePath(), path);
            EXPECT_EQ(image->CompressedImagePath(), "");
        }
        if (row.op == Op::Restore && !err) {
            // A successful restore sets the compressed size back to 0.
            EXPECT_EQ(image->CompressedSize.load(), 0);
        }
    }
}

TEST_F(TaskImageTest, FailedCopyBackKeepsTheBackupUntilRestore) {
    std::string path = t / "img/a.png";
    const std::string png = pngBytes(false);
    writeFile(path, png);
    auto image = task::NewTaskImage(path, static_cast<std::int64_t>(png.size()));
    tools.Mode("pngquant-mod", "todir");  // fails and leaves a folder where the image was

    EXPECT_EQ(image->Compress().Message(), "exit status 3");
    // The tool failed and the original couldn't be copied back over the folder, so the backup
    // holds the original and a restore is owed.
    EXPECT_TRUE(image->RestorePending());
    EXPECT_FALSE(image->IsCompressed());
    EXPECT_EQ(image->OriginalImagePath(), backupFile(path));
    EXPECT_EQ(image->CompressedImagePath(), "");

    // A new attempt must not replace the only copy of the original.
    tools.ClearCalls();
    // This attempt fails without running any tool, and the backup still holds the original png.
    util::Error again = image->Compress();
    EXPECT_TRUE(again);
    EXPECT_EQ(tools.Calls(), std::vector<std::string>{});
    EXPECT_EQ(readFile(backupFile(path)), png);

    // Restore fails while the folder blocks the path. Once the folder is gone, the copy back
    // succeeds and the pending state clears.
    EXPECT_TRUE(image->Restore());  // still a folder in the way
    EXPECT_TRUE(image->RestorePending());
    fs::remove(path);
    EXPECT_FALSE(image->Restore());
    EXPECT_EQ(readFile(path), png);
    EXPECT_FALSE(image->RestorePending());
    EXPECT_EQ(image->OriginalImagePath(), path);
    // After the restore the image counts as uncompressed, so a further Restore reports not
    // compressed.
    EXPECT_EQ(image->Restore().Message(), "not compressed");
}

TEST_F(TaskImageTest, NewBackupOfOtherContentKeepsTheFormerOne) {
    std::string path = t / "img/a.jpg";
    const std::string jpeg = jpegBytes();
    writeFile(path, jpeg);
    auto first = task::NewTaskImage(path, static_cast<std::int64_t>(jpeg.size()));
    ASSERT_FALSE(first->Compress());
    std::string once = readFile(path);

    // A later record of the same path (a new run, or a remove and include) sees compressed
    // bytes as its original.
    auto second = task::NewTaskImage(path, static_cast<std::int64_t>(once.size()));
    ASSERT_FALSE(second->Compress());
    auto third = task::NewTaskImage(path, static_cast<std::int64_t>(readFile(path).size()));
    tools.Mode("cjpeg-mod", "same");
    // The third record's file already holds the second result, and same mode keeps its size equal,
    // so it is not smaller. Its backup is still made.
    EXPECT_EQ(third->Compress().Message(), "COMPRESS_LARGER");

    std::string name = task::EncodedPath(path);
    // Each new backup of different content moves the former one aside: the first original gets .1,
    // the second .2, and the plain name holds the latest.
    EXPECT_EQ(backups(), (std::map<std::string, std::string>{
                             {name + ".1", jpeg}, {name + ".2", once}, {name, readFile(path)}}));
}

TEST_F(TaskImageTest, IdsRiseAndNamesAreStable) {
    auto a = task::NewTaskImage("/z/b.png", 1);
    auto b = task::NewTaskImage("/a/a.png", 1);
    // IDs are decimal strings that rise by one per record in creation order, whatever the path.
    EXPECT_EQ(std::stoll(b->ID), std::stoll(a->ID) + 1);
    EXPECT_EQ(a->ID, std::to_string(std::stoll(a->ID)));
    // Fixed expected encodings pin the exact file names used in the backup and thumbnail folders.
    EXPECT_EQ(task::EncodedPath("/tmp/a.png"), "L3RtcC9hLnBuZw==");
    EXPECT_EQ(task::EncodedPath("/tmp/ab.png"), "L3RtcC9hYi5wbmc=");
    // The ./ and the trailing slash given in the fixture don't appear in the folder paths.
    EXPECT_EQ(task::BackupFolder(), t.Path() + "/cache/backup");
    EXPECT_EQ(task::ThumbnailFolder(), t.Path() + "/cache/thumbnail");
}

TEST_F(TaskImageTest, OriginalSizeIsNotMeasuredAgain) {
    std::string path = t / "img/a.jpg";
    writeFile(path, jpegBytes(400));
    auto image = task::NewTaskImage(path, 100);  // recorded smaller than the file is now
    // jpegBytes(400) is 404 bytes and shrink leaves 202. That is compared with the recorded 100
    // rather than the current size, so it counts as larger and the file is put back.
    EXPECT_EQ(image->Compress().Message(), "COMPRESS_LARGER");
    EXPECT_EQ(readFile(path), jpegBytes(400));
}

TEST_F(TaskImageTest, ThumbnailShowsTheOriginalAndIsMadeOnce) {
    // 3x2 pixels with 3 channels: 18 bytes, all 200.
    img::Image pixels{3, 2, 3, std::vector<std::uint8_t>(18, 200)};
    auto png = img::PNGImageToBytes(pixels);
    ASSERT_FALSE(png.err);
    std::string path = t / "img/a.png";
    writeFile(path, std::string(png.value.begin(), png.value.end()));
    auto image = task::NewTaskImage(path, static_cast<std::int64_t>(png.value.size()));
    tools.Mode("advpng", "same");
    ASSERT_FALSE(image->Compress());  // the image file is now cut in half: no longer decodable

    // The image is lockable, and the thumbnail is requested while its lock is held.
    std::lock_guard lock(*image);
    auto thumb = image->ThumbnailImagePath();
    ASSERT_FALSE(thumb.err) << thumb.err.Message();
    EXPECT_EQ(thumb.value, t.Path() + "/cache/thumbnail/" + task::EncodedPath(path));
    auto decoded = img::MakeThumbnail(thumb.value);
    ASSERT_FALSE(decoded.err);
    // The thumbnail decodes at the original 3x2 size.
    EXPECT_EQ(decoded.value.width, 3u);
    EXPECT_EQ(decoded.value.height, 2u);
    // umask can only be read by setting it, so the old mask is put straight back. The thumbnail is
    // expected with mode 0666 minus that mask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(thumb.value).permissions(), static_cast<fs::perms>(0666 & ~mask));

    fs::remove(thumb.value);
    auto again = image->ThumbnailImagePath();
    EXPECT_FALSE(again.err);
    EXPECT_EQ(again.value, thumb.value);
    EXPECT_FALSE(fs::exists(thumb.value));  // remembered, not made again
}

TEST_F(TaskImageTest, ThumbnailFailureIsNotRemembered) {
    std::string path = t / "img/a.png";
    writeFile(path, pngBytes(false));
    auto image = task::NewTaskImage(path, 10);
    std::lock_guard lock(*image);
    // The fake PNG bytes don't decode, so the first attempt fails.
    EXPECT_TRUE(image->ThumbnailImagePath().err);
    img::Image pixels{1, 1, 3, {1, 2, 3}};
    auto png = img::PNGImageToBytes(pixels);
    writeFile(path, std::string(png.value.begin(), png.value.end()));
    // Once a decodable 1x1 PNG replaces the file, the next call succeeds, which shows the earlier
    // failure was not remembered.
    EXPECT_FALSE(image->ThumbnailImagePath().err);
}

}  // namespace
