// What every benchmark shares: a clock, rounds summarised as median and spread, and the rows of
// the one table that `make bench` prints at the end of the run (scripts/bench-table.sh).
//
// A row compares the library's time per operation with a baseline's, both measured in the same
// process and run, against the goal ratio the library is held to. A row that misses its goal is
// explained by steps: the parts of the library's operation timed one by one, printed above the
// table with the program's other output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Seconds from an arbitrary start, from the performance counter.
double Now();

// Nanoseconds per operation over several rounds.
struct Figure {
    double median = 0;
    double min = 0;
    double max = 0;
};

// Runs `rounds` rounds; each returns its nanoseconds per operation.
Figure Measure(int rounds, const std::function<double()>& round);

// The library's and the baseline's figures from rounds taken in turn (library, baseline,
// baseline, library, ...), so that a change of the machine's load during the run falls on both;
// ratio summarises library / baseline of each two rounds taken together, which a busy machine
// disturbs less than the ratio of the two medians.
struct Pair {
    Figure library;
    Figure baseline;
    Figure ratio;
};
Pair MeasurePair(int rounds, const std::function<double()>& libraryRound,
                 const std::function<double()>& baselineRound);
// The same for one library against several baselines: each round takes the library and every
// baseline in turn, in reverse order every other round, and the library's figure is shared by
// all the pairs, one pair per baseline in the order given.
std::vector<Pair> MeasurePairs(int rounds, const std::function<double()>& libraryRound,
                               const std::vector<std::function<double()>>& baselineRounds);

// Nanoseconds per call of body(i) over `ops` calls, i from 0. A template, so that the loop
// calls the body directly and times nothing of its own but the loop.
template <typename Body>
double NsPerOp(uint32_t ops, Body&& body) {
    const double start = Now();
    for (uint32_t i = 0; i < ops; ++i) {
        body(i);
    }
    return (Now() - start) * 1e9 / ops;
}

// Keeps the compiler from dropping a computation whose result is otherwise unused.
template <typename T>
inline void Keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

// Prints one table row on standard output, in the tab-separated form the table collects, all
// figures in ns (the table chooses the unit it shows them in):
// ROW <what> <library median min max> <baseline median min max> <goal ratio>
void Row(const std::string& what, const Figure& library, const Figure& baseline, double goal);
// The same for rounds taken in turn; the row's ratio is then the median of the paired ratios:
// ROW <what> <library median min max> <baseline median min max> <goal ratio> <ratio>
void Row(const std::string& what, const Pair& pair, double goal);

// Prints one step of a breakdown, for the reader: "  <what>: <median> ns/op (<min>-<max>)", in
// us or ms where the median reaches them.
void Step(const std::string& what, const Figure& figure);

// One part of a breakdown, in ns: "2.8 ns", or "within the noise" when the difference it comes
// from reads zero or below, since no part of an operation costs less than nothing; what is left
// is then smaller than the rounds' spread.
std::string Share(double ns);

}  // namespace bench
