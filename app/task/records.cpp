/*
 * Keeps two kinds of notes per image under the cache folder, named by the encoded path. Records
 * say whether the file last held its original or a compressed result, with sizes, SHA-256 digests
 * and stat stamps; pending notes mark an in-place rewrite under way. Each note is JSON written
 * durably through a temporary file, fsync, rename and a folder fsync. At start RecoverPending
 * reads every pending note and settles it by checking whether the image already holds its original
 * or a recorded result, and otherwise copies the verified backup back.
 */
#include "app/task/records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/util/fd.hpp"
#include "app/util/util.hpp"

namespace task {
namespace {

namespace json = boost::json;

// Appended to the cache folder: "/c" gives "/c/records" and "/c/pending".
constexpr const char* kRecords = "/records";
constexpr const char* kPending = "/pending";

// Reads errno when called, so callers take it before any other call that may change errno, as the
// unlink after a failed fsync would.
util::Error LastError(std::string_view what, const std::string& path) {
    return util::Error(fmt::format("{} {}: {}", what, path, std::generic_category().message(errno)));
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

using util::Fd;

// Flushes the folder's entries so that a rename or unlink in it lasts through a crash.
util::Error SyncFolder(const std::string& dir) {
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.get() < 0 || ::fsync(d.get()) != 0) return LastError("sync", dir);
    return {};
}

// For "/c/records" with "/c" missing: mkdir fails with ENOENT, "/c" is made by recursion, then
// mkdir is tried again; slash > 0 stops the climb at a top-level name.
util::Error MakeFolder(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return {};
    // The cache folder itself may be missing too.
    auto slash = dir.find_last_of('/');
    if (errno == ENOENT && slash != std::string::npos && slash > 0) {
        if (auto err = MakeFolder(dir.substr(0, slash))) return err;
        if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return {};
    }
    return LastError("mkdir", dir);
}

util::Result<std::string> ReadSmallFile(const std::string& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.get() < 0) return {{}, LastError("open", path)};
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, LastError("read", path)};
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Stops once more than 1 MiB has gathered, so a huge file is never read whole; the cap is
        // checked after each read of up to 4096 bytes.
        if (out.size() > (1 << 20)) return {{}, util::Error("record too large: " + path)};
    }
    return {std::move(out), {}};
}

// A missing file, a read error, bad JSON or a non-object all give nullopt, so a damaged note reads
// as absent.
std::optional<json::object> ReadRecord(const std::string& path) {
    auto text = ReadSmallFile(path);
    if (text.err) return std::nullopt;
    boost::system::error_code ec;
    json::value v = json::parse(text.value, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
}

// Typed field access that fails instead of throwing on a damaged record.
bool Get(const json::object& o, std::string_view key, std::string& out) {
    auto* v = o.if_contains(key);
    if (!v || !v->is_string()) return false;
    out = std::string(v->as_string());
    return true;
}
// Only integers parsed as signed 64-bit pass; a value stored as a double, or as an unsigned beyond
// that range, fails.
bool Get(const json::object& o, std::string_view key, std::int64_t& out) {
    auto* v = o.if_contains(key);
    if (!v || !v->is_int64()) return false;
    out = v->as_int64();
    return true;
}

util::Error SaveRecord(const std::string& dir, const std::string& encoded, const json::object& o) {
    if (auto err = MakeFolder(dir)) return err;
    return WriteFileDurably(dir + "/" + encoded, json::serialize(o));
}

// Nanoseconds since the epoch: 2 s and 500 ns give 2000000500.
std::int64_t MtimeNs(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::int64_t CtimeNs(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// The outcome of one pending record.
enum class Outcome { recovered, finished, failed };

// Settles one pending note in a fixed order: first whether the image already holds its original,
// then whether a recorded compressed result is in place, and only then a copy back from the
// backup. Each failed outcome leaves the note in place, so the next start tries again.
Outcome RecoverOne(const std::string& cacheDir, const std::string& name, const logging::Logger& log) {
    std::string pendingPath = cacheDir + kPending + "/" + name;
    auto o = ReadRecord(pendingPath);
    PendingRecord r;
    if (!o || !Get(*o, "path", r.path) || !Get(*o, "backup", r.backup) || !Get(*o, "originalSize", r.originalSize) ||
        !Get(*o, "originalSha256", r.originalSha256)) {
        log.Error("cannot recover {}: unreadable record", pendingPath);
        return Outcome::failed;
    }
    struct stat st {};
    // The size is compared first so that a file of another size is never hashed.
    if (::stat(r.path.c_str(), &st) == 0 && st.st_size == r.originalSize) {
        auto sha = Sha256File(r.path);
        if (!sha.err && sha.value == r.originalSha256) {
            SaveOriginalRecord(cacheDir, name);
            EndPending(cacheDir, name);
            return Outcome::finished;
        }
    }
    // The compression may have ended and been recorded just before the crash.
    if (auto done = LoadCompressedRecord(cacheDir, name); done && HoldsCompressedResult(*done, r.path)) {
        EndPending(cacheDir, name);
        return Outcome::finished;
    }
    // The backup is hashed before the copy, so the image is never overwritten with bytes that
    // differ from the original the note names.
    auto backupSha = Sha256File(r.backup);
    if (backupSha.err) {
        log.Error("cannot recover {}: {}", r.path, backupSha.err.Message());
        return Outcome::failed;
    }
    if (backupSha.value != r.originalSha256) {
        log.Error("cannot recover {}: backup {} does not hold the original", r.path, r.backup);
        return Outcome::failed;
    }
    if (auto err = util::CopyInPlace(r.backup, r.path)) {
        log.Error("cannot recover {}: {}", r.path, err.Message());
        return Outcome::failed;
    }
    SaveOriginalRecord(cacheDir, name);
    EndPending(cacheDir, name);
    log.Notice("recovered {} from its backup", r.path);
    return Outcome::recovered;
}

}  // namespace

namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

Digest NewDigest() {
    Digest ctx(EVP_MD_CTX_new());
    // A context whose SHA-256 setup fails is released, so callers see null for both allocation and
    // init failures.
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

std::string HexDigest(EVP_MD_CTX* ctx) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md.data(), &len);
    std::string hex;
    hex.reserve(len * 2);
    // Two lowercase hex digits per byte: a SHA-256 digest of 32 bytes gives 64 characters, and
    // byte 0x0a gives "0a".
    for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", md[i]);
    return hex;
}

}  // namespace

