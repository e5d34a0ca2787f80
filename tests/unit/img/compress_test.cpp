/*
 * Tests the img compression wrappers by running fake tool executables from testutil::FakeTools
 * against a scratch image. Before each run a tool is switched into a behaviour mode. The Runner
 * fixture gives every test a temp folder, a tool folder, a log capture and an image path with
 * spaces in it. The tests check the argument lists and working folder the tools receive, and how
 * exit status, standard error and a missing executable turn into errors and log lines. They also
 * cover output on both streams larger than a pipe, how cjpeg replaces the file, and the kill on
 * the time limit.
 */
#include "app/util/img/compress.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/log/gofmt.hpp"
#include "tests/unit/task/fake_tools.hpp"

namespace {

using testutil::lines;
using testutil::readFile;
using testutil::writeFile;
namespace fs = std::filesystem;

// Copies the bytes into a std::string so results can be compared with string literals.
std::string str(const img::Bytes& b) { return {b.begin(), b.end()}; }

class Runner : public ::testing::Test {
protected:
    // The space in the tool folder name, like the one in the image path, checks that paths with
    // spaces reach the tools whole.
    Runner() : tools(t / "tool dir") {}
    // Sets the run limit to ten minutes after every test, so the 300 ms limit set in
    // TimeLimitKillsTheRunAndItsChildren ends with that test.
    ~Runner() override { img::SetRunLimitForTest(std::chrono::minutes(10)); }
    testutil::TempDir t{"runner"};
    testutil::FakeTools tools;
    // Collects everything logged during the test in log.txt, so tests can compare the log text
    // exactly or search it.
    testutil::LogCapture log{t / "log.txt"};
    std::string image = t / "img dir/a b.png";
};

// In "args" mode a fake tool writes each argument on its own line to <tool>.args and its working
// folder to <tool>.cwd, then prints "OK\n". Every tool is expected to run inside the tool folder.
TEST_F(Runner, ArgumentListsAndWorkingDirectory) {
    std::string cwd = fs::current_path().string();
    struct Case {
        std::string tool;
        std::function<util::Result<img::Bytes>(const std::string&)> op;
        std::string path;
        std::vector<std::string> want;
    };
    const std::string p = image;
    // pngquant-mod gets the image as both input and --output, and cjpeg-mod gets its fixed options
    // with the image last.
    std::vector<Case> cases{
        {"advpng", img::Advpng, p, {"-z", "-3", p}},
        {"advdef", img::Advdef, p, {"-z", "-3", p}},
        {"pngquant-mod", img::Pngquant, p, {p, "--output=" + p, "--quality=10-98", "-f"}},
        {"cjpeg-mod", img::Cjpeg, p, {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", p}},
        // Relative paths are made absolute against the server's folder, never read as options.
        {"advpng", img::Advpng, "-rel x.png", {"-z", "-3", cwd + "/-rel x.png"}},
    };
    // The image is rewritten before every case so each run starts from the same content.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.path);
        writeFile(image, "image bytes");
        tools.Mode(c.tool, "args");
        auto r = c.op(c.path);
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(str(r.value), "OK\n");
        EXPECT_EQ(lines(tools.File(c.tool + ".args")), c.want);
        EXPECT_EQ(tools.File(c.tool + ".cwd"), tools.Dir() + "\n");
    }
    // A run that exits 0 with nothing on standard error logs nothing.
    EXPECT_EQ(log.Text(), "");
}

// BinDir is given relative to the current folder, with a redundant "/./" on the end. The tool must
// still run with the absolute tool folder as its working folder.
TEST_F(Runner, RelativeToolFolderIsResolvedAgainstTheStartFolder) {
    conf::Cfg().BinDir = fs::relative(tools.Dir(), fs::current_path()).string() + "/./";
    tools.Mode("advdef", "args");
    writeFile(image, "x");
    ASSERT_FALSE(img::Advdef(image).err);
    EXPECT_EQ(tools.File("advdef.cwd"), tools.Dir() + "\n");
}

TEST_F(Runner, Outcomes) {
    struct Case {
        std::string mode;
        bool remove;
        std::string wantErr;    // exact, or a prefix when it ends in "*"
        std::string wantBytes;  // what execute returns
        std::string wantLog;    // a line holding this text, or no line when empty
    };
    // The absolute path of the fake advpng, which appears in both the error and the log text.
    std::string exe = tools.Exe("advpng");
    std::vector<Case> cases{
        {"shrink", false, "", "", ""},
        // A non-zero exit fails whatever was printed; the output is dropped.
        {"fail", false, "exit status 3", "", "img \u25b6 [CMD] " + exe + " : advpng failed\n"},
        // Standard error output fails a run that exited 0; the error output is what comes back.
        {"warn", false, "advpng: warning\n", "advpng: warning\n", "img \u25b6 [TOOL] Err " + exe + " : [79 75 10]\n"},
        {"missing", true, "start " + exe + ": No such file or directory", "", "img \u25b6 [CMD] " + exe + " : \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        writeFile(image, "0123456789");
        tools.Mode("advpng", c.mode);
        // The "missing" case deletes the executable, so the start itself fails and the error
        // carries the operating system's message.
        if (c.remove) fs::remove(exe);
        // Only the log text written after this offset belongs to the current case.
        auto before = log.Text().size();
        auto r = img::Advpng(image);
        EXPECT_EQ(r.err.Message(), c.wantErr);
        // An error must be present exactly when wantErr is non-empty, which a Message() comparison
        // alone would not show for an empty message.
        EXPECT_EQ(static_cast<bool>(r.err), !c.wantErr.empty());
        EXPECT_EQ(str(r.value), c.wantBytes);
        std::string logged = log.Text().substr(before);
        if (c.wantLog.empty()) {
            EXPECT_EQ(logged, "");
        } else {
            // The expected text must appear, and it must be the only line this case logged.
            EXPECT_NE(logged.find(c.wantLog), std::string::npos) << logged;
            EXPECT_EQ(lines(logged).size(), 1u) << logged;
        }
    }
}

// In "flood" mode the tool writes a million bytes to each stream, which is far more than a pipe
// holds. A runner that drained one pipe to the end before reading the other would stall here.
TEST_F(Runner, BothStreamsLargerThanAPipe) {
    tools.Mode("advdef", "flood");
    writeFile(image, "x");
    auto r = img::Advdef(image);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), std::string(1000000, 'e'));
    // The standard error text becomes the error, while the standard output of the failed run is
    // logged in GoBytes form.
    EXPECT_NE(log.Text().find(logging::GoBytes(std::string(1000000, 'o'))), std::string::npos);
}

TEST_F(Runner, CjpegWritesTheOutputOrLeavesTheFile) {
    struct Case {
        std::string mode;
        bool exists;
        std::string want;  // the file afterwards
        bool wantErr;
    };
    std::vector<Case> cases{
        {"bytes", true, std::string("\377\330\000\001bytes\n", 10), false},
        {"bytes", false, std::string("\377\330\000\001bytes\n", 10), false},  // created
        {"shrink", true, "01234", false},
        {"fail", true, "0123456789", true},
        {"empty", true, "0123456789", true},  // an empty result never replaces the image
    };
    // The image is removed, then rewritten only when exists is set, so the second "bytes" case
    // checks that the tool output creates a missing file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove(image);
        if (c.exists) writeFile(image, "0123456789");
        tools.Mode("cjpeg-mod", c.mode);
        auto r = img::Cjpeg(image);
        EXPECT_EQ(static_cast<bool>(r.err), c.wantErr) << r.err.Message();
        EXPECT_EQ(readFile(image), c.want);
        // On success the returned bytes equal what is now in the file.
        if (!c.wantErr) {
            EXPECT_EQ(str(r.value), c.want);
        }
    }
    // With umask 0, the new file's mode shows the mode Cjpeg creates it with, which must be
    // exactly 0666.
    fs::remove(image);
    tools.Mode("cjpeg-mod", "bytes");
    ::umask(0);
    ASSERT_FALSE(img::Cjpeg(image).err);
    ::umask(022);
    EXPECT_EQ(fs::status(image).permissions(), static_cast<fs::perms>(0666));
}

