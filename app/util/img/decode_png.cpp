// PNG decoding with libpng, delivering 8-bit rows (grey, grey+alpha, RGB or RGBA) to a RowTarget.
#include <csetjmp>
#include <cstdio>
#include <string>

#include <png.h>

#include "app/util/img/decode.hpp"

namespace img {
namespace {

struct PngErrorText {
    char text[256] = "";
};

// libpng reports errors through this and expects it not to return; the jump lands in readPNG.
[[noreturn]] void onError(png_structp png, png_const_charp message) {
    auto* err = static_cast<PngErrorText*>(png_get_error_ptr(png));
    // A fixed buffer: nothing that could throw runs inside libpng's frames.
    std::snprintf(err->text, sizeof err->text, "%s", message ? message : "unknown error");
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}  // benign problems (bad ancillary chunks) are ignored

// Holds no object with a destructor, so the error jump out of libpng skips no cleanup;
// everything that needs freeing lives in the caller or in the target.
bool readPNG(png_structp png, png_infop info, std::FILE* file, RowTarget& target) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, file);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);

    png_set_expand(png);  // palette -> RGB, grey below 8 bits -> 8 bits, tRNS -> alpha channel
    if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const int channels = png_get_channels(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    if (channels < 1 || channels > 4 || rowBytes != static_cast<size_t>(width) * static_cast<size_t>(channels))
        png_error(png, "unsupported pixel layout");

    std::uint32_t tw = 0, th = 0;
    RowTarget::FinalSize(width, height, tw, th);
    target.Start(width, height, channels, tw, th);
    auto& buffer = target.Scratch();

    if (passes == 1) {
        // Row by row straight into the target: the full-size image is never held.
        buffer.resize(rowBytes);
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, buffer.data(), nullptr);
            target.Row(buffer.data());
        }
        return true;
    }
    // Interlaced rows are only complete after the last pass, so this needs the whole image.
    buffer.resize(rowBytes * height);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, buffer.data() + rowBytes * y, nullptr);
    for (png_uint_32 y = 0; y < height; ++y) target.Row(buffer.data() + rowBytes * y);
    return true;
}

}  // namespace

util::Error DecodePNG(std::FILE* file, RowTarget& target) {
    PngErrorText err;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, onError, onWarning);
    if (!png) return util::Error("png: out of memory");
    png_infop info = png_create_info_struct(png);
    struct Guard {
        png_structp& png;
        png_infop& info;
        ~Guard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
    } guard{png, info};
    if (!info) return util::Error("png: out of memory");
    if (!readPNG(png, info, file, target)) return util::Error(std::string("png: ") + err.text);
    return {};
}

}  // namespace img
