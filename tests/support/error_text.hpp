// Texts of the kavu libraries that may be null (the calling thread's error string among
// them), as strings for comparisons and messages.
#ifndef KAVU_TESTS_ERROR_TEXT_HPP
#define KAVU_TESTS_ERROR_TEXT_HPP

#include <string>

#include "kavu_core.h"

namespace kavu::test {

// text, or `none` when it is null.
inline std::string text_or(const char *text, const char *none)
{
    return text != nullptr ? std::string(text) : std::string(none);
}

// text, or "(null)"; one argument, so that it serves where a function of a text is wanted.
inline std::string text_of(const char *text)
{
    return text_or(text, "(null)");
}

// The error string, or `none` when none is recorded.
inline std::string error_text_or(const char *none)
{
    return text_or(kavu_pl_get_dynamic_errstr(), none);
}

}  // namespace kavu::test

#endif  // KAVU_TESTS_ERROR_TEXT_HPP
