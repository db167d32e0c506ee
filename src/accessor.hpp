// The generic accessor and renderer of the path-trace library, internal to libkavu_pathtrace.
//
// Every exported getter and renderer of the library is a line or two built on these:
// - get_field<CLASS, &record_t::field>(handle, out, null_text): validate the handle, refuse a
//   null out-parameter, copy one field into the out-parameter, widening it when the
//   out-parameter is wider (zero bits for unsigned fields);
// - get_with<CLASS>(handle, out, null_text, fill): the same first two steps, then a step of
//   the caller's own (a copy of a text, a profile handle, a type check);
// - render<CLASS>(handle, string, format[, check]): validate, refuse a null text argument,
//   allocate one zeroed KAVU_TOSTRING_BUF block, format into it with one bounded format and
//   hand it over; a block that cannot be allocated is reported as a null text with KAVU_OK;
// - asctime_text() and ctime_text(): the timestamp texts of the profile and route renderers,
//   with a stand-in text for a timestamp that cannot be broken down into a calendar date.
//
// Enumeration-typed fields may hold any 32-bit value that the element sent, member of the
// enumeration or not, so they are read and written by their bits (memcpy), never loaded as
// the enumeration type. Nothing here throws, and nothing here is exported.
#ifndef KAVU_PATHTRACE_ACCESSOR_HPP
#define KAVU_PATHTRACE_ACCESSOR_HPP

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "kavu_alloc.h"
#include "kavu_constants.h"
#include "kavu_core.h"

