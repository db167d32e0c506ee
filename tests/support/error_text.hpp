// The calling thread's error string of the kavu libraries, as text for comparisons.
#ifndef KAVU_TESTS_ERROR_TEXT_HPP
#define KAVU_TESTS_ERROR_TEXT_HPP

#include <string>

#include "kavu_core.h"

namespace kavu::test {

// The error string, or `none` when none is recorded.
inline std::string error_text_or(const char *none)
{
    const char *text = kavu_pl_get_dynamic_errstr();
    return text != nullptr ? std::string(text) : std::string(none);
}

}  // namespace kavu::test

#endif  // KAVU_TESTS_ERROR_TEXT_HPP
