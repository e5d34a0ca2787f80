// Shared by the image tool tests: a scratch folder and small PNG/JPEG writers for synthetic images.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include "app/util/img/img.hpp"

namespace imgtest {

// FIXTURES_DIR must be defined at compile time, and the fixture images sit in its img subfolder.
inline std::string Fixture(const std::string& name) { return std::string(FIXTURES_DIR) + "/img/" + name; }

class TempDir {
public:
    // The name joins the process id with a 64-bit random number, so parallel test processes and
    // several TempDirs in one process get distinct folders. The generator is static, so it is
    // seeded only once.
    TempDir() {
        static std::mt19937_64 rng{std::random_device{}()};
        path_ = std::filesystem::temp_directory_path() / ("imgtest-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
        std::filesystem::create_directories(path_);
    }
    // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Returns a plain string path, ready for string concatenation and the C file APIs.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

using Bytes = std::vector<std::uint8_t>;

// Truncates any existing file and throws if the open or the write failed.
inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields empty Bytes rather than an exception.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Pixel (x, y) -> channel values; called for every pixel.
using PixelFn = std::function<void(std::uint32_t x, std::uint32_t y, std::uint8_t* px)>;

// Copies every byte of value into the pixel, so value must hold exactly as many entries as the
// image has channels.
inline PixelFn Solid(std::vector<std::uint8_t> value) {
    return [value](std::uint32_t, std::uint32_t, std::uint8_t* px) { std::copy(value.begin(), value.end(), px); };
}

// 8-bit PNG with 1 to 4 channels, fast compression; optionally Adam7-interlaced.
inline void WritePNG(const std::string& path, std::uint32_t w, std::uint32_t h, int channels, const PixelFn& pixel,
                     bool interlaced = false) {
    // Indexed by channels - 1, so channels must be 1 to 4, which maps to grey, grey plus alpha,
    // RGB and RGBA.
    static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
    // Pixels are stored row-major with channels bytes each and no row padding, the same layout
    // PixelAt reads.
    std::vector<std::uint8_t> image(static_cast<size_t>(w) * h * channels);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) pixel(x, y, &image[(static_cast<size_t>(y) * w + x) * channels]);
    std::vector<png_bytep> rows(h);
    for (std::uint32_t y = 0; y < h; ++y) rows[y] = &image[static_cast<size_t>(y) * w * channels];

    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp back to this point, where the structs are freed, the file
    // is closed and an exception is thrown instead.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, f);
    // Level 1 keeps fixture writing fast, since the tests only care about the decoded pixels.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, w, h, 8, kTypes[channels - 1], interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows.data());
    // The identity transform writes the rows exactly as filled above.
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// JPEG of 1 (grey), 3 (RGB) or 4 (CMYK, stored as given) components; ycck stores CMYK as YCCK.
inline void WriteJPEG(const std::string& path, std::uint32_t w, std::uint32_t h, int components, const PixelFn& pixel,
                      bool ycck = false, int quality = 90) {
    std::vector<std::uint8_t> row(static_cast<size_t>(w) * components);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);  // default handler exits the test on failure; fine for fixtures
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    if (components == 4) jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);  // writes the Adobe marker
    // TRUE limits the quantisation tables to baseline-compatible values.
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    for (std::uint32_t y = 0; y < h; ++y) {
        // A single row buffer is refilled and written for each scanline.
        for (std::uint32_t x = 0; x < w; ++x) pixel(x, y, &row[static_cast<size_t>(x) * components]);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
}

// The pixel at (x, y) starts at (y * width + x) * channels; x and y must lie inside the image.
inline const std::uint8_t* PixelAt(const img::Image& im, std::uint32_t x, std::uint32_t y) {
    return &im.pixels[(static_cast<size_t>(y) * im.width + x) * static_cast<size_t>(im.channels)];
}

inline std::vector<int> PixelVec(const img::Image& im, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = PixelAt(im, x, y);
    // Widens the channel bytes to int so gtest prints them as numbers in failure messages.
    return std::vector<int>(p, p + im.channels);
}

}  // namespace imgtest
