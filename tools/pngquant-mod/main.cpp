// pngquant-mod: quantizes one PNG to a palette of at most 256 colours with libimagequant.
//
//   pngquant-mod IN --output=OUT [--quality=MIN-MAX] [--speed N] [--nofs] [-f]
//
// Unlike a plain re-encode it keeps what users care about: every ancillary chunk that is still
// true of the quantized image is copied byte for byte, in its place, and when OUT already exists
// (also when it is IN) the file is rewritten in place, so inode, owner, mode and links stay.
// Animated and damaged PNGs are refused untouched. Quiet on success; one line on stderr otherwise.
//
// Exit status: 0 done, 1 bad command line, 2 input unreadable, 3 input refused (damaged, APNG,
// too large), 4 output not written, 5 out of memory or internal failure, 15 OUT exists and -f
// was not given, 99 the minimum quality can't be met (no output written).

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/io.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

enum ExitCode : int {
    kOk = 0,
    kUsage = 1,
    kReadError = 2,
    kRefused = 3,
    kWriteError = 4,
    kInternal = 5,
    kNotOverwriting = 15,
    kQualityTooLow = 99,
};

struct Failure {
    int code;
    std::string message;
};
using Status = std::optional<Failure>;  // empty: success

struct Options {
    std::string input;
    std::string output;
    int minQuality = 0;
    int maxQuality = 100;
    int speed = 4;
    bool dither = true;
    bool force = false;
};

// ---------------------------------------------------------------------------------------------
// Command line

constexpr const char* kUsageText =
    "usage: pngquant-mod IN --output=OUT [--quality=MIN-MAX] [--speed N] [--nofs] [-f]";

using toolio::parseInt;

// "MIN-MAX", "MAX" (minimum 0), "MIN-" (maximum 100) or "-MAX".
bool parseQuality(std::string_view s, Options& o) {
    auto dash = s.find('-');
    if (dash == std::string_view::npos) {
        o.minQuality = 0;
        return parseInt(s, 0, 100, o.maxQuality);
    }
    std::string_view lo = s.substr(0, dash), hi = s.substr(dash + 1);
    o.minQuality = 0;
    o.maxQuality = 100;
    if (!lo.empty() && !parseInt(lo, 0, 100, o.minQuality)) return false;
    if (!hi.empty() && !parseInt(hi, 0, 100, o.maxQuality)) return false;
    return o.minQuality <= o.maxQuality;
}

Status parseArgs(int argc, char** argv, Options& o) {
    auto bad = [](std::string what) { return Failure{kUsage, what + "\n" + kUsageText}; };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Options with a value take it either joined by '=' or as the next argument.
        auto value = [&](std::string_view name, std::string_view& v) {
            if (a.size() > name.size() && a.substr(0, name.size()) == name && a[name.size()] == '=') {
                v = a.substr(name.size() + 1);
                return true;
            }
            if (a == name && i + 1 < argc) {
                v = argv[++i];
                return true;
            }
            return false;
        };
        std::string_view v;
        if (value("--output", v) || value("-o", v)) {
            if (v.empty()) return bad("empty output path");
            o.output = v;
        } else if (value("--quality", v)) {
            if (!parseQuality(v, o)) return bad("bad quality: " + std::string(v));
        } else if (value("--speed", v) || value("-s", v)) {
            if (!parseInt(v, 1, 11, o.speed)) return bad("bad speed: " + std::string(v));
            o.speed = std::min(o.speed, 10);  // 11 is accepted for compatibility; the library stops at 10
        } else if (a == "--nofs") {
            o.dither = false;
        } else if (a == "-f" || a == "--force") {
            o.force = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return bad("unknown option: " + std::string(a));
        } else if (o.input.empty()) {
            o.input = a;
        } else {
            return bad("more than one input file");
        }
    }
    if (o.input.empty()) return bad("no input file");
    if (o.output.empty()) return bad("no --output given");
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Chunk stream: checked by hand so that damage anywhere (also in chunks libpng would skip)
// refuses the file, and so that kept chunks can be copied byte for byte.

