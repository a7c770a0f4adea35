// What every benchmark shares: a clock, rounds summarised as median and spread, and the rows of
// the one table that `make bench` prints at the end of the run.
//
// A row compares the library's time per operation with a baseline's, both measured in the same
// process and run, against the goal ratio the library is held to.
#pragma once

#include <functional>
#include <string>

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

// Prints one table row on standard output, in the tab-separated form the table collects:
// ROW <what> <library median min max> <baseline median min max> <goal ratio>
void Row(const std::string& what, const Figure& library, const Figure& baseline, double goal);

}  // namespace bench
