// Runs the optimizer executables of the tool folder on one image file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/util/error.hpp"

namespace img {

using Bytes = std::vector<std::uint8_t>;

// Runs BinDir/<name> with args (no shell, no stdin, cwd = BinDir), both streams captured.
util::Result<Bytes> execute(const std::string& name, const std::vector<std::string>& args);

util::Result<Bytes> Advpng(const std::string& path);
util::Result<Bytes> Advdef(const std::string& path);
util::Result<Bytes> Pngquant(const std::string& path);
util::Result<Bytes> Cjpeg(const std::string& path);

// Time limit of one run (10 minutes); tests shorten it.
void SetRunLimitForTest(std::chrono::milliseconds limit);

}  // namespace img
