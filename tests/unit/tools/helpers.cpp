/*
 * Helpers for the tool tests: file and byte utilities, a self-deleting temporary directory, a
 * runner that starts a tool and captures its exit code, stdout and stderr, and deterministic pixel
 * generators. PNG helpers split files into chunks and reassemble them, so tests can drop or insert
 * ancillary chunks and decode to 8-bit RGBA. JPEG helpers encode from a JpegSpec, decode to pixels
 * plus header facts, and list APPn/COM segments. libpng and libjpeg report errors by longjmp, so
 * each codec sequence runs in a small function that calls setjmp; the public wrappers own the
 * library structs and turn failures into exceptions or error fields.
 */
#include "tests/unit/tools/helpers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>  // before jpeglib.h

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

// Passed to posix_spawn so the tool inherits the test's environment.
extern char** environ;

namespace tooltest {

// A file that cannot be opened reads as empty rather than throwing.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates before writing and throws if any step failed, so a test never reads a stale file.
void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("can't write " + path);
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Writes each value most significant byte first: 0x0102 becomes 00 00 01 02.
Bytes Be32(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (std::uint32_t v : values)
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// compressBound gives a buffer large enough for any input, and compress2 at level 9 replaces size
// with the real length, which the resize keeps.
Bytes Deflated(const Bytes& data) {
    uLongf size = compressBound(data.size());
    Bytes out(size);
    compress2(out.data(), &size, data.data(), data.size(), 9);
    out.resize(size);
    return out;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pixpress-tools-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the writable buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

namespace {

std::string readAll(std::FILE* f) {
    std::string s;
    // The child wrote through a shared descriptor and moved its offset, so the stream must go back
    // to the start before reading.
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

}  // namespace

RunResult RunTool(const std::string& name, const std::vector<std::string>& args) {
    // A name starting with "/" is used as is; any other name is looked up in the built tool
    // folder.
    std::string exe = name.starts_with("/") ? name : std::string(TOOLS_DIR) + "/" + name;
    std::vector<char*> argv;
    argv.push_back(exe.data());
    // argv needs mutable char pointers, so the arguments are copied and the copies must outlive
    // the spawn.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Unlinked temporary files take the output: no pipe to drain while waiting.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so a tool that reads stdin sees end of file instead of blocking.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
    pid_t pid = 0;
    RunResult r;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        int status = 0;
        // Retries only when interrupted by a signal.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // exitCode is set only for a normal exit; a tool killed by a signal leaves RunResult's
        // default.
        if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        r.out = readAll(out);
        r.err = readAll(err);
    } else {
        // On spawn failure no process ran, and err carries the reason.
        r.err = "spawn failed: " + std::string(std::strerror(rc));
    }
    // Closing the temporary files also deletes them.
    std::fclose(out);
    std::fclose(err);
    return r;
}

// Deterministic for a given seed. Each sample is a diagonal ramp scaled by 0.7, plus a sine wave
// that varies by channel, plus 30 and noise in -6..6, clamped to 0..255. This gives smooth,
// photo-like content that JPEG compresses well.
Bytes PhotoPixels(int width, int height, int channels, unsigned seed) {
    Bytes px(static_cast<size_t>(width) * height * channels);
    unsigned state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                state = state * 1103515245u + 12345u;
                double wave = 60 * std::sin((x * (c + 1) + y * (3 - c % 3)) / (9.0 + 4 * c));
                double ramp = 255.0 * (x + y + 20 * c) / (width + height + 60);
                // The top bits of the generator state give the noise; taking them modulo 13 and
                // subtracting 6 gives -6 to 6.
                int noise = static_cast<int>((state >> 16) % 13) - 6;
                int v = static_cast<int>(ramp * 0.7 + wave + 30) + noise;
                px[(static_cast<size_t>(y) * width + x) * channels + c] = static_cast<unsigned char>(std::clamp(v, 0, 255));
            }
        }
    }
    return px;
}

// Four bytes per pixel of pure generator output: content that no encoder can shrink much.
Bytes NoisePixels(int width, int height, unsigned seed) {
    Bytes px(static_cast<size_t>(width) * height * 4);
    unsigned state = seed;
    for (unsigned char& b : px) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    return px;
}

// ---- PNG ----

namespace {

void putBE32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

uint32_t getBE32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr unsigned char kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

}  // namespace

