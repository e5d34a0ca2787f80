// Handlers that manage images: include, list, remove, restore, compress, and the image files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "app/http/context.hpp"
#include "app/task/image_model.hpp"
#include "app/util/error.hpp"

namespace web {

// Request bodies.
struct PathList {
    std::vector<std::string> Paths;  // "paths"
};
struct IDList {
    std::vector<std::string> IDs;  // "ids"
};

// Decodes the first JSON value of a body into the list under `key`: the key matched exactly,
// else without regard to case; null or missing -> empty list; null elements -> "". Anything
// after the first value is ignored. Malformed or empty bodies and wrong types are errors.
util::Result<std::vector<std::string>> decodeStringList(std::string_view body, std::string_view key,
                                                        std::string_view record);
PathList decodePathList(std::string_view body);  // throws through PanicIf
IDList decodeIDList(std::string_view body);      // throws through PanicIf

// Image summaries, same length and order; "compressedSize" only while compressed.
boost::json::array jsonableTaskImages(const std::vector<task::ImagePtr>& images);

// Logger "web" (called once by Init).
void initHandlers();

void Include(http::Context& c);
void Remove(http::Context& c);
void Restore(http::Context& c);
void Compress(http::Context& c);
void RegisterImages(http::Context& c);
void Image(http::Context& c);

}  // namespace web
