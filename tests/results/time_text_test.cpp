// The timestamp texts that the renderers build on: the same text from the localtime/asctime
// helper of the profile renderers and the ctime_r helper of the route renderer, and a
// stand-in ending in a newline for a timestamp that has no four-digit-year calendar text.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "accessor.hpp"

namespace {

TEST(TimeText, CalendarTextOrStandIn)
{
    struct Case {
        int64_t value;
        const char *expected;
    };
    const Case cases[] = {
        {0, "Thu Jan  1 00:00:00 1970\n"},
        {-1, "Wed Dec 31 23:59:59 1969\n"},
        {253402300799, "Fri Dec 31 23:59:59 9999\n"},
        {-30610224000, "Wed Jan  1 00:00:00 1000\n"},
        {253402300800, "(unrepresentable time 253402300800)\n"},
        {-30610224001, "(unrepresentable time -30610224001)\n"},
        {std::numeric_limits<int64_t>::max(), "(unrepresentable time 9223372036854775807)\n"},
        {std::numeric_limits<int64_t>::min(), "(unrepresentable time -9223372036854775808)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const time_t value = static_cast<time_t>(c.value);
        EXPECT_EQ(std::string(kavu::detail::asctime_text(value).c_str()), c.expected);
        EXPECT_EQ(std::string(kavu::detail::ctime_text(value).c_str()), c.expected);
    }
}

}  // namespace