// In "sleep" mode the tool outlives the 300 ms limit and starts a background child whose pid it
// writes to "child". The error gives the limit in seconds, so 300 ms reads "0.3 s".
TEST_F(Runner, TimeLimitKillsTheRunAndItsChildren) {
    img::SetRunLimitForTest(std::chrono::milliseconds(300));
    tools.Mode("pngquant-mod", "sleep");
    writeFile(image, "x");
    auto r = img::Pngquant(image);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), tools.Exe("pngquant-mod") + ": killed after the time limit of 0.3 s");
    EXPECT_NE(log.Text().find("[CMD] " + tools.Exe("pngquant-mod") + " : "), std::string::npos);

    // The background "sleep" of the tool went with it: gone, or a zombie nobody reaped yet.
    auto child = readFile(tools.Dir() + "/child");
    // The pid must already be on record before the kill, or there is nothing to check.
    ASSERT_FALSE(child.empty());
    std::string stat;
    // Polls /proc/<pid>/stat up to 200 times, 10 ms apart, for about two seconds. An empty read
    // means the process is gone, and ") Z" after the command name means it is a zombie.
    for (int i = 0; i < 200; ++i) {
        stat = readFile("/proc/" + std::to_string(std::stoi(child)) + "/stat");
        if (stat.empty() || stat.find(") Z") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

}  // namespace
