// Durable notes in the cache folder about what the server did to image files, so that a later
// run recognises its own output (and never compresses it again) and can finish a compression
// that a crash interrupted.
//
//   cacheDir/records/<encoded path>  the latest outcome: compressed (what was written) or original
//   cacheDir/pending/<encoded path>  a compression under way; removed when it ends
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "app/log/log.hpp"
#include "app/util/error.hpp"

namespace task {

// What a successful compression wrote over an image file.
struct CompressedRecord {
    std::string backup;  // the backup file that holds the original
    std::int64_t originalSize = 0;
    std::string originalSha256;
    std::int64_t compressedSize = 0;
    std::int64_t compressedMtimeNs = 0;
    std::string compressedSha256;
    // Status change time and inode of the result. Any later write, rename over or copy changes
    // one of them, and no program can set them back, so while both match the file still holds
    // the result and need not be read again. 0 in records written without them.
    std::int64_t compressedCtimeNs = 0;
    std::int64_t compressedInode = 0;
};

// The file status a record keeps of a result: size, modification and status change times, inode.
void SetCompressedStatus(CompressedRecord& r, const struct stat& st);

// A compression that has begun: until it ends, the image file may be half-written.
struct PendingRecord {
    std::string path;
    std::string backup;
    std::int64_t originalSize = 0;
    std::string originalSha256;
};

// Lower-case hex SHA-256 of a file's content.
util::Result<std::string> Sha256File(const std::string& path);
std::string Sha256Bytes(std::span<const std::uint8_t> bytes);

// Writes a file through a temporary file, fsync and rename, then syncs the folder, so that
// the name holds either the old or the new content, whole.
util::Error WriteFileDurably(const std::string& path, std::string_view bytes);

util::Error SaveCompressedRecord(const std::string& cacheDir, const std::string& encoded, const CompressedRecord& r);
// The image file holds its original again.
util::Error SaveOriginalRecord(const std::string& cacheDir, const std::string& encoded);
// A record that is missing, unreadable or says original gives nothing.
std::optional<CompressedRecord> LoadCompressedRecord(const std::string& cacheDir, const std::string& encoded);
// Names of all records, read once so that an include of many new files costs one listing.
std::unordered_set<std::string> RecordNames(const std::string& cacheDir);
// True when the file still holds what the record says was written: size and modification
// time first; then the status change time and inode, or, where they differ or weren't recorded,
// the SHA-256 of the whole file.
bool HoldsCompressedResult(const CompressedRecord& r, const std::string& path);

util::Error BeginPending(const std::string& cacheDir, const std::string& encoded, const PendingRecord& r);
util::Error EndPending(const std::string& cacheDir, const std::string& encoded);

struct RecoveryCounts {
    int recovered = 0;  // original copied back from its backup
    int finished = 0;   // nothing to do: the file held the original or a recorded result
    int failed = 0;     // left alone: backup missing or not the original, or unreadable record
};
// Finishes every compression that was under way when the process died. Runs before serving.
RecoveryCounts RecoverPending(const std::string& cacheDir, const logging::Logger& log);

}  // namespace task
