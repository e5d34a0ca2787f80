// The image registry and the compression scheduler: one record per process.
//
// Lock order: the registry lock before the queue lock or an image lock, never after. The
// compression loop takes only the queue lock, a compression only its image's lock, and no
// callback runs under any lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/log/log.hpp"
#include "app/task/image_model.hpp"
#include "app/task/queue.hpp"
#include "app/util/error.hpp"

namespace task {

class TaskManager {
public:
    using ImageFn = std::function<void(const ImagePtr&)>;
    using FailFn = std::function<void(const ImagePtr&, const util::Error&)>;

    // parallel: the capacity N of parallelChan; 0 takes the processors available to the
    // process. The compression loop starts with Start.
    explicit TaskManager(std::shared_ptr<ImageQueue> queue, int parallel = 0);
    // Stops the loop and waits for the compressions that run.
    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // Registers every PNG/JPEG file found that is not registered yet and queues it; returns the
    // new images in ascending path order.
    std::vector<ImagePtr> Include(const std::vector<std::string>& paths);
    // Every registered image, in ascending path order.
    std::vector<ImagePtr> Images();
    // ID first, then path; nullptr when none.
    ImagePtr GetImage(const std::string& key);
    void Remove(const std::vector<std::string>& keys);
    void Restore(const std::vector<std::string>& keys);
    // Queues the images named (already waiting ones keep their place).
    void Compress(const std::vector<std::string>& keys);

    // OnCompressStart, OnCompressSuccess, OnCompressFailed; empty functions do nothing.
    void SetCallbacks(ImageFn onStart, ImageFn onSuccess, FailFn onFailed);

    void Lock();
    void Unlock();

    // Runs ForeverDoCompress on a thread of its own.
    void Start();
    // The compression loop; returns only when the queue is closed.
    void ForeverDoCompress();

    int Parallel() const { return parallel_; }
    ImageQueue& Queue() { return *waitingQueue; }

private:
    friend struct TaskManagerPeer;  // tests register records directly

    // parallelChan: a channel of capacity N whose tokens only count. Put waits while it is
    // full, Take waits until a token is in.
    class TokenChan {
    public:
        explicit TokenChan(int capacity) : free_(capacity), tokens_(0) {}
        void Put() {
            free_.acquire();
            tokens_.release();
        }
        void Take() {
            tokens_.acquire();
            free_.release();
        }

    private:
        std::counting_semaphore<> free_, tokens_;
    };

    bool has(std::string_view path) const;
    void registerImage(const ImagePtr& image);
    void unregister(const ImagePtr& image);
    ImagePtr lookup(const std::string& key) const;
    static ImagePtr recognise(const std::string& cacheDir, const std::unordered_set<std::string>& recorded,
                              const std::string& path, std::int64_t size);

    // False when the compression could not get a thread and already ran on the caller's.
    bool startCompression(const ImagePtr& image);
    void doCompress(const ImagePtr& image);

    std::mutex mu_;  // the registry lock
    std::shared_ptr<ImageQueue> waitingQueue;
    // id2image is keyed by the number behind the ID text (IDs are canonical decimals), which
    // hashes for free. path2image's keys view the image's own Path, which never changes and
    // lives as long as the entry.
    std::unordered_map<std::int64_t, ImagePtr> id2image;
    std::map<std::string_view, ImagePtr, std::less<>> path2image;

    std::mutex callbackMu_;  // taken alone, only to copy the callbacks
    ImageFn onCompressStart_;
    ImageFn onCompressSuccess_;
    FailFn onCompressFailed_;

    const int parallel_;
    TokenChan parallelChan;

    std::thread loop_;
    std::mutex runningMu_;
    std::condition_variable runningDone_;
    int running_ = 0;
};

// The "TaskImage" logger.
const logging::Logger& Log();

// Logger, empty queue, the process-wide manager, and its compression loop.
void Init();
// The process-wide manager; Init must have run.
TaskManager& Manager();

}  // namespace task
