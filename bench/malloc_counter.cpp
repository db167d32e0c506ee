// The program's malloc family, over the C library's entry points, with per-thread counting.
// Blocks made while counting are kept in a table (address -> size asked for) so that stop()
// can tell which of them are still alive: those are the blocks a trace leaves in its graph.
#include "malloc_counter.hpp"

#include <cerrno>
#include <cstdlib>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

// Whether the calling thread counts. Constant-initialised, so reading it never allocates.
thread_local bool t_counting = false;

// The counting thread's tally and its table of live blocks. Only the one counting thread
// touches them. A slot belongs to the current window when its generation matches.
struct Slot {
    const void *block;
    size_t size;
    uint64_t generation;
};
constexpr size_t kSlots = size_t{1} << 17;
const void *const kRemoved = &kSlots;  // marks a slot whose block was released
Slot g_slots[kSlots];
uint64_t g_generation = 0;
kavu::bench::heap::Count g_count;

size_t slot_of(const void *block)
{
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15ULL) &
           (kSlots - 1);
}

void note_made(const void *block, size_t size)
{
    if (!t_counting || block == nullptr) {
        return;
    }
    ++g_count.allocations;
    g_count.bytes += size;
    for (size_t i = slot_of(block), probes = 0; probes < kSlots; i = (i + 1) & (kSlots - 1), ++probes) {
        Slot &slot = g_slots[i];
        if (slot.generation != g_generation || slot.block == kRemoved) {
            slot = {block, size, g_generation};
            ++g_count.kept;
            g_count.kept_bytes += size;
            return;
        }
    }
    std::abort();  // more live blocks in one window than the table holds
}

// Counts a release, and forgets the block when it was made in this window.
void note_released(const void *block)
{
    if (!t_counting || block == nullptr) {
        return;
    }
    ++g_count.releases;
    for (size_t i = slot_of(block), probes = 0; probes < kSlots; i = (i + 1) & (kSlots - 1), ++probes) {
        Slot &slot = g_slots[i];
        if (slot.generation != g_generation) {
            return;  // never made in this window
        }
        if (slot.block == block) {
            slot.block = kRemoved;
            --g_count.kept;
            g_count.kept_bytes -= slot.size;
            return;
        }
    }
}

}  // namespace

namespace kavu::bench::heap {

void start()
{
    ++g_generation;
    g_count = Count{};
    t_counting = true;
}

Count stop()
{
    t_counting = false;
    return g_count;
}

}  // namespace kavu::bench::heap

extern "C" {

void *malloc(size_t size)
{
    void *block = __libc_malloc(size);
    note_made(block, size);
    return block;
}

void *calloc(size_t count, size_t size)
{
    void *block = __libc_calloc(count, size);
    note_made(block, count * size);
    return block;
}

void *realloc(void *old, size_t size)
{
    void *block = __libc_realloc(old, size);
    if (old == nullptr) {
        note_made(block, size);
    } else if (block != nullptr && block != old) {
        note_released(old);
        note_made(block, size);
    } else if (block == nullptr && size == 0) {
        note_released(old);
    }
    return block;
}

void free(void *block)
{
    note_released(block);
    __libc_free(block);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    void *block = __libc_memalign(alignment, size);
    if (block == nullptr) {
        return ENOMEM;
    }
    note_made(block, size);
    *out = block;
    return 0;
}

void *aligned_alloc(size_t alignment, size_t size)
{
    void *block = __libc_memalign(alignment, size);
    note_made(block, size);
    return block;
}

void *memalign(size_t alignment, size_t size)
{
    void *block = __libc_memalign(alignment, size);
    note_made(block, size);
    return block;
}

}  // extern "C"
