// The bits of records and of their fields, for tests: enumeration-typed fields read and
// written as the 32-bit values they hold (also values outside their enumeration, without
// forming such an enum value), a record's bytes as text to compare, and a pointer value that
// tells an out-parameter left untouched.
#ifndef KAVU_TESTS_RECORD_BITS_HPP
#define KAVU_TESTS_RECORD_BITS_HPP

#include <cstdint>
#include <cstring>
#include <string>

namespace kavu::test {

// The 32 bits of an enumeration-typed field.
template <typename E>
int32_t bits32(const E &field)
{
    static_assert(sizeof(E) == sizeof(int32_t));
    int32_t out;
    std::memcpy(&out, &field, sizeof out);
    return out;
}

// The first 32 bits of a record or union: the class tag it begins with.
template <typename R>
int32_t tag_bits(const R &record)
{
    static_assert(sizeof(R) >= sizeof(int32_t));
    int32_t out;
    std::memcpy(&out, &record, sizeof out);
    return out;
}

// Writes value into an enumeration-typed field by its bits.
template <typename E>
void set_bits(E &field, int32_t value)
{
    static_assert(sizeof(E) == sizeof value);
    std::memcpy(&field, &value, sizeof value);
}

// The bytes of a record, as text to compare.
template <typename R>
std::string bytes_of(const R &record)
{
    return std::string(reinterpret_cast<const char *>(&record), sizeof record);
}

// A handle value that no call ever stores (never dereferenced): an out-parameter that still
// holds it after a call was left untouched.
template <typename T>
T *sentinel()
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(0x6b6b6b68));
}

}  // namespace kavu::test

#endif  // KAVU_TESTS_RECORD_BITS_HPP
