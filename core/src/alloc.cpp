// The allocator of the kavu libraries.
//
// Blocks are plain malloc blocks. Each allocation through kavu_malloc, kavu_calloc,
// kavu_strdup or kavu_strndup first asks the allocation-failure hook (alloc_private.hpp),
// which a test program's seam library provides: when it says so, the attempt fails, returning
// NULL as the system allocator would.

#include <cstdlib>
#include <cstring>

#include "alloc_private.hpp"
#include "kavu_alloc.h"

namespace {

using kavu::core::allocation_attempt_fails;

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

}  // namespace

extern "C" {

// A zero-byte request still yields a unique block, so that NULL always means failure.
void *kavu_malloc(size_t size)
{
    return allocation_attempt_fails() ? nullptr : malloc(size != 0 ? size : 1);
}

void *kavu_calloc(size_t count, size_t size)
{
    if (allocation_attempt_fails()) {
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

}  // extern "C"
