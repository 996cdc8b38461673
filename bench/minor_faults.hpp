// Minor page faults of this process so far, for benchmarks that report
// faults per call as a counter: a call that frees large buffers and touches
// fresh ones again shows here.
#pragma once

#include <sys/resource.h>

namespace quenzel_bench {

inline long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

}  // namespace quenzel_bench
