// Test helpers: temporary folders, a private copy of the fake optimizer folder, log capture.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/cfg/cfg.hpp"
#include "app/log/log.hpp"

namespace testutil {

namespace fs = std::filesystem;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Minimal files that the format detection and the colour-profile test recognise; the fake
// tools only cut bytes, so nothing here needs to decode.
inline std::string pngChunk(const std::string& type, const std::string& data) {
    std::string out;
    auto n = static_cast<std::uint32_t>(data.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(n >> shift & 0xff));
    return out + type + data + "CRC!";
}
inline std::string pngBytes(bool colourProfile, size_t payload = 200) {
    std::string out = "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", std::string(13, '\0'));
    if (colourProfile) out += pngChunk("sRGB", std::string(1, '\0'));
    return out + pngChunk("IDAT", std::string(payload, 'd')) + pngChunk("IEND", "");
}
inline std::string jpegBytes(size_t payload = 200) { return "\xff\xd8\xff\xe0" + std::string(payload, 'j'); }

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "pixpress") {
        std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A copy of tests/fixtures/fake-tools at dir, made the tool folder of the configuration.
// Each tool's behaviour is the content of "<tool>.mode" (see fake.sh).
class FakeTools {
public:
    explicit FakeTools(std::string dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        fs::copy(std::string(FIXTURES_DIR) + "/fake-tools", dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        conf::Cfg().BinDir = dir_;
    }
    const std::string& Dir() const { return dir_; }
    std::string Exe(const std::string& tool) const { return dir_ + "/" + tool; }
    void Mode(const std::string& tool, const std::string& mode) const { writeFile(dir_ + "/" + tool + ".mode", mode); }
    // The tools that ran, in order.
    std::vector<std::string> Calls() const { return lines(readFile(dir_ + "/calls")); }
    void ClearCalls() const { fs::remove(dir_ + "/calls"); }
    std::string File(const std::string& name) const { return readFile(dir_ + "/" + name); }

private:
    std::string dir_;
};

// Sends every log line to a file for the life of the object.
class LogCapture {
public:
    explicit LogCapture(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        logging::Writer::Get().SetFds(-1, fd_);
    }
    ~LogCapture() {
        logging::Writer::Get().SetFds(-1, 1);
        ::close(fd_);
    }
    std::string Text() const { return readFile(path_); }

private:
    std::string path_;
    int fd_;
};

}  // namespace testutil
