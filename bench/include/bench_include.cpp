// Times Include of a folder tree and Images over what it registered, in one process; with
// --recognise, Include of images this server already compressed (known from the cache folder's
// records) against the same images new. Prints key=value lines for bench.py. No compression
// loop runs, so nothing touches the image files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/cfg/cfg.hpp"
#include "app/task/records.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/util.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double cpuMs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The least any Include must do here: list every folder and query the status of every image
// name, on one thread, keeping nothing.
size_t floorWalk(int dfd) {
    size_t n = 0;
    DIR* dir = fdopendir(dfd);
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR) {
            n += floorWalk(openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        } else if (name.ends_with(".png") || name.ends_with(".jpg")) {
            struct stat st;
            n += fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        }
    }
    closedir(dir);
    return n;
}

double timeImages(task::TaskManager& m, size_t& n) {
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) {
        auto t0 = Clock::now();
        auto all = m.Images();
        runs.push_back(ms(Clock::now() - t0));
        n = all.size();
    }
    return median(runs);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_include: %s\n", what.c_str());
    std::exit(1);
}

// A record for every image in the tree, as a compression by this server would have left it:
// the file's size, modification time and SHA-256, and a backup holding an original twice as
// large. Each record is flushed to disk on its own, so several threads write them to keep the
// set-up short. Returns the number of records.
size_t writeRecords(const util::FileMap& images) {
    const std::string cacheDir = conf::Cfg().CacheDir;
    const std::string backups = task::BackupFolder();
    std::error_code ec;
    std::filesystem::create_directories(backups, ec);
    if (ec) fail("mkdir " + backups + ": " + ec.message());

    const bool legacyRecords = std::getenv("BENCH_LEGACY_RECORDS") != nullptr;
    std::printf("record_kind=%s\n", legacyRecords ? "legacy" : "status");
    std::mutex mu;
    std::string firstError;
    auto writeOne = [&](const std::string& path, const util::FileInfo& info) -> std::string {
        auto sha = task::Sha256File(path);
        if (sha.err) return sha.err.Message();
        std::string encoded = task::EncodedPath(path);
        std::string original(static_cast<size_t>(info.size) * 2, 'o');
        std::string backup = backups + "/" + encoded;
        FILE* f = std::fopen(backup.c_str(), "wb");
        bool written = f && std::fwrite(original.data(), 1, original.size(), f) == original.size();
        if (f && std::fclose(f) != 0) written = false;
        if (!written) return "cannot write " + backup;
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(original.data()), original.size());
        task::CompressedRecord r;
        r.backup = backup;
        r.originalSize = static_cast<std::int64_t>(original.size());
        r.originalSha256 = task::Sha256Bytes(bytes);
        r.compressedSha256 = sha.value;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return "cannot stat " + path;
        task::SetCompressedStatus(r, st);
        // Records as written before they kept the change time and inode: every check hashes.
        if (legacyRecords) r.compressedCtimeNs = r.compressedInode = 0;
        if (auto err = task::SaveCompressedRecord(cacheDir, encoded, r)) return err.Message();
        return {};
    };
    constexpr size_t kWriters = 8;
    std::vector<std::thread> writers;
    for (size_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (size_t i = w; i < images.size(); i += kWriters) {
                std::string err = writeOne(images[i].first, images[i].second);
                if (err.empty()) continue;
                std::lock_guard lock(mu);
                if (firstError.empty()) firstError = err;
                return;
            }
        });
    }
    for (auto& t : writers) t.join();
    if (!firstError.empty()) fail(firstError);
    return task::RecordNames(cacheDir).size();
}

// One Include of root with a fresh manager; fails unless every image came out as expected:
// all new and queued, or all recognised (compressed, sizes from the record) and none queued.
void includeOnce(const std::string& root, const util::FileMap& images, bool recognised, double& wall, double& cpu) {
    task::TaskManager m(std::make_shared<task::ImageQueue>(), 1);
    double c0 = cpuMs();
    auto t0 = Clock::now();
    auto created = m.Include({root});
    wall = ms(Clock::now() - t0);
    cpu = cpuMs() - c0;

    const char* kind = recognised ? "recognised" : "new";
    if (created.size() != images.size() || m.Images().size() != images.size())
        fail(fmt::format("{} run: {} of {} images included", kind, created.size(), images.size()));
    size_t queued = static_cast<size_t>(m.Queue().Length());
    if (queued != (recognised ? 0 : images.size())) fail(fmt::format("{} run: {} images queued", kind, queued));
    for (size_t i = 0; i < created.size(); ++i) {
        const auto& image = *created[i];
        const auto& info = images[i].second;
        bool ok = image.Path == images[i].first && image.IsCompressed() == recognised &&
                  (recognised ? image.OriginalSize == info.size * 2 && image.CompressedSize.load() == info.size
                              : image.OriginalSize == info.size);
        if (!ok) fail(fmt::format("{} run: {} came out wrong (compressed {})", kind, image.Path, image.IsCompressed()));
    }
}

