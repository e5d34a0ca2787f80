// Sends a file as HTTP specifies: 200/206/304/412/416, multipart ranges, sniffed types, sendfile.
#pragma once

#include <string>

#include "app/http/context.hpp"

namespace http {

void ServeFile(Context& c, const std::string& path);

}  // namespace http
