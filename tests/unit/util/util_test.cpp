/*
 * Checks util's file helpers against real files, each test in its own temporary folder. TempDir
 * makes that folder and removes it with all its content. writeFile and readFile move whole byte
 * strings. sizes reduces a GrepImages result to path and size, after checking that it is sorted
 * and holds no path twice. GrepImagesTest builds a small tree in which every file holds its own
 * relative name, so the expected sizes follow from the names, and DeepChain adds a folder too deep
 * to reach by path.
 */
#include "app/util/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "util-test-XXXXXX").string();
        // mkdtemp fills in the X's of the writable buffer in place and returns that buffer, so
        // path_ gets the unique name.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    // Plain concatenation with no cleaning, so names such as "a/b/c/dst" or "tree/x.png/e.jpg"
    // pass through as nested paths.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes) {
    // Parents are made first, so a fixture file such as "tree/x.png/e.jpg" can be written in one
    // call.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A map loses order and duplicates, so both are checked on the FileMap itself before it is
// flattened; a path that appears twice fails the test and is named.
std::map<std::string, off_t> sizes(const util::FileMap& m) {
    std::map<std::string, off_t> out;
    for (const auto& [k, v] : m) {
        EXPECT_FALSE(out.contains(k)) << "twice: " << k;
        out[k] = v.size;
    }
    EXPECT_TRUE(std::is_sorted(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
    return out;
}

TEST(CopyFile, CreatesFolderChainAndTruncates) {
    TempDir t;
    writeFile(t / "src", "short");
    std::string dst = t / "a/b/c/dst";
    // A util::Error tests false on success.
    ASSERT_FALSE(util::CopyFile(t / "src", dst));
    EXPECT_EQ(readFile(dst), "short");

    writeFile(t / "long", "a much longer previous content");
    // Copying 5 bytes over 30 must leave exactly "short", so the target is truncated and not
    // overwritten in place.
    ASSERT_FALSE(util::CopyFile(t / "src", t / "long"));
    EXPECT_EQ(readFile(t / "long"), "short");
}

TEST(CopyFile, MissingSourceCreatesNothing) {
    TempDir t;
    util::Error err = util::CopyFile(t / "missing", t / "x/dst");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("missing"), std::string::npos);
    // When the source cannot be opened, neither the copy nor its parent folders are made.
    EXPECT_FALSE(fs::exists(t / "x"));
}

class GrepImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder example: images by lower-cased extension, a folder named like an image is
        // entered and not stored, a link to a folder is never entered.
        for (const char* n : {"a.PNG", "b.Jpeg", "c.jpe", "d.gif", "notes.txt", "x.png/e.jpg", ".png",
                              "other/f.jpg"}) {
            // Each file holds its own name, so its size is the name's length: "a.PNG" is 5 bytes
            // and "x.png/e.jpg" is 11.
            writeFile(t / ("tree/" + std::string(n)), n);
        }
        // link.jpg has an image name but points at a folder; zlink checks a link that is given as
        // a root.
        fs::create_directory_symlink(t / "tree/other", t / "tree/link.jpg");
        fs::create_directory_symlink(t / "tree/other", t / "tree/zlink");
    }
    // A symbolic link's size is the length of its target path, which here is the folder's full
    // path.
    off_t linkSize() const { return static_cast<off_t>((t / "tree/other").size()); }
    TempDir t;
};

TEST_F(GrepImagesTest, FolderExample) {
    std::string root = t / "tree";
    auto got = util::GrepImages({root});
    std::map<std::string, off_t> want{
        {root + "/.png", 4},        {root + "/a.PNG", 5},         {root + "/b.Jpeg", 6},
        {root + "/other/f.jpg", 11}, {root + "/x.png/e.jpg", 11},
        {root + "/link.jpg", linkSize()},  // a link is stored as itself, its target not entered
    };
    // c.jpe, d.gif, notes.txt and the folder x.png are left out, and f.jpg appears once even
    // though other can also be reached through link.jpg.
    EXPECT_EQ(sizes(got), want);
    auto link = std::find_if(got.begin(), got.end(), [&](const auto& e) { return e.first == root + "/link.jpg"; });
    ASSERT_NE(link, got.end());
    // The mode is the link's own, not its target's.
    EXPECT_TRUE(S_ISLNK(link->second.mode));
}

