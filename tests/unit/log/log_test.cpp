/*
 * Pins the exact bytes of one formatted log line for every level. It also checks that the logger
 * numbers only the records that pass the level filter, that a write reaches both the debug file
 * and the output descriptor, and the Go-style renderings. Tests that redirect the process-wide
 * writer through SetFds put descriptor 1 back before closing their own descriptor.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/log/gofmt.hpp"
#include "app/log/log.hpp"

namespace {

// Only the time of day is set; the expected lines print just hours, minutes and seconds, so the
// zeroed date fields never show.
std::tm At(int h, int m, int s) {
    std::tm t{};
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

TEST(LogLine, ExactBytesPerLevel) {
    struct Case {
        logging::Level level;
        const char* colour;
        const char* name;
    };
    const Case cases[] = {
        {logging::Level::CRITICAL, "\x1b[35m", "CRIT"}, {logging::Level::ERROR, "\x1b[31m", "ERRO"},
        {logging::Level::WARNING, "\x1b[33m", "WARN"},  {logging::Level::NOTICE, "\x1b[32m", "NOTI"},
        {logging::Level::INFO, "", "INFO"},             {logging::Level::DEBUG, "\x1b[36m", "DEBU"},
    };
    for (const auto& c : cases) {
        // Fields in order: level, source path (only its base name is printed), line, sequence 10
        // (printed as three lower-case hex digits, 00a), module, message, time, and milliseconds
        // 42 (printed .042).
        logging::LineParts p{c.level, "/src/app/task/task_manager.cpp", 42, 10, "TaskImage", "compress ... a.png",
                             At(9, 5, 7), 42};
        // The location is padded to 20 characters: task_manager.cpp:42 is 19, so one pad is added,
        // then the separating space. The module is right-aligned in 10. INFO has an empty colour
        // prefix, yet the reset sequence still follows the number.
        std::string want = std::string(c.colour) + "09:05:07.042 task_manager.cpp:42  | " + c.name +
                           " 00a\x1b[0m |  TaskImage \u25b6 compress ... a.png\n";
        EXPECT_EQ(logging::FormatLine(p), want) << c.name;
    }
}

TEST(LogLine, PaddingAndLineFeed) {
    // A location longer than 20 characters and a module longer than 10 are not cut; a message
    // that ends with a line feed gets no second one; sequence numbers grow past three digits.
    logging::LineParts p{logging::Level::INFO, "a_very_long_source_file_name.cpp", 12345, 0x1000, "averylongmodule",
                         "done\n", At(23, 59, 59), 999};
    // Sequence 0x1000 prints as 1000, and the long location is followed by a single space.
    EXPECT_EQ(logging::FormatLine(p),
              "23:59:59.999 a_very_long_source_file_name.cpp:12345 | INFO 1000\x1b[0m | averylongmodule \u25b6 done\n");
}

TEST(Logger, SequenceCountsOnlyRecordsThatPass) {
    char path[] = "/tmp/pixpress-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // A first descriptor of -1 means no debug file; output goes to the temporary file.
    logging::Writer::Get().SetFds(-1, fd);
    logging::ResetSequenceForTest();
    logging::SetLevel(logging::Level::INFO);
    logging::Logger log("main");
    for (int i = 0; i < 12; ++i) {
        log.Debug("dropped {}", i);
        log.Info("kept {}", i);
    }
    // Standard output is put back before fd is closed, so the shared writer never keeps a closed
    // descriptor.
    logging::Writer::Get().SetFds(-1, 1);
    ::close(fd);
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        EXPECT_EQ(line.find("dropped"), std::string::npos);
        if (n == 10) {
            EXPECT_NE(line.find("| INFO 00a\x1b[0m |       main \u25b6 kept 9"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(n, 12);
    std::remove(path);
}

TEST(Logger, DebugFileIsWrittenFirstAndAppended) {
    char dir[] = "/tmp/pixpress-logdir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/log.txt";
    {
        std::ofstream(file) << "old\n";
    }
    char outPath[] = "/tmp/pixpress-out-XXXXXX";
    int out = mkstemp(outPath);
    // OpenDebugFile returns a falsy error on success.
    ASSERT_FALSE(logging::Writer::Get().OpenDebugFile(file));
    int debugFd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    // Each write goes to both descriptors; the debug one was opened for append, so the old content
    // stays in front.
    logging::Writer::Get().SetFds(debugFd, out);
    logging::Writer::Get().Write("line\n");
    logging::Writer::Get().SetFds(-1, 1);
    ::close(out);
    std::stringstream a, b;
    a << std::ifstream(file).rdbuf();
    b << std::ifstream(outPath).rdbuf();
    EXPECT_EQ(a.str(), "old\nline\n");
    EXPECT_EQ(b.str(), "line\n");
    std::remove(outPath);
    std::remove(file.c_str());
    ::rmdir(dir);
}

TEST(GoFormat, Renderings) {
    // Bytes render as their decimal values inside brackets, and an empty view gives [].
    EXPECT_EQ(logging::GoBytes(std::string_view("OK\n")), "[79 75 10]");
    EXPECT_EQ(logging::GoBytes(std::string_view()), "[]");
    EXPECT_EQ(logging::GoMap({{"event", "COMPRESS_START"}, {"id", "1"}}), "map[event:COMPRESS_START id:1]");
    EXPECT_EQ(logging::GoQuote("C:\\work\\src \"x\"\n"), "\"C:\\\\work\\\\src \\\"x\\\"\\n\"");
}

}  // namespace
