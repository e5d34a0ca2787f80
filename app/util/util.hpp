// File utilities shared by the modules: copying, image discovery, small helpers.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"

namespace util {

// What the walk keeps of a file's status record (lstat: links are not followed).
struct FileInfo {
    std::int64_t size = 0;
    mode_t mode = 0;  // type and permission bits, as st_mode
    std::int64_t mtimeNs = 0;
};
// Path to file information: each path once, in ascending byte order of the paths (a flat map,
// which is what its one user wants and far cheaper than a node map for 100,000 files).
using FileMap = std::vector<std::pair<std::string, FileInfo>>;

// Copies source to destination; creates the destination's folder chain (0777) when missing and
// the destination itself with 0777 before the umask, truncating an existing one. No flush.
Error CopyFile(const std::string& source, const std::string& destination);

// Rewrites destination with the bytes in place (truncate and write, so its inode, owner,
// permission bits and hard links stay) and flushes it to disk. A missing destination is
// created with 0666 before the umask.
Error WriteInPlace(const std::string& destination, std::span<const std::uint8_t> bytes);
// WriteInPlace with source's bytes, read whole before the destination is touched.
Error CopyInPlace(const std::string& source, const std::string& destination);

// Every file under the given folders (or given itself) whose lower-cased extension is
// ".png", ".jpg" or ".jpeg", keyed by its path. Missing or unreadable paths contribute
// nothing; a walk error ends the walk of that root only.
FileMap GrepImages(const std::vector<std::string>& paths);

// The number of logical processors the process may run on (its affinity mask), at least 1.
int AvailableProcessors();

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
