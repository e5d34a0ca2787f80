/*
 * Resizes an 8-bit image that arrives one row at a time, using a separable cubic filter. makeAxis
 * works out, for each output column and each output row, a window of source samples and its
 * normalised weights. The constructor builds both axes and sizes a ring of horizontally reduced
 * rows from the vertical windows. Row widens each source row to four premultiplied float lanes,
 * reduces it horizontally into the ring, then emits every output row whose vertical window is
 * complete. emit blends ring rows, undoes the premultiplication and rounds into out_, which Take
 * hands over once every row has been given.
 */
#include "app/util/img/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace img {
namespace {

// Four lanes per pixel whatever the channel count: colour in lanes 0..2, alpha in lane 3.
// GCC vector extensions give SSE/NEON code without intrinsics.
using v4 = float __attribute__((vector_size(16)));

// memcpy puts no alignment demand on p: the float vectors only guarantee 4-byte alignment, while
// v4 wants 16.
inline v4 load4(const float* p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }

// Mitchell–Netravali cubic with B = C = 1/3.
double mitchell(double x) {
    // The kernel is symmetric. Worked values: mitchell(0) = (16/3)/6 = 8/9, mitchell(1) = 1/18
    // from either branch, mitchell(2) = 0, and mitchell(1.5) is slightly negative.
    x = std::fabs(x);
    if (x < 1.0) return (7.0 * x * x * x - 12.0 * x * x + 16.0 / 3.0) / 6.0;
    if (x < 2.0) return (-7.0 / 3.0 * x * x * x + 12.0 * x * x - 20.0 * x + 32.0 / 3.0) / 6.0;
    return 0.0;
}

// Alpha is the last byte of a pixel in both layouts, which is how Row and emit read it.
bool hasAlpha(int channels) { return channels == 2 || channels == 4; }

}  // namespace

Resampler::Axis Resampler::makeAxis(std::uint32_t in, std::uint32_t out) {
    Axis a;
    a.start.resize(out);
    a.count.resize(out);
    if (in == out) {
        // Same length: the filter would only blur, so each sample is taken as it is.
        a.stride = 1;
        a.weights.assign(out, 1.0f);
        for (std::uint32_t i = 0; i < out; ++i) {
            a.start[i] = i;
            a.count[i] = 1;
        }
        return a;
    }
    // Example: in = 1000, out = 250 gives scale 4, fscale 4, support 8 and stride ceil(16) + 2 =
    // 18; in = 100, out = 200 gives scale 0.5, fscale 1, support 2 and stride 6.
    const double scale = static_cast<double>(in) / out;
    const double fscale = std::max(scale, 1.0);  // widen the support when reducing
    const double support = 2.0 * fscale;
    a.stride = static_cast<std::uint32_t>(std::ceil(2.0 * support)) + 2;
    a.weights.assign(static_cast<size_t>(out) * a.stride, 0.0f);
    std::vector<double> w(a.stride);
    for (std::uint32_t i = 0; i < out; ++i) {
        // Output pixel centres are mapped into source coordinates. With scale 4, output 0 is
        // centred at 2, so lo = floor(-6) is clamped to 0 and hi = ceil(10) = 10.
        const double center = (i + 0.5) * scale;
        auto lo = static_cast<std::int64_t>(std::floor(center - support));
        auto hi = static_cast<std::int64_t>(std::ceil(center + support));
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, in);
        std::uint32_t n = 0;
        double sum = 0;
        // The n < stride test keeps the taps inside this output's slot of a.weights.
        for (std::int64_t k = lo; k < hi && n < a.stride; ++k) {
            // A source sample's centre is k + 0.5. Dividing by fscale stretches the kernel over
            // fscale source samples when reducing, and this is what makes it low-pass.
            w[n] = mitchell((static_cast<double>(k) + 0.5 - center) / fscale);
            sum += w[n++];
        }
        // Drop zero taps at both ends: less work, and a tighter window to keep.
        std::uint32_t first = 0;
        while (first < n && w[first] == 0.0) ++first;
        while (n > first && w[n - 1] == 0.0) --n;
        if (n == first || sum == 0.0) {  // cannot happen for a centre inside the source; be safe
            // The fallback takes the single nearest source sample, with the centre clamped to the
            // last index.
            a.start[i] = static_cast<std::uint32_t>(std::min<double>(center, in - 1));
            a.count[i] = 1;
            a.weights[static_cast<size_t>(i) * a.stride] = 1.0f;
            continue;
        }
        // Adding first moves start past the dropped leading zero taps, so slot entry 0 lines up
        // with start[i].
        a.start[i] = static_cast<std::uint32_t>(lo) + first;
        a.count[i] = n - first;
        // Normalised so that flat areas keep their exact value at the edges too.
        for (std::uint32_t k = first; k < n; ++k)
            a.weights[static_cast<size_t>(i) * a.stride + (k - first)] = static_cast<float>(w[k] / sum);
    }
    return a;
}

