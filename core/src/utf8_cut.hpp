// Cutting texts to a byte limit without splitting a UTF-8 character.
#ifndef KAVU_CORE_UTF8_CUT_HPP
#define KAVU_CORE_UTF8_CUT_HPP

#include <cstddef>

namespace kavu {

// How many of the first len bytes of text to keep when at most max_len may be kept: len when
// it fits, otherwise max_len or less so that the kept part does not end inside a UTF-8
// character. Only the bytes before max_len are read.
size_t utf8_cut(const char *text, size_t len, size_t max_len);

}  // namespace kavu

#endif  // KAVU_CORE_UTF8_CUT_HPP
