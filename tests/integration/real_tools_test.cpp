// The server with the project's real tool folder on a folder of generated photos: what can shrink
// shrinks and stays a valid picture with its metadata, what the tools must refuse keeps its
// bytes, restore gives every original back, and the files keep their permission bits and inode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>  // before jpeglib.h

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "harness.hpp"
#include "tests/unit/tools/helpers.hpp"
#include "web_support.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tooltest::Be32;
using tooltest::Bytes;
using tooltest::Concat;
using tooltest::Deflated;
using tooltest::JpegMarker;
using tooltest::PngChunk;
using tooltest::WithChunks;

// A small well-formed ICC profile: the header a camera or editor writes, no tags.
Bytes iccProfile(const char space[4]) {
    Bytes p = Be32({132, 0, 0x02100000});
    p.insert(p.end(), {'m', 'n', 't', 'r'});
    p.insert(p.end(), space, space + 4);
    p.insert(p.end(), {'X', 'Y', 'Z', ' '});
    p.resize(36, 0);  // creation date
    p.insert(p.end(), {'a', 'c', 's', 'p'});
    p.resize(68, 0);  // platform, flags, device, intent
    Bytes d50 = Be32({0xF6D6, 0x10000, 0xD32D});
    p.insert(p.end(), d50.begin(), d50.end());
    p.resize(132, 0);  // creator, id, reserved, tag count 0
    return p;
}

Bytes photoPng(int w, int h, unsigned seed) {
    return tooltest::EncodePng(w, h, PNG_FORMAT_RGB, tooltest::PhotoPixels(w, h, 3, seed));
}

// 16-bit RGB: the photo in the high bytes, noise in the low ones, unfiltered rows.
Bytes photoPng16(int w, int h) {
    Bytes high = tooltest::PhotoPixels(w, h, 3, 7);
    Bytes raw;
    unsigned state = 99;
    for (int y = 0; y < h; ++y) {
        raw.push_back(0);
        for (int i = 0; i < w * 3; ++i) {
            state = state * 1103515245u + 12345u;
            raw.push_back(high[static_cast<size_t>(y) * w * 3 + i]);
            raw.push_back(static_cast<unsigned char>(state >> 16));
        }
    }
    Bytes ihdr = Be32({static_cast<uint32_t>(w), static_cast<uint32_t>(h)});
    ihdr.insert(ihdr.end(), {16, 2, 0, 0, 0});
    return tooltest::AssemblePng({{"IHDR", ihdr}, {"IDAT", Deflated(raw)}, {"IEND", {}}});
}

// Two frames: the default image and one more, shown a tenth of a second each.
Bytes animatedPng(int w, int h) {
    auto frameControl = [&](uint32_t seq) {
        Bytes c = Be32({seq, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0, 0});
        c.insert(c.end(), {0, 1, 0, 10, 0, 0});
        return c;
    };
    std::vector<PngChunk> chunks = tooltest::ParsePng(photoPng(w, h, 3));
    Bytes second = Be32({2});
    for (const PngChunk& c : tooltest::ParsePng(photoPng(w, h, 4)))
        if (c.type == "IDAT") second.insert(second.end(), c.data.begin(), c.data.end());
    auto idat = std::find_if(chunks.begin(), chunks.end(), [](const PngChunk& c) { return c.type == "IDAT"; });
    chunks.insert(idat, {{"acTL", Be32({2, 0})}, {"fcTL", frameControl(0)}});
    chunks.insert(chunks.end() - 1, {{"fcTL", frameControl(1)}, {"fdAT", second}});
    return tooltest::AssemblePng(chunks);
}

Bytes photoJpeg(int w, int h, int components, std::vector<JpegMarker> markers = {}) {
    tooltest::JpegSpec spec;
    spec.width = w;
    spec.height = h;
    spec.components = components;
    spec.quality = 95;
    spec.markers = std::move(markers);
    return tooltest::EncodeJpeg(spec, tooltest::PhotoPixels(w, h, components, 11));
}

// A valid JPEG cut in the middle of its scan data.
Bytes truncatedJpeg() {
    Bytes jpeg = photoJpeg(256, 192, 3);
    const unsigned char sos[] = {0xFF, 0xDA};
    size_t scan = std::search(jpeg.begin(), jpeg.end(), std::begin(sos), std::end(sos)) - jpeg.begin();
    jpeg.resize(scan + (jpeg.size() - scan) / 2);
    return jpeg;
}

