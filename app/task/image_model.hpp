// One image under management: its identity, sizes, state, and all work on its files
// (backup, compression in place, restore, thumbnail).
//
// Cache folder layout: cacheDir/backup/<encoded path> (an older, different backup of the same
// path is kept beside it as <encoded path>.<n>), cacheDir/thumbnail/<encoded path>.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace task {

class TaskImage;
using ImagePtr = std::shared_ptr<TaskImage>;

class TaskImage {
public:
    TaskImage(std::string id, std::string path, std::int64_t originalSize);
    TaskImage(const TaskImage&) = delete;
    TaskImage& operator=(const TaskImage&) = delete;

    const std::string ID;
    const std::string Path;
    const std::int64_t OriginalSize;
    // Written under the image lock, read without it.
    std::atomic<std::int64_t> CompressedSize{0};

    bool IsCompressed() const;
    // The backup file while compressed (or while the original waits there after a failed
    // copy back), else Path.
    std::string OriginalImagePath() const;
    // Path while compressed, else "".
    std::string CompressedImagePath() const;
    // True after a failed compression could not copy the original back: the original is only
    // in the backup, Compress refuses to run and Restore retries the copy.
    bool RestorePending() const;

    // The caller holds the image lock.
    util::Result<std::string> ThumbnailImagePath();
    // Both take the image lock themselves.
    util::Error Compress();
    util::Error Restore();

    void Lock();
    void Unlock();
    // For std::lock_guard and std::unique_lock.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    friend ImagePtr NewCompressedTaskImage(std::string, std::int64_t, std::int64_t, std::string);
    util::Error backup(std::span<const std::uint8_t> original, mode_t mode);
    util::Error unbackup();
    util::Error optimize(const std::string& format, std::span<const std::uint8_t> original);
    // False when the original could not be copied back (the record is then marked).
    bool putOriginalBack();
    std::string backupPath() const;

    std::mutex mu_;  // the image lock
    // Guards backupPath_ and the two state flags together, so that the path accessors give a
    // whole string and a consistent answer without the image lock. Taken alone, never held
    // while another lock is taken.
    mutable std::mutex stateMu_;
    std::atomic<bool> isCompressed_{false};
    bool restorePending_ = false;
    std::string backupPath_;
    std::string thumbnailPath_;  // image lock
};

// A new record with the next ID of the run ("1", "2", ...). Touches no file.
ImagePtr NewTaskImage(std::string path, std::int64_t originalSize);
// A record for a file that already holds a result this server wrote in an earlier run: it
// starts compressed, with the original in the given backup file.
ImagePtr NewCompressedTaskImage(std::string path, std::int64_t originalSize, std::int64_t compressedSize,
                                std::string backup);

// The name of an image's backup and thumbnail files: base64url of the path, padded.
std::string EncodedPath(std::string_view path);
// cacheDir/backup and cacheDir/thumbnail, cleaned; the cache folder is read at each call.
std::string BackupFolder();
std::string ThumbnailFolder();

}  // namespace task
