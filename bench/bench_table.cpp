/*
 * Times rounds of work with the performance counter, reduces them to median, minimum and maximum,
 * and prints the results as tab-separated rows or readable steps. The round callbacks do their own
 * timing and return a number; the measuring functions only choose the order of calls and collect
 * what comes back. Paired measurement keeps the samples in round order until the ratios are
 * formed, and only then are they summarised.
 */
#include "bench/bench_table.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace bench {

double Now() {
    // Queried once, on the first call, and kept for later ones.
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / frequency;
}

namespace {

// Takes its own copy to sort, so a caller's samples keep their round order. With an even count the
// median is the upper middle value: of four, the one at index 2. No values leave all three figures
// at 0.
Figure Summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    Figure figure;
    if (!values.empty()) {
        figure.median = values[values.size() / 2];
        figure.min = values.front();
        figure.max = values.back();
    }
    return figure;
}

}  // namespace

Figure Measure(int rounds, const std::function<double()>& round) {
    std::vector<double> values;
    for (int i = 0; i < rounds; ++i) {
        values.push_back(round());
    }
    return Summarise(std::move(values));
}

Pair MeasurePair(int rounds, const std::function<double()>& libraryRound,
                 const std::function<double()>& baselineRound) {
    return MeasurePairs(rounds, libraryRound, {baselineRound}).front();
}

std::vector<Pair> MeasurePairs(int rounds, const std::function<double()>& libraryRound,
                               const std::vector<std::function<double()>>& baselineRounds) {
    std::vector<double> library;
    std::vector<std::vector<double>> baselines(baselineRounds.size());
    for (int i = 0; i < rounds; ++i) {
        // With baselines A and B the calls run library, A, B, then B, A, library, and so on.
        if (i % 2 == 0) {
            library.push_back(libraryRound());
            for (size_t b = 0; b < baselineRounds.size(); ++b) {
                baselines[b].push_back(baselineRounds[b]());
            }
        } else {
            // The test comes before the decrement, so the unsigned index visits 1, 0 for two
            // baselines and the loop ends without using a wrapped value.
            for (size_t b = baselineRounds.size(); b-- > 0;) {
                baselines[b].push_back(baselineRounds[b]());
            }
            library.push_back(libraryRound());
        }
    }
    const Figure libraryFigure = Summarise(library);
    std::vector<Pair> pairs;
    for (const std::vector<double>& baseline : baselines) {
        std::vector<double> ratios;
        for (size_t i = 0; i < library.size(); ++i) {
            // Index i is the same round in both lists, as each round adds one sample to each. A
            // baseline of zero or below gives ratio 0 instead of a division.
            ratios.push_back(baseline[i] > 0 ? library[i] / baseline[i] : 0);
        }
        pairs.push_back(Pair{libraryFigure, Summarise(baseline), Summarise(std::move(ratios))});
    }
    return pairs;
}

void Row(const std::string& what, const Figure& library, const Figure& baseline, double goal) {
    std::printf("ROW\t%s\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.2f\n", what.c_str(), library.median,
                library.min, library.max, baseline.median, baseline.min, baseline.max, goal);
    std::fflush(stdout);
}

void Row(const std::string& what, const Pair& pair, double goal) {
    std::printf("ROW\t%s\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.2f\t%.3f\n", what.c_str(),
                pair.library.median, pair.library.min, pair.library.max, pair.baseline.median,
                pair.baseline.min, pair.baseline.max, goal, pair.ratio.median);
    std::fflush(stdout);
}

void Step(const std::string& what, const Figure& figure) {
    // In the unit that fits the median, as the table shows its rows.
    const char* unit = "ns";
    double scale = 1;
    // The median alone picks the unit for all three figures: a median of 1500 with a minimum of
    // 900 prints as 1.5 and 0.9 us.
    if (figure.median >= 1e6) {
        unit = "ms";
        scale = 1e6;
    } else if (figure.median >= 1e3) {
        unit = "us";
        scale = 1e3;
    }
    std::printf("  %s: %.1f %s/op (%.1f-%.1f)\n", what.c_str(), figure.median / scale, unit,
                figure.min / scale, figure.max / scale);
    std::fflush(stdout);
}

std::string Share(double ns) {
    if (!(ns >= 0.05)) {  // what prints as 0.0 or below, and a NaN
        return "within the noise";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f ns", ns);
    return text;
}

}  // namespace bench
