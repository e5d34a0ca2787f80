/*
 * Tests how TaskManager registers, looks up, queues, removes, restores and compresses images, with
 * no compression loop running, so whatever is queued stays queued. Include scans files and
 * directories, sorts the new images by path and gives them consecutive integer IDs. Each test
 * builds its own temporary tree and points the cache directory into it. Compress and Restore
 * return an error value that tests as false on success.
 */
#include "app/task/task_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/unit/task/fake_tools.hpp"

namespace task {
// Registers a hand-built image without Include's file scan, holding the manager's mu_ for the
// call.
struct TaskManagerPeer {
    static void Register(TaskManager& m, const ImagePtr& image) {
        std::lock_guard lock(m.mu_);
        m.registerImage(image);
    }
};
}  // namespace task

namespace {

using namespace testutil;
using task::ImagePtr;
namespace fs = std::filesystem;

// Keeps the order of the input, so tests can compare registration or return order as whole
// vectors.
std::vector<std::string> pathsOf(const std::vector<ImagePtr>& images) {
    std::vector<std::string> out;
    for (const auto& i : images) out.push_back(i->Path);
    return out;
}

// No compression loop runs here: what is queued stays queued.
class Registry : public ::testing::Test {
protected:
    // Each file holds its own name as content, so an image's size equals its name's length.
    // notes.txt is a non-image that Include must skip.
    Registry() : tools(t / "tools") {
        conf::Cfg().CacheDir = t / "cache";
        for (const char* n : {"c.png", "a.jpg", "sub/b.png", "notes.txt"}) writeFile(dir + "/" + n, n);
    }
    TempDir t{"registry"};
    FakeTools tools;
    std::string dir = t / "img";
    task::TaskManager m{std::make_shared<task::ImageQueue>(), 1};
};

TEST_F(Registry, IncludeRegistersNewImagesInPathOrder) {
    EXPECT_TRUE(m.Images().empty());
    auto first = m.Include({dir + "/sub/b.png"});
    ASSERT_EQ(first.size(), 1u);

    // The dir yields a.jpg, c.png and sub/b.png. b.png is already registered, and c.png, named
    // twice, counts once. The missing path adds nothing, which leaves two new images.
    auto got = m.Include({dir, dir + "/c.png", t / "missing"});  // a file inside, spelled as found
    std::vector<std::string> want{dir + "/a.jpg", dir + "/c.png"};
    EXPECT_EQ(pathsOf(got), want);
    ASSERT_EQ(got.size(), 2u);
    // IDs carry on from earlier calls and rise by one per new image: with b at n, a is n+1 and c
    // is n+2.
    EXPECT_EQ(std::stoll(got[0]->ID), std::stoll(first[0]->ID) + 1);
    EXPECT_EQ(std::stoll(got[1]->ID), std::stoll(got[0]->ID) + 1);
    EXPECT_EQ(got[0]->OriginalSize, 5);  // "a.jpg"
    EXPECT_EQ(got[1]->CompressedSize.load(), 0);

    // All images in path order whatever the order of inclusion; each queued once, in order.
    EXPECT_EQ(pathsOf(m.Images()), (std::vector<std::string>{dir + "/a.jpg", dir + "/c.png", dir + "/sub/b.png"}));
    // The queue keeps inclusion order (b first, then a and c), while Images() is sorted by path.
    EXPECT_EQ(m.Queue().Length(), 3);
    EXPECT_EQ(m.Queue().IndexOf(first[0]), 0);
    EXPECT_EQ(m.Queue().IndexOf(got[1]), 2);

    // Including everything again returns nothing and leaves the queue untouched.
    EXPECT_TRUE(m.Include({dir}).empty());
    EXPECT_EQ(m.Queue().Length(), 3);
}

TEST_F(Registry, KeyLookupTakesTheIdFirst) {
    auto a = task::NewTaskImage("/x/a.png", 1);
    // Makes one key both a's ID and b's path, to show which match wins.
    auto b = task::NewTaskImage(a->ID, 1);  // b's path is a's ID
    task::TaskManagerPeer::Register(m, a);
    task::TaskManagerPeer::Register(m, b);
    EXPECT_EQ(m.GetImage(a->ID), a);
    EXPECT_EQ(m.GetImage(b->ID), b);
    EXPECT_EQ(m.GetImage("/x/a.png"), a);
    EXPECT_EQ(m.GetImage("/x/none.png"), nullptr);
    EXPECT_EQ(m.GetImage("0" + a->ID), nullptr);  // IDs match as texts
    EXPECT_EQ(m.GetImage("+" + a->ID), nullptr);
    // The key removes only the image whose ID it is; afterwards the same key finds b by its path.
    m.Remove({a->ID});  // by ID: a goes, b stays
    EXPECT_EQ(m.GetImage(a->ID), b);
}

TEST_F(Registry, RemoveRestoreAndCompressOfWaitingImages) {
    auto imgs = m.Include({dir});
    ASSERT_EQ(imgs.size(), 3u);
    // Include returns path order, a.jpg, c.png, sub/b.png, hence these aliases.
    auto &a = imgs[0], &c = imgs[1], &b = imgs[2];

    // Unknown keys are ignored. Removal drops the image from both the registry and the queue but
    // leaves its file.
    m.Remove({"nope", a->ID});
    EXPECT_EQ(m.GetImage(a->Path), nullptr);
    EXPECT_EQ(m.Queue().IndexOf(a), -1);
    EXPECT_EQ(readFile(a->Path), "a.jpg");

    m.Restore({"nope", c->Path});  // not compressed: cancels its compression only
    EXPECT_EQ(m.Queue().IndexOf(c), -1);
    EXPECT_EQ(m.GetImage(c->ID), c);
    EXPECT_EQ(readFile(c->Path), "c.png");
    EXPECT_FALSE(fs::exists(t / "cache"));

    // c is queued again behind b, and b, already waiting, is not moved or doubled.
    m.Compress({"nope", c->ID, b->Path});  // b already waits: it keeps its place
    EXPECT_EQ(m.Queue().IndexOf(b), 0);
    EXPECT_EQ(m.Queue().IndexOf(c), 1);
    m.Compress({"nope"});
    EXPECT_EQ(m.Queue().Length(), 2);

    // A removed path comes back as a new image with a fresh ID, queued at the end.
    auto again = m.Include({a->Path});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0]->ID, a->ID);
    EXPECT_EQ(m.Queue().IndexOf(again[0]), 2);
}

