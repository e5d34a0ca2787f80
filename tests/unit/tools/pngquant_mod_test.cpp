// pngquant-mod and the advdef/advpng program of the built tool folder, run as the server runs them.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/unit/tools/helpers.hpp"

namespace {

using namespace tooltest;

// The path is both input and output, so the file is rewritten in place; -f is needed because that
// output already exists (CommandLine shows a run without it failing), and 10-98 is the quality
// range under test.
std::vector<std::string> serverArgs(const std::string& path) {
    return {path, "--output=" + path, "--quality=10-98", "-f"};
}

// Big-endian TIFF with one IFD entry: Orientation (0x0112) = 6.
Bytes exifOrientation6() {
    return Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
}

// PhotoPixels' default seed makes this deterministic: equal sizes give equal bytes, so a file
// built twice is identical.
Bytes photoPng(int w, int h) { return EncodePng(w, h, PNG_FORMAT_RGB, PhotoPixels(w, h, 3)); }

// Few enough colours for a palette: the photo with two bits per channel.
Bytes palettePng(int w, int h) {
    // Masking each byte with 0xC0 keeps its top two bits, so each channel is one of 0, 64, 128 or
    // 192: at most 4^3 = 64 colours, well under the 256 that EncodePng's colormap format accepts.
    Bytes px = PhotoPixels(w, h, 3);
    for (unsigned char& b : px) b &= 0xC0;
    return EncodePng(w, h, PNG_FORMAT_RGB_COLORMAP, px);
}

// Chunk types in order with runs of IDAT shown once.
std::string typeSequence(const std::vector<PngChunk>& chunks) {
    std::string s;
    for (const PngChunk& c : chunks) {
        // Only IDAT runs collapse: IHDR IDAT IDAT IEND gives "IHDR IDAT IEND", so how the tool
        // splits its image data into IDAT chunks doesn't change the sequence; the size check
        // guards substr.
        if (c.type == "IDAT" && s.size() >= 4 && s.substr(s.size() - 4) == "IDAT") continue;
        s += (s.empty() ? "" : " ") + c.type;
    }
    return s;
}

// The colour of a fully transparent pixel is free to change; compare what is visible.
Bytes premultiplied(Bytes rgba) {
    // Each colour sample is scaled by alpha/255 with rounding, e.g. 200 at alpha 128 gives (25600
    // + 127) / 255 = 100, and alpha 0 gives 0, so invisible colours compare equal; a trailing
    // partial pixel is left alone.
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        for (size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<unsigned char>((rgba[i + c] * rgba[i + 3] + 127) / 255);
    return rgba;
}

class PngquantModTest : public testing::Test {
protected:
    // Each test gets its own fresh folder, deleted with its contents when the fixture is
    // destroyed.
    TempDir dir;
};

TEST_F(PngquantModTest, QuantizesEveryColourTypeAndDepthQuietly) {
    // Fixture images read from FIXTURES_DIR; each is copied into the temp folder so the in-place
    // run never touches the fixture itself.
    const char* files[] = {"basn0g01", "basn0g02", "basn0g04", "basn0g08", "basn0g16", "basn2c08",
                           "basn2c16", "basn3p01", "basn3p02", "basn3p04", "basn3p08", "basn4a08",
                           "basn4a16", "basn6a08", "basn6a16", "ibasn0g16", "ibasn3p08"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        Bytes input = ReadFile(std::string(FIXTURES_DIR) + "/tools/pngsuite/" + name + ".png");
        // An ASSERT here ends the whole test, not just this file's iteration.
        ASSERT_FALSE(input.empty());
        std::string path = dir.File(std::string(name) + ".png");
        WriteFile(path, input);

        RunResult r = RunTool("pngquant-mod", serverArgs(path));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");

        // before comes from the untouched input bytes, after from the file the tool rewrote.
        DecodedPng before = DecodePng(input);
        DecodedPng after = DecodePng(ReadFile(path));
        ASSERT_TRUE(after.ok) << after.error;
        EXPECT_TRUE(after.palette);
        EXPECT_LE(after.paletteSize, 256u);
        EXPECT_EQ(after.width, before.width);
        EXPECT_EQ(after.height, before.height);
        // Both sides are premultiplied so only visible colour counts; 8 is a mean per sample over
        // all four channels.
        EXPECT_LT(MeanAbsDiff(premultiplied(before.rgba), premultiplied(after.rgba)), 8.0);  // same picture; a mix-up gives tens
    }
}

// Where in the chunk order a table row is inserted: after IHDR, after the palette, or after the
// image data.
enum class At { kBeforePlte, kAfterPlte, kAfterIdat };

// kept tells whether the chunk must appear unchanged in the tool's output.
struct ChunkRow {
    PngChunk chunk;
    At at;
    bool kept;
};

const std::vector<ChunkRow>& chunkTable() {
    // Built once; rows of one position are used in table order. Explicit lengths keep the embedded
    // NUL separators, which the char-pointer constructor would stop at. prVt and prVT differ only
    // in the fourth letter's case, which in PNG is the safe-to-copy bit, so only the lowercase one
    // is expected to survive.
    static const std::vector<ChunkRow> rows = {
        {{"gAMA", Be32({45455})}, At::kBeforePlte, true},
        {{"cHRM", Be32({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000})}, At::kBeforePlte, true},
        {{"iCCP", Concat({ToBytes(std::string("ICC profile\0", 12)), Bytes{0}, Deflated(ToBytes("profile bytes"))})},
         At::kBeforePlte, true},
        {{"sRGB", Bytes{0}}, At::kBeforePlte, true},
        {{"sBIT", Bytes{8, 8, 8}}, At::kBeforePlte, false},  // describes the old samples
        {{"pHYs", Concat({Be32({2835, 2835}), Bytes{1}})}, At::kAfterPlte, true},
        {{"eXIf", exifOrientation6()}, At::kAfterPlte, true},
        {{"sPLT", Concat({ToBytes(std::string("pal\0", 4)), Bytes{8, 1, 2, 3, 255, 0, 9}})}, At::kAfterPlte, true},
        {{"tEXt", ToBytes(std::string("Comment\0kept text", 17))}, At::kAfterPlte, true},
        {{"bKGD", Bytes{0, 10, 0, 20, 0, 30}}, At::kAfterPlte, false},  // refers to the old colour type
        {{"prVt", ToBytes("private, safe to copy")}, At::kAfterPlte, true},
        {{"prVT", ToBytes("private, unsafe to copy")}, At::kAfterPlte, false},
        {{"zTXt", Concat({ToBytes(std::string("Title\0", 6)), Bytes{0}, Deflated(ToBytes("compressed text"))})},
         At::kAfterIdat, true},
        {{"iTXt", ToBytes(std::string("Author\0\0\0en\0Author\0\xC3\x9Cnicode", 28))}, At::kAfterIdat, true},
        {{"tIME", Bytes{0x07, 0xE8, 5, 6, 7, 8, 9}}, At::kAfterIdat, true},
        {{"tEXt", ToBytes(std::string("Note\0after the image", 20))}, At::kAfterIdat, true},
    };
    return rows;
}

TEST_F(PngquantModTest, KeepsValidAncillaryChunksByteForByteInTheirPlace) {
    struct Base {
        const char* name;
        Bytes png;
    };
    // The RGB base has no PLTE, so the tool must add one; the palette base already has one.
    for (const Base& base : {Base{"rgb", photoPng(48, 32)}, Base{"palette", palettePng(48, 32)}}) {
        SCOPED_TRACE(base.name);
        std::vector<PngChunk> critical = ParsePng(base.png);
        // Decides where the expected PLTE goes: in its input position, or after every ancillary
        // chunk placed before IDAT.
        bool hasPlte = std::any_of(critical.begin(), critical.end(), [](const PngChunk& c) { return c.type == "PLTE"; });

        // Input: IHDR, before-PLTE rows, [PLTE], after-PLTE rows, IDAT..., after-IDAT rows, IEND.
        // Expected: the same with the dropped rows gone; without an input PLTE the new PLTE
        // follows every chunk that stood before IDAT.
        std::vector<PngChunk> input, expected;
        // Appends the rows of one position to the input, and only the kept ones, in the same
        // order, to the expectation.
        auto add = [&](At at) {
            for (const ChunkRow& row : chunkTable()) {
                if (row.at != at) continue;
                input.push_back(row.chunk);
                if (row.kept) expected.push_back(row.chunk);
            }
        };
        // The input gets every chunk of the type (there may be several IDATs) but the expectation
        // gets one empty placeholder, since only the type sequence and the ancillary chunks are
        // compared.
        auto addCritical = [&](const std::string& type) {
            for (const PngChunk& c : critical)
                if (c.type == type) input.push_back(c);
            expected.push_back({type, {}});
        };
        addCritical("IHDR");
        add(At::kBeforePlte);
        if (hasPlte) addCritical("PLTE");
        add(At::kAfterPlte);
        // Placed after all kPLTE rows, so the new PLTE sits right before IDAT.
        if (!hasPlte) expected.push_back({"PLTE", {}});
        addCritical("IDAT");
        add(At::kAfterIdat);
        addCritical("IEND");

        std::string path = dir.File(std::string(base.name) + ".png");
        WriteFile(path, AssemblePng(input));
        RunResult r = RunTool("pngquant-mod", serverArgs(path));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");

        Bytes output = ReadFile(path);
        std::vector<PngChunk> got = ParsePng(output);
        ASSERT_FALSE(got.empty()) << "output is not a well-formed PNG";
        // Removed before any comparison, so a tRNS in the output neither fails nor counts in the
        // checks below.
        std::erase_if(got, [](const PngChunk& c) { return c.type == "tRNS"; });  // opaque input: none expected
        EXPECT_EQ(typeSequence(got), typeSequence(expected));
        std::vector<PngChunk> gotAncillary, expectedAncillary;
        for (const PngChunk& c : got)
            if (c.type[0] & 0x20) gotAncillary.push_back(c);
        for (const PngChunk& c : expected)
            if (c.type[0] & 0x20) expectedAncillary.push_back(c);
        EXPECT_EQ(gotAncillary, expectedAncillary);

        DecodedPng decoded = DecodePng(output);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_TRUE(decoded.palette);
        EXPECT_EQ(decoded.width, 48u);
    }
}

TEST_F(PngquantModTest, RefusesAnimatedAndDamagedFilesLeavingThemUntouched) {
    const Bytes good = photoPng(32, 24);
    const std::vector<PngChunk> chunks = ParsePng(good);
    // Dereferences the search result, so this relies on the generated file having an IDAT.
    auto idat = [&]() -> const PngChunk& {
        return *std::find_if(chunks.begin(), chunks.end(), [](const PngChunk& c) { return c.type == "IDAT"; });
    };
    // The first IDAT of a run gets the new data and the rest of the run is dropped; out.back() is
    // never called on an empty list because IHDR comes first.
    auto replaceIdat = [&](Bytes data) {
        std::vector<PngChunk> out;
        for (const PngChunk& c : chunks) {
            if (c.type != "IDAT") out.push_back(c);
            else if (out.back().type != "IDAT") out.push_back({"IDAT", data});
        }
        return AssemblePng(out);
    };
    // Filtered scanlines of an all-black 32x24 RGB image: rows of a filter byte and 96 samples.
    auto rawRows = [](int rows) { return std::string(static_cast<size_t>(rows) * (1 + 32 * 3), '\0'); };

    struct Case {
        const char* name;
        std::function<Bytes()> make;
    };
    // In "no IEND" the 12 bytes cut are exactly IEND: 4 length, 4 type, no data, 4 CRC. The
    // truncated case keeps half the file.
    const Case cases[] = {
        {"animated (acTL before IDAT)",
         [&] {
             return WithChunks(good, "IDAT", {{"acTL", Be32({1, 0})},
                                               {"fcTL", Concat({Be32({0, 32, 24, 0, 0}), Bytes{0, 1, 0, 1, 0, 0}})}});
         }},
        {"CRC error in IDAT",
         [&] {
             Bytes b = good;
             // at is where the IDAT data starts in the file; flipping its sixth byte leaves the
             // stored CRC wrong.
             size_t at = std::search(b.begin(), b.end(), idat().data.begin(), idat().data.end()) - b.begin();
             b[at + 5] ^= 0x55;
             return b;
         }},
        {"CRC error in a text chunk",
         [&] {
             Bytes b = WithChunks(good, "IDAT", {{"tEXt", ToBytes(std::string("Comment\0x", 9))}});
             // The end - 1 drops the literal's terminating NUL; the generated file holds only
             // critical chunks, so the first match is the inserted chunk's type, and at + 6 is its
             // third data byte.
             size_t at = std::search(b.begin(), b.end(), std::begin("tEXt"), std::end("tEXt") - 1) - b.begin();
             b[at + 6] ^= 1;
             return b;
         }},
        {"truncated", [&] { return Bytes(good.begin(), good.begin() + good.size() / 2); }},
        {"no IEND", [&] { return Bytes(good.begin(), good.end() - 12); }},
        {"data after IEND", [&] { return Concat({good, ToBytes("junk")}); }},
        {"corrupt deflate data", [&] { return replaceIdat(ToBytes("not a deflate stream")); }},
        {"too little image data", [&] { return replaceIdat(Deflated(ToBytes(rawRows(3)))); }},
        {"too much image data", [&] { return replaceIdat(Deflated(ToBytes(rawRows(30)))); }},
        {"not a PNG", [&] { return ToBytes("GIF89a, or anything else"); }},
    };
    // Every case reuses the same path, overwritten with that case's bytes before the run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = c.make();
        std::string path = dir.File("in.png");
        WriteFile(path, input);
        RunResult r = RunTool("pngquant-mod", serverArgs(path));
        EXPECT_NE(r.exitCode, 0);
        // 99 is the code the quality test expects, so a refusal must be told apart from "quality
        // not met".
        EXPECT_NE(r.exitCode, 99);
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.out, "");
        // A refused file must stay byte for byte as written.
        EXPECT_EQ(ReadFile(path), input);
    }
}

