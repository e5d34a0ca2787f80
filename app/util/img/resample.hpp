// Mitchell–Netravali resampler that takes decoded rows one at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "app/util/img/img.hpp"

namespace img {

// Separable cubic filter, B = C = 1/3, support 2 at unit scale and widened with the reduction.
// Each source row goes through the horizontal pass as it arrives; an output row is made as soon
// as its vertical window is complete, so only a window of reduced rows is held, never the
// full-size image. Colour is filtered premultiplied by alpha so transparent pixels do not bleed
// their (usually black) colour into visible neighbours.
class Resampler {
public:
    Resampler(std::uint32_t srcW, std::uint32_t srcH, int channels, std::uint32_t dstW, std::uint32_t dstH);

    // One source row of srcW * channels bytes; rows come top to bottom, srcH of them.
    void Row(const std::uint8_t* row);
    // The result, once every source row has been given.
    Image Take();

private:
    // Taps of one axis: output i reads count[i] source samples from start[i] on,
    // weighted by weights[i * stride ...]; computed once per axis.
    struct Axis {
        std::vector<std::uint32_t> start;
        std::vector<std::uint32_t> count;
        std::vector<float> weights;
        std::uint32_t stride = 0;
    };
    static Axis makeAxis(std::uint32_t in, std::uint32_t out);
    void emit(std::uint32_t outRow);

    std::uint32_t srcW_, srcH_, dstW_, dstH_;
    int channels_;
    Axis h_, v_;
    std::vector<float> wide_;   // current source row, 4 premultiplied floats per pixel
    std::vector<float> ring_;   // the last ringRows_ horizontally reduced rows
    std::uint32_t ringRows_ = 0;
    std::vector<float> acc_;    // one output row before conversion to bytes
    std::uint32_t nextIn_ = 0;
    std::uint32_t nextOut_ = 0;
    Image out_;
};

}  // namespace img