std::vector<PngChunk> ancillary(const Bytes& png) {
    std::vector<PngChunk> chunks = tooltest::ParsePng(png);
    std::erase_if(chunks, [](const PngChunk& c) { return (c.type[0] & 0x20) == 0; });
    return chunks;
}

// The EXIF (APP1) and ICC (APP2) segments, in order.
std::vector<JpegMarker> exifAndIcc(const Bytes& jpeg) {
    std::vector<JpegMarker> markers = tooltest::JpegMarkers(jpeg);
    std::erase_if(markers, [](const JpegMarker& m) { return m.code != 0xE1 && m.code != 0xE2; });
    return markers;
}

// The compressed file is the same picture, a palette PNG, with every ancillary chunk kept byte for byte.
void checkPng(const Bytes& original, const Bytes& compressed) {
    ASSERT_FALSE(tooltest::ParsePng(compressed).empty()) << "not a well-formed PNG";
    EXPECT_EQ(ancillary(compressed), ancillary(original));
    tooltest::DecodedPng before = tooltest::DecodePng(original), after = tooltest::DecodePng(compressed);
    ASSERT_TRUE(before.ok) << before.error;
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_TRUE(after.palette);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    EXPECT_LT(tooltest::MeanAbsDiff(before.rgba, after.rgba), 8.0);  // same picture; a mix-up gives tens
    if (original[8 + 8 + 9] == 0) {  // IHDR colour type grey: every pixel stays grey
        bool grey = true;
        for (size_t i = 0; i + 3 < after.rgba.size(); i += 4)
            grey = grey && after.rgba[i] == after.rgba[i + 1] && after.rgba[i] == after.rgba[i + 2];
        EXPECT_TRUE(grey);
    }
}

// The compressed file is the same picture with the same components and its EXIF and ICC segments.
void checkJpeg(const Bytes& original, const Bytes& compressed) {
    EXPECT_EQ(exifAndIcc(compressed), exifAndIcc(original));
    tooltest::DecodedJpeg before = tooltest::DecodeJpeg(original), after = tooltest::DecodeJpeg(compressed);
    ASSERT_TRUE(before.ok) << before.error;
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.warnings, 0);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    EXPECT_EQ(after.components, before.components);
    EXPECT_LT(tooltest::MeanAbsDiff(before.pixels, after.pixels), 10.0);
}

struct Sample {
    std::string name;
    Bytes bytes;
    bool shrinks;  // else the tools refuse it
};

std::vector<Sample> samples() {
    const Bytes exif = tooltest::ReadFile(std::string(FIXTURES_DIR) + "/img/Landscape_6.jpg");
    Bytes iccJpeg = Concat({tooltest::ToBytes(std::string("ICC_PROFILE\0\x01\x01", 14)), iccProfile("RGB ")});
    Bytes iccp = Concat({tooltest::ToBytes(std::string("camera RGB\0", 11)), Bytes{0}, Deflated(iccProfile("RGB "))});
    return {
        {"srgb.png", WithChunks(photoPng(320, 240, 1), "IDAT", {{"sRGB", {0}}}), true},
        {"plain.png", photoPng(256, 192, 2), true},
        {"profile.png",
         WithChunks(WithChunks(photoPng(288, 216, 5), "IDAT",
                               {{"iCCP", iccp}, {"pHYs", Concat({Be32({3780, 3780}), Bytes{1}})}}),
                    "IEND", {{"tEXt", tooltest::ToBytes(std::string("Author\0A. Photographer", 22))}}),
         true},
        {"grey.png", tooltest::EncodePng(240, 160, PNG_FORMAT_GRAY, tooltest::PhotoPixels(240, 160, 1, 6)), true},
        {"deep.png", photoPng16(192, 128), true},
        {"animated.png", animatedPng(192, 128), false},
        {"exif.jpg", exif, true},
        {"icc.jpg", photoJpeg(320, 240, 3, {{0xE2, iccJpeg}}), true},
        {"cmyk.jpg", photoJpeg(256, 192, 4), true},
        {"grey.jpg", photoJpeg(224, 160, 1), true},
        {"truncated.jpg", truncatedJpeg(), false},
    };
}

struct FileState {
    unsigned mode = 0;
    ino_t inode = 0;
};

