/*
 * Detects image formats from leading bytes and builds thumbnails from PNG or JPEG files.
 * MakeThumbnail sniffs the first eight bytes to pick a decoder, rewinds the file and lets that
 * decoder push its rows into a RowTarget. The target either copies rows straight into an Image,
 * when the source already has the size ThumbnailSize gives, or passes them to a Resampler. Start
 * must come before any Row, and Take after the last one. Log keeps one function-local logger, made
 * on the first call.
 */
#include "app/util/img/img.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/util/img/decode.hpp"

namespace img {
namespace {

util::Error openError(const std::string& path, int err) {
    return util::Error(fmt::format("open {}: {}", path, util::Error::FromErrno(err).Message()));
}

// Closes the file on every way out.
struct File {
    std::FILE* f = nullptr;
    ~File() {
        if (f) std::fclose(f);
    }
};

// All eight bytes are compared here, while DetectBytesFormat checks only four.
constexpr std::array<std::uint8_t, 8> kPNGSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

void Init() { (void)Log(); }

const logging::Logger& Log() {
    static const logging::Logger log("img");
    return log;
}

// JPEG and BMP are judged by their first two bytes only, but fewer than four bytes always give "".
std::string DetectBytesFormat(std::span<const std::uint8_t> h) {
    if (h.size() < 4) return "";
    if (h[0] == 0x89 && h[1] == 'P' && h[2] == 'N' && h[3] == 'G') return "png";
    if (h[0] == 0xFF && h[1] == 0xD8) return "jpg";
    if (h[0] == 'G' && h[1] == 'I' && h[2] == 'F' && h[3] == '8') return "gif";
    if (h[0] == 'B' && h[1] == 'M') return "bmp";
    return "";
}

std::string DetectFileFormat(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Log().Error("!!!DetectFormat {}", openError(path, errno).Message());
        return "";
    }
    std::array<std::uint8_t, 4> header{};
    size_t got = 0;
    while (got < header.size()) {
        // Reads at offset got, so a partial read continues where it stopped; a read that returns 0
        // ends the loop, and a file under four bytes then gives "".
        ssize_t n = ::pread(fd, header.data() + got, header.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < header.size()) return "";
    return DetectBytesFormat(header);
}

// Example 1000x500: x exceeds 400, so y = 500*400/1000 = 200 and x = 400, giving 400x200. Example
// 10x5000: y exceeds 400, x = 10*400/5000 = 0, raised to 1, giving 1x400. The 64-bit values keep
// y*bound from overflowing.
void ThumbnailSize(std::uint32_t w, std::uint32_t h, std::uint32_t& tw, std::uint32_t& th) {
    // Two steps on already truncated values, as documented (999x1000 -> 400x400, not 399x400).
    std::uint64_t x = w, y = h;
    const std::uint64_t bound = kThumbnailBound;
    if (x > bound) {
        y = y * bound / x;
        if (y == 0) y = 1;
        x = bound;
    }
    if (y > bound) {
        x = x * bound / y;
        if (x == 0) x = 1;
        y = bound;
    }
    tw = static_cast<std::uint32_t>(x);
    th = static_cast<std::uint32_t>(y);
}

void RowTarget::Start(std::uint32_t w, std::uint32_t h, int channels, std::uint32_t tw, std::uint32_t th) {
    rows_ = 0;
    // Sources within the bound keep their size under ThumbnailSize, so they take this path and
    // come back exactly as decoded.
    if (w == tw && h == th) {
        resampler_.reset();
        image_ = Image{w, h, channels, {}};
        rowBytes_ = static_cast<size_t>(w) * static_cast<size_t>(channels);
        image_.pixels.resize(rowBytes_ * h);
        return;
    }
    resampler_.emplace(w, h, channels, tw, th);
}

void RowTarget::Row(const std::uint8_t* row) {
    if (resampler_) {
        resampler_->Row(row);
        return;
    }
    // Rows beyond the declared height are dropped instead of being written past the pixel buffer.
    if (rows_ >= image_.height) return;
    std::memcpy(image_.pixels.data() + rowBytes_ * rows_++, row, rowBytes_);
}

Image RowTarget::Take() { return resampler_ ? resampler_->Take() : std::move(image_); }

util::Result<Image> MakeThumbnail(const std::string& path) {
    File file{std::fopen(path.c_str(), "rbe")};
    if (!file.f) return {{}, openError(path, errno)};

    std::array<std::uint8_t, 8> magic{};
    const size_t got = std::fread(magic.data(), 1, magic.size(), file.f);
    // A file shorter than two bytes matches neither test and is reported as an unknown format.
    const bool png = got == magic.size() && magic == kPNGSignature;
    const bool jpeg = got >= 2 && magic[0] == 0xFF && magic[1] == 0xD8;
    if (!png && !jpeg) return {{}, util::Error("image: unknown format")};
    // The decoders expect the file at its start, and the signature read has moved it.
    if (std::fseek(file.f, 0, SEEK_SET) != 0) return {{}, util::Error::FromErrno(errno)};

    try {
        RowTarget target;
        util::Error err = png ? DecodePNG(file.f, target) : DecodeJPEG(file.f, target);
        if (err) return {{}, err};
        return {target.Take(), {}};
    } catch (const std::bad_alloc&) {
        return {{}, util::Error("image: out of memory")};  // a huge source must not end the process
    }
}

}  // namespace img