constexpr std::array<unsigned char, 8> kSignature = {137, 80, 78, 71, 13, 10, 26, 10};

struct Chunk {
    std::string type;   // four letters
    std::size_t offset; // of the length field
    std::size_t size;   // length field, type, data and CRC
};

std::uint32_t readBE32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

Status scanChunks(const Bytes& file, std::vector<Chunk>& chunks) {
    auto damaged = [](std::string what) { return Failure{kRefused, "damaged PNG: " + what}; };
    if (file.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), file.begin()))
        return Failure{kRefused, "not a PNG file"};
    std::size_t pos = kSignature.size();
    bool seenIdat = false;
    while (true) {
        if (file.size() - pos < 12) return damaged("file is truncated");
        std::uint32_t length = readBE32(&file[pos]);
        const unsigned char* type = &file[pos + 4];
        if (length > 0x7fffffffu) return damaged("bad chunk length");
        if (!std::all_of(type, type + 4, isLetter)) return damaged("bad chunk type");
        if (file.size() - pos - 12 < length) return damaged("file is truncated");
        uLong crc = crc32(0L, type, 4 + length);
        if (crc != readBE32(type + 4 + length))
            return damaged("CRC error in " + std::string(type, type + 4) + " chunk");
        Chunk c{std::string(type, type + 4), pos, std::size_t{length} + 12};
        if (chunks.empty() && c.type != "IHDR") return damaged("IHDR is not the first chunk");
        if (c.type == "IDAT") seenIdat = true;
        if (c.type == "acTL" && !seenIdat)
            return Failure{kRefused, "animated PNG (APNG) is not supported"};
        pos += c.size;
        chunks.push_back(std::move(c));
        if (chunks.back().type == "IEND") break;
    }
    // Bytes after IEND would be lost by the rewrite; such a file is not one to touch.
    if (pos != file.size()) return damaged("data after IEND");
    if (!seenIdat) return damaged("no image data");
    return std::nullopt;
}

// Ancillary chunks that stay true after quantization: colour space, physical size, text, EXIF,
// time, suggested palettes, and anything marked safe-to-copy (fifth bit of the fourth letter),
// which the PNG rules let an editor keep even when it rewrote the image data. Palette-bound
// chunks (tRNS, bKGD, hIST, sBIT) are not safe-to-copy and are left out; tRNS is recomputed.
bool keepChunk(const std::string& type) {
    static constexpr std::array<std::string_view, 11> kKnown = {
        "iCCP", "sRGB", "gAMA", "cHRM", "pHYs", "tEXt", "zTXt", "iTXt", "eXIf", "tIME", "sPLT"};
    if (std::find(kKnown.begin(), kKnown.end(), type) != kKnown.end()) return true;
    bool ancillary = (type[0] & 0x20) != 0;
    bool safeToCopy = (type[3] & 0x20) != 0;
    return ancillary && safeToCopy;
}

// The kept chunks of the input in three groups by where they must go in the output:
// before PLTE, between PLTE and IDAT, after IDAT.
struct KeptChunks {
    Bytes beforePlte;
    Bytes beforeIdat;
    Bytes afterIdat;
};

KeptChunks collectKept(const Bytes& file, const std::vector<Chunk>& chunks) {
    KeptChunks kept;
    bool seenPlte = false, seenIdat = false;
    for (const Chunk& c : chunks) {
        if (c.type == "PLTE") seenPlte = true;
        if (c.type == "IDAT") seenIdat = true;
        if (!keepChunk(c.type)) continue;
        // Without a PLTE in the input every chunk before IDAT may also stand before the new
        // PLTE, and the colour chunks must.
        Bytes& group = seenIdat ? kept.afterIdat : (seenPlte ? kept.beforeIdat : kept.beforePlte);
        group.insert(group.end(), file.begin() + c.offset, file.begin() + c.offset + c.size);
    }
    return kept;
}

