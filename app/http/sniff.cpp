/*
 * Guesses a content type from at most the first kSniffLen bytes by checking fixed patterns in a
 * set order. HTML tags and the XML prefix are tried after leading whitespace is skipped. Then the
 * binary signatures of kSigs, the mp4 box check and kLateSigs are tried against the untrimmed
 * bytes. The text check follows, and "application/octet-stream" is the fallback. The first match
 * wins, so moving an entry changes the result for data that fits more than one pattern.
 */
#include "app/http/sniff.hpp"

#include <array>
#include <cstdint>

namespace http {

namespace {

// The signature table is small and fixed; no Debian library exposes the browser
// sniffing rules (libmagic answers differently), so it lives here.

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// The byte after a tag must be a blank or '>', so "<Bx" never counts as "<B".
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

unsigned char at(std::string_view d, std::size_t i) { return static_cast<unsigned char>(d[i]); }

// An HTML tag: case-insensitive for letters, followed by a blank or '>'.
std::string_view htmlSig(std::string_view data, std::string_view tag) {
    // One byte beyond the tag is needed for the terminator check.
    if (data.size() < tag.size() + 1) return {};
    for (std::size_t i = 0; i < tag.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(tag[i]);
        unsigned char db = at(data, i);
        // Clearing bit 5 turns 'a'..'z' into 'A'..'Z', only where the tag has a letter: "<html>"
        // matches "<HTML". Other characters compare exactly.
        if (b >= 'A' && b <= 'Z') db &= 0xDF;
        if (b != db) return {};
    }
    if (!isTT(at(data, tag.size()))) return {};
    return "text/html; charset=utf-8";
}

// Each data byte is ANDed with its mask byte before the compare, so a zero mask byte accepts any
// value there.
bool masked(std::string_view data, std::string_view mask, std::string_view pat) {
    if (data.size() < pat.size()) return false;
    for (std::size_t i = 0; i < pat.size(); ++i)
        if ((at(data, i) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i])) return false;
    return true;
}

bool mp4(std::string_view data) {
    if (data.size() < 12) return false;
    // The first four bytes are a big-endian box size: 00 00 00 18 gives 24.
    std::uint32_t boxSize = (std::uint32_t(at(data, 0)) << 24) | (std::uint32_t(at(data, 1)) << 16) |
                            (std::uint32_t(at(data, 2)) << 8) | std::uint32_t(at(data, 3));
    // The whole box must be present and a multiple of 4; with size 24, brands are read at offsets
    // 8, 16 and 20.
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    for (std::size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the major brand's version number
        if (data.substr(st, 3) == "mp4") return true;
    }
    return false;
}

// Rejects control bytes 0x00–0x08, 0x0B, 0x0E–0x1A and 0x1C–0x1F; tab, newline, form feed,
// carriage return and 0x1B pass, as do all bytes from 0x20 up.
bool text(std::string_view data) {
    for (unsigned char b : data)
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
    return true;
}

using namespace std::string_view_literals;

constexpr std::array kHTMLTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv,
    "<A"sv,             "<STYLE"sv, "<TITLE"sv, "<B"sv,     "<BODY"sv,   "<BR"sv, "<P"sv,  "<!--"sv,
};

struct Sig {
    std::string_view mask;  // empty: exact prefix
    std::string_view pat;
    std::string_view type;
};

// After the HTML tags and XML, in this order.
constexpr std::array kSigs = {
    Sig{{}, "%PDF-"sv, "application/pdf"},
    Sig{{}, "%!PS-Adobe-"sv, "application/postscript"},
    Sig{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Sig{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    Sig{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
    Sig{{}, "\x00\x00\x01\x00"sv, "image/x-icon"},
    Sig{{}, "\x00\x00\x02\x00"sv, "image/x-icon"},
    Sig{{}, "BM"sv, "image/bmp"},
    Sig{{}, "GIF87a"sv, "image/gif"},
    Sig{{}, "GIF89a"sv, "image/gif"},
    Sig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
    Sig{{}, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    Sig{{}, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Sig{"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
    Sig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
    Sig{"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    Sig{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    Sig{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    Sig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
    Sig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
};

// After the mp4 check.
constexpr std::array kLateSigs = {
    Sig{{}, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    Sig{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
        "application/vnd.ms-fontobject"},
    Sig{{}, "\x00\x01\x00\x00"sv, "font/ttf"},
    Sig{{}, "OTTO"sv, "font/otf"},
    Sig{{}, "ttcf"sv, "font/collection"},
    Sig{{}, "wOFF"sv, "font/woff"},
    Sig{{}, "wOF2"sv, "font/woff2"},
    Sig{{}, "\x1F\x8B\x08"sv, "application/x-gzip"},
    Sig{{}, "PK\x03\x04"sv, "application/zip"},
    Sig{{}, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Sig{{}, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    Sig{{}, "\x00" "asm"sv, "application/wasm"},
};

bool matches(std::string_view data, const Sig& s) {
    // An empty mask means a plain prefix test.
    if (s.mask.empty()) return data.starts_with(s.pat);
    return masked(data, s.mask, s.pat);
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
    // Longer input is cut, so nothing past kSniffLen bytes affects the answer.
    if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
    std::size_t firstNonWS = 0;
    while (firstNonWS < data.size() && isWS(at(data, firstNonWS))) ++firstNonWS;
    std::string_view trimmed = data.substr(firstNonWS);

    for (auto tag : kHTMLTags)
        if (auto t = htmlSig(trimmed, tag); !t.empty()) return t;
    if (masked(trimmed, "\xFF\xFF\xFF\xFF\xFF", "<?xml")) return "text/xml; charset=utf-8";
    for (const auto& s : kSigs)
        if (matches(data, s)) return s.type;
    if (mp4(data)) return "video/mp4";
    for (const auto& s : kLateSigs)
        if (matches(data, s)) return s.type;
    // Empty or all-whitespace input passes the text check and counts as plain text.
    if (text(trimmed)) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace http
