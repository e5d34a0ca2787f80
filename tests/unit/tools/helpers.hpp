// Helpers for the optimizer-tool tests: run a tool of the built tool folder, and make and
// inspect small PNG and JPEG files in memory.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tooltest {

using Bytes = std::vector<unsigned char>;

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
Bytes ToBytes(const std::string& s);
Bytes Be32(std::initializer_list<std::uint32_t> values);  // each value as 4 big-endian bytes
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Deflated(const Bytes& data);  // a zlib stream

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs TOOLS_DIR/<name> (or <name> itself when absolute) with args, no stdin, both streams captured.
RunResult RunTool(const std::string& name, const std::vector<std::string>& args);

// Deterministic "photo": smooth gradients with a little noise, so it neither compresses to
// nothing nor is pure noise. channels 1, 3 or 4.
Bytes PhotoPixels(int width, int height, int channels, unsigned seed = 1);
// Pure noise, RGBA: far more colours than a palette can hold.
Bytes NoisePixels(int width, int height, unsigned seed = 1);

// ---- PNG ----

struct PngChunk {
    std::string type;
    Bytes data;
    bool operator==(const PngChunk&) const = default;
};

Bytes ChunkBytes(const PngChunk& c);  // length, type, data, CRC
Bytes AssemblePng(const std::vector<PngChunk>& chunks);
// Chunks of a well-formed PNG with correct CRCs; empty when it isn't one.
std::vector<PngChunk> ParsePng(const Bytes& png);
// The PNG with extra chunks inserted before the first chunk of type `before`.
Bytes WithChunks(const Bytes& png, const std::string& before, const std::vector<PngChunk>& extra);

// 8-bit PNG with only critical chunks. format: PNG_FORMAT_RGB, _RGBA, _GRAY, or _RGB_COLORMAP
// (a palette built from the distinct pixel colours, at most 256).
Bytes EncodePng(int width, int height, unsigned format, const Bytes& pixels);

struct DecodedPng {
    bool ok = false;
    std::string error;
    unsigned width = 0;
    unsigned height = 0;
    bool palette = false;
    unsigned paletteSize = 0;
    Bytes rgba;
};
DecodedPng DecodePng(const Bytes& png);

// ---- JPEG ----

struct JpegMarker {
    int code;  // 0xE0..0xEF APPn, 0xFE COM
    Bytes data;
    bool operator==(const JpegMarker&) const = default;
};

struct JpegSpec {
    int width = 64;
    int height = 48;
    int components = 3;  // 1 grey, 3 RGB, 4 CMYK
    int jpegSpace = 0;   // J_COLOR_SPACE written to the file; 0 for libjpeg's default
    int quality = 90;
    bool jfif = true;
    int hSample = 1;  // of the first component
    int vSample = 1;
    std::vector<JpegMarker> markers;
};
Bytes EncodeJpeg(const JpegSpec& spec, const Bytes& pixels);

struct DecodedJpeg {
    bool ok = false;
    std::string error;
    int warnings = 0;
    int width = 0;
    int height = 0;
    int components = 0;
    int jpegSpace = 0;  // J_COLOR_SPACE of the file
    bool progressive = false;
    bool jfif = false;
    bool adobe = false;
    int hSample = 0;  // first component
    int vSample = 0;
    std::array<unsigned, 64> quant0{};  // natural order
    std::array<unsigned, 64> quant1{};  // zeros when the file has no table 1
    Bytes pixels;  // grey, RGB or CMYK
};
DecodedJpeg DecodeJpeg(const Bytes& jpeg);

// APPn and COM markers from the start of the file up to the first SOS, in order.
std::vector<JpegMarker> JpegMarkers(const Bytes& jpeg);

// Mean absolute difference of two equally long sample arrays.
double MeanAbsDiff(const Bytes& a, const Bytes& b);

}  // namespace tooltest
