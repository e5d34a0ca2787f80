#include "app/task/task_manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "app/cfg/cfg.hpp"
#include "app/task/records.hpp"
#include "app/util/panic.hpp"
#include "app/util/util.hpp"

namespace task {

namespace {

TaskManager* processManager = nullptr;

// The number an ID text stands for; false for any text that is not an ID as NewTaskImage
// writes it (decimal digits, no sign, no leading zero), so "07" finds nothing.
bool idNumber(std::string_view key, std::int64_t& n) {
    if (key.empty() || key.size() > 18 || (key[0] == '0' && key.size() > 1)) return false;
    n = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return true;
}

std::int64_t idOf(const ImagePtr& image) {
    std::int64_t n = 0;
    idNumber(image->ID, n);
    return n;
}

}  // namespace

const logging::Logger& Log() {
    static const logging::Logger log("TaskImage");
    return log;
}

TaskManager::TaskManager(std::shared_ptr<ImageQueue> queue, int parallel)
    : waitingQueue(std::move(queue)),
      parallel_(parallel > 0 ? parallel : util::AvailableProcessors()),
      parallelChan(parallel_) {}

TaskManager::~TaskManager() {
    waitingQueue->Close();
    if (loop_.joinable()) loop_.join();
    std::unique_lock lock(runningMu_);
    runningDone_.wait(lock, [&] { return running_ == 0; });
}

void TaskManager::Lock() { mu_.lock(); }
void TaskManager::Unlock() { mu_.unlock(); }

bool TaskManager::has(std::string_view path) const { return path2image.contains(path); }

void TaskManager::registerImage(const ImagePtr& image) {
    if (has(image->Path)) return;
    id2image.emplace(idOf(image), image);
    path2image.emplace(image->Path, image);
    waitingQueue->Append(image);
}

void TaskManager::unregister(const ImagePtr& image) {
    if (!has(image->Path)) return;
    id2image.erase(idOf(image));
    path2image.erase(image->Path);
    waitingQueue->Remove(image);
}

ImagePtr TaskManager::lookup(const std::string& key) const {
    std::int64_t id;
    if (idNumber(key, id)) {
        if (auto it = id2image.find(id); it != id2image.end()) return it->second;
    }
    if (auto it = path2image.find(key); it != path2image.end()) return it->second;
    return nullptr;
}

// A file that still holds the result this server wrote in an earlier run starts compressed,
// with its original in the recorded backup; anything else is a new original.
ImagePtr TaskManager::recognise(const std::string& cacheDir, const std::unordered_set<std::string>& recorded,
                                const std::string& path, std::int64_t size) {
    std::string encoded = EncodedPath(path);
    if (!recorded.contains(encoded)) return nullptr;
    auto record = LoadCompressedRecord(cacheDir, encoded);
    if (!record || record->compressedSize != size || !HoldsCompressedResult(*record, path)) return nullptr;
    struct ::stat backup;
    if (::stat(record->backup.c_str(), &backup) != 0 || backup.st_size != record->originalSize) return nullptr;
    return NewCompressedTaskImage(path, record->originalSize, size, record->backup);
}

std::vector<ImagePtr> TaskManager::Include(const std::vector<std::string>& paths) {
    std::lock_guard lock(mu_);
    util::FileMap found = util::GrepImages(paths);  // in ascending path order
    std::vector<ImagePtr> created;
    created.reserve(found.size());
    id2image.reserve(id2image.size() + found.size());
    // register() inlined: paths come in ascending order, so the place of each is found from
    // the place of the one before, at constant cost where the registry has nothing between.
    // Results of earlier runs are recognised by their record; one listing serves the whole call.
    const std::string cacheDir = conf::Cfg().CacheDir;
    const auto recorded = RecordNames(cacheDir);
    auto at = path2image.begin();
    for (auto& [path, info] : found) {
        if (at != path2image.end() && at->first < path) ++at;
        if (at != path2image.end() && at->first < path) at = path2image.lower_bound(path);
        if (at != path2image.end() && at->first == path) continue;  // has(path)
        ImagePtr image;
        if (!recorded.empty()) image = recognise(cacheDir, recorded, path, info.size);
        if (!image) image = NewTaskImage(std::move(path), info.size);
        at = path2image.emplace_hint(at, image->Path, image);
        id2image.emplace(idOf(image), image);
        if (!image->IsCompressed()) waitingQueue->Append(image);
        created.push_back(std::move(image));
    }
    return created;
}

std::vector<ImagePtr> TaskManager::Images() {
    std::lock_guard lock(mu_);
    std::vector<ImagePtr> all;
    all.reserve(path2image.size());
    for (const auto& entry : path2image) all.push_back(entry.second);
    return all;
}

ImagePtr TaskManager::GetImage(const std::string& key) {
    std::lock_guard lock(mu_);
    return lookup(key);
}

void TaskManager::Remove(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu_);
    for (const auto& key : keys) {
        if (auto image = lookup(key)) unregister(image);
    }
}

