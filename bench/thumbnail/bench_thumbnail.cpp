// Times the thumbnail path of the server: MakeThumbnail, then PNGImageToBytes.
// Usage: bench_thumbnail <image> <out.png> [iterations]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "app/util/img/img.hpp"
#include "app/util/img/png_meta.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <image> <out.png> [iterations]\n", argv[0]);
        return 2;
    }
    // Values from atoi below 1, including 0 for non-numbers, become 1, so the time vectors are
    // never empty for the index below.
    const int iterations = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    std::vector<double> ms, thumbMs;
    std::vector<std::uint8_t> png;
    img::Image thumb;
    for (int i = 0; i < iterations; ++i) {
        // Taken before MakeThumbnail, so ms holds thumbnail plus encoding while thumbMs holds the
        // thumbnail alone.
        auto start = std::chrono::steady_clock::now();
        auto made = img::MakeThumbnail(argv[1]);
        if (made.err) {
            std::fprintf(stderr, "thumbnail: %s\n", made.err.Message().c_str());
            return 1;
        }
        thumbMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        auto encoded = img::PNGImageToBytes(made.value);
        if (encoded.err) {
            std::fprintf(stderr, "encode: %s\n", encoded.err.Message().c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // Only the last iteration's PNG and image are kept, for the file and the size line.
        png = std::move(encoded.value);
        thumb = std::move(made.value);
    }
    // The stream's write result is not checked.
    std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                   static_cast<std::streamsize>(png.size()));
    // Sorted so that index size/2 is the median, the upper one for even counts (4 runs give index
    // 2), and front() the fastest run.
    std::sort(ms.begin(), ms.end());
    std::sort(thumbMs.begin(), thumbMs.end());
    rusage ru{};
    // ru_maxrss is the peak resident size of the whole process, in kilobytes on Linux.
    getrusage(RUSAGE_SELF, &ru);
    std::printf("size=%ux%u channels=%d png_bytes=%zu iterations=%d median_ms=%.2f (thumbnail %.2f) min_ms=%.2f peak_rss_kb=%ld\n",
                thumb.width, thumb.height, thumb.channels, png.size(), iterations, ms[ms.size() / 2], thumbMs[thumbMs.size() / 2], ms.front(),
                ru.ru_maxrss);
    return 0;
}
