#include "app/task/image_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/cfg/cfg.hpp"
#include "app/util/img/compress.hpp"
#include "app/util/img/img.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/task/records.hpp"
#include "app/util/fd.hpp"
#include "app/util/util.hpp"

namespace task {

namespace {

std::atomic<std::int64_t> idCounter{0};

using util::Fd;

std::string cacheFolder(std::string_view name) {
    return conf::CleanSlash(conf::Cfg().CacheDir + "/" + std::string(name));
}

util::Error makeFolder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // 0777 before the umask
    if (ec) return util::Error(fmt::format("mkdir {}: {}", dir, ec.message()));
    return {};
}

// Flushes a folder so that a rename in it survives a crash of the machine.
void syncFolder(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Whether the file at path holds exactly bytes. 1 same, 0 different, -1 missing; other
// failures come back in err.
int sameContent(const std::string& path, std::span<const std::uint8_t> bytes, util::Error& err) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return -1;
        err = util::PathError("open", path, errno);
        return 0;
    }
    struct ::stat st;
    if (::fstat(fd.get(), &st) != 0) {
        err = util::PathError("stat", path, errno);
        return 0;
    }
    if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return 0;
    std::vector<std::uint8_t> buf(1 << 16);
    size_t at = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = util::PathError("read", path, errno);
            return 0;
        }
        if (n == 0) return at == bytes.size() ? 1 : 0;
        if (at + static_cast<size_t>(n) > bytes.size() || std::memcmp(buf.data(), bytes.data() + at, static_cast<size_t>(n)) != 0) {
            return 0;
        }
        at += static_cast<size_t>(n);
    }
}

// Keeps the file at path under the first free name "<path>.<n>". A hard link never replaces
// an existing name, so two records of one path racing here cannot lose a copy.
util::Error keepAside(const std::string& path) {
    for (int n = 1;; ++n) {
        std::string aside = fmt::format("{}.{}", path, n);
        if (::link(path.c_str(), aside.c_str()) == 0) return {};
        if (errno != EEXIST) return util::PathError("link", aside, errno);
    }
}

}  // namespace

std::string EncodedPath(std::string_view path) { return util::Base64URL(path); }
std::string BackupFolder() { return cacheFolder("backup"); }
std::string ThumbnailFolder() { return cacheFolder("thumbnail"); }

ImagePtr NewTaskImage(std::string path, std::int64_t originalSize) {
    std::int64_t id = idCounter.fetch_add(1) + 1;
    return std::make_shared<TaskImage>(std::to_string(id), std::move(path), originalSize);
}

ImagePtr NewCompressedTaskImage(std::string path, std::int64_t originalSize, std::int64_t compressedSize,
                                std::string backup) {
    auto image = NewTaskImage(std::move(path), originalSize);
    image->CompressedSize.store(compressedSize);
    std::lock_guard lock(image->stateMu_);
    image->backupPath_ = std::move(backup);
    image->isCompressed_.store(true);
    return image;
}

TaskImage::TaskImage(std::string id, std::string path, std::int64_t originalSize)
    : ID(std::move(id)), Path(std::move(path)), OriginalSize(originalSize) {}

void TaskImage::Lock() { mu_.lock(); }
void TaskImage::Unlock() { mu_.unlock(); }

bool TaskImage::IsCompressed() const { return isCompressed_.load(); }

std::string TaskImage::OriginalImagePath() const {
    std::lock_guard lock(stateMu_);
    return isCompressed_.load() || restorePending_ ? backupPath_ : Path;
}

std::string TaskImage::CompressedImagePath() const {
    std::lock_guard lock(stateMu_);
    return isCompressed_.load() ? Path : std::string();
}

bool TaskImage::RestorePending() const {
    std::lock_guard lock(stateMu_);
    return restorePending_;
}

std::string TaskImage::backupPath() const {
    std::lock_guard lock(stateMu_);
    return backupPath_;
}

// The copy goes to a temporary file in the backup folder, is flushed and then renamed over the
// backup name, so the optimizers never touch the image before its original is on disk whole,
// and a former backup is never replaced by a partial copy. A former backup with other content
// is kept under a numbered name first: it may be the only copy of an original.
util::Error TaskImage::backup(std::span<const std::uint8_t> original, mode_t mode) {
    std::string dir = BackupFolder();
    if (auto err = makeFolder(dir)) return err;
    std::string dst = conf::CleanSlash(dir + "/" + EncodedPath(Path));

    std::string tmp = dir + "/.incoming-XXXXXX";
    int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (raw < 0) return util::PathError("create", tmp, errno);
    util::Error err;
    {
        Fd fd(raw);
        // The backup gets the image's permission bits, so a private photo stays private; the
        // server itself must always be able to read it back.
        if (::fchmod(fd.get(), (mode & 0777) | 0600) != 0) err = util::PathError("chmod", tmp, errno);
        if (!err) {
            if (auto e = util::WriteAll(fd.get(), original)) err = util::Error(fmt::format("write {}: {}", tmp, e.Message()));
        }
        if (!err && ::fsync(fd.get()) != 0) err = util::PathError("sync", tmp, errno);
    }
    int same = 0;
    if (!err) same = sameContent(dst, original, err);
    if (!err && same == 0) err = keepAside(dst);
    if (!err && same != 1 && ::rename(tmp.c_str(), dst.c_str()) != 0) err = util::PathError("rename", dst, errno);
    if (err || same == 1) ::unlink(tmp.c_str());
    if (err) return err;
    syncFolder(dir);

    std::lock_guard lock(stateMu_);
    backupPath_ = dst;
    return {};
}