// Hashes the file in 1 MiB reads, retrying reads cut short by EINTR.
util::Result<std::string> Sha256File(const std::string& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.get() < 0) return {{}, LastError("open", path)};
    Digest ctx = NewDigest();
    if (!ctx) return {{}, util::Error("sha256: init failed")};
    // Not zero-filled: most files hashed here are far smaller than the buffer.
    constexpr std::size_t kBuffer = 1 << 20;
    auto buf = std::make_unique_for_overwrite<unsigned char[]>(kBuffer);
    while (true) {
        ssize_t n = ::read(f.get(), buf.get(), kBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, LastError("read", path)};
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    }
    return {HexDigest(ctx.get()), {}};
}

std::string Sha256Bytes(std::span<const std::uint8_t> bytes) {
    Digest ctx = NewDigest();
    // An init failure gives an empty string rather than an error.
    if (!ctx) return {};
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return HexDigest(ctx.get());
}

util::Error WriteFileDurably(const std::string& path, std::string_view bytes) {
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    // One temporary name per process beside the target, such as "/c/records/abc.tmp-123" for pid
    // 123; RecordNames skips and RecoverPending deletes names holding ".tmp-".
    std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    {
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
        if (f.get() < 0) return LastError("open", tmp);
        auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (auto err = util::WriteAll(f.get(), data)) {
            ::unlink(tmp.c_str());
            return util::Error(fmt::format("write {}: {}", tmp, err.Message()));
        }
        if (::fsync(f.get()) != 0) {
            auto err = LastError("sync", tmp);
            ::unlink(tmp.c_str());
            return err;
        }
    }
    // rename replaces the target in one step, so a reader sees either the old note or the new one
    // whole, never a partial write.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto err = LastError("rename", tmp);
        ::unlink(tmp.c_str());
        return err;
    }
    // Without the folder fsync the rename itself might not survive a crash.
    return SyncFolder(dir);
}

void SetCompressedStatus(CompressedRecord& r, const struct stat& st) {
    r.compressedSize = st.st_size;
    r.compressedMtimeNs = MtimeNs(st);
    // The change time only proves the file untouched when no later change can be stamped with
    // the same value: the clock that stamps files must have moved on since, and the file system
    // must keep it finer than a millisecond (FAT-like ones round to 10 ms or 2 s). Otherwise
    // the content check reads the file.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    // For a change time of 5 s 123456789 ns, the sub-millisecond part 456789 is nonzero, so it
    // counts when it lies before now; at 5 s 120000000 ns the remainder is 0 and both fields are
    // stored as 0.
    const bool distinct = CtimeNs(st) < nowNs && st.st_ctim.tv_nsec % 1000000 != 0;
    r.compressedCtimeNs = distinct ? CtimeNs(st) : 0;
    r.compressedInode = distinct ? static_cast<std::int64_t>(st.st_ino) : 0;
}

util::Error SaveCompressedRecord(const std::string& cacheDir, const std::string& encoded, const CompressedRecord& r) {
    json::object o{{"state", "compressed"},
                   {"backup", r.backup},
                   {"originalSize", r.originalSize},
                   {"originalSha256", r.originalSha256},
                   {"compressedSize", r.compressedSize},
                   {"compressedMtimeNs", r.compressedMtimeNs},
                   {"compressedSha256", r.compressedSha256},
                   {"compressedCtimeNs", r.compressedCtimeNs},
                   {"compressedInode", r.compressedInode}};
    return SaveRecord(cacheDir + kRecords, encoded, o);
}

