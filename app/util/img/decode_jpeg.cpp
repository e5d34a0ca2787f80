// JPEG decoding with libjpeg-turbo, reduced in the DCT where the thumbnail allows it.
#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

#include "app/util/img/decode.hpp"

namespace img {
namespace {

struct JpegError {
    jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void onError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->text);
    std::longjmp(err->jump, 1);
}

// libjpeg only warns about a file that ends early and pads the image with grey; a thumbnail of a
// damaged file must fail instead. Other warnings (stray bytes between markers) are common in
// real files and harmless.
void onMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) onError(cinfo);
}

// Smallest DCT scale M/8 whose output still covers the final size; the filter does the rest.
void chooseScale(j_decompress_ptr cinfo, std::uint32_t tw, std::uint32_t th) {
    cinfo->scale_denom = 8;
    for (unsigned m = 1; m <= 8; ++m) {
        cinfo->scale_num = m;
        jpeg_calc_output_dimensions(cinfo);
        if (cinfo->output_width >= tw && cinfo->output_height >= th) return;
    }
}

// Holds no object with a destructor, so the error jump skips no cleanup; what needs freeing
// lives in the caller or in the target.
bool readJPEG(j_decompress_ptr cinfo, JpegError* err, std::FILE* file, RowTarget& target) {
    if (setjmp(err->jump)) return false;
    jpeg_create_decompress(cinfo);
    jpeg_stdio_src(cinfo, file);
    jpeg_read_header(cinfo, TRUE);

    bool cmyk = false;
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE: cinfo->out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK:  // libjpeg turns YCCK into CMYK; RGB is made below
        cinfo->out_color_space = JCS_CMYK;
        cmyk = true;
        break;
    default: cinfo->out_color_space = JCS_RGB; break;
    }
    std::uint32_t tw = 0, th = 0;
    RowTarget::FinalSize(cinfo->image_width, cinfo->image_height, tw, th);
    chooseScale(cinfo, tw, th);
    jpeg_start_decompress(cinfo);

    const std::uint32_t width = cinfo->output_width;
    const std::uint32_t height = cinfo->output_height;
    const int components = cinfo->output_components;
    const int channels = cmyk ? 3 : components;
    target.Start(width, height, channels, tw, th);

    auto& buffer = target.Scratch();
    const size_t inBytes = static_cast<size_t>(width) * static_cast<size_t>(components);
    buffer.resize(inBytes + (cmyk ? static_cast<size_t>(width) * 3 : 0));
    while (cinfo->output_scanline < height) {
        JSAMPROW row = buffer.data();
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        if (!cmyk) {
            target.Row(row);
            continue;
        }
        // Adobe writes CMYK inverted (255 = no ink), and nearly every CMYK JPEG comes from Adobe
        // software, so it is read that way, as browsers do.
        std::uint8_t* rgb = buffer.data() + inBytes;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = row + 4 * x;
            const unsigned k = p[3];
            rgb[3 * x] = static_cast<std::uint8_t>((p[0] * k + 127) / 255);
            rgb[3 * x + 1] = static_cast<std::uint8_t>((p[1] * k + 127) / 255);
            rgb[3 * x + 2] = static_cast<std::uint8_t>((p[2] * k + 127) / 255);
        }
        target.Row(rgb);
    }
    // Not finishing the decompression: the image is complete, and a missing end marker after it
    // should not cost the preview.
    return true;
}

}  // namespace

util::Error DecodeJPEG(std::FILE* file, RowTarget& target) {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onError;
    err.mgr.emit_message = onMessage;
    struct Guard {
        jpeg_decompress_struct& cinfo;
        ~Guard() { jpeg_destroy_decompress(&cinfo); }  // safe on a half-created struct
    } guard{cinfo};
    if (!readJPEG(&cinfo, &err, file, target)) return util::Error(std::string("jpeg: ") + err.text);
    return {};
}

}  // namespace img
