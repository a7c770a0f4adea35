#include "bench/bench_table.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

double Now() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / frequency;
}

Figure Measure(int rounds, const std::function<double()>& round) {
    std::vector<double> values;
    for (int i = 0; i < rounds; ++i) {
        values.push_back(round());
    }
    std::sort(values.begin(), values.end());
    Figure figure;
    if (!values.empty()) {
        figure.median = values[values.size() / 2];
        figure.min = values.front();
        figure.max = values.back();
    }
    return figure;
}

void Row(const std::string& what, const Figure& library, const Figure& baseline, double goal) {
    std::printf("ROW\t%s\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.2f\n", what.c_str(), library.median,
                library.min, library.max, baseline.median, baseline.min, baseline.max, goal);
    std::fflush(stdout);
}

}  // namespace bench
