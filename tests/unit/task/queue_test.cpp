/*
 * Checks ImageQueue as a first-in first-out queue of image records, compared by identity rather
 * than path. Appending a record that is already waiting keeps its place, and removing one that is
 * not waiting does nothing. IndexOf gives the waiting position or -1, and Pop gives nullptr when
 * the queue is empty. WaitPop blocks until an Append or a Close, and gives nullptr after Close.
 */
#include "app/task/queue.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace {

using task::ImagePtr;

TEST(ImageQueue, Cases) {
    auto a = task::NewTaskImage("/a.png", 1), b = task::NewTaskImage("/b.png", 1), c = task::NewTaskImage("/c.png", 1);
    auto stranger = task::NewTaskImage("/a.png", 1);  // same path as a, another record
    struct Case {
        std::string name;
        std::function<void(task::ImageQueue&)> act;
        std::vector<ImagePtr> wantPops;  // then Pop gives nullptr
    };
    std::vector<Case> cases{
        {"fifo", [&](auto& q) { q.Append(a), q.Append(b), q.Append(c); }, {a, b, c}},
        {"append twice keeps the first place", [&](auto& q) { q.Append(a), q.Append(b), q.Append(a); }, {a, b}},
        {"remove from the middle", [&](auto& q) { q.Append(a), q.Append(b), q.Append(c), q.Remove(b); }, {a, c}},
        {"remove of a record not waiting", [&](auto& q) { q.Append(a), q.Remove(b), q.Remove(stranger); }, {a}},
        {"identity, not path", [&](auto& q) { q.Append(a), q.Append(stranger); }, {a, stranger}},
        {"popped and appended again goes to the back",
         [&](auto& q) {
             q.Append(a), q.Append(b), q.Append(c);
             // Pop gives a, which then joins the queue behind c.
             q.Append(q.Pop());
         },
         {b, c, a}},
        {"removed and appended again goes to the back",
         [&](auto& q) { q.Append(a), q.Append(b), q.Remove(a), q.Append(a); }, {b, a}},
        {"empty", [&](auto&) {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        task::ImageQueue q;
        c.act(q);
        // Length and IndexOf are checked before popping: each expected record sits at its pop
        // position.
        EXPECT_EQ(q.Length(), static_cast<std::int64_t>(c.wantPops.size()));
        for (size_t i = 0; i < c.wantPops.size(); ++i) {
            EXPECT_EQ(q.IndexOf(c.wantPops[i]), static_cast<std::int64_t>(i));
        }
        for (const auto& want : c.wantPops) EXPECT_EQ(q.Pop(), want);
        // On an empty queue Pop returns nullptr at once rather than waiting.
        EXPECT_EQ(q.Pop(), nullptr);
        EXPECT_EQ(q.Length(), 0);
    }
}

TEST(ImageQueue, IndexOf) {
    auto a = task::NewTaskImage("/a.png", 1), b = task::NewTaskImage("/b.png", 1), c = task::NewTaskImage("/c.png", 1);
    task::ImageQueue q;
    q.Append(a), q.Append(b), q.Append(c);
    EXPECT_EQ(q.IndexOf(a), 0);
    EXPECT_EQ(q.IndexOf(c), 2);
    // A new record with the same path is a different record, so the result is -1.
    EXPECT_EQ(q.IndexOf(task::NewTaskImage("/a.png", 1)), -1);
    q.Pop();
    // Popping a moves the remaining records forward by one.
    EXPECT_EQ(q.IndexOf(a), -1);
    EXPECT_EQ(q.IndexOf(c), 1);
}

TEST(ImageQueue, WaitPopWakesOnAppendAndOnClose) {
    task::ImageQueue q;
    auto a = task::NewTaskImage("/a.png", 1);
    // afterClose starts non-null, so a null value afterwards proves that the second WaitPop
    // returned nullptr.
    ImagePtr got, afterClose = a;
    std::thread waiter([&] {
        got = q.WaitPop();
        afterClose = q.WaitPop();
    });
    q.Append(a);
    while (q.Length() != 0) std::this_thread::yield();
    q.Close();
    waiter.join();
    EXPECT_EQ(got, a);
    EXPECT_EQ(afterClose, nullptr);
}

}  // namespace
