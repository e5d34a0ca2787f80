/*
 * Maps a file name extension, dot included, to a content type by a case-insensitive lookup in a
 * fixed table of nineteen entries.
 */
#include "app/http/mime.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace http {

namespace {

using namespace std::string_view_literals;

// A fixed table rather than the system's mime.types: answers must not depend on
// what the host happens to have installed. Text types carry their charset.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
    {".avif"sv, "image/avif"sv},
    {".bmp"sv, "image/bmp"sv},
    {".css"sv, "text/css; charset=utf-8"sv},
    {".gif"sv, "image/gif"sv},
    {".htm"sv, "text/html; charset=utf-8"sv},
    {".html"sv, "text/html; charset=utf-8"sv},
    {".ico"sv, "image/x-icon"sv},
    {".jpeg"sv, "image/jpeg"sv},
    {".jpg"sv, "image/jpeg"sv},
    {".js"sv, "text/javascript; charset=utf-8"sv},
    {".json"sv, "application/json"sv},
    {".mjs"sv, "text/javascript; charset=utf-8"sv},
    {".pdf"sv, "application/pdf"sv},
    {".png"sv, "image/png"sv},
    {".svg"sv, "image/svg+xml"sv},
    {".txt"sv, "text/plain; charset=utf-8"sv},
    {".wasm"sv, "application/wasm"sv},
    {".webp"sv, "image/webp"sv},
    {".xml"sv, "text/xml; charset=utf-8"sv},
}};

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
    // Every extension in the table is 3 to 5 characters long with its dot, so lengths outside 2..8
    // return early without the copy.
    if (ext.size() < 2 || ext.size() > 8) return {};
    std::string lower(ext);
    // Lowered in a copy, so the caller's view is left as it was.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // A linear scan is enough for nineteen entries, and since no key repeats, the match is unique.
    for (const auto& [e, t] : kTypes)
        if (e == lower) return t;
    return {};
}

}  // namespace http
