// Runs the optimizer executables of the tool folder on one image file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/util/error.hpp"

namespace img {

using Bytes = std::vector<std::uint8_t>;

// Runs BinDir/<name> with args: no shell, standard input from /dev/null, the tool folder as
// working directory (a relative one taken against the server's start folder), both output
// streams captured. A non-zero exit, a start failure or the time limit is an error with empty
// bytes ("[CMD]" log line); output on standard error after exit 0 is an error whose text is
// that output, returned as the bytes too ("[TOOL] Err" log line); else standard output.
util::Result<Bytes> execute(const std::string& name, const std::vector<std::string>& args);

// Each runs one tool on the image at path, which it gets as an absolute path. Cjpeg writes the
// tool's output over the file (created 0666 when missing) and refuses an empty output, leaving
// the file as it was.
util::Result<Bytes> Advpng(const std::string& path);
util::Result<Bytes> Advdef(const std::string& path);
util::Result<Bytes> Pngquant(const std::string& path);
util::Result<Bytes> Cjpeg(const std::string& path);

// Time limit of one run (10 minutes); tests shorten it.
void SetRunLimitForTest(std::chrono::milliseconds limit);

}  // namespace img