void TaskManager::Restore(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu_);
    for (const auto& key : keys) {
        auto image = lookup(key);
        if (!image) continue;
        (void)image->Restore();  // waits for a compression of this image that is running
        waitingQueue->Remove(image);
    }
}

void TaskManager::Compress(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu_);
    for (const auto& key : keys) {
        if (auto image = lookup(key)) waitingQueue->Append(image);
    }
}

void TaskManager::SetCallbacks(ImageFn onStart, ImageFn onSuccess, FailFn onFailed) {
    std::lock_guard lock(callbackMu_);
    onCompressStart_ = std::move(onStart);
    onCompressSuccess_ = std::move(onSuccess);
    onCompressFailed_ = std::move(onFailed);
}

void TaskManager::Start() { loop_ = std::thread([this] { ForeverDoCompress(); }); }

// Instead of looking at the queue every 100 ms, the loop sleeps until Append signals, in the
// same order and with the same bound: the token is put after the compression has started,
// so N + 1 compressions may run at once and the next image waits until one ends.
void TaskManager::ForeverDoCompress() {
    for (;;) {
        ImagePtr image = waitingQueue->WaitPop();
        if (!image) return;
        if (startCompression(image)) parallelChan.Put();
    }
}

bool TaskManager::startCompression(const ImagePtr& image) {
    {
        std::lock_guard lock(runningMu_);
        ++running_;
    }
    auto run = [this, image] {
        try {
            doCompress(image);
        } catch (const std::exception& e) {
            Log().Error("compress !!! {} {}", image->Path, e.what());
        }
        std::lock_guard lock(runningMu_);
        --running_;
        runningDone_.notify_all();
    };
    try {
        std::thread(run).detach();
        return true;
    } catch (const std::system_error& e) {
        // No thread to be had: run it on the loop, with the token it gives back put first.
        Log().Error("compress ... {} without a thread of its own: {}", image->Path, e.what());
        parallelChan.Put();
        run();
        return false;
    }
}

void TaskManager::doCompress(const ImagePtr& image) {
    // The slot is given back on every way out, waiting for the loop's token if need be.
    struct GiveBack {
        TokenChan& chan;
        ~GiveBack() { chan.Take(); }
    } giveBack{parallelChan};

    ImageFn onStart, onSuccess;
    FailFn onFailed;
    {
        std::lock_guard lock(callbackMu_);
        onStart = onCompressStart_;
        onSuccess = onCompressSuccess_;
        onFailed = onCompressFailed_;
    }

    Log().Info("compress ... {}", image->Path);
    if (onStart) onStart(image);

    if (util::Error err = image->Compress()) {
        Log().Info("compress !!! {} {}", image->Path, err.Message());
        util::Error code(err.Is("COMPRESS_LARGER") ? "COMPRESS_LARGER" : "COMPRESS_FAILED");
        if (onFailed) onFailed(image, code);
        return;
    }
    std::string compressed = image->CompressedImagePath();
    struct ::stat st;
    if (::stat(compressed.c_str(), &st) != 0) {
        Log().Info("compress !!! {} {}", image->Path, util::PathError("stat", compressed, errno).Message());
        if (onFailed) onFailed(image, util::Error("COMPRESS_FILE_FAILED"));
        return;
    }
    Log().Info("compress >>> {} {}", image->Path, static_cast<std::int64_t>(st.st_size));
    if (onSuccess) onSuccess(image);
}

void Init() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)Log();
        processManager = new TaskManager(std::make_shared<ImageQueue>());  // lives as long as the process
        processManager->Start();
    });
}

TaskManager& Manager() {
    util::PanicIf(processManager == nullptr, "task manager used before task::Init");
    return *processManager;
}

}  // namespace task
