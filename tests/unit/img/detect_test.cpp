/*
 * Tests img::DetectBytesFormat and img::DetectFileFormat, which name an image format from its
 * leading bytes. A table covers the byte headers. The file tests store content under misleading
 * extensions to show that the name plays no part. LogCapture points the log writer at a file while
 * it lives, so tests can assert exactly what gets logged: nothing for short or unknown files, and
 * one error line for a missing file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/log/log.hpp"
#include "app/util/img/img.hpp"
#include "img_helpers.hpp"

namespace {

using imgtest::Bytes;

// Captures what the loggers write while it lives.
class LogCapture {
public:
    // Truncates the capture file and makes it the writer's second descriptor; the first is passed
    // as -1.
    explicit LogCapture(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        logging::Writer::Get().SetFds(-1, fd_);
    }
    // Points the writer's second descriptor back at descriptor 1 (standard output) before closing
    // the capture file.
    ~LogCapture() {
        logging::Writer::Get().SetFds(-1, 1);
        ::close(fd_);
    }
    // Rereads the whole file on each call, so it returns everything logged so far.
    std::string Text() const {
        auto b = imgtest::ReadFile(path_);
        return std::string(b.begin(), b.end());
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Four leading bytes are enough to decide the format, and anything shorter gives "". "GIF7" and a
// RIFF header are not recognised either.
TEST(DetectBytesFormat, Table) {
    struct Case {
        Bytes header;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{0x89, 'P', 'N', 'G'}, "png"},
        {{0x89, 'P', 'N', 'G', 0, 0, 0, 0}, "png"},  // the rest of the signature is not compared
        {{0xFF, 0xD8, 0x00, 0x00}, "jpg"},
        {{'G', 'I', 'F', '8'}, "gif"},
        {{'G', 'I', 'F', '7'}, ""},
        {{'B', 'M', 0x12, 0x34}, "bmp"},
        {{0x89, 'P', 'N'}, ""},
        {{0xFF, 0xD8}, ""},
        {{}, ""},
        {{'R', 'I', 'F', 'F'}, ""},
    };
    // The failure message prints the header bytes of the failing case.
    for (const auto& c : cases) EXPECT_EQ(img::DetectBytesFormat(c.header), c.want) << testing::PrintToString(c.header);
}

TEST(DetectFileFormat, ContentDecidesNotTheName) {
    imgtest::TempDir dir;
    struct Case {
        std::string name;
        Bytes content;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a.jpg", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, "png"},
        {"b.png", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, "jpg"},
        {"c.gif", {'G', 'I', 'F', '8', '9', 'a'}, "gif"},
        {"d.bmp", {'B', 'M', 0, 0}, "bmp"},
        {"e.png", {0x89, 'P', 'N', 'G'}, "png"},
        {"short0.png", {}, ""},
        {"short1.png", {0x89}, ""},
        {"short3.png", {0x89, 'P', 'N'}, ""},
        {"text.png", {'h', 'e', 'l', 'l', 'o'}, ""},
    };
    // The capture starts before the loop so that writing and detecting every case, plus the two
    // fixtures, adds nothing to the log.
    LogCapture log(dir / "log.txt");
    for (const auto& c : cases) {
        imgtest::WriteFile(dir / c.name, c.content);
        EXPECT_EQ(img::DetectFileFormat(dir / c.name), c.want) << c.name;
    }
    EXPECT_EQ(img::DetectFileFormat(imgtest::Fixture("basn2c08.png")), "png");
    EXPECT_EQ(img::DetectFileFormat(imgtest::Fixture("Landscape_6.jpg")), "jpg");
    EXPECT_EQ(log.Text(), "") << "short or unknown files are not logged";
}

TEST(DetectFileFormat, MissingFileLogsOneErrorLine) {
    imgtest::TempDir dir;
    LogCapture log(dir / "log.txt");
    EXPECT_EQ(img::DetectFileFormat(dir / "missing.png"), "");
    const std::string text = log.Text();
    // Exactly one newline means exactly one log line.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("ERRO"), std::string::npos) << text;
    EXPECT_NE(text.find("img \u25b6 !!!DetectFormat open " + (dir / "missing.png") + ": No such file or directory"),
              std::string::npos)
        << text;
}

TEST(DetectFileFormat, FolderIsNotAnImage) {
    imgtest::TempDir dir;
    LogCapture log(dir / "log.txt");
    // Opening a folder read-only succeeds; reading it fails, which is a silent short read.
    EXPECT_EQ(img::DetectFileFormat(dir / ""), "");
    EXPECT_EQ(log.Text(), "");
}

}  // namespace
