// The waiting queue: images waiting for compression, first in, first out, each at most once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "app/task/image_model.hpp"

namespace task {

class ImageQueue {
public:
    // At the back, unless the image is already waiting (it keeps its place then).
    void Append(const ImagePtr& image);
    // Takes the image out; nothing when it is not waiting.
    void Remove(const ImagePtr& image);
    // The front image, or nullptr when none waits.
    ImagePtr Pop();
    // Position from the front, -1 when not waiting.
    std::int64_t IndexOf(const ImagePtr& image);
    std::int64_t Length();
    void Lock();
    void Unlock();

    // Waits until an image waits and pops it; nullptr once the queue is closed.
    ImagePtr WaitPop();
    // Wakes WaitPop for good (used when a task manager goes away).
    void Close();

private:
    std::int64_t indexOf(const TaskImage* image) const;

    std::mutex mu_;  // the queue lock
    std::condition_variable ready_;
    std::list<ImagePtr> list_;
    // Membership beside the list, so that Append and Remove don't scan a long queue.
    std::unordered_map<const TaskImage*, std::list<ImagePtr>::iterator> where_;
    bool closed_ = false;
};

}  // namespace task
