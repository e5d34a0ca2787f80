// Streaming PNG and JPEG decoders for thumbnails (internal to the image tools).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/util/error.hpp"
#include "app/util/img/img.hpp"
#include "app/util/img/resample.hpp"

namespace img {

// Where a decoder delivers its rows. The final size follows from the stored size of the source
// (the thumbnail rule); rows that arrive at that size are kept as they are, rows of any other
// size go through the resampler.
class RowTarget {
public:
    // The size the result must have for a source of w x h.
    static void FinalSize(std::uint32_t w, std::uint32_t h, std::uint32_t& tw, std::uint32_t& th) {
        ThumbnailSize(w, h, tw, th);
    }

    // The decoder will deliver h rows of w * channels bytes for a final size of tw x th.
    void Start(std::uint32_t w, std::uint32_t h, int channels, std::uint32_t tw, std::uint32_t th);
    void Row(const std::uint8_t* row);
    Image Take();

    // Scratch memory that survives a decoder's error exit (freed with the target).
    std::vector<std::uint8_t>& Scratch() { return scratch_; }

private:
    std::optional<Resampler> resampler_;
    Image image_;
    std::size_t rowBytes_ = 0;
    std::uint32_t rows_ = 0;
    std::vector<std::uint8_t> scratch_;
};

// Decode the whole file into target; the error is the decoder's own, prefixed "png: " / "jpeg: ".
// The file is positioned at its start; the caller closes it.
util::Error DecodePNG(std::FILE* file, RowTarget& target);
util::Error DecodeJPEG(std::FILE* file, RowTarget& target);

}  // namespace img