// Layout: 4-byte big-endian length, 4-byte type, data, then the CRC over type and data but not the
// length (hence the offset of 4). An empty IEND becomes 12 bytes.
Bytes ChunkBytes(const PngChunk& c) {
    Bytes out;
    putBE32(out, static_cast<uint32_t>(c.data.size()));
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.data.begin(), c.data.end());
    putBE32(out, static_cast<uint32_t>(crc32(0, out.data() + 4, static_cast<uInt>(out.size() - 4))));
    return out;
}

Bytes AssemblePng(const std::vector<PngChunk>& chunks) {
    Bytes out(std::begin(kPngSignature), std::end(kPngSignature));
    for (const PngChunk& c : chunks) {
        Bytes b = ChunkBytes(c);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Any structural fault makes the whole result empty: a bad signature, a length beyond the end, a
// CRC mismatch, bytes after IEND, or no IEND at all.
std::vector<PngChunk> ParsePng(const Bytes& png) {
    std::vector<PngChunk> chunks;
    if (png.size() < 8 || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), png.begin())) return {};
    size_t pos = 8;
    while (pos + 12 <= png.size()) {
        uint32_t len = getBE32(&png[pos]);
        // Written as a subtraction, which the loop condition keeps non-negative, so a huge length
        // cannot overflow pos + 12 + len.
        if (png.size() - pos - 12 < len) return {};
        if (crc32(0, &png[pos + 4], len + 4) != getBE32(&png[pos + 8 + len])) return {};
        chunks.push_back({std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                          Bytes(png.begin() + pos + 8, png.begin() + pos + 8 + len)});
        pos += 12 + len;
        if (chunks.back().type == "IEND") return pos == png.size() ? chunks : std::vector<PngChunk>{};
    }
    return {};
}

// Inserts before the first chunk of type before, or at the end if there is none. An unparsable png
// yields only the signature and the extra chunks.
Bytes WithChunks(const Bytes& png, const std::string& before, const std::vector<PngChunk>& extra) {
    std::vector<PngChunk> chunks = ParsePng(png);
    auto at = std::find_if(chunks.begin(), chunks.end(), [&](const PngChunk& c) { return c.type == before; });
    chunks.insert(at, extra.begin(), extra.end());
    return AssemblePng(chunks);
}

Bytes EncodePng(int width, int height, unsigned format, const Bytes& pixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format;
    image.flags = PNG_IMAGE_FLAG_COLORSPACE_NOT_sRGB;

    Bytes buffer = pixels;
    Bytes colormap;
    // Builds the palette in order of first appearance and replaces each RGB triple with its index.
    if (format == PNG_FORMAT_RGB_COLORMAP) {
        std::map<std::array<unsigned char, 3>, unsigned char> index;
        buffer.clear();
        for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
            std::array<unsigned char, 3> rgb{pixels[i], pixels[i + 1], pixels[i + 2]};
            auto [it, added] = index.emplace(rgb, static_cast<unsigned char>(index.size()));
            if (added) colormap.insert(colormap.end(), rgb.begin(), rgb.end());
            buffer.push_back(it->second);
        }
        // The check comes after the loop; indices past 255 wrapped, but the exception discards
        // them.
        if (index.size() > 256) throw std::runtime_error("too many colours for a palette");
        image.colormap_entries = static_cast<png_uint_32>(index.size());
    }
    png_alloc_size_t size = 0;
    // The first call, with a null buffer, only reports the needed size; the second writes into a
    // buffer of that size.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, buffer.data(), 0, colormap.data()))
        throw std::runtime_error(image.message);
    Bytes out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, buffer.data(), 0, colormap.data()))
        throw std::runtime_error(image.message);
    out.resize(size);
    // Keep only the critical chunks: each test adds the ancillary chunks it is about.
    std::vector<PngChunk> chunks = ParsePng(out);
    // Bit 5 of the first type letter (lower case) marks an ancillary chunk. tEXt is dropped, while
    // IHDR, PLTE, IDAT and IEND stay.
    std::erase_if(chunks, [](const PngChunk& c) { return (c.type[0] & 0x20) != 0; });
    return AssemblePng(chunks);
}

namespace {

// Serves both as libpng's error pointer and as the read state, since pngRead fetches it through
// png_get_error_ptr.
struct PngReadState {
    const Bytes* data;
    size_t pos;
    char message[256];
};

[[noreturn]] void pngFail(png_structp png, png_const_charp msg) {
    auto* st = static_cast<PngReadState*>(png_get_error_ptr(png));
    // Copies the message before jumping, because the jump leaves libpng's frames.
    std::snprintf(st->message, sizeof st->message, "%s", msg);
    png_longjmp(png, 1);
}

void pngIgnoreWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, size_t n) {
    auto* st = static_cast<PngReadState*>(png_get_error_ptr(png));
    // A read past the end raises a libpng error, which reaches pngFail and the setjmp in the
    // caller.
    if (n > st->data->size() - st->pos) png_error(png, "truncated");
    std::memcpy(out, st->data->data() + st->pos, n);
    st->pos += n;
}