// Once this server has compressed a file, including it again yields an image that is already
// compressed. It keeps its original size, can be restored from the backup and is not queued.
TEST_F(Registry, AnIncludedResultOfThisServerStartsCompressed) {
    std::string path = dir + "/photo.jpg";
    const std::string original = jpegBytes();
    writeFile(path, original);
    auto first = m.Include({path});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_FALSE(first[0]->Compress());
    const std::string compressed = readFile(path);
    m.Remove({path});

    auto again = m.Include({path});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0]->IsCompressed());
    EXPECT_EQ(again[0]->OriginalSize, static_cast<std::int64_t>(original.size()));
    EXPECT_EQ(again[0]->CompressedSize.load(), static_cast<std::int64_t>(compressed.size()));
    EXPECT_EQ(m.Queue().Length(), 0);
    EXPECT_EQ(again[0]->Compress().Message(), "already compressed");
    EXPECT_EQ(readFile(again[0]->OriginalImagePath()), original);
    ASSERT_FALSE(again[0]->Restore());
    EXPECT_EQ(readFile(path), original);
}

// After an edit, the same path is an uncompressed new image. Compressing it must keep the first
// original's backup next to the edited one's.
TEST_F(Registry, TheFirstOriginalSurvivesAnEditAndANewCompression) {
    std::string path = dir + "/photo.jpg";
    const std::string original = jpegBytes();
    writeFile(path, original);
    auto first = m.Include({path});
    ASSERT_FALSE(first[0]->Compress());
    m.Remove({path});
    const std::string edited = jpegBytes(400);
    writeFile(path, edited);

    auto second = m.Include({path});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0]->IsCompressed());
    ASSERT_FALSE(second[0]->Compress());

    std::vector<std::string> backups;
    for (const auto& e : fs::directory_iterator(t / "cache/backup")) backups.push_back(readFile(e.path()));
    EXPECT_NE(std::find(backups.begin(), backups.end(), original), backups.end()) << "the first original is gone";
    EXPECT_NE(std::find(backups.begin(), backups.end(), edited), backups.end());
}

}  // namespace
