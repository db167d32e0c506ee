// Private to libkavu_core: the allocator's fault hook, for kavu_malloc and its family and for
// memory the core reuses.
//
// The hook is looked up once, by name in the process's global scope: a test program links the
// seam library that defines kavu_alloc_seam_attempt_fails, and that hook decides whether an
// attempt fails. The installed library neither carries nor exports any part of the seam;
// without it an attempt costs the load of the once-resolved pointer.
#ifndef KAVU_CORE_ALLOC_PRIVATE_HPP
#define KAVU_CORE_ALLOC_PRIVATE_HPP

#include <dlfcn.h>

#include <cstring>

namespace kavu::core {

using AttemptHook = int (*)();

inline AttemptHook find_attempt_hook()
{
    void *symbol = dlsym(RTLD_DEFAULT, "kavu_alloc_seam_attempt_fails");
    AttemptHook hook = nullptr;
    static_assert(sizeof hook == sizeof symbol);
    std::memcpy(&hook, &symbol, sizeof hook);
    return hook;
}

// Asks the hook about one allocation attempt: true when the attempt is to fail. Code that
// hands out a block it kept instead of a fresh one asks too, so that fault injection reaches
// the same failure path either way.
inline bool allocation_attempt_fails()
{
    static const AttemptHook hook = find_attempt_hook();
    return hook != nullptr && hook() != 0;
}

}  // namespace kavu::core

#endif  // KAVU_CORE_ALLOC_PRIVATE_HPP