Resampler::Resampler(std::uint32_t srcW, std::uint32_t srcH, int channels, std::uint32_t dstW, std::uint32_t dstH)
    : srcW_(srcW), srcH_(srcH), dstW_(dstW), dstH_(dstH), channels_(channels) {
    // Each axis is independent: h_ maps source columns to output columns and v_ maps source rows
    // to output rows.
    h_ = makeAxis(srcW, dstW);
    v_ = makeAxis(srcH, dstH);
    // Rows that must still be held when an output row is made: from its first source row up to
    // the newest row read by then (outputs are made in order, as early as possible).
    std::uint32_t newest = 0;
    // Output j needs rows start..start+count-1 while the rows read so far reach newest. For
    // example, windows [0,3) then [1,5) need 5 - 1 = 4 rows held when row 1 is made.
    for (std::uint32_t j = 0; j < dstH; ++j) {
        newest = std::max(newest, v_.start[j] + v_.count[j]);
        ringRows_ = std::max(ringRows_, newest - v_.start[j]);
    }
    // Four floats per source pixel, whatever the channel count.
    wide_.resize(static_cast<size_t>(srcW) * 4);
    // Ring slots are dstW wide because rows are reduced horizontally before they are stored.
    ring_.resize(static_cast<size_t>(ringRows_) * dstW * 4);
    acc_.resize(static_cast<size_t>(dstW) * 4);
    out_.width = dstW;
    out_.height = dstH;
    out_.channels = channels;
    out_.pixels.resize(static_cast<size_t>(dstW) * dstH * static_cast<size_t>(channels));
}

void Resampler::Row(const std::uint8_t* row) {
    // Rows given after the srcH-th are ignored.
    if (nextIn_ >= srcH_) return;
    float* wide = wide_.data();
    switch (channels_) {
    case 1:
        // Grey fills lane 0 only; the alpha lane stays 0 and emit never reads it, because
        // hasAlpha(1) is false.
        for (std::uint32_t x = 0; x < srcW_; ++x) store4(wide + 4 * x, v4{float(row[x]), 0, 0, 0});
        break;
    case 2:
        for (std::uint32_t x = 0; x < srcW_; ++x) {
            float a = row[2 * x + 1];
            // Colour is premultiplied to the 0..255 range while alpha stays 0..255. Example: grey
            // 200 with alpha 51 gives lane 0 = 40.
            store4(wide + 4 * x, v4{row[2 * x] * a / 255.0f, 0, 0, a});
        }
        break;
    case 3:
        for (std::uint32_t x = 0; x < srcW_; ++x)
            store4(wide + 4 * x, v4{float(row[3 * x]), float(row[3 * x + 1]), float(row[3 * x + 2]), 0});
        break;
    default:
        for (std::uint32_t x = 0; x < srcW_; ++x) {
            const std::uint8_t* p = row + 4 * x;
            float a = p[3];
            float f = a / 255.0f;
            store4(wide + 4 * x, v4{p[0] * f, p[1] * f, p[2] * f, a});
        }
        break;
    }

    // The slot nextIn_ % ringRows_ overwrites the oldest stored row; the constructor's sizing
    // keeps every row still needed by a pending output.
    float* dst = ring_.data() + static_cast<size_t>(nextIn_ % ringRows_) * dstW_ * 4;
    for (std::uint32_t x = 0; x < dstW_; ++x) {
        const float* w = h_.weights.data() + static_cast<size_t>(x) * h_.stride;
        const float* p = wide + static_cast<size_t>(h_.start[x]) * 4;
        v4 sum{0, 0, 0, 0};
        // All four lanes are accumulated at once, over the count[x] taps of this column's weight
        // slot.
        for (std::uint32_t k = 0, n = h_.count[x]; k < n; ++k) sum += load4(p + 4 * k) * w[k];
        store4(dst + 4 * x, sum);
    }
    ++nextIn_;

    while (nextOut_ < dstH_ && v_.start[nextOut_] + v_.count[nextOut_] <= nextIn_) emit(nextOut_++);
}

void Resampler::emit(std::uint32_t j) {
    const size_t lanes = static_cast<size_t>(dstW_) * 4;
    float* acc = acc_.data();
    // acc is reset because each output row is summed afresh.
    std::fill(acc_.begin(), acc_.end(), 0.0f);
    const float* w = v_.weights.data() + static_cast<size_t>(j) * v_.stride;
    for (std::uint32_t k = 0; k < v_.count[j]; ++k) {
        // Source row r sits in slot r % ringRows_, the same mapping Row writes with.
        const float* src = ring_.data() + static_cast<size_t>((v_.start[j] + k) % ringRows_) * lanes;
        const float wk = w[k];
        for (size_t i = 0; i < lanes; ++i) acc[i] += wk * src[i];
    }

    auto clamp8 = [](float f) -> std::uint8_t {
        // Clamping is needed because the kernel's negative lobes can push sums below 0 or above
        // 255 near edges.
        f = std::nearbyint(f);
        return static_cast<std::uint8_t>(f < 0.0f ? 0.0f : (f > 255.0f ? 255.0f : f));
    };
    std::uint8_t* out = out_.pixels.data() + static_cast<size_t>(j) * dstW_ * static_cast<size_t>(channels_);
    for (std::uint32_t x = 0; x < dstW_; ++x) {
        const float* p = acc + 4 * x;
        std::uint8_t* o = out + static_cast<size_t>(x) * static_cast<size_t>(channels_);
        if (!hasAlpha(channels_)) {
            for (int c = 0; c < channels_; ++c) o[c] = clamp8(p[c]);
            continue;
        }
        const int colours = channels_ - 1;
        const std::uint8_t a = clamp8(p[3]);
        // Pixels whose rounded alpha is 0 are written as all zeros, which also avoids dividing by
        // a zero or tiny p[3].
        if (a == 0) {
            std::memset(o, 0, static_cast<size_t>(channels_));
            continue;
        }
        // The unrounded alpha undoes the premultiplication: 40 * 255 / 51 = 200 restores the grey
        // from Row's example.
        const float unpremultiply = 255.0f / p[3];
        for (int c = 0; c < colours; ++c) o[c] = clamp8(p[c] * unpremultiply);
        o[colours] = a;
    }
}

// out_ is moved out, so call this once, after the last Row.
Image Resampler::Take() { return std::move(out_); }

}  // namespace img
