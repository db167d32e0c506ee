/*
 * Allocation-failure injection for the test programs of kavu.
 *
 * The installed libraries carry no seam: the core's allocator asks the process once for the
 * hook this library defines (kavu_alloc_seam_attempt_fails) and, when a program links it,
 * lets it decide whether an allocation fails. Only the test, fuzz and benchmark programs of
 * this tree link it; it is never installed.
 *
 * The seam makes the Nth allocation of the kavu libraries on the calling thread fail, once or
 * from then on. It counts only allocations made through kavu_malloc and its kin on the calling
 * thread, so allocations of gRPC or of other threads are never affected.
 */
#ifndef KAVU_ALLOC_SEAM_H
#define KAVU_ALLOC_SEAM_H

#include <stdint.h>

#include "kavu_alloc.h"

KAVU_BEGIN_DECLS

/* Fault injection on the calling thread: the nth allocation from now (1 is the next one)
 * fails; with persistent nonzero, every allocation after it fails too. nth 0 turns
 * injection off. */
KAVU_API void kavu_alloc_fail_at(uint64_t nth, int persistent);
/* Turns injection off and resets the counters of the calling thread. */
KAVU_API void kavu_alloc_fail_reset(void);
/* Allocations attempted on the calling thread since the last reset, and how many of them
 * were made to fail. */
KAVU_API uint64_t kavu_alloc_attempts(void);
KAVU_API uint64_t kavu_alloc_failures(void);

/* The hook the core's allocator calls once per allocation attempt: counts the attempt and
 * returns nonzero when it is to fail. */
KAVU_API int kavu_alloc_seam_attempt_fails(void);

KAVU_END_DECLS

#endif /* KAVU_ALLOC_SEAM_H */