TEST_F(PngquantModTest, RewritesInPlaceKeepingInodeModeAndLinks) {
    std::string path = dir.File("a.png"), link = dir.File("b.png");
    Bytes input = photoPng(64, 48);
    WriteFile(path, input);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    // The hard link makes a second name for the same inode, so a tool that replaced the file
    // instead of writing into it would be caught.
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    RunResult r = RunTool("pngquant-mod", serverArgs(path));
    ASSERT_EQ(r.exitCode, 0) << r.err;

    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // Same inode, mode and link count mean the new bytes went into the existing file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, 2u);
    Bytes output = ReadFile(path);
    // Guards against a run that succeeds without rewriting anything.
    EXPECT_NE(output, input);
    EXPECT_EQ(ReadFile(link), output);
    EXPECT_TRUE(DecodePng(output).palette);
}

TEST_F(PngquantModTest, ExitsWith99AndWritesNothingWhenTheMinimumQualityCantBeMet) {
    std::string path = dir.File("noise.png"), out = dir.File("out.png");
    // Noise has far more colours than a palette holds, so the exact 100-100 range can't be met.
    Bytes input = EncodePng(64, 64, PNG_FORMAT_RGBA, NoisePixels(64, 64));
    WriteFile(path, input);

    RunResult separate = RunTool("pngquant-mod", {path, "--output=" + out, "--quality=100-100", "-f"});
    EXPECT_EQ(separate.exitCode, 99);
    // access returns -1 when the file doesn't exist: nothing may be created for a failed run.
    EXPECT_EQ(access(out.c_str(), F_OK), -1);

    RunResult inPlace = RunTool("pngquant-mod", {path, "--output=" + path, "--quality=100-100", "-f"});
    EXPECT_EQ(inPlace.exitCode, 99);
    // With output equal to input, the original must survive unchanged.
    EXPECT_EQ(ReadFile(path), input);
}

