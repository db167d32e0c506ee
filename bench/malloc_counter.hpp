// Heap accounting for the allocation benchmark: the program defines malloc, calloc, realloc,
// free and the aligned forms over the C library's own entry points, and counts what the
// calling thread does between start() and stop(). Other threads are never counted.
#ifndef KAVU_BENCH_MALLOC_COUNTER_HPP
#define KAVU_BENCH_MALLOC_COUNTER_HPP

#include <cstddef>
#include <cstdint>

namespace kavu::bench::heap {

struct Count {
    uint64_t allocations = 0;  // blocks made (realloc to a new block counts as one)
    uint64_t releases = 0;     // blocks released
    uint64_t bytes = 0;        // bytes asked for by those allocations
    uint64_t kept = 0;         // blocks made in the window and still alive at stop()
    uint64_t kept_bytes = 0;   // bytes asked for by those blocks
};

// Starts counting on the calling thread (one thread at a time).
void start();
// Stops counting and returns what happened since start().
Count stop();

}  // namespace kavu::bench::heap

#endif  // KAVU_BENCH_MALLOC_COUNTER_HPP