util::Error TaskImage::unbackup() {
    std::string src = backupPath();
    if (src.empty()) return util::Error("no backup");
    return util::CopyInPlace(src, Path);
}

// When the copy back fails the original survives only in the backup: mark the record so that
// no later Compress replaces that backup, and let Restore try again.
bool TaskImage::putOriginalBack() {
    if (!unbackup()) return true;
    std::lock_guard lock(stateMu_);
    restorePending_ = true;
    return false;
}

util::Error TaskImage::optimize(const std::string& format, std::span<const std::uint8_t> original) {
    if (format == "jpg") return img::Cjpeg(Path).err;
    // The original bytes are what the image file held when it was backed up.
    bool profile = img::PNGExistColorProfile(original);
    if (auto r = img::Pngquant(Path); r.err) return r.err;
    return (profile ? img::Advdef(Path) : img::Advpng(Path)).err;
}

util::Error TaskImage::Compress() {
    std::lock_guard guard(mu_);
    if (isCompressed_.load()) return util::Error("already compressed");
    if (RestorePending()) {
        return util::Error(fmt::format("the original of {} is only in its backup {}: restore first", Path, backupPath()));
    }
    std::string format = img::DetectFileFormat(Path);
    if (format != "png" && format != "jpg") return util::Error(fmt::format("not supported format: {}", format));

    struct ::stat before;
    if (::stat(Path.c_str(), &before) != 0) return util::PathError("stat", Path, errno);
    auto original = util::ReadFile(Path);
    if (original.err) return original.err;
    if (auto err = backup(original.value, before.st_mode)) return err;

    // Until the compression ends, the cache folder says that it runs, so that a crash half-way
    // is mended at the next start; a result recorded earlier for this path no longer holds.
    const std::string cacheDir = conf::Cfg().CacheDir;
    const std::string encoded = EncodedPath(Path);
    const auto originalSize = static_cast<std::int64_t>(original.value.size());
    PendingRecord pending{Path, backupPath(), originalSize, Sha256Bytes(original.value)};
    if (auto err = BeginPending(cacheDir, encoded, pending)) return err;
    SaveOriginalRecord(cacheDir, encoded);

    util::Error err = optimize(format, original.value);

    // Tools that write a new file reset the permission bits from their umask.
    struct ::stat after;
    if (::stat(Path.c_str(), &after) == 0 && (after.st_mode & 07777) != (before.st_mode & 07777)) {
        ::chmod(Path.c_str(), before.st_mode & 07777);
    }
    if (!err && ::stat(Path.c_str(), &after) != 0) err = util::PathError("stat", Path, errno);
    if (!err) {
        CompressedSize.store(after.st_size);
        if (after.st_size >= OriginalSize) err = util::Error("COMPRESS_LARGER");
    }
    if (err) {
        // When the copy back fails the note stays, and the next start tries again.
        if (putOriginalBack()) EndPending(cacheDir, encoded);
        return err;
    }
    // A result that can't be recorded is still a result; only a later run won't recognise it.
    if (auto sha = Sha256File(Path); !sha.err) {
        CompressedRecord done;
        done.backup = pending.backup;
        done.originalSize = originalSize;
        done.originalSha256 = pending.originalSha256;
        done.compressedSha256 = sha.value;
        SetCompressedStatus(done, after);  // taken after the mode was put back
        SaveCompressedRecord(cacheDir, encoded, done);
    }
    EndPending(cacheDir, encoded);
    std::lock_guard lock(stateMu_);
    isCompressed_.store(true);
    return {};
}

util::Error TaskImage::Restore() {
    std::lock_guard guard(mu_);
    const bool pending = RestorePending();
    if (!pending && !isCompressed_.load()) return util::Error("not compressed");
    // The copy back rewrites the image file in place: note it as under way, so that a crash
    // half-way is finished at the next start.
    const std::string cacheDir = conf::Cfg().CacheDir;
    const std::string encoded = EncodedPath(Path);
    if (pending) {
        // Its note has stood since the failed copy back.
        if (auto err = unbackup()) return err;
    } else {
        // The backup is read once: the note names the very bytes that are then written back.
        const std::string source = backupPath();
        auto original = util::ReadFile(source);
        if (original.err) return original.err;
        const auto size = static_cast<std::int64_t>(original.value.size());
        if (auto err = BeginPending(cacheDir, encoded, {Path, source, size, Sha256Bytes(original.value)})) return err;
        if (auto err = util::WriteInPlace(Path, original.value)) return err;
    }
    {
        std::lock_guard lock(stateMu_);
        restorePending_ = false;
        isCompressed_.store(false);
    }
    CompressedSize.store(0);
    SaveOriginalRecord(cacheDir, encoded);
    EndPending(cacheDir, encoded);
    return {};
}

util::Result<std::string> TaskImage::ThumbnailImagePath() {
    if (!thumbnailPath_.empty()) return {thumbnailPath_, {}};
    auto preview = img::MakeThumbnail(OriginalImagePath());
    if (preview.err) return {{}, preview.err};
    auto png = img::PNGImageToBytes(preview.value);
    if (png.err) return {{}, png.err};
    std::string dir = ThumbnailFolder();
    if (auto err = makeFolder(dir)) return {{}, err};
    std::string path = conf::CleanSlash(dir + "/" + EncodedPath(Path));
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return {{}, util::PathError("open", path, errno)};
    if (auto err = util::WriteAll(fd.get(), png.value)) {
        return {{}, util::Error(fmt::format("write {}: {}", path, err.Message()))};
    }
    thumbnailPath_ = path;
    return {path, {}};
}

}  // namespace task