// The gamma libimagequant works in: the file's own when it states one (sRGB and iCCP overrule
// gAMA, as for any decoder), 0 for the library's default of 1/2.2 otherwise.
double inputGamma(const Bytes& file, const std::vector<Chunk>& chunks) {
    double gamma = 0;
    for (const Chunk& c : chunks) {
        if (c.type == "IDAT") break;
        if (c.type == "sRGB" || c.type == "iCCP") return 0;
        if (c.type == "gAMA" && c.size == 16) gamma = readBE32(&file[c.offset + 8]) / 100000.0;
    }
    // The library takes gammas in (0, 1); anything else (linear data included) uses the default.
    return gamma > 0 && gamma < 1 ? gamma : 0;
}

// ---------------------------------------------------------------------------------------------
// libpng glue. libpng reports errors by longjmp, so every sequence of libpng calls runs inside
// a function whose own locals are all trivial; the C++ objects live in the callers.

struct PngContext {
    const Bytes* input = nullptr;
    std::size_t pos = 0;
    Bytes* output = nullptr;
    char message[256] = {};
};

PngContext& contextOf(png_structp png) { return *static_cast<PngContext*>(png_get_error_ptr(png)); }

[[noreturn]] void onPngError(png_structp png, png_const_charp msg) {
    std::snprintf(contextOf(png).message, sizeof contextOf(png).message, "%s", msg);
    png_longjmp(png, 1);
}

// A warning while reading means libpng had to guess about the data (extra or missing image
// data, bad palette index); such a file is treated as damaged rather than rewritten.
void onPngWarning(png_structp png, png_const_charp msg) { onPngError(png, msg); }

void readFromMemory(png_structp png, png_bytep out, size_t n) {
    PngContext& ctx = contextOf(png);
    if (n > ctx.input->size() - ctx.pos) png_error(png, "file is truncated");
    std::memcpy(out, ctx.input->data() + ctx.pos, n);
    ctx.pos += n;
}

void writeToMemory(png_structp png, png_bytep data, size_t n) {
    bool ok = true;
    try {
        contextOf(png).output->insert(contextOf(png).output->end(), data, data + n);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) png_error(png, "out of memory");
}

void flushNothing(png_structp) {}

// Reads the header and sets up the transforms that turn every colour type and depth into
// 8-bit RGBA. False with ctx.message set on failure.
bool readHeader(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_set_benign_errors(png, 0);
    // Ancillary chunks are copied raw, not interpreted; libpng handles only what decoding needs.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_read_fn(png, nullptr, readFromMemory);
    png_read_info(png, info);
    int colorType = png_get_color_type(png, info);
    png_set_expand(png);
    png_set_scale_16(png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool readRows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

struct Rgba {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    Bytes pixels;  // rows of width * 4 bytes, top to bottom
};

// Owns the libpng structures; destroying null handles is a no-op in libpng.
struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct WriteStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteStructs() { png_destroy_write_struct(&png, &info); }
};

Status decodePng(const Bytes& file, Rgba& image) {
    PngContext ctx;
    ctx.input = &file;
    ReadStructs s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, onPngError, onPngWarning);
    if (s.png) s.info = png_create_info_struct(s.png);
    if (!s.info) return Failure{kInternal, "out of memory"};

    if (!readHeader(s.png, s.info)) return Failure{kRefused, std::string("damaged PNG: ") + ctx.message};
    image.width = png_get_image_width(s.png, s.info);
    image.height = png_get_image_height(s.png, s.info);
    // libimagequant counts pixels in int.
    if (std::uint64_t{image.width} * image.height > INT_MAX / 4) return Failure{kRefused, "image too large"};
    if (png_get_rowbytes(s.png, s.info) != std::size_t{image.width} * 4)
        return Failure{kInternal, "unexpected row layout after conversion"};
    image.pixels.resize(std::size_t{image.width} * image.height * 4);
    std::vector<png_bytep> rows(image.height);
    for (png_uint_32 y = 0; y < image.height; ++y) rows[y] = &image.pixels[std::size_t{y} * image.width * 4];
    if (!readRows(s.png, s.info, rows.data())) return Failure{kRefused, std::string("damaged PNG: ") + ctx.message};
    return std::nullopt;
}

struct Indexed {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    std::vector<liq_color> palette;  // transparent entries first, so tRNS stays short
    Bytes indices;                   // one byte per pixel, rows top to bottom
};