// Samples as stored, widened to 8-bit RGBA without any gamma conversion. libpng reports errors
// by longjmp; the two steps keep only trivial locals.
bool pngReadHeader(png_structp png, png_infop info, DecodedPng* d) {
    if (setjmp(png_jmpbuf(png))) return false;
    // Unknown chunks are never kept, so only chunks libpng knows reach the info struct.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_read_fn(png, nullptr, pngRead);
    png_read_info(png, info);
    int type = png_get_color_type(png, info);
    d->width = png_get_image_width(png, info);
    d->height = png_get_image_height(png, info);
    d->palette = type == PNG_COLOR_TYPE_PALETTE;
    png_colorp plte = nullptr;
    int count = 0;
    if (d->palette && png_get_PLTE(png, info, &plte, &count)) d->paletteSize = static_cast<unsigned>(count);
    // Palette, grey below 8 bits and tRNS expand to full samples, and 16-bit samples scale to 8.
    // Grey becomes RGB, and opaque alpha is added only if neither an alpha channel nor tRNS
    // exists, which gives 4 bytes per pixel in every case.
    png_set_expand(png);
    png_set_scale_16(png);
    if ((type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    if ((type & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    // Lets png_read_image de-interlace Adam7 images into the row pointers.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool pngReadRows(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

}  // namespace

DecodedPng DecodePng(const Bytes& png) {
    DecodedPng d;
    PngReadState st{&png, 0, {}};
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, pngFail, pngIgnoreWarning);
    png_infop info = p ? png_create_info_struct(p) : nullptr;
    if (info && pngReadHeader(p, info, &d)) {
        d.rgba.resize(size_t{d.width} * d.height * 4);
        std::vector<png_bytep> rows(d.height);
        for (unsigned y = 0; y < d.height; ++y) rows[y] = &d.rgba[size_t{y} * d.width * 4];
        // Reads rows only if the transforms really produced 4 bytes per pixel, so the row buffers
        // cannot overflow.
        d.ok = png_get_rowbytes(p, info) == size_t{d.width} * 4 && pngReadRows(p, info, rows.data());
    }
    if (!d.ok) d.error = st.message;
    png_destroy_read_struct(&p, &info, nullptr);
    return d;
}

// ---- JPEG ----

namespace {

// pub must come first: jpegFail casts cinfo->err back to the whole struct.
struct JpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegFail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// Negative levels are warnings, counted so tests can demand zero. No message is printed.
void jpegMessage(j_common_ptr cinfo, int level) {
    if (level < 0) ++cinfo->err->num_warnings;
}

// libjpeg reports errors by longjmp; these functions keep only trivial locals.
bool encodeJpeg(const JpegSpec* spec, const Bytes* pixels, jpeg_compress_struct* c, JpegErrors* err,
                unsigned char** out, unsigned long* size) {
    if (setjmp(err->jump)) return false;
    jpeg_create_compress(c);
    jpeg_mem_dest(c, out, size);
    c->image_width = static_cast<JDIMENSION>(spec->width);
    c->image_height = static_cast<JDIMENSION>(spec->height);
    c->input_components = spec->components;
    // The input layout follows the component count; jpegSpace then chooses what is stored in the
    // file.
    c->in_color_space = spec->components == 1 ? JCS_GRAYSCALE : spec->components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(c);
    // Zero keeps the colour space chosen by jpeg_set_defaults.
    if (spec->jpegSpace != 0) jpeg_set_colorspace(c, static_cast<J_COLOR_SPACE>(spec->jpegSpace));
    // TRUE forces baseline-compatible table values.
    jpeg_set_quality(c, spec->quality, TRUE);
    // Only the first component's sampling is set; the others keep libjpeg's defaults.
    c->comp_info[0].h_samp_factor = spec->hSample;
    c->comp_info[0].v_samp_factor = spec->vSample;
    c->write_JFIF_header = c->write_JFIF_header && spec->jfif;  // never JFIF on RGB or CMYK
    jpeg_start_compress(c, TRUE);
    // Written after jpeg_start_compress, so they follow any JFIF or Adobe segment libjpeg emits
    // itself.
    for (const JpegMarker& m : spec->markers)
        jpeg_write_marker(c, m.code, m.data.data(), static_cast<unsigned>(m.data.size()));
    while (c->next_scanline < c->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&(*pixels)[static_cast<size_t>(c->next_scanline) * spec->width * spec->components]);
        jpeg_write_scanlines(c, &row, 1);
    }
    jpeg_finish_compress(c);
    return true;
}

bool decodeJpeg(const Bytes* jpeg, DecodedJpeg* d, jpeg_decompress_struct* c, JpegErrors* err) {
    if (setjmp(err->jump)) return false;
    jpeg_create_decompress(c);
    jpeg_mem_src(c, jpeg->data(), static_cast<unsigned long>(jpeg->size()));
    jpeg_read_header(c, TRUE);
    d->width = static_cast<int>(c->image_width);
    d->height = static_cast<int>(c->image_height);
    d->components = c->num_components;
    d->jpegSpace = c->jpeg_color_space;
    d->progressive = c->progressive_mode != 0;
    d->jfif = c->saw_JFIF_marker != 0;
    d->adobe = c->saw_Adobe_marker != 0;
    d->hSample = c->comp_info[0].h_samp_factor;
    d->vSample = c->comp_info[0].v_samp_factor;
    // A table slot the file does not define leaves that entry as DecodedJpeg initialised it.
    for (int i = 0; i < 64; ++i) {
        if (c->quant_tbl_ptrs[0]) d->quant0[i] = c->quant_tbl_ptrs[0]->quantval[i];
        if (c->quant_tbl_ptrs[1]) d->quant1[i] = c->quant_tbl_ptrs[1]->quantval[i];
    }
    // Asks for CMYK output from YCCK files, so their pixels compare with the CMYK input.
    if (c->jpeg_color_space == JCS_YCCK) c->out_color_space = JCS_CMYK;
    jpeg_start_decompress(c);
    d->pixels.resize(static_cast<size_t>(c->output_width) * c->output_height * c->output_components);
    while (c->output_scanline < c->output_height) {
        JSAMPROW row = &d->pixels[static_cast<size_t>(c->output_scanline) * c->output_width * c->output_components];
        jpeg_read_scanlines(c, &row, 1);
    }
    jpeg_finish_decompress(c);
    return true;
}

}  // namespace

Bytes EncodeJpeg(const JpegSpec& spec, const Bytes& pixels) {
    JpegErrors err{};
    jpeg_compress_struct c{};
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpegFail;
    err.pub.emit_message = jpegMessage;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    bool ok = encodeJpeg(&spec, &pixels, &c, &err, &out, &size);
    // Destroying the struct does not free the memory-destination buffer, which is freed with free
    // below.
    jpeg_destroy_compress(&c);
    // After a failure jpeg_mem_dest's buffer pointer may be stale: leave it, the test fails anyway.
    if (!ok) throw std::runtime_error(err.message);
    Bytes result(out, out + size);
    std::free(out);
    return result;
}

DecodedJpeg DecodeJpeg(const Bytes& jpeg) {
    DecodedJpeg d;
    JpegErrors err{};
    jpeg_decompress_struct c{};
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpegFail;
    err.pub.emit_message = jpegMessage;
    d.ok = decodeJpeg(&jpeg, &d, &c, &err);
    // Warnings are kept even when decoding fails.
    d.warnings = static_cast<int>(err.pub.num_warnings);
    if (!d.ok) d.error = err.message;
    jpeg_destroy_decompress(&c);
    return d;
}

// Walks the marker segments after SOI until SOS or a malformed length, and collects the payloads
// of APP0-APP15 and COM without their 2-byte length. FF E1 00 10 yields 14 payload bytes.
std::vector<JpegMarker> JpegMarkers(const Bytes& jpeg) {
    std::vector<JpegMarker> markers;
    size_t pos = 2;  // after SOI
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        int code = jpeg[pos + 1];
        size_t len = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
        if (code == 0xDA || len < 2 || pos + 2 + len > jpeg.size()) break;  // SOS: entropy data follows
        if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE)
            markers.push_back({code, Bytes(jpeg.begin() + pos + 4, jpeg.begin() + pos + 2 + len)});
        pos += 2 + len;
    }
    return markers;
}

double MeanAbsDiff(const Bytes& a, const Bytes& b) {
    // A size mismatch or empty input returns a huge value, so any tolerance check fails.
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
    return sum / static_cast<double>(a.size());
}

}  // namespace tooltest
