/*
 * Models a PNG chunk as spans over bytes someone else owns, with small arrays of its own backing
 * the length and CRC fields once they are rebuilt. It also walks a file's chunks looking for
 * colour-profile chunks, and it encodes an Image as a PNG in memory. SetType and SetData mark a
 * chunk dirty: CRC() recomputes the checksum and clears the mark, while Bytes() puts a fresh
 * checksum into its output and leaves the chunk as it was. For encoding, PNGImageToBytes checks
 * the buffer, writePNG drives libpng under setjmp, onWrite batches the output into a 4096-byte
 * buffer, and a final flush appends whatever is left.
 */
#include "app/util/img/png_meta.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <png.h>
#include <zlib.h>

#include "app/log/gofmt.hpp"
#include "app/util/util.hpp"

namespace img {
namespace {

// The caller must supply at least four bytes; for example 00 00 00 0D reads as 13.
std::uint32_t readBE32(std::span<const std::uint8_t> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

void writeBE32(std::array<std::uint8_t, 4>& out, std::uint32_t v) {
    out = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
           static_cast<std::uint8_t>(v)};
}

// Chunks that carry colour information of their own.
const std::vector<std::string> kProfileTypes = {"sRGB", "gAMA", "iCCP"};

}  // namespace

// Copying the arrays alone would leave dataLength_ or crc_ pointing at the other chunk's arrays,
// so views of them are moved to this chunk's own copies.
PNGChunk& PNGChunk::operator=(const PNGChunk& other) {
    if (this == &other) return *this;
    data_ = other.data_;
    typ_ = other.typ_;
    dirty_ = other.dirty_;
    ownLength_ = other.ownLength_;
    ownCrc_ = other.ownCrc_;
    // Fields the other chunk made itself must point at this chunk's copies.
    dataLength_ = other.dataLength_.data() == other.ownLength_.data() ? std::span<const std::uint8_t>(ownLength_)
                                                                       : other.dataLength_;
    crc_ = other.crc_.data() == other.ownCrc_.data() ? std::span<const std::uint8_t>(ownCrc_) : other.crc_;
    return *this;
}

std::string PNGChunk::TypeName() const { return std::string(typ_.begin(), typ_.end()); }

// Only the length is checked, not the characters, and the span is stored without a copy, so the
// caller's bytes must stay alive.
util::Error PNGChunk::SetType(std::span<const std::uint8_t> t) {
    if (t.size() > 4) return util::Error("type too long");
    if (t.size() < 4) return util::Error("type too short");
    typ_ = t;
    dirty_ = true;
    return {};
}

// The length field is rebuilt from d.size() as 32-bit big-endian in ownLength_, so the chunk no
// longer views the parsed length bytes.
void PNGChunk::SetData(std::span<const std::uint8_t> d) {
    data_ = d;
    writeBE32(ownLength_, static_cast<std::uint32_t>(d.size()));
    dataLength_ = ownLength_;
    dirty_ = true;
}

// Covers the type and the data but not the length field; the first call gives zlib's starting CRC
// value.
std::uint32_t PNGChunk::computeCRC() const {
    uLong crc = crc32_z(0L, Z_NULL, 0);
    crc = crc32_z(crc, typ_.data(), typ_.size());
    crc = crc32_z(crc, data_.data(), data_.size());
    return static_cast<std::uint32_t>(crc);
}

// A chunk changed by SetData or SetType keeps its old stored CRC until CRC() or RefreshCRC runs,
// so it reads as invalid until then.
bool PNGChunk::IsValid() const { return crc_.size() == 4 && computeCRC() == readBE32(crc_); }

// The checksum is computed lazily, only when a change has marked the chunk dirty.
std::span<const std::uint8_t> PNGChunk::CRC() {
    if (dirty_) {
        RefreshCRC();
        dirty_ = false;
    }
    return crc_;
}

void PNGChunk::RefreshCRC() {
    writeBE32(ownCrc_, computeCRC());
    crc_ = ownCrc_;
}

std::vector<std::uint8_t> PNGChunk::Bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(dataLength_.size() + typ_.size() + data_.size() + 4);
    out.insert(out.end(), dataLength_.begin(), dataLength_.end());
    out.insert(out.end(), typ_.begin(), typ_.end());
    out.insert(out.end(), data_.begin(), data_.end());
    if (dirty_) {  // fresh CRC for the output only; the chunk itself is left as it is
        std::array<std::uint8_t, 4> crc{};
        writeBE32(crc, computeCRC());
        out.insert(out.end(), crc.begin(), crc.end());
    } else {
        out.insert(out.end(), crc_.begin(), crc_.end());
    }
    return out;
}

std::string PNGChunk::String() const {
    return fmt::format("<{} {{{}}} {}>", TypeName(), data_.size(), logging::GoBytes(data_));
}

// A chunk is 4 length bytes, 4 type bytes, the data and 4 CRC bytes, 12 + length in all; IHDR with
// length 13 needs 25 bytes. Extra bytes after it are allowed, and every span views buffer.
util::Result<PNGChunk> ParsePNGChunk(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < 4) return {{}, util::Error("LEN ERROR")};
    // 64-bit sum: a length near 2^32 must not wrap around.
    const std::uint64_t length = readBE32(buffer);
    if (buffer.size() < 12 + length) return {{}, util::Error("LEN ERROR")};
    PNGChunk c;
    c.dataLength_ = buffer.subspan(0, 4);
    c.typ_ = buffer.subspan(4, 4);
    c.data_ = buffer.subspan(8, length);
    c.crc_ = buffer.subspan(8 + length, 4);
    return {c, {}};
}