bool writeIndexed(png_structp png, png_infop info, const Indexed* image, png_const_colorp plte,
                  png_const_bytep alpha, int alphaCount, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    int count = static_cast<int>(image->palette.size());
    int depth = count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
    png_set_write_fn(png, nullptr, writeToMemory, flushNothing);
    png_set_IHDR(png, info, image->width, image->height, depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, plte, count);
    if (alphaCount > 0) png_set_tRNS(png, info, alpha, alphaCount, nullptr);
    // Palette data compresses best unfiltered; the deflate stream is redone by advdef anyway.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, Z_BEST_COMPRESSION);
    png_write_info(png, info);
    png_set_packing(png);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

Status encodePng(const Indexed& image, Bytes& out) {
    PngContext ctx;
    ctx.output = &out;
    WriteStructs s;
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, onPngError, onPngWarning);
    if (s.png) s.info = png_create_info_struct(s.png);
    if (!s.info) return Failure{kInternal, "out of memory"};
    std::vector<png_color> plte;
    std::vector<png_byte> alpha;
    for (const liq_color& c : image.palette) {
        plte.push_back({c.r, c.g, c.b});
        alpha.push_back(c.a);
    }
    int alphaCount = static_cast<int>(alpha.size());
    while (alphaCount > 0 && alpha[alphaCount - 1] == 255) --alphaCount;
    std::vector<png_bytep> rows(image.height);
    for (png_uint_32 y = 0; y < image.height; ++y)
        rows[y] = const_cast<png_bytep>(&image.indices[std::size_t{y} * image.width]);

    if (!writeIndexed(s.png, s.info, &image, plte.data(), alpha.data(), alphaCount, rows.data()))
        return Failure{kInternal, std::string("encoding failed: ") + ctx.message};
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Quantization

struct LiqDeleter {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
    void operator()(liq_image* p) const { liq_image_destroy(p); }
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};

Status quantize(const Options& o, Rgba& rgba, double gamma, Indexed& out) {
    std::unique_ptr<liq_attr, LiqDeleter> attr(liq_attr_create());
    if (!attr) return Failure{kInternal, "out of memory"};
    if (liq_set_quality(attr.get(), o.minQuality, o.maxQuality) != LIQ_OK ||
        liq_set_speed(attr.get(), o.speed) != LIQ_OK)
        return Failure{kUsage, "quality or speed out of range"};

    std::vector<void*> rows(rgba.height);
    for (png_uint_32 y = 0; y < rgba.height; ++y) rows[y] = &rgba.pixels[std::size_t{y} * rgba.width * 4];
    std::unique_ptr<liq_image, LiqDeleter> image(liq_image_create_rgba_rows(
        attr.get(), rows.data(), static_cast<int>(rgba.width), static_cast<int>(rgba.height), gamma));
    if (!image) return Failure{kInternal, "can't set up the image for quantization"};

    liq_result* raw = nullptr;
    liq_error err = liq_image_quantize(image.get(), attr.get(), &raw);
    std::unique_ptr<liq_result, LiqDeleter> result(raw);
    if (err == LIQ_QUALITY_TOO_LOW)
        return Failure{kQualityTooLow, "quality too low: the minimum of " + std::to_string(o.minQuality) +
                                           " can't be met with 256 colours"};
    if (err != LIQ_OK || !result) return Failure{kInternal, "quantization failed"};
    liq_set_dithering_level(result.get(), o.dither ? 1.0f : 0.0f);
    // The palette must be in the same encoding as the input, whose colour chunks are kept.
    if (gamma > 0) liq_set_output_gamma(result.get(), gamma);

    out.width = rgba.width;
    out.height = rgba.height;
    out.indices.resize(std::size_t{rgba.width} * rgba.height);
    std::vector<unsigned char*> outRows(rgba.height);
    for (png_uint_32 y = 0; y < rgba.height; ++y) outRows[y] = &out.indices[std::size_t{y} * rgba.width];
    if (liq_write_remapped_image_rows(result.get(), image.get(), outRows.data()) != LIQ_OK)
        return Failure{kInternal, "remapping failed"};

    // Read after remapping: the library may refine the palette while it remaps.
    const liq_palette* pal = liq_get_palette(result.get());
    std::array<unsigned char, 256> order{};  // old index -> new index
    for (unsigned pass = 0, next = 0; pass < 2; ++pass) {
        for (unsigned i = 0; i < pal->count; ++i) {
            bool opaque = pal->entries[i].a == 255;
            if (opaque != (pass == 1)) continue;
            order[i] = static_cast<unsigned char>(next++);
            out.palette.push_back(pal->entries[i]);
        }
    }
    for (unsigned char& px : out.indices) px = order[px];
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Assembly and file I/O

// Puts the kept input chunks into libpng's minimal output (IHDR PLTE [tRNS] IDAT... IEND).
Bytes spliceChunks(const Bytes& encoded, const KeptChunks& kept) {
    std::vector<Chunk> chunks;
    scanChunks(encoded, chunks);  // our own encoder's output: well-formed by construction
    Bytes out(kSignature.begin(), kSignature.end());
    out.reserve(encoded.size() + kept.beforePlte.size() + kept.beforeIdat.size() + kept.afterIdat.size());
    bool idatStarted = false;
    for (const Chunk& c : chunks) {
        if (c.type == "IDAT" && !idatStarted) {
            out.insert(out.end(), kept.beforeIdat.begin(), kept.beforeIdat.end());
            idatStarted = true;
        }
        if (c.type == "IEND") out.insert(out.end(), kept.afterIdat.begin(), kept.afterIdat.end());
        out.insert(out.end(), encoded.begin() + c.offset, encoded.begin() + c.offset + c.size);
        if (c.type == "IHDR") out.insert(out.end(), kept.beforePlte.begin(), kept.beforePlte.end());
    }
    return out;
}

Status readFile(const std::string& path, Bytes& out) {
    if (auto problem = toolio::readFile(path, out)) return Failure{kReadError, *problem};
    return std::nullopt;
}

// Truncates and rewrites an existing file rather than replacing it, so that inode, owner,
// permissions and hard links stay. A new file gets 0666 less the umask.
Status writeFile(const std::string& path, const Bytes& data, bool force) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (force ? 0 : O_EXCL);
    toolio::Fd fd(::open(path.c_str(), flags, 0666));
    if (fd.get() < 0 && errno == EEXIST) return Failure{kNotOverwriting, path + " exists; use -f to overwrite it"};
    if (fd.get() < 0) return Failure{kWriteError, "can't write " + path + ": " + std::strerror(errno)};
    if (auto problem = toolio::writeAllAt(fd.get(), path, data)) return Failure{kWriteError, *problem};
    if (::close(fd.release()) != 0) return Failure{kWriteError, "can't write " + path + ": " + std::strerror(errno)};
    return std::nullopt;
}

Status run(int argc, char** argv) {
    Options o;
    if (Status s = parseArgs(argc, argv, o)) return s;

    Bytes input;
    if (Status s = readFile(o.input, input)) return s;
    std::vector<Chunk> chunks;
    if (Status s = scanChunks(input, chunks)) return s;

    Rgba rgba;
    if (Status s = decodePng(input, rgba)) return s;
    Indexed indexed;
    if (Status s = quantize(o, rgba, inputGamma(input, chunks), indexed)) return s;
    rgba.pixels = Bytes();  // the biggest buffer; not needed from here on

    // Everything is built in memory before OUT is opened: a refusal leaves it untouched.
    Bytes encoded;
    if (Status s = encodePng(indexed, encoded)) return s;
    Bytes output = spliceChunks(encoded, collectKept(input, chunks));
    return writeFile(o.output, output, o.force);
}

}  // namespace

int main(int argc, char** argv) {
    Status s;
    try {
        s = run(argc, argv);
    } catch (const std::bad_alloc&) {
        s = Failure{kInternal, "out of memory"};
    }
    if (!s) return kOk;
    std::fprintf(stderr, "pngquant-mod: %s\n", s->message.c_str());
    return s->code;
}
