// Hand-built route and node records for the result suites, and a byte-exact probe of what a
// getter writes into its out-parameter.
#ifndef KAVU_TESTS_RESULTS_RECORDS_HPP
#define KAVU_TESTS_RESULTS_RECORDS_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "erased_getter.hpp"
#include "error_text.hpp"
#include "kavu_alloc_seam.h"
#include "kavu_class_id.h"
#include "kavu_core.h"
#include "pathtrace_node.h"
#include "pathtrace_private.h"
#include "pathtrace_route.h"
#include "record_bits.hpp"

namespace kavu::test {

// Owns a record allocated the way execution allocates it (zeroed kavu_calloc block with its
// tag); releases it with the family's destroy function unless a test already did.
template <typename Record, int32_t Class, kavu_status_t (*Destroy)(Record **)>
struct Owned {
    Record *p = static_cast<Record *>(kavu_calloc(1, sizeof(Record)));
    Owned() { p->classID = Class; }
    ~Owned()
    {
        if (p != nullptr) {
            (void)Destroy(&p);
        }
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};
using OwnedRoute = Owned<pathtrace_route_t, PATHTRACE_ROUTE_CLASS, kavu_pathtrace_route_destroy>;
using OwnedNode = Owned<pathtrace_node_t, PATHTRACE_NODE_CLASS, kavu_pathtrace_node_destroy>;

// A getter erased to (handle, out) so that one table holds getters of every type.
using ErasedGetter = kavu_status_t (*)(void *handle, void *out);

// One getter, the number of bytes it must write and the value they must hold
// (little-endian, widened with zero bits).
struct GetterRow {
    const char *name;
    ErasedGetter call;
    size_t width;
    uint64_t expected;
};
#define KAVU_GETTER_ROW(fn, width, expected)                                        \
    ::kavu::test::GetterRow                                                         \
    {                                                                               \
#fn, &::kavu::test::erased < &fn>, width, static_cast < uint64_t>(expected) \
    }

// An out-parameter buffer pre-filled with a sentinel, to see exactly which bytes a call wrote.
struct OutProbe {
    static constexpr unsigned char kSentinel = 0xA5;
    alignas(16) unsigned char bytes[16];
    OutProbe() { std::memset(bytes, kSentinel, sizeof bytes); }
    bool untouched() const
    {
        for (unsigned char b : bytes) {
            if (b != kSentinel) {
                return false;
            }
        }
        return true;
    }
    // The first width bytes hold value (little-endian) and nothing behind them was written.
    ::testing::AssertionResult holds(size_t width, uint64_t value) const
    {
        for (size_t i = 0; i < sizeof bytes; ++i) {
            const unsigned expect = i < width ? static_cast<unsigned>((value >> (8 * i)) & 0xFF) : kSentinel;
            if (bytes[i] != expect) {
                return ::testing::AssertionFailure()
                       << "byte " << i << " is " << static_cast<unsigned>(bytes[i]) << ", expected "
                       << expect;
            }
        }
        return ::testing::AssertionSuccess();
    }
};

// The calling thread's error string as text, "(none)" when none is recorded.
inline std::string errstr()
{
    return error_text_or("(none)");
}

// Runs every row of a getter table against a good record, a null out-parameter and refused
// handles.
inline void check_getter_table(const GetterRow *rows, size_t count, void *good, void *const *refused,
                               size_t refused_count)
{
    for (size_t i = 0; i < count; ++i) {
        const GetterRow &row = rows[i];
        SCOPED_TRACE(row.name);
        {
            OutProbe out;
            EXPECT_EQ(row.call(good, out.bytes), KAVU_OK);
            EXPECT_TRUE(out.holds(row.width, row.expected));
        }
        kavu_pl_clear_dynamic_errstr();
        EXPECT_EQ(row.call(good, nullptr), KAVU_ERR_BAD_ARGUMENT);
        EXPECT_EQ(errstr(), "Null argument");
        EXPECT_EQ(kavu_pl_get_dynamic_errcode(), KAVU_ERR_BAD_ARGUMENT);
        for (size_t h = 0; h < refused_count; ++h) {
            SCOPED_TRACE("refused handle #" + std::to_string(h));
            kavu_pl_clear_dynamic_errstr();
            OutProbe out;
            EXPECT_EQ(row.call(refused[h], out.bytes), KAVU_ERR_BAD_ARGUMENT);
            EXPECT_TRUE(out.untouched());
            EXPECT_EQ(errstr(), "(none)");
            // A refused handle is refused before the out-parameter is looked at.
            EXPECT_EQ(row.call(refused[h], nullptr), KAVU_ERR_BAD_ARGUMENT);
            EXPECT_EQ(errstr(), "(none)");
        }
    }
}

}  // namespace kavu::test

#endif  // KAVU_TESTS_RESULTS_RECORDS_HPP
