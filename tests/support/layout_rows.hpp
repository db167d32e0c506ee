// Rows of a record layout test: a member's offset and width as compiled, beside the ones the
// C ABI fixes, checked row by row.
#ifndef KAVU_TESTS_LAYOUT_ROWS_HPP
#define KAVU_TESTS_LAYOUT_ROWS_HPP

#include <gtest/gtest.h>

#include <cstddef>
#include <span>

namespace kavu::test {

struct LayoutRow {
    const char *name;  // "record.member"
    std::size_t offset, size;
    std::size_t expected_offset, expected_size;
};

// One row: member m of record type T, expected at offset off with width size.
#define KAVU_LAYOUT_ROW(T, m, off, size)                                        \
    kavu::test::LayoutRow                                                       \
    {                                                                           \
#T "." #m, offsetof(T, m), sizeof(T::m), std::size_t{off }, std::size_t \
        {                                                                       \
            size                                                                \
        }                                                                       \
    }

inline void expect_layout(std::span<const LayoutRow> rows)
{
    for (const LayoutRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.offset, row.expected_offset);
        EXPECT_EQ(row.size, row.expected_size);
    }
}

}  // namespace kavu::test

#endif  // KAVU_TESTS_LAYOUT_ROWS_HPP
