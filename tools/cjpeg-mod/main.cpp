// cjpeg-mod: re-encodes one JPEG file with libjpeg-turbo and writes the new JPEG to stdout.
//
//   cjpeg-mod [-optimize] [-quality N] [-sample HxV] [-quant-table 0|3] [-progressive|-baseline] FILE
//
// -quality N      0..100, scales the quantization tables as libjpeg does (default 75)
// -sample HxV     sampling factors of the first component, 1x1 for the others ("1x1": no chroma
//                 subsampling); libjpeg's default (2x2 for YCbCr) when not given
// -quant-table N  0: the standard tables of the JPEG specification; 3: N. Robidoux's table for
//                 luma and chroma alike
// -optimize       optimized Huffman tables
// -progressive    progressive output (the default); -baseline: sequential output
//
// Every APPn marker except JFIF APP0 and Adobe APP14 (both describe the new encoding and are
// written by libjpeg itself) and every COM marker of the input is copied, in order, so EXIF (with
// its orientation), ICC profiles and XMP survive. Grey stays grey, CMYK and YCCK become CMYK.
// Any libjpeg warning (a truncated or corrupt input) is a failure: the output is held in memory
// and nothing reaches stdout unless the whole file was read and encoded cleanly. Quiet on success.
//
// Exit status: 0 done, 1 bad command line, 2 input unreadable, 3 input refused (not a JPEG,
// damaged), 4 stdout not written, 5 out of memory.

#include <cstdio>  // before jpeglib.h, which needs FILE

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/io.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

enum ExitCode : int { kOk = 0, kUsage = 1, kReadError = 2, kRefused = 3, kWriteError = 4, kInternal = 5 };

struct Failure {
    int code;
    std::string message;
};
using Status = std::optional<Failure>;  // empty: success

struct Settings {
    std::string file;
    int quality = 75;
    int hSample = 0;  // 0: libjpeg's default sampling
    int vSample = 0;
    int quantTable = 0;
    bool optimize = false;
    bool progressive = true;
};

// N. Robidoux's quantization table, in natural (row-major) order.
constexpr unsigned int kRobidouxTable[DCTSIZE2] = {
    16, 16, 16,  18,  25,  37,  56,  85,   //
    16, 17, 20,  27,  34,  40,  53,  75,   //
    16, 20, 24,  31,  43,  62,  91,  135,  //
    18, 27, 31,  40,  53,  74,  106, 156,  //
    25, 34, 43,  53,  69,  94,  131, 189,  //
    37, 40, 62,  74,  94,  124, 169, 238,  //
    56, 53, 91,  106, 131, 169, 226, 311,  //
    85, 75, 135, 156, 189, 238, 311, 418,
};

// ---------------------------------------------------------------------------------------------
// Command line

constexpr const char* kUsageText =
    "usage: cjpeg-mod [-optimize] [-quality N] [-sample HxV] [-quant-table 0|3] [-progressive|-baseline] FILE";

using toolio::parseInt;

bool parseSample(std::string_view s, Settings& o) {
    auto x = s.find_first_of("xX");
    if (x == std::string_view::npos) return false;
    return parseInt(s.substr(0, x), 1, 4, o.hSample) && parseInt(s.substr(x + 1), 1, 4, o.vSample);
}

Status parseArgs(int argc, char** argv, Settings& o) {
    auto bad = [](std::string what) { return Failure{kUsage, what + "\n" + kUsageText}; };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "-optimize") {
            o.optimize = true;
        } else if (a == "-progressive") {
            o.progressive = true;
        } else if (a == "-baseline") {
            o.progressive = false;
        } else if (a == "-quality" || a == "-sample" || a == "-quant-table") {
            if (!hasValue) return bad("missing value for " + std::string(a));
            std::string_view v = argv[++i];
            bool ok = a == "-quality"  ? parseInt(v, 0, 100, o.quality)
                      : a == "-sample" ? parseSample(v, o)
                                       : parseInt(v, 0, 3, o.quantTable) && (o.quantTable == 0 || o.quantTable == 3);
            if (!ok) return bad("bad value for " + std::string(a) + ": " + std::string(v));
        } else if (a.size() > 1 && a[0] == '-') {
            return bad("unknown option: " + std::string(a));
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            return bad("more than one input file");
        }
    }
    if (o.file.empty()) return bad("no input file");
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// libjpeg glue. libjpeg reports errors by longjmp, so the transcoding runs in one function whose
// own locals are all trivial; buffers and structs belong to the caller.

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onJpegError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Level -1 is a warning: libjpeg met a truncated or corrupt stream and papered over it. The
// re-encoded file would carry the damage and still look like a good, smaller JPEG. Higher levels
// are trace output, not wanted.
void onJpegMessage(j_common_ptr cinfo, int level) {
    if (level < 0) onJpegError(cinfo);
}

// Destination that grows a caller-owned vector, so the buffer is freed on every way out,
// including a longjmp from deep inside the encoder.
struct VectorDestination {
    jpeg_destination_mgr pub;
    Bytes* out;
};

constexpr std::size_t kFirstBlock = 1 << 16;

bool growTo(Bytes& out, std::size_t size) {
    try {
        out.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void initDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
    if (!growTo(*dest->out, kFirstBlock)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest->pub.next_output_byte = dest->out->data();
    dest->pub.free_in_buffer = dest->out->size();
}

boolean emptyDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
    std::size_t used = dest->out->size();  // libjpeg calls this only when the buffer is full
    if (!growTo(*dest->out, used * 2)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest->pub.next_output_byte = dest->out->data() + used;
    dest->pub.free_in_buffer = dest->out->size() - used;
    return TRUE;
}

void termDestination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
    dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);
}