util::Error SaveOriginalRecord(const std::string& cacheDir, const std::string& encoded) {
    std::string path = cacheDir + kRecords + "/" + encoded;
    struct stat st {};
    // Any stat failure counts as no record, so only an existing record is turned into "original".
    if (::stat(path.c_str(), &st) != 0) return {};  // nothing recorded, nothing to correct
    return SaveRecord(cacheDir + kRecords, encoded, json::object{{"state", "original"}});
}

std::optional<CompressedRecord> LoadCompressedRecord(const std::string& cacheDir, const std::string& encoded) {
    auto o = ReadRecord(cacheDir + kRecords + "/" + encoded);
    if (!o) return std::nullopt;
    std::string state;
    CompressedRecord r;
    // A record in state "original" gives nullopt, just like a missing one.
    if (!Get(*o, "state", state) || state != "compressed") return std::nullopt;
    if (!Get(*o, "backup", r.backup) || !Get(*o, "originalSize", r.originalSize) ||
        !Get(*o, "originalSha256", r.originalSha256) || !Get(*o, "compressedSize", r.compressedSize) ||
        !Get(*o, "compressedMtimeNs", r.compressedMtimeNs) || !Get(*o, "compressedSha256", r.compressedSha256))
        return std::nullopt;
    // Optional: without them the content check reads the file.
    if (!Get(*o, "compressedCtimeNs", r.compressedCtimeNs) || !Get(*o, "compressedInode", r.compressedInode)) {
        // Both are cleared when either is missing, so the shortcut in HoldsCompressedResult never
        // runs on half a pair.
        r.compressedCtimeNs = 0;
        r.compressedInode = 0;
    }
    return r;
}

std::unordered_set<std::string> RecordNames(const std::string& cacheDir) {
    std::unordered_set<std::string> names;
    std::string dir = cacheDir + kRecords;
    DirPtr d(::opendir(dir.c_str()));
    // A missing records folder yields an empty set.
    if (!d) return names;
    while (auto* e = ::readdir(d.get())) {
        std::string_view n = e->d_name;
        if (n == "." || n == ".." || n.find(".tmp-") != std::string_view::npos) continue;
        names.emplace(n);
    }
    return names;
}

bool HoldsCompressedResult(const CompressedRecord& r, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Size and modification time must match first; a matching change time and inode then allow
    // skipping the hash, and otherwise the whole file is hashed and compared.
    if (st.st_size != r.compressedSize || MtimeNs(st) != r.compressedMtimeNs) return false;
    if (r.compressedCtimeNs != 0 && CtimeNs(st) == r.compressedCtimeNs &&
        static_cast<std::int64_t>(st.st_ino) == r.compressedInode)
        return true;
    auto sha = Sha256File(path);
    return !sha.err && sha.value == r.compressedSha256;
}

util::Error BeginPending(const std::string& cacheDir, const std::string& encoded, const PendingRecord& r) {
    json::object o{{"path", r.path},
                   {"backup", r.backup},
                   {"originalSize", r.originalSize},
                   {"originalSha256", r.originalSha256}};
    // Overwrites any earlier note for the same name.
    return SaveRecord(cacheDir + kPending, encoded, o);
}

util::Error EndPending(const std::string& cacheDir, const std::string& encoded) {
    std::string dir = cacheDir + kPending;
    std::string path = dir + "/" + encoded;
    // A note that is already gone counts as ended; the folder is still synced.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastError("remove", path);
    return SyncFolder(dir);
}

RecoveryCounts RecoverPending(const std::string& cacheDir, const logging::Logger& log) {
    RecoveryCounts counts;
    std::string dir = cacheDir + kPending;
    // Names are gathered and the folder closed before any recovery, because RecoverOne removes
    // entries from this folder and readdir need not reflect changes made while it iterates.
    std::vector<std::string> names;
    {
        DirPtr d(::opendir(dir.c_str()));
        // A missing pending folder gives zero counts.
        if (!d) return counts;
        while (auto* e = ::readdir(d.get())) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            if (n.find(".tmp-") != std::string_view::npos) {
                // A record that never got its name: its compression had not begun.
                ::unlink((dir + "/" + std::string(n)).c_str());
                continue;
            }
            names.emplace_back(n);
        }
    }
    for (const auto& name : names) {
        // Each note is counted once, under its outcome.
        switch (RecoverOne(cacheDir, name, log)) {
        case Outcome::recovered: ++counts.recovered; break;
        case Outcome::finished: ++counts.finished; break;
        case Outcome::failed: ++counts.failed; break;
        }
    }
    return counts;
}

}  // namespace task
