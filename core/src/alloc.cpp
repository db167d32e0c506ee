// The allocator of the kavu libraries.
//
// Blocks are plain malloc blocks. Each allocation through kavu_malloc, kavu_calloc,
// kavu_strdup or kavu_strndup first asks the allocation-failure hook, when the process has
// one: a test program links the seam library that defines kavu_alloc_seam_attempt_fails, and
// that hook decides whether the attempt fails (returning NULL as the system allocator would).
// The hook is looked up once, by name in the process's global scope, so the installed library
// neither carries nor exports any part of the seam; without it an allocation costs the load
// of the once-resolved pointer beside malloc itself.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "kavu_alloc.h"

namespace {

using AttemptHook = int (*)();

AttemptHook find_attempt_hook()
{
    void *symbol = dlsym(RTLD_DEFAULT, "kavu_alloc_seam_attempt_fails");
    AttemptHook hook = nullptr;
    static_assert(sizeof hook == sizeof symbol);
    memcpy(&hook, &symbol, sizeof hook);
    return hook;
}

// True when the hook makes this attempt fail.
bool next_attempt_fails()
{
    static const AttemptHook hook = find_attempt_hook();
    return hook != nullptr && hook() != 0;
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

}  // namespace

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

}  // extern "C"
