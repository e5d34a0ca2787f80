// Image format names, detection from the first bytes, and thumbnails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/log/log.hpp"
#include "app/util/error.hpp"

namespace img {

// Creates the package logger "img"; safe to call more than once.
void Init();
const logging::Logger& Log();

// "png", "jpg", "gif", "bmp" or "" from exactly the first four bytes.
std::string DetectBytesFormat(std::span<const std::uint8_t> header);
std::string DetectFileFormat(const std::string& path);

// A decoded image: 8 bits per channel, rows top to bottom without padding.
// channels: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA (alpha straight, not premultiplied).
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 4;
    std::vector<std::uint8_t> pixels;
};

// Bound of a thumbnail in both directions.
inline constexpr std::uint32_t kThumbnailBound = 400;

// Thumbnail size rule: within 400x400, two truncating steps (999x1000 -> 400x400).
void ThumbnailSize(std::uint32_t w, std::uint32_t h, std::uint32_t& tw, std::uint32_t& th);

// Decodes a PNG or JPEG (by content) and scales it to fit in 400x400 with the Mitchell filter.
// Images within the bound come back as decoded. Errors: the open error, "image: unknown format",
// or the decoder's own error ("png: ...", "jpeg: ...").
util::Result<Image> MakeThumbnail(const std::string& path);

}  // namespace img
