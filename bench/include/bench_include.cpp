// Times Include of a folder tree and Images over what it registered, in one process.
// Prints key=value lines for bench.py. No compression loop runs.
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

    std::vector<double> include;
    size_t registered = 0;
    for (int i = 0; i < runs; ++i) {
        task::TaskManager m(std::make_shared<task::ImageQueue>(), 1);
        auto t0 = Clock::now();
        registered = m.Include({root}).size();
        include.push_back(ms(Clock::now() - t0));
    }
    std::printf("include_ms=%.2f\nincluded=%zu\n", median(include), registered);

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