namespace kavu::detail {

// Error texts shared by the families; nullptr means "no error string on this path".
inline constexpr const char *kNullArgument = "Null argument";
inline constexpr const char *kNullString = "Null string argument";
inline constexpr const char *kNoErrorText = nullptr;

// Size of every rendered text block.
inline constexpr std::size_t kTextSize = KAVU_TOSTRING_BUF;

// Returns code after recording text as the error string; a null text records nothing.
inline kavu_status_t fail(kavu_status_t code, const char *text) noexcept
{
    if (text != nullptr) {
        (void)kavu_pl_set_dynamic_errstr(code, text);
    }
    return code;
}

// The value of a field as an integer of its own width: enumerations by their bits (signed
// 32-bit, so that "%d" prints them as the element sent them), everything else unchanged.
template <typename T>
inline auto value_of(const T &field) noexcept
{
    if constexpr (std::is_enum_v<T>) {
        static_assert(sizeof(T) == sizeof(int32_t), "enumeration fields are 32-bit");
        int32_t bits;
        std::memcpy(&bits, &field, sizeof bits);
        return bits;
    } else {
        return field;
    }
}

// Stores field into out. The same type is copied byte for byte (enumerations, booleans,
// socket addresses, timestamps); an unsigned integer field goes into a wider integer or a
// 32-bit enumeration with zero bits added.
template <typename Out, typename Field>
inline void assign(Out &out, const Field &field) noexcept
{
    static_assert(!std::is_array_v<Field>, "arrays need a fill step of their own");
    if constexpr (std::is_same_v<Out, Field>) {
        std::memcpy(&out, &field, sizeof out);
    } else {
        static_assert(std::is_integral_v<Field> && std::is_unsigned_v<Field>,
                      "only unsigned fields are widened");
        static_assert(sizeof(Out) > sizeof(Field), "an out-parameter is never narrower");
        if constexpr (std::is_enum_v<Out>) {
            static_assert(sizeof(Out) == sizeof(uint32_t), "enumerations are 32-bit");
            const uint32_t bits = field;
            std::memcpy(&out, &bits, sizeof out);
        } else {
            static_assert(std::is_integral_v<Out>, "widening needs an integer out-parameter");
            out = static_cast<Out>(field);
        }
    }
}

template <typename>
struct member_of;
template <typename Record, typename Field>
struct member_of<Field Record::*> {
    using record = Record;
    using field = Field;
};

// Validates handle as a record of class Class, refuses a null out (with null_text as the
// error string when it is not null), then returns fill(record, *out). fill writes *out only
// when it succeeds and returns KAVU_OK or a failure status of its own (setting its own text).
// The record reaches fill as const when the handle is const; a handle getter that hands out
// an address inside a non-const record gets a non-const one.
template <int32_t Class, typename Record, typename Out, typename Fill>
inline kavu_status_t get_with(Record *handle, Out *out, const char *null_text, Fill &&fill) noexcept
{
    const kavu_status_t rc = kavu_util_pl_api_init(handle, Class);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (out == nullptr) {
        return fail(KAVU_ERR_BAD_ARGUMENT, null_text);
    }
    return fill(*handle, *out);
}

// The common getter: one field, named by its member pointer, copied into *out.
template <int32_t Class, auto Field, typename Out>
inline kavu_status_t get_field(const typename member_of<decltype(Field)>::record *handle, Out *out,
                               const char *null_text) noexcept
{
    using Record = typename member_of<decltype(Field)>::record;
    return get_with<Class>(handle, out, null_text, [](const Record &record, Out &dst) {
        assign(dst, record.*Field);
        return KAVU_OK;
    });
}

// Formats into a text block, bounded by its size; a cut text stays terminated.
KAVU_PRINTF_LIKE(2, 3)
inline void format_text(char *block, const char *fmt, ...) noexcept
{
    va_list args;
    va_start(args, fmt);
    (void)std::vsnprintf(block, kTextSize, fmt, args);
    va_end(args);
}

// A renderer step that checks nothing.
struct no_check {
    template <typename Record>
    kavu_status_t operator()(const Record &) const noexcept
    {
        return KAVU_OK;
    }
};

// The common renderer: validates handle, refuses a null string ("Null string argument"),
// runs check (further argument tests, before anything is allocated), allocates one zeroed
// block and lets format(record, block) fill it with format_text. The block goes to *string;
// when it cannot be allocated *string becomes null and the status is still KAVU_OK.
template <int32_t Class, typename Record, typename Format, typename Check = no_check>
inline kavu_status_t render(const Record *handle, char **string, Format &&format,
                            Check &&check = Check{}) noexcept
{
    const kavu_status_t rc = kavu_util_pl_api_init(handle, Class);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (string == nullptr) {
        return fail(KAVU_ERR_BAD_ARGUMENT, kNullString);
    }
    const kavu_status_t checked = check(*handle);
    if (checked != KAVU_OK) {
        return checked;
    }
    char *block = static_cast<char *>(kavu_calloc(1, kTextSize));
    if (block == nullptr) {
        *string = nullptr;
        return KAVU_OK;
    }
    format(*handle, block);
    *string = block;
    return KAVU_OK;
}

// A timestamp as rendered text, always terminated and always ending in a newline.
struct time_text {
    char text[64];
    const char *c_str() const noexcept { return text; }
};

// The asctime/ctime text is 24 characters and a newline only for four-digit years; for any
// other year (or a tm that cannot be had at all) the text is a stand-in naming the raw value.
inline bool calendar_year_fits(const std::tm *tm) noexcept
{
    if (tm == nullptr) {
        return false;
    }
    const long long year = static_cast<long long>(tm->tm_year) + 1900;
    return year >= 1000 && year <= 9999;
}

inline time_text unrepresentable_time(time_t value) noexcept
{
    time_text out{};
    (void)std::snprintf(out.text, sizeof out.text, "(unrepresentable time %lld)\n",
                        static_cast<long long>(value));
    return out;
}

// Profile renderers: local time through localtime and asctime. Both use storage shared by
// the whole process, so profile rendering is not thread-safe (documented in the headers).
inline time_text asctime_text(time_t value) noexcept
{
    const std::tm *tm = std::localtime(&value);
    if (!calendar_year_fits(tm)) {
        return unrepresentable_time(value);
    }
    const char *text = std::asctime(tm);
    if (text == nullptr) {
        return unrepresentable_time(value);
    }
    time_text out{};
    (void)std::snprintf(out.text, sizeof out.text, "%s", text);
    return out;
}

// Route renderer: local time through ctime_r into a 26-byte buffer of this call only, so
// route rendering is safe from several threads at once. The year is checked first with
// localtime_r, since the 26 bytes hold only a four-digit year.
inline time_text ctime_text(time_t value) noexcept
{
    std::tm tm{};
    if (!calendar_year_fits(localtime_r(&value, &tm))) {
        return unrepresentable_time(value);
    }
    char buf[26];
    if (ctime_r(&value, buf) == nullptr) {
        return unrepresentable_time(value);
    }
    time_text out{};
    (void)std::snprintf(out.text, sizeof out.text, "%s", buf);
    return out;
}

}  // namespace kavu::detail

#endif  // KAVU_PATHTRACE_ACCESSOR_HPP
