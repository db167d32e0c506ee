// Huge pages for the few big arrays that the topology loader fills at once.
//
// A network of ten thousand routers fills a few arrays of tens of megabytes (the interfaces,
// the tables that index them, the records across links). With 4 KiB pages each of them costs
// thousands of page faults as it is first written, and every random read into it a TLB miss;
// with transparent huge pages (2 MiB) asked for over them, the fat tree of k = 90 loaded about
// a tenth faster from either form. It is only advice: where the kernel keeps huge pages off,
// nothing changes.
#ifndef KAVU_ELEMENT_HUGE_PAGES_HPP
#define KAVU_ELEMENT_HUGE_PAGES_HPP

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kavu::emulator {

// Advises huge pages for the whole huge pages inside [data, data + bytes).
inline void advise_huge_pages(const void *data, size_t bytes)
{
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto from = reinterpret_cast<uintptr_t>(data);
    const uintptr_t start = (from + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (from + bytes) & ~(kHuge - 1);
    if (end > start) {
        (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
    }
}

// Reserves room for count elements in a vector or string, in huge pages where the room is large.
template <class Container>
void reserve_huge(Container &c, size_t count)
{
    c.reserve(count);
    advise_huge_pages(c.data(), c.capacity() * sizeof(*c.data()));
}

}  // namespace kavu::emulator

#endif  // KAVU_ELEMENT_HUGE_PAGES_HPP