bool PNGExistColorProfile(std::span<const std::uint8_t> fileBytes) {
    size_t pos = 8;  // past the signature, which is not compared
    // With two or three bytes left, ParsePNGChunk reports LEN ERROR and the answer is false.
    while (pos < fileBytes.size() && fileBytes.size() - pos >= 2) {
        auto [chunk, err] = ParsePNGChunk(fileBytes.subspan(pos));
        if (err) return false;
        // Length() is data size plus 12, so pos lands on the next chunk's length field; after IHDR
        // it moves from 8 to 33.
        pos += chunk.Length();
        if (util::StringInSlice(chunk.TypeName(), kProfileTypes)) return true;  // the walk goes on past IEND
    }
    return false;
}

namespace {

// Output side of the encoder: a 4096-byte write buffer in front of the growing result.
struct PngSink {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 4096> buffer;
    size_t used = 0;
    char error[256] = "";

    // Appends only the used part of the buffer and then starts it over empty.
    void flush() {
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
        used = 0;
    }
};

[[noreturn]] void onWriteError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->error, sizeof sink->error, "%s", message ? message : "unknown error");
    png_longjmp(png, 1);
}

void onWriteWarning(png_structp, png_const_charp) {}

// Copies the data into the buffer, flushing each time it fills; a write larger than 4096 bytes
// passes through in several rounds.
void onWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool failed = false;
    try {  // no exception may cross libpng's frames
        while (length > 0) {
            if (sink->used == sink->buffer.size()) sink->flush();
            size_t n = std::min(length, sink->buffer.size() - sink->used);
            std::memcpy(sink->buffer.data() + sink->used, data, n);
            sink->used += n;
            data += n;
            length -= n;
        }
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    // png_error jumps out of libpng, so it is called only after the catch handler has finished.
    if (failed) png_error(png, "out of memory");
}

// The sink is memory, drained by PNGImageToBytes after writing, so there is nothing to flush here.
void onFlush(png_structp) {}

// The alpha byte is the last one of each pixel, at indices 3, 7, 11 and so on for RGBA. An empty
// pixel buffer counts as opaque.
bool hasOpaqueAlpha(const Image& image) {
    if (image.channels != 2 && image.channels != 4) return false;
    const size_t step = static_cast<size_t>(image.channels);
    for (size_t i = step - 1; i < image.pixels.size(); i += step)
        if (image.pixels[i] != 0xFF) return false;
    return true;
}

// Holds no object with a destructor, so libpng's error jump skips no cleanup.
bool writePNG(png_structp png, png_infop info, const Image& image, bool dropAlpha, std::uint8_t* rowBuffer) {
    if (setjmp(png_jmpbuf(png))) return false;
    // Indexed by output channel count minus one, so dropping alpha turns RGBA into RGB and
    // grey+alpha into grey.
    static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
    const int outChannels = dropAlpha ? image.channels - 1 : image.channels;
    png_set_IHDR(png, info, image.width, image.height, 8, kTypes[outChannels - 1], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t inRow = static_cast<size_t>(image.width) * static_cast<size_t>(image.channels);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.pixels.data() + inRow * y;
        // Copies the colour bytes of each pixel; the row buffer of width*3 bytes holds both the
        // 3-byte and the 1-byte cases.
        if (dropAlpha) {
            const int colours = outChannels;
            std::uint8_t* o = rowBuffer;
            for (std::uint32_t x = 0; x < image.width; ++x, row += image.channels)
                for (int c = 0; c < colours; ++c) *o++ = row[c];
            row = rowBuffer;
        }
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> PNGImageToBytes(const Image& image) {
    // The buffer must be exactly width*height*channels bytes; for example 2x3 RGB needs 18.
    if (image.channels < 1 || image.channels > 4 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * static_cast<size_t>(image.channels))
        return {{}, util::Error("png: invalid image buffer")};

    PngSink sink;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onWriteError, onWriteWarning);
    if (!png) return {{}, util::Error("png: out of memory")};
    png_infop info = png_create_info_struct(png);
    struct Guard {
        png_structp& png;
        png_infop& info;
        // Runs on every return, including the error jump out of writePNG; info may still be null
        // here.
        ~Guard() { png_destroy_write_struct(&png, info ? &info : nullptr); }
    } guard{png, info};
    if (!info) return {{}, util::Error("png: out of memory")};
    png_set_write_fn(png, &sink, onWrite, onFlush);

    // A preview without transparency is smaller without its alpha channel.
    const bool dropAlpha = hasOpaqueAlpha(image);
    std::vector<std::uint8_t> rowBuffer(dropAlpha ? static_cast<size_t>(image.width) * 3 : 0);
    if (!writePNG(png, info, image, dropAlpha, rowBuffer.data())) return {{}, util::Error(std::string("png: ") + sink.error)};
    // Without this, up to the last 4096 bytes of the file would stay in the buffer and never reach
    // the result.
    sink.flush();
    return {std::move(sink.out), {}};
}

}  // namespace img