TEST_F(PngquantModTest, CommandLine) {
    std::string in = dir.File("in.png"), out = dir.File("out.png"), existing = dir.File("existing.png");
    Bytes input = photoPng(32, 24);
    WriteFile(in, input);
    struct Case {
        std::vector<std::string> args;
        bool ok;
    };
    // The first two cases use both option spellings: separate values, "=" values, -f and --force,
    // and a single quality number.
    const Case cases[] = {
        {{in, "--output", out, "--quality", "50-90", "--speed", "1", "--nofs", "-f"}, true},
        {{in, "--output=" + out, "--quality=80", "--speed=10", "--force"}, true},
        {{in, "--output=" + existing, "--quality=10-98"}, false},  // exists, no -f
        {{in, "--quality=10-98", "-f"}, false},                     // no output
        {{in, "--output=" + out, "--quality=90-10", "-f"}, false},
        {{in, "--output=" + out, "--speed=0", "-f"}, false},
        {{in, "--output=" + out, "--posterize=4", "-f"}, false},
        {{dir.File("missing.png"), "--output=" + out, "-f"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Each case starts from the same state: existing holds known bytes and out is absent.
        WriteFile(existing, ToBytes("keep me"));
        std::remove(out.c_str());
        RunResult r = RunTool("pngquant-mod", c.args);
        if (c.ok) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(DecodePng(ReadFile(out)).ok);
        } else {
            EXPECT_NE(r.exitCode, 0);
            EXPECT_NE(r.err, "");
            // A failing run must not leave even a partial output file.
            EXPECT_EQ(access(out.c_str(), F_OK), -1);
        }
        // existing is never overwritten (only one case names it, without -f), and the input never
        // changes.
        EXPECT_EQ(ReadFile(existing), ToBytes("keep me"));
        EXPECT_EQ(ReadFile(in), input);
    }
}

// "advpng" of the folder is advdef too: both recompress, keep every chunk, and write the result
// back into the file itself, so inode, mode and hard links stay.
TEST_F(PngquantModTest, AdvToolsRecompressInPlaceAndKeepEveryChunk) {
    // A palette image with pHYs and tEXt before IDAT and gAMA before PLTE, so chunks sit on both
    // sides of the palette.
    Bytes input = WithChunks(palettePng(64, 48), "IDAT",
                             {{"pHYs", Concat({Be32({2835, 2835}), Bytes{1}})},
                              {"tEXt", ToBytes(std::string("Comment\0user data", 17))}});
    input = WithChunks(input, "PLTE", {{"gAMA", Be32({45455})}});
    // What Debian's advdef makes of the same file, on a copy of its own.
    std::string stock = dir.File("stock.png");
    WriteFile(stock, input);
    // The system advdef, run on its own copy, gives the reference bytes that both tools of the
    // folder must match exactly.
    RunResult s = RunTool("/usr/bin/advdef", {"-z", "-3", stock});
    ASSERT_EQ(s.exitCode, 0) << s.err;

    for (const char* tool : {"advpng", "advdef"}) {
        SCOPED_TRACE(tool);
        std::string path = dir.File(std::string(tool) + ".png"), link = dir.File(std::string(tool) + "-link.png");
        WriteFile(path, input);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);

        RunResult r = RunTool(tool, {"-z", "-3", path});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        Bytes output = ReadFile(path);
        EXPECT_EQ(output, ReadFile(stock));
        // The recompressed file must be strictly smaller than the input.
        EXPECT_LT(output.size(), input.size());
        std::vector<PngChunk> chunksBefore = ParsePng(input), chunksAfter = ParsePng(output);
        ASSERT_FALSE(chunksAfter.empty());
        // IDAT is left out because recompression changes it; every other chunk must match in order
        // and content.
        std::erase_if(chunksBefore, [](const PngChunk& c) { return c.type == "IDAT"; });
        std::erase_if(chunksAfter, [](const PngChunk& c) { return c.type == "IDAT"; });
        EXPECT_EQ(chunksAfter, chunksBefore);

        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(ReadFile(link), output);

        // A second run finds nothing to gain and leaves the file as it is.
        EXPECT_EQ(RunTool(tool, {"-z", "-3", path}).exitCode, 0);
        // The second run must leave the bytes identical.
        EXPECT_EQ(ReadFile(path), output);
    }
}

TEST_F(PngquantModTest, AdvToolsLeaveWhatTheyCantCompressUntouched) {
    Bytes damaged = palettePng(32, 24);
    // The file ends with IEND's 12 bytes after the previous chunk's 4-byte CRC, so size - 20 is
    // among the last four data bytes of the chunk before IEND.
    damaged[damaged.size() - 20] ^= 0xFF;  // inside the last chunks: a CRC no longer matches
    for (const char* tool : {"advpng", "advdef"}) {
        SCOPED_TRACE(tool);
        std::string path = dir.File("damaged.png");
        WriteFile(path, damaged);
        RunResult r = RunTool(tool, {"-z", "-3", path});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(ReadFile(path), damaged);

        // A missing input must fail with a message on stderr.
        RunResult missing = RunTool(tool, {"-z", "-3", dir.File("missing.png")});
        EXPECT_NE(missing.exitCode, 0);
        EXPECT_NE(missing.err, "");
    }
}

}  // namespace
