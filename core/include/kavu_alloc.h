/*
 * The allocator of the kavu libraries and its fault-injection seam.
 *
 * Every heap block that the core and the path-trace library make goes through these
 * functions. The blocks are ordinary malloc blocks: a block handed to an application (a
 * rendered text, say) is released with free().
 *
 * The seam lets a test make the Nth allocation on the calling thread fail, once or from then
 * on, the way careful C libraries test every allocation-failure path. It counts only
 * allocations made through these functions on the calling thread, so allocations of gRPC or
 * of other threads are never affected.
 */
#ifndef KAVU_ALLOC_H
#define KAVU_ALLOC_H

#include <stddef.h>
#include <stdint.h>

#include "kavu_export.h"

KAVU_BEGIN_DECLS

KAVU_API void *kavu_malloc(size_t size);
KAVU_API void *kavu_calloc(size_t count, size_t size);
KAVU_API char *kavu_strdup(const char *text);
/* Like strndup: at most max_len bytes of text, always terminated. */
KAVU_API char *kavu_strndup(const char *text, size_t max_len);
KAVU_API void kavu_free(void *block);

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

KAVU_END_DECLS

#endif /* KAVU_ALLOC_H */
