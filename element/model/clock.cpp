// The clock option.
#include "kavu_emulator/clock.hpp"

#include <cerrno>
#include <cstdlib>

namespace kavu::emulator {

// Turns "system" into an empty optional and "fixed:SECONDS" into that number, leaving *clock
// untouched when it returns false.
bool parse_clock(const std::string &text, std::optional<int64_t> *clock)
{
    if (text == "system") {
        clock->reset();
        return true;
    }
    constexpr size_t kFixed = 6;  // "fixed:"
    // The first digit is checked here because strtoll would also take leading blanks or a sign.
    if (text.rfind("fixed:", 0) != 0 || text.size() == kFixed || text[kFixed] < '0' || text[kFixed] > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(text.c_str() + kFixed, &end, 10);
    if (*end != '\0' || errno != 0 || seconds < 0) {
        return false;
    }
    *clock = seconds;
    return true;
}

}  // namespace kavu::emulator