FileState stateOf(const std::string& path) {
    struct ::stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<unsigned>(st.st_mode & 07777), st.st_ino};
}

TEST(RealTools, CompressKeepsPicturesAndMetadataRefusesDamageAndRestores) {
    harness::TempDir root;
    const std::string images = root / "images";
    std::vector<Sample> all = samples();
    std::map<std::string, Sample> byPath;
    std::map<std::string, FileState> before;
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string path = images + "/" + all[i].name;
        const unsigned mode = i % 2 ? 0604 : 0640;  // neither is what a tool's umask would give
        harness::WriteFile(path, std::string(all[i].bytes.begin(), all[i].bytes.end()), mode);
        ASSERT_EQ(stateOf(path).mode, mode);
        before[path] = stateOf(path);
        byPath[path] = all[i];
    }

    harness::Server server({.binDir = TOOLS_DIR, .cacheDir = root / "cache"});
    webtest::WSClient events(server.Port());
    ASSERT_TRUE(server.WaitForOutput("+++ 127.0.0.1:"));
    auto included = harness::Post(server.Port(), "/include", webtest::PathsBody({images}));
    ASSERT_EQ(included.status, 200u);
    std::map<std::string, std::string> pathOf;  // by ID
    const json::value answer = webtest::ParseJSON(included.body);
    for (const auto& f : answer.at("files").as_array())
        pathOf[std::string(f.at("id").as_string())] = std::string(f.at("path").as_string());
    ASSERT_EQ(pathOf.size(), all.size());

    // One start and one outcome per image.
    ASSERT_TRUE(events.WaitMessages(2 * all.size(), 50s)) << events.Messages().size() << " events\n" << server.Stdout();
    std::map<std::string, json::object> outcome;  // by path
    for (const std::string& m : events.Messages()) {
        json::object o = webtest::ParseJSON(m).as_object();
        if (o.at("event").as_string() != "COMPRESS_START") outcome[pathOf[std::string(o.at("id").as_string())]] = o;
    }

    for (const auto& [path, sample] : byPath) {
        SCOPED_TRACE(sample.name);
        const Bytes now = tooltest::ReadFile(path);
        ASSERT_TRUE(outcome.contains(path));
        const json::object& o = outcome[path];
        if (sample.shrinks) {
            ASSERT_EQ(o.at("event").as_string(), "COMPRESS_SUCCESS") << json::serialize(o);
            EXPECT_EQ(o.at("compressedSize").as_int64(), static_cast<std::int64_t>(now.size()));
            EXPECT_LT(now.size(), sample.bytes.size());
            if (path.ends_with(".png")) checkPng(sample.bytes, now);
            else checkJpeg(sample.bytes, now);
        } else {
            EXPECT_EQ(o.at("event").as_string(), "COMPRESS_FAILED") << json::serialize(o);
            EXPECT_EQ(o.at("error").as_string(), "COMPRESS_FAILED") << json::serialize(o);
            EXPECT_TRUE(now == sample.bytes) << "original bytes not kept";
        }
        EXPECT_EQ(stateOf(path).mode, before[path].mode);
        EXPECT_EQ(stateOf(path).inode, before[path].inode) << "the file was replaced, not rewritten";
    }

    // The two failures are the tools' own refusals, and no successful run wrote to its stderr.
    const std::string log = server.Stdout();
    EXPECT_EQ(webtest::Count(log, "[CMD] "), 2u) << log;
    EXPECT_EQ(webtest::Count(log, "/pngquant-mod : "), 1u);
    EXPECT_EQ(webtest::Count(log, "/cjpeg-mod : "), 1u);
    EXPECT_EQ(webtest::Count(log, "[TOOL] Err"), 0u);

    std::vector<std::string> ids;
    for (const auto& [id, path] : pathOf) ids.push_back(id);
    ASSERT_EQ(harness::Post(server.Port(), "/restore", webtest::IDsBody(ids)).status, 200u);
    for (const auto& [path, sample] : byPath) {
        SCOPED_TRACE(sample.name);
        EXPECT_TRUE(tooltest::ReadFile(path) == sample.bytes) << "original not restored";
        EXPECT_EQ(stateOf(path).mode, before[path].mode);
        EXPECT_EQ(stateOf(path).inode, before[path].inode);
    }
}

}  // namespace
