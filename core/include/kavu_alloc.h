/**
 * @file kavu_alloc.h
 * The allocator of the kavu libraries and its fault-injection seam.
 *
 * Every heap block that the core and the path-trace library make goes through these
 * functions. The blocks are ordinary malloc blocks: a block handed to an application (a
 * rendered text, say) is released with free().
 *
 * The seam lets a test make the Nth allocation on the calling thread fail, once or from then
 * on, the way careful C libraries test every allocation-failure path. It counts only
 * allocations made through these functions on the calling thread, so allocations of gRPC or
 * of other threads are never affected. Counting starts once any of the seam functions below
 * has been called in the process (so an application that never calls them pays nothing for
 * the seam); attempts made before that are not counted.
 */
#ifndef KAVU_ALLOC_H
#define KAVU_ALLOC_H

#include <stddef.h>
#include <stdint.h>

#include "kavu_export.h"

KAVU_BEGIN_DECLS

/**
 * Allocates size bytes (malloc), subject to fault injection.
 * @param size bytes wanted.
 * @return the block, or NULL.
 */
KAVU_API void *kavu_malloc(size_t size);
/**
 * Allocates count zeroed elements of size bytes (calloc), subject to fault injection.
 * @param count elements wanted.
 * @param size bytes of each.
 * @return the block, or NULL.
 */
KAVU_API void *kavu_calloc(size_t count, size_t size);
/**
 * Copies a text (strdup), subject to fault injection.
 * @param text the text to copy.
 * @return the copy, or NULL.
 */
KAVU_API char *kavu_strdup(const char *text);
/** Like strndup: at most max_len bytes of text, always terminated.
 * @param text the text to copy.
 * @param max_len most bytes copied, the zero byte not counted.
 * @return the copy, or NULL.
 */
KAVU_API char *kavu_strndup(const char *text, size_t max_len);
/**
 * Releases a block of these functions (free).
 * @param block the block, or NULL.
 */
KAVU_API void kavu_free(void *block);

/** Fault injection on the calling thread: the nth allocation from now (1 is the next one)
 * fails; with persistent nonzero, every allocation after it fails too. nth 0 turns
 * injection off.
 * @param nth which allocation from now fails (1: the next); 0 turns injection off.
 * @param persistent nonzero: every allocation after it fails too.
 */
KAVU_API void kavu_alloc_fail_at(uint64_t nth, int persistent);
/** Turns injection off and resets the counters of the calling thread. */
KAVU_API void kavu_alloc_fail_reset(void);
/** Allocations attempted on the calling thread since the last reset, and how many of them
 * were made to fail.
 * @return the count of allocations attempted.
 */
KAVU_API uint64_t kavu_alloc_attempts(void);
/**
 * Allocations on the calling thread that injection made fail since the last reset.
 * @return the count.
 */
KAVU_API uint64_t kavu_alloc_failures(void);

KAVU_END_DECLS

#endif /* KAVU_ALLOC_H */
