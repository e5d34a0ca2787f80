// Times Include of a folder tree and Images over what it registered, in one process.
// Prints key=value lines for bench.py. No compression loop runs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/task/task_manager.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double cpuMs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The least any Include must do here: list every folder and query the status of every image
// name, on one thread, keeping nothing.
size_t floorWalk(int dfd) {
    size_t n = 0;
    DIR* dir = fdopendir(dfd);
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR) {
            n += floorWalk(openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        } else if (name.ends_with(".png") || name.ends_with(".jpg")) {
            struct stat st;
            n += fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        }
    }
    closedir(dir);
    return n;
}

double timeImages(task::TaskManager& m, size_t& n) {
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) {
        auto t0 = Clock::now();
        auto all = m.Images();
        runs.push_back(ms(Clock::now() - t0));
        n = all.size();
    }
    return median(runs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ROOT [MORE_ROOT] [RUNS]\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    std::string more = argc > 2 ? argv[2] : "";
    int runs = argc > 3 ? std::stoi(argv[3]) : 5;

    std::vector<double> floor, floorCpu;
    for (int i = 0; i < runs; ++i) {
        double c0 = cpuMs();
        auto t0 = Clock::now();
        floorWalk(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        floor.push_back(ms(Clock::now() - t0));
        floorCpu.push_back(cpuMs() - c0);
    }
    std::printf("floor_ms=%.2f\nfloor_cpu_ms=%.2f\n", median(floor), median(floorCpu));

    std::vector<double> include, includeCpu;
    size_t registered = 0;
    for (int i = 0; i < runs; ++i) {
        task::TaskManager m(std::make_shared<task::ImageQueue>(), 1);
        double c0 = cpuMs();
        auto t0 = Clock::now();
        registered = m.Include({root}).size();
        include.push_back(ms(Clock::now() - t0));
        includeCpu.push_back(cpuMs() - c0);
    }
    std::printf("include_ms=%.2f\ninclude_cpu_ms=%.2f\nincluded=%zu\n", median(include), median(includeCpu), registered);

    task::TaskManager m(std::make_shared<task::ImageQueue>(), 1);
    m.Include({root});
    size_t n = 0;
    double t = timeImages(m, n);
    std::printf("images_ms=%.3f\nimages=%zu\n", t, n);
    if (!more.empty()) {
        m.Include({more});
        t = timeImages(m, n);
        std::printf("images_more_ms=%.3f\nimages_more=%zu\n", t, n);
    }
    return 0;
}
