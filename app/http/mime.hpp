// Content types of file name extensions.
#pragma once

#include <string_view>

namespace http {

// The type for an extension with its dot (".png"), matched case-insensitively;
// empty when the extension is not known.
std::string_view TypeByExtension(std::string_view ext);

}  // namespace http
