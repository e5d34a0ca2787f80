/*
 * Tests img::ThumbnailSize and img::MakeThumbnail. MakeThumbnail decodes a PNG or JPEG file and
 * scales it so neither side exceeds 400 pixels. kSizes pairs input sizes with expected sizes, both
 * for the size rule alone and for real files written by the imgtest helpers and read through each
 * decoder. Other tests check decoded colour types at fixture pixels and that interlaced PNGs match
 * plain ones. They also check that resampling keeps solid colours, alpha-bordered colours and
 * sharp edges, and cover JPEG colour spaces, error text prefixes and repeat results across
 * threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/util/img/img.hpp"
#include "img_helpers.hpp"

namespace {

using imgtest::Fixture;
using imgtest::PixelVec;

struct Size {
    std::uint32_t w, h;
};

// Sizes with both sides at most 400 are kept as they are, such as 400x400 and 17x3. Otherwise the
// longer side becomes 400 and the shorter scales with it: 300x1000 gives 120x400 and 4000x3000
// gives 400x300. The fractional cases 999x1000 and 401x1 land on 400x400 and 400x1.
const std::vector<std::pair<Size, Size>> kSizes = {
    {{1000, 500}, {400, 200}}, {{500, 1000}, {200, 400}}, {{300, 1000}, {120, 400}}, {{4000, 3000}, {400, 300}},
    {{3000, 4000}, {300, 400}}, {{400, 401}, {399, 400}}, {{999, 1000}, {400, 400}}, {{401, 1}, {400, 1}},
    {{1, 1000}, {1, 400}},      {{400, 400}, {400, 400}}, {{17, 3}, {17, 3}},
};

TEST(ThumbnailSize, Rule) {
    for (const auto& [in, want] : kSizes) {
        std::uint32_t w = 0, h = 0;
        // Results come back through the two out parameters.
        img::ThumbnailSize(in.w, in.h, w, h);
        EXPECT_EQ(w, want.w) << in.w << "x" << in.h;
        EXPECT_EQ(h, want.h) << in.w << "x" << in.h;
    }
}

// The size of real thumbnails, through both decoders (JPEG takes the DCT-scaled path).
TEST(MakeThumbnail, SizeTable) {
    imgtest::TempDir dir;
    for (const auto& [in, want] : kSizes) {
        for (bool jpeg : {false, true}) {
            SCOPED_TRACE(testing::Message() << in.w << "x" << in.h << (jpeg ? " jpeg" : " png"));
            const std::string path = dir / (jpeg ? "t.jpg" : "t.png");
            // Single-channel grey of value 90. Only the size and pixel count are checked, and each
            // case overwrites the same file name.
            if (jpeg) imgtest::WriteJPEG(path, in.w, in.h, 1, imgtest::Solid({90}));
            else imgtest::WritePNG(path, in.w, in.h, 1, imgtest::Solid({90}));
            auto [thumb, err] = img::MakeThumbnail(path);
            ASSERT_FALSE(err) << err.Message();
            EXPECT_EQ(thumb.width, want.w);
            EXPECT_EQ(thumb.height, want.h);
            EXPECT_EQ(thumb.channels, 1);
            ASSERT_EQ(thumb.pixels.size(), size_t{want.w} * want.h);
        }
    }
}

// 400x400 is right at the limit, so nothing is resampled and every sampled pixel must match the
// pattern exactly. Samples are taken every 37 rows and 41 columns.
TEST(MakeThumbnail, SmallImageComesBackAsDecoded) {
    imgtest::TempDir dir;
    auto pattern = [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x * 7 + y);
        p[1] = static_cast<std::uint8_t>(y * 3);
        p[2] = static_cast<std::uint8_t>(x ^ y);
    };
    imgtest::WritePNG(dir / "small.png", 400, 400, 3, pattern);
    auto [thumb, err] = img::MakeThumbnail(dir / "small.png");
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(thumb.width, 400u);
    ASSERT_EQ(thumb.height, 400u);
    ASSERT_EQ(thumb.channels, 3);
    for (std::uint32_t y = 0; y < 400; y += 37)
        for (std::uint32_t x = 0; x < 400; x += 41) {
            std::uint8_t want[3];
            pattern(x, y, want);
            ASSERT_EQ(PixelVec(thumb, x, y), std::vector<int>(want, want + 3)) << x << "," << y;
        }
}

// PngSuite images decoded as stored (no gamma applied), checked at a few known pixels.
TEST(MakeThumbnail, PngColourTypes) {
    struct Case {
        std::string file;
        int channels;
        std::vector<std::vector<int>> pixels;  // at (0,0) (31,0) (5,17) (31,31) (16,16)
    };
    // The expected channel counts show 16-bit samples coming back as bytes, palettes expanded to
    // RGB, and tRNS adding an alpha channel. All the fixtures are 32x32.
    const std::vector<Case> cases = {
        {"basn0g16.png", 1, {{0}, {186}, {79}, {1}, {175}}},  // 16-bit grey
        {"basn6a16.png", 4, {{255, 255, 0, 0}, {0, 255, 0, 0}, {255, 109, 0, 82}, {0, 0, 255, 0}, {0, 0, 255, 247}}},
        {"basn3p04.png", 3, {{255, 0, 0}, {0, 255, 153}, {34, 255, 0}, {255, 0, 187}, {0, 255, 255}}},  // 4-bit palette
        {"ftbbn3p08.png", 4,  // palette + tRNS
         {{255, 255, 255, 0}, {255, 255, 255, 0}, {0, 177, 0, 255}, {255, 255, 255, 0}, {158, 158, 158, 255}}},
        {"ftbbn0g04.png", 2, {{255, 0}, {255, 0}, {102, 255}, {255, 0}, {153, 255}}},  // 4-bit grey + tRNS
        {"basn4a08.png", 2, {{255, 0}, {255, 255}, {115, 41}, {0, 255}, {123, 131}}},
        {"basn2c08.png", 3, {{255, 255, 255}, {255, 255, 224}, {218, 255, 255}, {0, 0, 0}, {239, 255, 255}}},
    };
    const Size where[] = {{0, 0}, {31, 0}, {5, 17}, {31, 31}, {16, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto [thumb, err] = img::MakeThumbnail(Fixture(c.file));
        ASSERT_FALSE(err) << err.Message();
        ASSERT_EQ(thumb.width, 32u);
        ASSERT_EQ(thumb.height, 32u);
        ASSERT_EQ(thumb.channels, c.channels);
        for (size_t i = 0; i < c.pixels.size(); ++i)
            EXPECT_EQ(PixelVec(thumb, where[i].w, where[i].h), c.pixels[i]) << where[i].w << "," << where[i].h;
    }
}

// Each interlaced twin has the same name with an "i" in front and must decode byte for byte like
// the plain file.
TEST(MakeThumbnail, InterlacedPngMatchesPlain) {
    for (const char* name : {"basn6a16.png", "basn3p04.png"}) {
        auto plain = img::MakeThumbnail(Fixture(name));
        auto inter = img::MakeThumbnail(Fixture(std::string("i") + name));
        ASSERT_FALSE(plain.err || inter.err) << name;
        EXPECT_EQ(inter.value.channels, plain.value.channels) << name;
        EXPECT_EQ(inter.value.pixels, plain.value.pixels) << name;
    }
}

// Colour stays exact through the filter; with alpha, pixels next to transparent ones keep their
// colour instead of darkening (the colour is filtered premultiplied).
TEST(MakeThumbnail, SolidColourSurvivesResampling) {
    imgtest::TempDir dir;
    const std::vector<std::uint8_t> colour = {200, 100, 50};
    // Transparent black border of 101 pixels around a solid centre.
    auto framed = [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        // The solid centre spans x 101 to 898 and y 101 to 498.
        const bool inside = x > 100 && x < 899 && y > 100 && y < 499;
        p[0] = inside ? 200 : 0;
        p[1] = inside ? 100 : 0;
        p[2] = inside ? 50 : 0;
        p[3] = inside ? 255 : 0;
    };
    struct Case {
        std::string name;
        bool interlaced;
        int channels;
        imgtest::PixelFn pixel;
    };
    const std::vector<Case> cases = {
        {"rgb.png", false, 3, imgtest::Solid(colour)},
        {"rgb-interlaced.png", true, 3, imgtest::Solid(colour)},
        {"rgba-half.png", false, 4, imgtest::Solid({200, 100, 50, 128})},
        {"rgba-framed.png", false, 4, framed},
        {"ga-half.png", false, 2, imgtest::Solid({77, 10})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 1000x600 becomes 400x240, a factor of 2.5 on both sides.
        imgtest::WritePNG(dir / c.name, 1000, 600, c.channels, c.pixel, c.interlaced);
        auto [thumb, err] = img::MakeThumbnail(dir / c.name);
        ASSERT_FALSE(err) << err.Message();
        ASSERT_EQ(thumb.width, 400u);
        ASSERT_EQ(thumb.height, 240u);
        ASSERT_EQ(thumb.channels, c.channels);
        int visible = 0, edge = 0;
        for (std::uint32_t y = 0; y < thumb.height; ++y)
            for (std::uint32_t x = 0; x < thumb.width; ++x) {
                const std::uint8_t* p = imgtest::PixelAt(thumb, x, y);
                std::uint8_t want[4];
                // The source pixel under the thumbnail position gives the expected value. Solid
                // cases use it directly; the framed case uses it only for its alpha.
                c.pixel(x * 1000 / 400, y * 600 / 240, want);
                // An even channel count means the last channel is alpha. A fully transparent pixel
                // is skipped because its colour carries nothing.
                if (c.channels % 2 == 0 && p[c.channels - 1] == 0) continue;  // fully transparent
                ++visible;
                if (c.channels == 4 && p[3] != 255) ++edge;
                // Only the framed edge pixels may round by one after unpremultiplying.
                const int tolerance = (c.channels == 4 && p[3] != 255) ? 1 : 0;
                for (int ch = 0; ch < (c.channels % 2 == 0 ? c.channels - 1 : c.channels); ++ch)
                    ASSERT_NEAR(p[ch], c.name == "rgba-framed.png" ? colour[ch] : want[ch], tolerance)
                        << x << "," << y << " alpha " << int(p[c.channels - 1]);
                // Alpha must match exactly, except in the framed case, where edge pixels blend.
                if (c.name != "rgba-framed.png" && c.channels % 2 == 0) {
                    ASSERT_EQ(p[c.channels - 1], want[c.channels - 1]) << x << "," << y;
                }
            }
        EXPECT_GT(visible, 0);
        if (c.name == "rgba-framed.png") {
            EXPECT_GT(edge, 0) << "the frame must produce partly transparent pixels";
        }
    }
}

// The red-blue boundary at source x 500 falls at thumbnail x 200. Pixels 195 and 204 must already
// be pure, so the filter spreads the edge over only a few output pixels. Pixel 199, next to the
// boundary, must mix both colours.
TEST(MakeThumbnail, FilterKeepsEdgesLocal) {
    imgtest::TempDir dir;
    auto halves = [](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
        p[0] = x < 500 ? 255 : 0;
        p[1] = 0;
        p[2] = x < 500 ? 0 : 255;
    };
    imgtest::WritePNG(dir / "halves.png", 1000, 500, 3, halves);
    auto [thumb, err] = img::MakeThumbnail(dir / "halves.png");
    ASSERT_FALSE(err) << err.Message();
    for (std::uint32_t y : {0u, 100u, 199u}) {
        EXPECT_EQ(PixelVec(thumb, 0, y), (std::vector<int>{255, 0, 0}));
        EXPECT_EQ(PixelVec(thumb, 195, y), (std::vector<int>{255, 0, 0}));
        EXPECT_EQ(PixelVec(thumb, 204, y), (std::vector<int>{0, 0, 255}));
        EXPECT_EQ(PixelVec(thumb, 399, y), (std::vector<int>{0, 0, 255}));
        const auto mid = PixelVec(thumb, 199, y);  // the boundary blends
        EXPECT_GT(mid[0], 100);
        EXPECT_GT(mid[2], 10);
    }
}

TEST(MakeThumbnail, JpegColourSpaces) {
    imgtest::TempDir dir;
    struct Case {
        std::string name;
        int components;
        bool ycck;
        std::vector<std::uint8_t> stored;
        int channels;
        std::vector<int> want;
    };
    // Each 4-component JPEG decodes to 3 RGB channels. The tolerance of 3 allows for lossy coding
    // at quality 95.
    const std::vector<Case> cases = {
        {"grey.jpg", 1, false, {128}, 1, {128}},
        {"rgb.jpg", 3, false, {200, 100, 50}, 3, {200, 100, 50}},
        // Adobe CMYK is stored inverted: 255 means no ink. C=0 M=255 Y=255 K=0 of ink is red.
        {"cmyk.jpg", 4, false, {255, 0, 0, 255}, 3, {255, 0, 0}},
        {"ycck.jpg", 4, true, {255, 0, 0, 255}, 3, {255, 0, 0}},
        {"cmyk-grey.jpg", 4, false, {255, 255, 255, 128}, 3, {128, 128, 128}},
    };
    for (const auto& c : cases) {
        // 64x48 is under the limit and comes back as decoded, while 1000x750 goes through DCT
        // scaling and the filter.
        for (Size size : {Size{64, 48}, Size{1000, 750}}) {  // as decoded, and DCT-scaled + filtered
            SCOPED_TRACE(testing::Message() << c.name << " " << size.w);
            const std::string path = dir / c.name;
            imgtest::WriteJPEG(path, size.w, size.h, c.components, imgtest::Solid(c.stored), c.ycck, 95);
            auto [thumb, err] = img::MakeThumbnail(path);
            ASSERT_FALSE(err) << err.Message();
            ASSERT_EQ(thumb.channels, c.channels);
            // The first corner, the centre and the last corner are checked.
            for (auto [x, y] : {Size{0, 0}, Size{thumb.width / 2, thumb.height / 2}, Size{thumb.width - 1, thumb.height - 1}}) {
                auto got = PixelVec(thumb, x, y);
                for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 3) << x << "," << y;
            }
        }
    }
}

TEST(MakeThumbnail, JpegOrientationTagIsNotApplied) {
    // Stored 1200x1800 with EXIF orientation 6 (would display as 1800x1200).
    auto [thumb, err] = img::MakeThumbnail(Fixture("Landscape_6.jpg"));
    ASSERT_FALSE(err) << err.Message();
    // The expected size keeps the stored height as the longer side.
    EXPECT_EQ(thumb.width, 266u);
    EXPECT_EQ(thumb.height, 400u);
    EXPECT_EQ(thumb.channels, 3);
}

// Every failure returns an empty image and an error with a "png: " or "jpeg: " decoder prefix, or
// "image: unknown format". GIF and BMP get the unknown-format error even though DetectBytesFormat
// names them. fake.png has only the first four signature bytes, which DetectBytesFormat calls png,
// yet here it is an unknown format.
TEST(MakeThumbnail, Errors) {
    imgtest::TempDir dir;
    imgtest::WriteJPEG(dir / "whole.jpg", 300, 200, 3, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x * y);
        p[1] = static_cast<std::uint8_t>(x + y);
        p[2] = static_cast<std::uint8_t>(x ^ y);
    });
    auto jpeg = imgtest::ReadFile(dir / "whole.jpg");
    auto png = imgtest::ReadFile(Fixture("basn6a16.png"));
    auto cut = [](imgtest::Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    struct Case {
        std::string name;
        imgtest::Bytes content;
        std::string prefix;  // of the error text
    };
    const std::vector<Case> cases = {
        {"truncated.png", cut(png, png.size() * 2 / 3), "png: "},
        {"header-only.png", cut(png, 40), "png: "},
        {"signature-only.png", cut(png, 8), "png: "},
        {"bad-crc.png", [&] { auto b = png; b[29] ^= 0xFF; return b; }(), "png: "},  // IHDR CRC
        {"fake.png", {0x89, 'P', 'N', 'G', 0, 0, 0, 0, 1, 2, 3}, "image: unknown format"},
        {"truncated.jpg", cut(jpeg, jpeg.size() / 2), "jpeg: "},
        {"soi-only.jpg", {0xFF, 0xD8}, "jpeg: "},
        {"not-jpeg.jpg", {0xFF, 0xD8, 0x00, 0x11, 0x22, 0x33, 0x44}, "jpeg: "},
        {"image.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, "image: unknown format"},
        {"image.bmp", {'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0}, "image: unknown format"},
        {"empty.png", {}, "image: unknown format"},
    };
    for (const auto& c : cases) {
        imgtest::WriteFile(dir / c.name, c.content);
        auto [thumb, err] = img::MakeThumbnail(dir / c.name);
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << c.name << ": " << err.Message();
        EXPECT_EQ(thumb.width, 0u) << c.name;
        EXPECT_TRUE(thumb.pixels.empty()) << c.name;
    }
    auto missing = img::MakeThumbnail(dir / "missing.png");
    // A missing file fails at open, with the path and the operating system's message and no
    // decoder prefix.
    EXPECT_EQ(missing.err.Message(), "open " + (dir / "missing.png") + ": No such file or directory");
}

// Four threads decode the same file at once, each into its own element of results, and every
// result must match an earlier single-threaded call byte for byte.
TEST(MakeThumbnail, ConcurrentCallsOnOneFile) {
    imgtest::TempDir dir;
    imgtest::WriteJPEG(dir / "a.jpg", 900, 700, 3, [](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = 40;
    });
    auto first = img::MakeThumbnail(dir / "a.jpg");
    ASSERT_FALSE(first.err);
    std::vector<std::thread> threads;
    std::vector<img::Image> results(4);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = img::MakeThumbnail(dir / "a.jpg").value; });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r.pixels, first.value.pixels);
}

}  // namespace