bool startsWith(const jpeg_saved_marker_ptr m, const char* id, unsigned int n) {
    return m->data_length >= n && std::memcmp(m->data, id, n) == 0;
}

// Copied markers are everything libjpeg does not write itself for the new encoding.
bool copyMarker(const jpeg_saved_marker_ptr m) {
    if (m->marker == JPEG_APP0 && startsWith(m, "JFIF", 5)) return false;       // "JFIF\0"
    if (m->marker == JPEG_APP0 + 14 && startsWith(m, "Adobe", 5)) return false;  // colour transform
    return true;
}

// Decodes the input and feeds it row by row to the encoder. False with err->message set.
bool transcode(const Bytes* input, const Settings* s, ErrorManager* err, jpeg_decompress_struct* d,
               jpeg_compress_struct* c, VectorDestination* dest) {
    if (setjmp(err->jump)) return false;
    jpeg_create_decompress(d);
    jpeg_create_compress(c);

    jpeg_mem_src(d, input->data(), static_cast<unsigned long>(input->size()));
    jpeg_save_markers(d, JPEG_COM, 0xFFFF);
    for (int i = 0; i < 16; ++i) jpeg_save_markers(d, JPEG_APP0 + i, 0xFFFF);
    jpeg_read_header(d, TRUE);

    J_COLOR_SPACE space = JCS_RGB;
    if (d->jpeg_color_space == JCS_GRAYSCALE) space = JCS_GRAYSCALE;
    if (d->jpeg_color_space == JCS_CMYK || d->jpeg_color_space == JCS_YCCK) space = JCS_CMYK;
    d->out_color_space = space;
    jpeg_start_decompress(d);

    c->image_width = d->output_width;
    c->image_height = d->output_height;
    c->input_components = d->output_components;
    c->in_color_space = space;
    jpeg_set_defaults(c);  // grey stays grey, RGB becomes YCbCr, CMYK stays CMYK with an Adobe marker
    jpeg_set_quality(c, s->quality, TRUE);
    if (s->quantTable == 3) {
        int scale = jpeg_quality_scaling(s->quality);
        jpeg_add_quant_table(c, 0, kRobidouxTable, scale, TRUE);
        jpeg_add_quant_table(c, 1, kRobidouxTable, scale, TRUE);
    }
    if (s->hSample > 0) {
        // A single component has nothing to subsample against.
        bool single = c->num_components == 1;
        for (int i = 0; i < c->num_components; ++i) {
            c->comp_info[i].h_samp_factor = i == 0 && !single ? s->hSample : 1;
            c->comp_info[i].v_samp_factor = i == 0 && !single ? s->vSample : 1;
        }
    }
    // JFIF only when the input had it: a camera file keeps EXIF as its first marker.
    c->write_JFIF_header = c->write_JFIF_header && d->saw_JFIF_marker;
    if (d->saw_JFIF_marker) {
        c->density_unit = d->density_unit;
        c->X_density = d->X_density;
        c->Y_density = d->Y_density;
    }
    c->optimize_coding = s->optimize ? TRUE : FALSE;
    if (s->progressive) jpeg_simple_progression(c);

    c->dest = &dest->pub;
    jpeg_start_compress(c, TRUE);
    for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next)
        if (copyMarker(m)) jpeg_write_marker(c, m->marker, m->data, m->data_length);

    JSAMPARRAY row = (*d->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE,
                                             d->output_width * d->output_components, 1);
    while (d->output_scanline < d->output_height) {
        jpeg_read_scanlines(d, row, 1);
        jpeg_write_scanlines(c, row, 1);
    }
    jpeg_finish_decompress(d);  // reads on to EOI, so damage after the last row is noticed too
    jpeg_finish_compress(c);
    return true;
}

Status readFile(const std::string& path, Bytes& out) {
    if (auto problem = toolio::readFile(path, out)) return Failure{kReadError, *problem};
    return std::nullopt;
}

Status run(int argc, char** argv) {
    Settings s;
    if (Status st = parseArgs(argc, argv, s)) return st;
    Bytes input;
    if (Status st = readFile(s.file, input)) return st;

    // Zeroed structs are safe to destroy even when creating them failed.
    ErrorManager err{};
    jpeg_decompress_struct d{};
    jpeg_compress_struct c{};
    d.err = jpeg_std_error(&err.pub);
    c.err = &err.pub;
    err.pub.error_exit = onJpegError;
    err.pub.emit_message = onJpegMessage;

    Bytes output;
    VectorDestination dest{};
    dest.out = &output;
    dest.pub.init_destination = initDestination;
    dest.pub.empty_output_buffer = emptyDestination;
    dest.pub.term_destination = termDestination;

    bool ok = transcode(&input, &s, &err, &d, &c, &dest);
    jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&d);
    if (!ok) {
        bool oom = err.pub.msg_code == JERR_OUT_OF_MEMORY;
        return Failure{oom ? kInternal : kRefused, s.file + ": " + err.message};
    }

    if (std::fwrite(output.data(), 1, output.size(), stdout) != output.size() || std::fflush(stdout) != 0)
        return Failure{kWriteError, std::string("can't write to stdout: ") + std::strerror(errno)};
    return std::nullopt;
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
    std::fprintf(stderr, "cjpeg-mod: %s\n", s->message.c_str());
    return s->code;
}
