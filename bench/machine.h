// What the benchmarks say about the machine their figures come from.
#ifndef BENCH_MACHINE_H_
#define BENCH_MACHINE_H_

#include <string>

namespace spcball::bench {

// The processor's model name, as lscpu shows it ("model name" in /proc/cpuinfo); "unknown" when
// it cannot be read.
std::string processorName();

// The one-minute load average from /proc/loadavg; 0 when it cannot be read.
double loadAverage();

}  // namespace spcball::bench

#endif  // BENCH_MACHINE_H_