TEST_F(GrepImagesTest, Cases) {
    std::string root = t / "tree";
    struct Case {
        std::string name;
        std::vector<std::string> paths;
        std::map<std::string, off_t> want;
    };
    // A path that names a file comes back as spelled, while a folder's children get cleaned paths.
    // Missing paths are skipped, repeats are merged, and the result stays sorted whatever the root
    // order.
    std::vector<Case> cases{
        {"file given by path, kept as spelled", {t.Path() + "//tree/./x.png/e.jpg"},
         {{t.Path() + "//tree/./x.png/e.jpg", 11}}},
        {"root spelled unclean, children cleaned", {t.Path() + "/tree/../tree/x.png/"},
         {{root + "/x.png/e.jpg", 11}}},
        {"missing path then a good one", {t / "nope", root + "/x.png"}, {{root + "/x.png/e.jpg", 11}}},
        {"same folder twice and one of its files", {root + "/x.png", root + "/x.png", root + "/x.png/e.jpg"},
         {{root + "/x.png/e.jpg", 11}}},
        {"roots out of order", {root + "/x.png", root + "/other", root + "/x.png/e.jpg"},
         {{root + "/other/f.jpg", 11}, {root + "/x.png/e.jpg", 11}}},
        {"link to a folder given as root is not entered", {root + "/zlink"}, {}},
        {"non-image file", {root + "/notes.txt"}, {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sizes(util::GrepImages(c.paths)), c.want) << c.name;
    }
}

TEST_F(GrepImagesTest, RelativeRootJoinsWithoutDot) {
    auto cwd = fs::current_path();
    // The working folder is process-wide, so it is restored before the check.
    fs::current_path(t / "tree/x.png");
    auto got = util::GrepImages({"."});
    fs::current_path(cwd);
    // A root of "." yields "e.jpg", not "./e.jpg".
    EXPECT_EQ(sizes(got), (std::map<std::string, off_t>{{"e.jpg", 11}}));
}

// A chain of folders whose end is longer than a path may be (PATH_MAX): the walk cannot open
// it, whoever runs the test. Made and removed through descriptors, since no path reaches it.
class DeepChain {
public:
    // Each level adds 201 bytes, so 25 levels end about 5025 bytes below the base, which is beyond
    // PATH_MAX, while each 200-byte name stays within NAME_MAX.
    DeepChain(const std::string& base, int levels) : base_(base), levels_(levels) {
        int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
        // Only two descriptors are open at a time, because the parent is closed once the child is
        // open; a failed step ends the chain.
        for (int i = 0; i < levels && fd >= 0; ++i) {
            ::mkdirat(fd, name_.c_str(), 0755);
            int next = ::openat(fd, name_.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        if (fd >= 0) ::close(fd);
    }
    ~DeepChain() {
        // The chain is reopened from the top with every descriptor kept, because each folder can
        // only be removed through its parent.
        std::vector<int> fds{::open(base_.c_str(), O_RDONLY | O_DIRECTORY)};
        for (int i = 0; i < levels_ && fds.back() >= 0; ++i) {
            fds.push_back(::openat(fds.back(), name_.c_str(), O_RDONLY | O_DIRECTORY));
        }
        // Walks back up the chain. With all 25 levels open there are 26 descriptors, and the first
        // round closes fds[25] and removes the deepest folder through fds[24].
        for (size_t i = fds.size() - 1; i-- > 0;) {
            if (fds[i + 1] >= 0) ::close(fds[i + 1]);
            ::unlinkat(fds[i], name_.c_str(), AT_REMOVEDIR);
        }
        if (fds[0] >= 0) ::close(fds[0]);
    }

private:
    std::string base_, name_ = std::string(200, 'z');
    int levels_;
};

// w/z.png sorts after the chain, so the first root's walk never reaches it, yet naming it as the
// second root still returns it; x.png/e.jpg is lost along with the rest of the first root.
TEST_F(GrepImagesTest, FolderThatCannotBeOpenedStopsOnlyThatRoot) {
    std::string root = t / "tree";
    writeFile(root + "/w/z.png", "z");
    DeepChain deep(root + "/other", 25);  // sorts after other/f.jpg, before w and x.png
    auto got = sizes(util::GrepImages({root, root + "/w/z.png"}));
    // What the walk met before the chain's end stays, the rest of that root is not visited,
    // the next root is.
    EXPECT_EQ(got, (std::map<std::string, off_t>{{root + "/.png", 4},
                                                 {root + "/a.PNG", 5},
                                                 {root + "/b.Jpeg", 6},
                                                 {root + "/link.jpg", linkSize()},
                                                 {root + "/other/f.jpg", 11},
                                                 {root + "/w/z.png", 1}}));
}

TEST(StringInSlice, ExactMatch) {
    // Matching is exact and case-sensitive with no prefix matches, and an empty list holds
    // nothing.
    EXPECT_TRUE(util::StringInSlice("sRGB", {"gAMA", "sRGB"}));
    EXPECT_FALSE(util::StringInSlice("sRGB", {"srgb"}));
    EXPECT_FALSE(util::StringInSlice("sRGB", {"sRGB2", "sRG"}));
    EXPECT_FALSE(util::StringInSlice("", {}));
}

TEST(Base64URL, PaddedUrlAlphabet) {
    struct Case {
        std::string in, want;
    };
    // Output is padded with "=" to a multiple of four: one byte gives two characters plus "==",
    // and two bytes give three plus "=". The fifth case shows "-" and "_" used in place of "+" and
    // "/".
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"a", "YQ=="},
                                           {"ab", "YWI="},
                                           {"abc", "YWJj"},
                                           {"\xfb\xff\xbf", "-_-_"},
                                           {"/tmp/a b.png", "L3RtcC9hIGIucG5n"}}) {
        EXPECT_EQ(util::Base64URL(c.in), c.want) << c.in;
    }
}

}  // namespace
