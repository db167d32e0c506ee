// The allocator of the kavu libraries and its per-thread fault-injection seam.
//
// Each allocation through kavu_malloc, kavu_calloc, kavu_strdup or kavu_strndup counts as one
// attempt on the calling thread. When injection is armed, the attempt whose number equals
// the armed one fails (and, in persistent mode, every attempt after it), returning NULL as
// the system allocator would. Blocks are plain malloc blocks.
//
// Counting costs a thread-local lookup on every allocation, so it starts only once a seam
// function has been called somewhere in the process (a test does that first); until then an
// allocation costs one relaxed load of a process-wide flag beside malloc itself.

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kavu_alloc.h"

namespace {

struct FaultSeam {
    uint64_t attempts = 0;
    uint64_t failures = 0;
    uint64_t fail_at = 0; // attempt number that fails; 0: injection off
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

// Counts one attempt; true when it is to fail.
bool next_attempt_fails()
{
    if (!g_seam_in_use.load(std::memory_order_relaxed)) {
        return false;
    }
    FaultSeam &seam = t_seam;
    ++seam.attempts;
    const bool fail = seam.fail_at != 0 &&
                      (seam.attempts == seam.fail_at || (seam.persistent && seam.attempts > seam.fail_at));
    if (fail) {
        ++seam.failures;
    }
    return fail;
}

// A copy of the first len bytes of text, terminated.
char *copy_text(const char *text, size_t len)
{
    auto *copy = static_cast<char *>(kavu_malloc(len + 1));
    if (copy != nullptr) {
        memcpy(copy, text, len);
        copy[len] = '\0';
    }
    return copy;
}

} // namespace

extern "C" {

// A zero-byte request still yields a unique block, so that NULL always means failure.
void *kavu_malloc(size_t size)
{
    return next_attempt_fails() ? nullptr : malloc(size != 0 ? size : 1);
}

void *kavu_calloc(size_t count, size_t size)
{
    if (next_attempt_fails()) {
        return nullptr;
    }
    if (count == 0 || size == 0) {
        count = 1;
        size = 1;
    }
    return calloc(count, size);
}

// A NULL text is a caller's mistake, not an allocation: it yields NULL and is not counted.
char *kavu_strdup(const char *text)
{
    return text != nullptr ? copy_text(text, strlen(text)) : nullptr;
}

char *kavu_strndup(const char *text, size_t max_len)
{
    return text != nullptr ? copy_text(text, strnlen(text, max_len)) : nullptr;
}

void kavu_free(void *block)
{
    free(block);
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

} // extern "C"
