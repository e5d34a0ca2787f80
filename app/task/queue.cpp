/*
 * Keeps waiting images in a list for their order and in a map from raw pointer to list node, so
 * membership checks, Append and Remove need no scan. mu_ guards both containers and closed_, and
 * ready_ wakes WaitPop.
 */
#include "app/task/queue.hpp"

namespace task {

void ImageQueue::Append(const ImagePtr& image) {
    {
        std::lock_guard lock(mu_);
        if (where_.contains(image.get())) return;
        where_.emplace(image.get(), list_.insert(list_.end(), image));
    }
    // Notified after the lock is released, so the woken waiter can take mu_ at once.
    ready_.notify_one();
}

void ImageQueue::Remove(const ImagePtr& image) {
    std::lock_guard lock(mu_);
    auto it = where_.find(image.get());
    if (it == where_.end()) return;
    list_.erase(it->second);
    where_.erase(it);
}

ImagePtr ImageQueue::Pop() {
    std::lock_guard lock(mu_);
    if (list_.empty()) return nullptr;
    ImagePtr front = std::move(list_.front());
    list_.pop_front();
    where_.erase(front.get());
    return front;
}

ImagePtr ImageQueue::WaitPop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !list_.empty(); });
    // Once the queue is closed, waiters get nullptr even while images remain.
    if (closed_) return nullptr;
    ImagePtr front = std::move(list_.front());
    list_.pop_front();
    where_.erase(front.get());
    return front;
}

void ImageQueue::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::int64_t ImageQueue::indexOf(const TaskImage* image) const {
    // The caller holds mu_; the map lookup spares a full scan for an image that isn't waiting.
    if (!where_.contains(image)) return -1;
    std::int64_t i = 0;
    for (const auto& p : list_) {
        if (p.get() == image) return i;
        ++i;
    }
    return -1;
}

std::int64_t ImageQueue::IndexOf(const ImagePtr& image) {
    std::lock_guard lock(mu_);
    return indexOf(image.get());
}

std::int64_t ImageQueue::Length() {
    std::lock_guard lock(mu_);
    return static_cast<std::int64_t>(list_.size());
}

// std::mutex isn't recursive: while holding this lock, calling any public method that takes mu_
// blocks forever.
void ImageQueue::Lock() { mu_.lock(); }
void ImageQueue::Unlock() { mu_.unlock(); }

}  // namespace task
