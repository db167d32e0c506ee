/**
 * @file kavu_alloc.h
 * The allocator of the kavu libraries.
 *
 * Every heap block that the core and the path-trace library make goes through these
 * functions. The blocks are ordinary malloc blocks: a block handed to an application (a
 * rendered text, say) is released with free().
 *
 * The test programs of this tree make chosen allocations fail through a seam of their own
 * (a library linked only into them), the way careful C libraries test every
 * allocation-failure path; the installed libraries export no part of it.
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

KAVU_END_DECLS

#endif /* KAVU_ALLOC_H */
