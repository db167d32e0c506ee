// The clock option of the emulator's programs: "system", or "fixed:SECONDS" (seconds since
// the epoch, 0 to 2^63 - 1) for answers that are the same every time.
#ifndef KAVU_EMULATOR_CLOCK_HPP
#define KAVU_EMULATOR_CLOCK_HPP

#include <cstdint>
#include <optional>
#include <string>

namespace kavu::emulator {

// Reads text into *clock (null: the system clock); false, with *clock untouched, for any
// other text, a negative number or one that does not fit 64 bits.
bool parse_clock(const std::string &text, std::optional<int64_t> *clock);

}  // namespace kavu::emulator

#endif  // KAVU_EMULATOR_CLOCK_HPP
