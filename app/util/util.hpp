// File utilities shared by the modules: copying, image discovery, small helpers.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/util/error.hpp"

namespace util {

// The status record of a file as the walk saw it (lstat: links are not followed).
using FileInfo = struct ::stat;
using FileInfoMap = std::unordered_map<std::string, FileInfo>;

// Copies source to destination; creates the destination's folder chain (0777) when missing and
// the destination itself with 0777 before the umask, truncating an existing one. No flush.
Error CopyFile(const std::string& source, const std::string& destination);

// Every file under the given folders (or given itself) whose lower-cased extension is
// ".png", ".jpg" or ".jpeg", keyed by its path. Missing or unreadable paths contribute
// nothing; a walk error ends the walk of that root only.
FileInfoMap GrepImages(const std::vector<std::string>& paths);

// Exact, case-sensitive membership.
bool StringInSlice(std::string_view text, const std::vector<std::string>& list);

// Base64 with the URL- and file-name-safe alphabet, padded with "=".
std::string Base64URL(std::string_view bytes);

// Reads a whole file.
Result<std::vector<std::uint8_t>> ReadFile(const std::string& path);

// Writes all of data to fd, retrying short writes and EINTR.
Error WriteAll(int fd, std::span<const std::uint8_t> data);

// "op path: reason" from errno, like the platform's path errors.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace util
