// The per-thread allocation-failure seam of the test programs.
//
// Each allocation through kavu_malloc, kavu_calloc, kavu_strdup or kavu_strndup reaches
// kavu_alloc_seam_attempt_fails once and counts as one attempt on the calling thread. When
// injection is armed, the attempt whose number equals the armed one fails (and, in persistent
// mode, every attempt after it).
//
// Counting costs a thread-local lookup on every allocation, so it starts only once a seam
// function has been called somewhere in the process (a test does that first); until then an
// attempt costs one relaxed load of a process-wide flag.

#include <atomic>

#include "kavu_alloc_seam.h"

namespace {

struct FaultSeam {
    uint64_t attempts = 0;
    uint64_t failures = 0;
    uint64_t fail_at = 0;  // attempt number that fails; 0: injection off
    bool persistent = false;
};

thread_local FaultSeam t_seam;

// Set by the first call of a seam function; never cleared.
std::atomic<bool> g_seam_in_use{false};

FaultSeam &seam_of_this_thread()
{
    g_seam_in_use.store(true, std::memory_order_relaxed);
    return t_seam;
}

}  // namespace

extern "C" {

int kavu_alloc_seam_attempt_fails(void)
{
    if (!g_seam_in_use.load(std::memory_order_relaxed)) {
        return 0;
    }
    FaultSeam &seam = t_seam;
    ++seam.attempts;
    const bool fail = seam.fail_at != 0 &&
                      (seam.attempts == seam.fail_at || (seam.persistent && seam.attempts > seam.fail_at));
    if (fail) {
        ++seam.failures;
    }
    return fail ? 1 : 0;
}

void kavu_alloc_fail_at(uint64_t nth, int persistent)
{
    FaultSeam &seam = seam_of_this_thread();
    seam.fail_at = nth != 0 ? seam.attempts + nth : 0;
    seam.persistent = nth != 0 && persistent != 0;
}

void kavu_alloc_fail_reset(void)
{
    seam_of_this_thread() = FaultSeam{};
}

uint64_t kavu_alloc_attempts(void)
{
    return seam_of_this_thread().attempts;
}

uint64_t kavu_alloc_failures(void)
{
    return seam_of_this_thread().failures;
}

}  // extern "C"