// Each step of recognising one image, over all images, on one thread, in microseconds per
// image; beside them the least a content check must do, open + read + close of the file.
void recognitionSteps(const util::FileMap& images) {
    const std::string cacheDir = conf::Cfg().CacheDir;
    const double n = static_cast<double>(images.size()) / 1000;
    std::vector<std::string> encoded;
    std::vector<task::CompressedRecord> records;
    auto step = [&](const char* key, auto&& body) {
        auto t0 = Clock::now();
        for (size_t i = 0; i < images.size(); ++i) body(i);
        std::printf("step_%s_us=%.2f\n", key, ms(Clock::now() - t0) / n);
    };
    step("encode", [&](size_t i) { encoded.push_back(task::EncodedPath(images[i].first)); });
    step("record", [&](size_t i) {
        auto r = task::LoadCompressedRecord(cacheDir, encoded[i]);
        if (!r) fail("record lost: " + encoded[i]);
        records.push_back(std::move(*r));
    });
    step("content", [&](size_t i) {
        if (!task::HoldsCompressedResult(records[i], images[i].first)) fail("not recognised: " + images[i].first);
    });
    step("backup", [&](size_t i) {
        struct stat st;
        if (::stat(records[i].backup.c_str(), &st) != 0) fail("backup lost: " + records[i].backup);
    });
    step("stat", [&](size_t i) {
        struct stat st;
        if (::stat(images[i].first.c_str(), &st) != 0) fail("image lost: " + images[i].first);
    });
    step("sha", [&](size_t i) {
        if (task::Sha256File(images[i].first).err) fail("cannot hash " + images[i].first);
    });
    std::vector<char> buf(64 * 1024);
    step("read", [&](size_t i) {
        int fd = ::open(images[i].first.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("cannot open " + images[i].first);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
    });
}

// Include of ROOT with an empty cache folder (every image new) against the same with a record
// for every image (every image recognised), alternated so that a change of machine load hits
// both alike.
int recognise(const std::string& root, const std::string& work, int runs) {
    const util::FileMap images = util::GrepImages({root});
    if (images.empty()) fail("no images under " + root);
    const std::string emptyCache = work + "/cache-empty", recordCache = work + "/cache-records";
    if (::mkdir(emptyCache.c_str(), 0777) != 0 && errno != EEXIST) fail("cannot create " + emptyCache);

    conf::Cfg().CacheDir = recordCache;
    auto s0 = Clock::now();
    size_t recorded = writeRecords(images);
    std::printf("images=%zu\nrecords=%zu\nsetup_ms=%.0f\n", images.size(), recorded, ms(Clock::now() - s0));

    std::vector<double> fresh, freshCpu, known, knownCpu;
    double wall, cpu;
    for (int i = -1; i < runs; ++i) {  // the first round warms the caches and is not counted
        conf::Cfg().CacheDir = emptyCache;
        includeOnce(root, images, false, wall, cpu);
        if (i >= 0) fresh.push_back(wall), freshCpu.push_back(cpu);
        conf::Cfg().CacheDir = recordCache;
        includeOnce(root, images, true, wall, cpu);
        if (i >= 0) known.push_back(wall), knownCpu.push_back(cpu);
    }
    auto list = [](const std::vector<double>& v) {
        std::string s;
        for (double x : v) s += fmt::format("{}{:.1f}", s.empty() ? "" : ",", x);
        return s;
    };
    std::printf("new_ms=%.2f\nnew_cpu_ms=%.2f\nnew_runs=%s\n", median(fresh), median(freshCpu), list(fresh).c_str());
    std::printf("recognised_ms=%.2f\nrecognised_cpu_ms=%.2f\nrecognised_runs=%s\n", median(known), median(knownCpu),
                list(known).c_str());
    recognitionSteps(images);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--recognise") {
        if (argc < 4) {
            std::fprintf(stderr, "usage: %s --recognise ROOT WORK [RUNS]\n", argv[0]);
            return 2;
        }
        return recognise(argv[2], argv[3], argc > 4 ? std::stoi(argv[4]) : 5);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT [MORE_ROOT] [RUNS]\n       %s --recognise ROOT WORK [RUNS]\n", argv[0],
                     argv[0]);
        return 2;
    }
    std::string root = argv[1];
    std::string more = argc > 2 ? argv[2] : "";
    int runs = argc > 3 ? std::stoi(argv[3]) : 5;

    std::vector<double> floor, floorCpu;
    for (int i = 0; i < runs; ++i) {
        double c0 = cpuMs();
        auto t0 = Clock::now();
        floorWalk(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        floor.push_back(ms(Clock::now() - t0));
        floorCpu.push_back(cpuMs() - c0);
    }
    std::printf("floor_ms=%.2f\nfloor_cpu_ms=%.2f\n", median(floor), median(floorCpu));

    std::vector<double> include, includeCpu;
    size_t registered = 0;
    for (int i = 0; i < runs; ++i) {
        task::TaskManager m(std::make_shared<task::ImageQueue>(), 1);
        double c0 = cpuMs();
        auto t0 = Clock::now();
        registered = m.Include({root}).size();
        include.push_back(ms(Clock::now() - t0));
        includeCpu.push_back(cpuMs() - c0);
    }
    std::printf("include_ms=%.2f\ninclude_cpu_ms=%.2f\nincluded=%zu\n", median(include), median(includeCpu), registered);

    task::TaskManager m(std::make_shared<task::ImageQueue>(), 1);
    m.Include({root});
    size_t n = 0;
    double t = timeImages(m, n);
    std::printf("images_ms=%.3f\nimages=%zu\n", t, n);
    if (!more.empty()) {
        m.Include({more});
        t = timeImages(m, n);
        std::printf("images_more_ms=%.3f\nimages_more=%zu\n", t, n);
    }
    return 0;
}
