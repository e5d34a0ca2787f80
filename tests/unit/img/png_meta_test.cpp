/*
 * Tests PNG chunk handling. PNGExistColorProfile scans a file for a colour-profile chunk, and
 * ParsePNGChunk splits a buffer into a PNGChunk that views it. The tests also cover the PNGChunk
 * setters, dirty flag and CRC, and PNGImageToBytes encoding images. Chunk and File build
 * byte-exact PNG streams using zlib's crc32, so a case can swap one chunk, spoil a CRC or cut the
 * stream at a chosen byte. Encoded images are decoded again through img::MakeThumbnail to compare
 * pixels.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "app/util/img/png_meta.hpp"
#include "img_helpers.hpp"

namespace {

using imgtest::Bytes;

// Reinterprets the characters as bytes without copying, so the span is only good while s is.
std::span<const std::uint8_t> View(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The PNG file signature, which PNGImageToBytes output must also start with.
const Bytes kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// One serialised chunk, with a correct CRC unless told otherwise.
Bytes Chunk(const std::string& type, const Bytes& data, bool goodCRC = true) {
    Bytes out;
    // The length field is big-endian and counts only the data bytes.
    const auto n = static_cast<std::uint32_t>(data.size());
    out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
           static_cast<std::uint8_t>(n)};
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and data but not the length, hence the start at out.data() + 4.
    uLong crc = crc32(0L, out.data() + 4, static_cast<uInt>(out.size() - 4));
    // Flipping the lowest bit is enough to make the stored CRC wrong.
    if (!goodCRC) crc ^= 1;
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
    return out;
}

// Puts the signature before the chunks, in the order given, with nothing checked.
Bytes File(const std::vector<Bytes>& chunks) {
    Bytes out = kSignature;
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// Fixed chunks that frame each case's chunk under test.
const Bytes kIHDR = Chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
const Bytes kIDAT = Chunk("IDAT", {0x78, 0x9C, 0x63, 0x60, 0x60, 0x60, 0, 0, 0, 4, 0, 1});
const Bytes kIEND = Chunk("IEND", {});

// Keeps the first n bytes, like a file cut short.
Bytes Cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

// A chunk counts only if its type is exactly sRGB, gAMA or iCCP in that case. Its CRC is ignored,
// and scanning goes on past IEND. The profile chunk must be complete, but anything cut after it
// does not matter. One stray trailing byte, a bare signature or less all give false.
TEST(PNGExistColorProfile, Table) {
    const Bytes sRGB = Chunk("sRGB", {0});
    const Bytes gAMA = Chunk("gAMA", {0, 0, 0xB1, 0x8F});
    const Bytes iCCP = Chunk("iCCP", {'p', 0, 0, 0x78, 0x9C});
    const Bytes plain = File({kIHDR, kIDAT, kIEND});
    struct Case {
        std::string name;
        Bytes file;
        bool want;
    };
    const std::vector<Case> cases = {
        {"sRGB", File({kIHDR, sRGB, kIDAT, kIEND}), true},
        {"gAMA", File({kIHDR, gAMA, kIDAT, kIEND}), true},
        {"iCCP", File({kIHDR, iCCP, kIDAT, kIEND}), true},
        {"none", plain, false},
        {"lower-case srgb", File({kIHDR, Chunk("srgb", {0}), kIDAT, kIEND}), false},
        {"upper-case GAMA", File({kIHDR, Chunk("GAMA", {0, 0, 0xB1, 0x8F}), kIDAT, kIEND}), false},
        {"after IEND", File({kIHDR, kIDAT, kIEND, sRGB}), true},
        {"bad CRC", File({kIHDR, Chunk("gAMA", {0, 0, 0xB1, 0x8F}, false), kIDAT, kIEND}), true},
        {"cut inside IDAT after sRGB", Cut(File({kIHDR, sRGB, kIDAT, kIEND}), 8 + kIHDR.size() + sRGB.size() + 10),
         true},
        {"cut inside sRGB", Cut(File({kIHDR, sRGB, kIDAT, kIEND}), 8 + kIHDR.size() + sRGB.size() - 1), false},
        {"cut inside IHDR before sRGB", Cut(File({kIHDR, sRGB, kIEND}), 20), false},
        {"one byte after the chunks", [&] { auto b = plain; b.push_back(0); return b; }(), false},
        {"signature only", kSignature, false},
        {"seven bytes", Cut(kSignature, 7), false},
        {"empty", {}, false},
        {"real file with gAMA", imgtest::ReadFile(imgtest::Fixture("basn2c08.png")), true},
    };
    for (const auto& c : cases) EXPECT_EQ(img::PNGExistColorProfile(c.file), c.want) << c.name;
}

// Every buffer is too short for what it announces, or for the 12-byte minimum. Cut(kIEND, 11) is
// one byte short, and nine needs 21 bytes but has 20. huge2 announces 0xFFFFFFF4, and adding 12
// gives exactly 2^32, which wraps to 0. Each failure returns an empty-type chunk of length 12.
TEST(ParsePNGChunk, LengthChecks) {
    Bytes nine = Cut(Chunk("tEXt", Bytes(9, 'a')), 20);  // announces 9 data bytes in 20
    Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T', 0, 0, 0, 0};  // 12 + length wraps 32 bits
    Bytes huge2 = {0xFF, 0xFF, 0xFF, 0xF4, 'I', 'D', 'A', 'T', 0, 0, 0, 0};
    for (const Bytes& b : {Cut(kIEND, 11), nine, huge, huge2, Bytes{0, 0, 0}, Bytes{}}) {
        auto [chunk, err] = img::ParsePNGChunk(b);
        EXPECT_EQ(err.Message(), "LEN ERROR") << testing::PrintToString(b);
        EXPECT_EQ(chunk.Length(), 12u);
        EXPECT_EQ(chunk.TypeName(), "");
    }
}

// Length 12 is 4 length bytes, 4 type bytes, no data and 4 CRC bytes. String prints the type, the
// data length and the data bytes in decimal.
TEST(ParsePNGChunk, IENDRoundTrip) {
    Bytes buffer = kIEND;
    buffer.push_back(0x42);  // the buffer may run on past the chunk
    auto [c, err] = img::ParsePNGChunk(buffer);
    ASSERT_FALSE(err);
    EXPECT_EQ(c.TypeName(), "IEND");
    EXPECT_TRUE(c.Data().empty());
    EXPECT_EQ(c.Length(), 12u);
    EXPECT_TRUE(c.IsValid());
    EXPECT_FALSE(c.IsDirty());
    EXPECT_EQ(c.Bytes(), kIEND);
    EXPECT_EQ(c.String(), "<IEND {0} []>");
    // Views, not copies.
    EXPECT_EQ(c.Data().data(), buffer.data() + 8);
}

// A wrong CRC does not stop parsing; only IsValid, which checks the stored CRC against one
// computed from type and data, reports it.
TEST(PNGChunk, ParsedDataAndCRC) {
    Bytes good = Chunk("tEXt", {'a', 'b', 'c'});
    auto [c, err] = img::ParsePNGChunk(good);
    ASSERT_FALSE(err);
    EXPECT_EQ(c.String(), "<tEXt {3} [97 98 99]>");
    EXPECT_TRUE(c.IsValid());
    EXPECT_EQ(c.Length(), 15u);

    Bytes bad = Chunk("tEXt", {'a', 'b', 'c'}, false);
    auto parsed = img::ParsePNGChunk(bad);
    ASSERT_FALSE(parsed.err);
    EXPECT_FALSE(parsed.value.IsValid());
    EXPECT_EQ(parsed.value.Bytes(), bad) << "a clean chunk serialises its stored CRC";

    // A default chunk has no stored CRC, so it is never valid.
    img::PNGChunk empty;
    EXPECT_FALSE(empty.IsValid()) << "no stored CRC";
}

// Only a four-byte type is accepted. On error the chunk keeps its old type and stays clean.
TEST(PNGChunk, SetType) {
    struct Case {
        std::string type;
        std::string err;
    };
    const std::vector<Case> cases = {{"IDAT", ""}, {"IDATX", "type too long"}, {"ID", "type too short"}, {"", "type too short"}};
    for (const auto& c : cases) {
        // Each case parses kIEND again, so every case starts from a clean chunk.
        auto [chunk, perr] = img::ParsePNGChunk(kIEND);
        ASSERT_FALSE(perr);
        util::Error err = chunk.SetType(View(c.type));
        EXPECT_EQ(err.Message(), c.err) << c.type;
        EXPECT_EQ(chunk.IsDirty(), c.err.empty()) << c.type;
        EXPECT_EQ(chunk.TypeName(), c.err.empty() ? c.type : "IEND") << c.type;
    }
}

// SetData marks the chunk dirty and changes Length to 12 + 5 = 17, while the stored CRC stays the
// old one. Bytes() on a dirty chunk writes a freshly computed CRC without storing it. CRC() stores
// that CRC and clears the dirty flag, but copy, taken before the call, stays dirty.
TEST(PNGChunk, SetDataThenCRC) {
    auto [c, err] = img::ParsePNGChunk(kIEND);
    ASSERT_FALSE(err);
    const Bytes data = {1, 2, 3, 4, 5};
    c.SetData(data);
    EXPECT_TRUE(c.IsDirty());
    EXPECT_EQ(c.Length(), 17u);
    EXPECT_FALSE(c.IsValid()) << "stored CRC is still the old one";

    const Bytes want = Chunk("IEND", data);
    EXPECT_EQ(c.Bytes(), want) << "new length and a fresh CRC in the output";
    EXPECT_TRUE(c.IsDirty()) << "Bytes does not change the chunk";

    img::PNGChunk copy = c;  // owns its own length field
    auto crc = c.CRC();
    EXPECT_EQ(Bytes(crc.begin(), crc.end()), Bytes(want.end() - 4, want.end()));
    EXPECT_FALSE(c.IsDirty());
    EXPECT_TRUE(c.IsValid());
    EXPECT_EQ(c.Bytes(), want);
    EXPECT_TRUE(copy.IsDirty());
    EXPECT_EQ(copy.Bytes(), want);

    // RefreshCRC brings the CRC up to date without touching the dirty flag.
    img::PNGChunk built;
    ASSERT_FALSE(built.SetType(View("tIME")));
    built.SetData(data);
    built.RefreshCRC();
    EXPECT_TRUE(built.IsDirty());
    EXPECT_TRUE(built.IsValid());
    EXPECT_EQ(built.Bytes(), Chunk("tIME", data));
}

// Each 1x1 image must encode to a file with the signature and no colour-profile chunk, and decode
// back to the same pixel. A fully opaque alpha of 255 is dropped, so 2 channels become 1 and 4
// become 3.
TEST(PNGImageToBytes, DecodesBackToTheSamePixel) {
    imgtest::TempDir dir;
    struct Case {
        int channels;
        Bytes pixel;
        int decodedChannels;  // opaque alpha is dropped
    };
    const std::vector<Case> cases = {
        {1, {77}, 1}, {2, {77, 9}, 2}, {2, {77, 255}, 1}, {3, {10, 20, 30}, 3}, {4, {10, 20, 30, 40}, 4}, {4, {10, 20, 30, 255}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pixel));
        // Fields in order: width, height, channels, pixels.
        img::Image image{1, 1, c.channels, c.pixel};
        auto [bytes, err] = img::PNGImageToBytes(image);
        ASSERT_FALSE(err) << err.Message();
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), kSignature);
        EXPECT_FALSE(img::PNGExistColorProfile(bytes));
        imgtest::WriteFile(dir / "one.png", bytes);
        auto back = img::MakeThumbnail(dir / "one.png");
        ASSERT_FALSE(back.err) << back.err.Message();
        EXPECT_EQ(back.value.channels, c.decodedChannels);
        EXPECT_EQ(back.value.pixels, Bytes(c.pixel.begin(), c.pixel.begin() + c.decodedChannels));
    }
}

// 300 x 200 x 4 is 240000 random bytes from a fixed seed, and the encoded output must exceed 3 x
// 4096 bytes. With random alpha the fourth channel survives, and at 300x200 MakeThumbnail returns
// the image unscaled, so the pixels must match exactly.
TEST(PNGImageToBytes, LargerThanTheWriteBuffer) {
    imgtest::TempDir dir;
    img::Image image{300, 200, 4, {}};
    image.pixels.resize(300 * 200 * 4);
    std::mt19937 rng(7);  // noise: does not compress, so the output spans many buffer flushes
    for (auto& b : image.pixels) b = static_cast<std::uint8_t>(rng());
    auto [bytes, err] = img::PNGImageToBytes(image);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_GT(bytes.size(), 4096u * 3);
    imgtest::WriteFile(dir / "big.png", bytes);
    auto back = img::MakeThumbnail(dir / "big.png");
    ASSERT_FALSE(back.err) << back.err.Message();
    EXPECT_EQ(back.value.pixels, image.pixels);
}

TEST(PNGImageToBytes, EncoderErrors) {
    // The three images fail for different reasons: zero size, 5 pixel bytes where 2 x 2 x 3 = 12
    // are needed, and 5 channels. Each gives a "png: " error and no bytes.
    for (const img::Image& bad : {img::Image{0, 0, 3, {}}, img::Image{2, 2, 3, Bytes(5)}, img::Image{1, 1, 5, Bytes(5)}}) {
        auto [bytes, err] = img::PNGImageToBytes(bad);
        EXPECT_TRUE(err);
        EXPECT_EQ(err.Message().rfind("png: ", 0), 0u) << err.Message();
        EXPECT_TRUE(bytes.empty());
    }
}

}  // namespace
