// cjpeg-mod of the built tool folder, run as the server runs it.
#include <gtest/gtest.h>

#include <cstdio>  // before jpeglib.h

#include <jpeglib.h>

#include <algorithm>

#include "tests/unit/tools/helpers.hpp"

namespace {

using namespace tooltest;

// The option list the tests treat as the server's. It ends with the input path, so transcode uses
// it as given.
std::vector<std::string> serverArgs(const std::string& path) {
    return {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", path};
}

// Big-endian TIFF with one IFD entry, Orientation (0x0112) = 6, behind the EXIF header.
Bytes exifOrientation6() {
    return Bytes{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
}

// A 14-byte header followed by 600 payload bytes; i * 7 wraps when cast to a byte.
Bytes iccProfile() {
    Bytes b = ToBytes(std::string("ICC_PROFILE\0\x01\x01", 14));
    for (int i = 0; i < 600; ++i) b.push_back(static_cast<unsigned char>(i * 7));
    return b;
}

// Two APP1 segments, one APP2, one APP13 and a COM, with EXIF first. The tool must reproduce this
// exact list and order.
std::vector<JpegMarker> cameraMarkers() {
    return {
        {0xE1, exifOrientation6()},
        {0xE2, iccProfile()},
        {0xE1, ToBytes(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x='adobe:ns:meta/'/>", 66))},
        {0xED, ToBytes(std::string("Photoshop 3.0\0" "8BIM", 18))},
        {0xFE, ToBytes("a comment")},
    };
}

// Drops APP0 segments starting with the five bytes "JFIF" plus its terminating NUL. The encoder
// may add such a segment, so the comparisons ignore it.
std::vector<JpegMarker> withoutJfif(std::vector<JpegMarker> markers) {
    std::erase_if(markers, [](const JpegMarker& m) {
        return m.code == 0xE0 && m.data.size() >= 5 && std::equal(m.data.begin(), m.data.begin() + 5, "JFIF");
    });
    return markers;
}

// Scaled as libjpeg scales tables for the quality (jpeg_quality_scaling), clamped to 1..255.
std::array<unsigned, 64> scaled(const std::array<unsigned, 64>& base, int quality) {
    // For example, quality 67 gives scale 200 - 134 = 66, so a base of 16 becomes (1056 + 50) /
    // 100 = 11. Quality 20 gives 5000 / 20 = 250, so 16 becomes 40.
    int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::array<unsigned, 64> out{};
    // The +50 rounds to nearest. The clamp matters for bases above 255 divided down poorly: 418 at
    // quality 20 gives 1045, which clamps to 255.
    for (int i = 0; i < 64; ++i) out[i] = std::clamp((base[i] * scale + 50) / 100, 1u, 255u);
    return out;
}

// The base table the tool is expected to use for -quant-table 3. Some entries exceed 255 and are
// clamped only after scaling.
constexpr std::array<unsigned, 64> kRobidoux = {
    16, 16, 16,  18,  25,  37,  56,  85,  16, 17, 20,  27,  34,  40,  53,  75,
    16, 20, 24,  31,  43,  62,  91,  135, 18, 27, 31,  40,  53,  74,  106, 156,
    25, 34, 43,  53,  69,  94,  131, 189, 37, 40, 62,  74,  94,  124, 169, 238,
    56, 53, 91,  106, 131, 169, 226, 311, 85, 75, 135, 156, 189, 238, 311, 418};

// Luminance table of the JPEG standard (Annex K).
constexpr std::array<unsigned, 64> kStandardLuma = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// Each test gets its own TempDir, which is deleted with the fixture.
class CjpegModTest : public testing::Test {
protected:
    // Writes the JPEG, runs the tool on it and expects a clean success.
    Bytes transcode(const Bytes& jpeg, const std::vector<std::string>& options = {}) {
        std::string path = dir.File("in.jpg");
        WriteFile(path, jpeg);
        // Custom options get the path appended; the server's list already ends with it.
        std::vector<std::string> args = options.empty() ? serverArgs(path) : options;
        if (!options.empty()) args.push_back(path);
        // The tool writes its result to stdout, so the output JPEG is r.out.
        RunResult r = RunTool("cjpeg-mod", args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(path), jpeg);  // the tool only reads its input
        return ToBytes(r.out);
    }

    TempDir dir;
};

TEST_F(CjpegModTest, CopiesAppAndComMarkersByteForByte) {
    for (bool jfif : {true, false}) {
        SCOPED_TRACE(jfif ? "with JFIF" : "camera style, EXIF first");
        JpegSpec spec;
        spec.jfif = jfif;
        spec.markers = cameraMarkers();
        Bytes input = EncodeJpeg(spec, PhotoPixels(spec.width, spec.height, 3));
        Bytes output = transcode(input);

        // The tool copies APPn and COM segments in order, compared here with the input's and with
        // the fixed list.
        EXPECT_EQ(withoutJfif(JpegMarkers(output)), withoutJfif(JpegMarkers(input)));
        EXPECT_EQ(withoutJfif(JpegMarkers(output)), cameraMarkers());
        DecodedJpeg decoded = DecodeJpeg(output);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.warnings, 0);
        // The output has a JFIF header only when the input had one.
        EXPECT_EQ(decoded.jfif, jfif);
    }
}

// Each case lists the colour space stored in the input and the one the output must carry. RGB is
// expected as YCbCr and YCCK as CMYK, while the component count and pixels stay close.
TEST_F(CjpegModTest, KeepsColourModelSizeAndPicture) {
    struct Case {
        const char* name;
        int components;
        J_COLOR_SPACE inFile;
        J_COLOR_SPACE expected;
    };
    const Case cases[] = {
        {"grey", 1, JCS_GRAYSCALE, JCS_GRAYSCALE},
        {"YCbCr", 3, JCS_YCbCr, JCS_YCbCr},
        {"RGB", 3, JCS_RGB, JCS_YCbCr},
        {"CMYK", 4, JCS_CMYK, JCS_CMYK},
        {"YCCK", 4, JCS_YCCK, JCS_CMYK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegSpec spec;
        spec.width = 67;  // not a multiple of the block size
        spec.height = 45;
        spec.components = c.components;
        spec.jpegSpace = c.inFile;
        spec.quality = 95;
        Bytes pixels = PhotoPixels(spec.width, spec.height, c.components);
        Bytes input = EncodeJpeg(spec, pixels);
        DecodedJpeg in = DecodeJpeg(input);
        ASSERT_TRUE(in.ok) << in.error;

        DecodedJpeg out = DecodeJpeg(transcode(input));
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.warnings, 0);
        EXPECT_EQ(out.width, spec.width);
        EXPECT_EQ(out.height, spec.height);
        EXPECT_EQ(out.components, c.components);
        EXPECT_EQ(out.jpegSpace, c.expected);
        EXPECT_EQ(out.adobe, c.components == 4);  // CMYK needs libjpeg's Adobe marker
        // At quality 95 on both sides, the average per-sample error must stay below 4 out of 255.
        EXPECT_LT(MeanAbsDiff(in.pixels, out.pixels), 4.0);
    }
}

TEST_F(CjpegModTest, OptionsShapeTheEncoding) {
    JpegSpec spec;
    spec.hSample = 2;
    spec.vSample = 2;
    // The input uses 2x2 luma sampling, so a 1x1 or 2x1 result proves the tool resampled.
    Bytes input = EncodeJpeg(spec, PhotoPixels(spec.width, spec.height, 3));
    struct Case {
        std::vector<std::string> options;  // empty: the server's
        bool progressive;
        int hSample, vSample;
        std::array<unsigned, 64> luma, chroma;
    };
    // An all-zero chroma table means the chroma table is not checked, as with the -quant-table 0
    // case.
    const Case cases[] = {
        {{}, true, 1, 1, scaled(kRobidoux, 67), scaled(kRobidoux, 67)},
        {{"-baseline", "-quality", "67", "-sample", "2x1", "-quant-table", "0"}, false, 2, 1,
         scaled(kStandardLuma, 67), {}},
        {{"-progressive", "-quality", "20", "-sample", "2x2", "-quant-table", "3"}, true, 2, 2,
         scaled(kRobidoux, 20), scaled(kRobidoux, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        DecodedJpeg out = DecodeJpeg(transcode(input, c.options));
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.progressive, c.progressive);
        EXPECT_EQ(out.hSample, c.hSample);
        EXPECT_EQ(out.vSample, c.vSample);
        EXPECT_EQ(out.quant0, c.luma);
        if (c.chroma != std::array<unsigned, 64>{}) {
            EXPECT_EQ(out.quant1, c.chroma);
        }
    }
}

TEST_F(CjpegModTest, ShrinksAHighQualityPhotoAtQuality67) {
    JpegSpec spec;
    spec.width = 256;
    spec.height = 192;
    spec.quality = 95;
    Bytes input = EncodeJpeg(spec, PhotoPixels(spec.width, spec.height, 3));
    Bytes output = transcode(input);
    EXPECT_LT(output.size(), input.size());
}

TEST_F(CjpegModTest, RefusesDamagedInputWithNothingOnStdout) {
    JpegSpec spec;
    spec.width = 128;
    spec.height = 96;
    spec.markers = cameraMarkers();
    const Bytes good = EncodeJpeg(spec, PhotoPixels(spec.width, spec.height, 3));
    Bytes marker = good;  // a stray marker in the middle of the entropy-coded data
    // Writes an FF D9 pair three quarters into the file, inside the scan data for this size.
    marker[good.size() * 3 / 4] = 0xFF;
    marker[good.size() * 3 / 4 + 1] = 0xD9;
    struct Case {
        const char* name;
        Bytes input;
    };
    // Each damaged input must make the tool fail, report on stderr and write no partial JPEG to
    // stdout.
    const Case cases[] = {
        {"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() * 2 / 3))},
        {"no EOI", Bytes(good.begin(), good.end() - 2)},
        {"stray marker in the scan", marker},
        {"not a JPEG", ToBytes("\x89PNG\r\n\x1a\n and so on")},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.File("bad.jpg");
        WriteFile(path, c.input);
        RunResult r = RunTool("cjpeg-mod", serverArgs(path));
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
}

TEST_F(CjpegModTest, CommandLineErrors) {
    std::string path = dir.File("in.jpg");
    WriteFile(path, EncodeJpeg(JpegSpec{}, PhotoPixels(64, 48, 3)));
    // Cases: a missing file argument, quality out of range, an unsupported table number, a zero or
    // malformed sampling factor, an unknown option, two input files and a nonexistent input.
    const std::vector<std::string> cases[] = {
        {"-optimize", "-quality", "67"},                // no file
        {"-optimize", "-quality", "101", path},
        {"-quality", "67", "-quant-table", "5", path},  // only tables 0 and 3
        {"-sample", "0x1", path},
        {"-sample", "2", path},
        {"-scale", "1/2", path},
        {path, path},
        {dir.File("missing.jpg")},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        RunResult r = RunTool("cjpeg-mod", args);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
}

}  // namespace
