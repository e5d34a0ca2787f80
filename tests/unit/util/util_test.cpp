#include "app/util/util.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, off_t> sizes(const util::FileInfoMap& m) {
    std::map<std::string, off_t> out;
    for (const auto& [k, v] : m) out[k] = v.st_size;
    return out;
}

TEST(CopyFile, CreatesFolderChainAndTruncates) {
    TempDir t;
    writeFile(t / "src", "short");
    std::string dst = t / "a/b/c/dst";
    ASSERT_FALSE(util::CopyFile(t / "src", dst));
    EXPECT_EQ(readFile(dst), "short");

    writeFile(t / "long", "a much longer previous content");
    ASSERT_FALSE(util::CopyFile(t / "src", t / "long"));
    EXPECT_EQ(readFile(t / "long"), "short");
}

TEST(CopyFile, MissingSourceCreatesNothing) {
    TempDir t;
    util::Error err = util::CopyFile(t / "missing", t / "x/dst");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("missing"), std::string::npos);
    EXPECT_FALSE(fs::exists(t / "x"));
}

class GrepImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder example: images by lower-cased extension, a folder named like an image is
        // entered and not stored, a link to a folder is never entered.
        for (const char* n : {"a.PNG", "b.Jpeg", "c.jpe", "d.gif", "notes.txt", "x.png/e.jpg", ".png",
                              "other/f.jpg"}) {
            writeFile(t / ("tree/" + std::string(n)), n);
        }
        fs::create_directory_symlink(t / "tree/other", t / "tree/link.jpg");
        fs::create_directory_symlink(t / "tree/other", t / "tree/zlink");
    }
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
    EXPECT_EQ(sizes(got), want);
    EXPECT_TRUE(S_ISLNK(got.at(root + "/link.jpg").st_mode));
}

TEST_F(GrepImagesTest, Cases) {
    std::string root = t / "tree";
    struct Case {
        std::string name;
        std::vector<std::string> paths;
        std::map<std::string, off_t> want;
    };
    std::vector<Case> cases{
        {"file given by path, kept as spelled", {t.Path() + "//tree/./x.png/e.jpg"},
         {{t.Path() + "//tree/./x.png/e.jpg", 11}}},
        {"root spelled unclean, children cleaned", {t.Path() + "/tree/../tree/x.png/"},
         {{root + "/x.png/e.jpg", 11}}},
        {"missing path then a good one", {t / "nope", root + "/x.png"}, {{root + "/x.png/e.jpg", 11}}},
        {"same folder twice and one of its files", {root + "/x.png", root + "/x.png", root + "/x.png/e.jpg"},
         {{root + "/x.png/e.jpg", 11}}},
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
    fs::current_path(t / "tree/x.png");
    auto got = util::GrepImages({"."});
    fs::current_path(cwd);
    EXPECT_EQ(sizes(got), (std::map<std::string, off_t>{{"e.jpg", 11}}));
}

TEST_F(GrepImagesTest, FolderThatCannotBeOpenedStopsOnlyThatRoot) {
    std::string root = t / "tree";
    writeFile(root + "/w/z.png", "z");
    // Leave exactly one free descriptor: the root opens, its first sub-folder ("other") cannot.
    int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto got = sizes(util::GrepImages({root, root + "/w/z.png"}));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // What sorts before "other" stays, the rest of that root is not visited, the next root is.
    EXPECT_EQ(got, (std::map<std::string, off_t>{{root + "/.png", 4},
                                                 {root + "/a.PNG", 5},
                                                 {root + "/b.Jpeg", 6},
                                                 {root + "/link.jpg", linkSize()},
                                                 {root + "/w/z.png", 1}}));
}

TEST(StringInSlice, ExactMatch) {
    EXPECT_TRUE(util::StringInSlice("sRGB", {"gAMA", "sRGB"}));
    EXPECT_FALSE(util::StringInSlice("sRGB", {"srgb"}));
    EXPECT_FALSE(util::StringInSlice("sRGB", {"sRGB2", "sRG"}));
    EXPECT_FALSE(util::StringInSlice("", {}));
}

TEST(Base64URL, PaddedUrlAlphabet) {
    struct Case {
        std::string in, want;
    };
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
