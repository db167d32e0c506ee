// Rendered texts of the five profiles, under TZ=UTC.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "kavu_class_id.h"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_intf_profile.h"
#include "pathtrace_memory_profile.h"
#include "pathtrace_perfmon_profile.h"
#include "profile_test_support.hpp"

using namespace profile_test;

namespace {

// Fixed timestamps render the same however the program is started.
class UtcEnvironment : public ::testing::Environment {
  public:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
[[maybe_unused]] ::testing::Environment *const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// Takes over a rendered text.
std::string take(char *text)
{
    std::string out = text != nullptr ? text : "<null>";
    free(text);
    return out;
}

const std::string kNov14 = "  collection_timestamp: Tue Nov 14 22:13:20 2023\n";

TEST(ProfileRender, WholeTexts)
{
    char status[] = "fwd-ok";
    char empty[] = "";
    struct Case {
        const char *what;
        std::function<kavu_status_t(char **)> render;
        std::string want;
    };
    const Case cases[] = {
        {"cpu",
         [](char **s) {
             auto r = cpu_record();
             return kavu_pathtrace_cpu_profile_to_string(&r, s);
         },
         kNov14 + "  one_min_cpu_util: 255\n  five_min_cpu_util: 7\n"},
        {"memory at the epoch",
         [](char **s) {
             auto r = memory_record();
             return kavu_pathtrace_memory_profile_to_string(&r, s);
         },
         "  collection_timestamp: Thu Jan  1 00:00:00 1970\n  proc_mem_util: 255\n"},
        {"intf counters in order",
         [](char **s) {
             auto r = intf_record();
             return kavu_pathtrace_intf_profile_to_string(&r, s);
         },
         kNov14 + "  octet_input_ingress: 1\n  octet_output_egress: 2\n  pkts_errored_ingress: 3\n"
                  "  pkts_errored_egress: 4\n  pkts_discarded_ingress: 5\n  pkts_discarded_egress: 6\n"
                  "  ingress_intf_speed: 7\n  egress_intf_speed: 8\n"},
        {"intf counters at their largest, unsigned",
         [](char **s) {
             auto r = intf_record(true);
             return kavu_pathtrace_intf_profile_to_string(&r, s);
         },
         kNov14 + "  octet_input_ingress: 4294967295\n  octet_output_egress: 4294967295\n"
                  "  pkts_errored_ingress: 4294967295\n  pkts_errored_egress: 4294967295\n"
                  "  pkts_discarded_ingress: 4294967295\n  pkts_discarded_egress: 4294967295\n"
                  "  ingress_intf_speed: 4294967295\n  egress_intf_speed: 4294967295\n"},
        {"perfmon at its largest: rate and flow count signed",
         [&](char **s) {
             auto r = perfmon_record(status);
             return kavu_pathtrace_perfmon_profile_to_string(&r, s);
         },
         kNov14 +
             "  loss_of_measurement_confidence: 255\n  media_stop_event_occured: 1\n"
             "  ip_byte_count: 18446744073709551615\n  ip_packet_count: 12345678901\n  ip_byte_rate: -1\n"
             "  route_fwd_status: fwd-ok\n  ip_dscp: 46\n  ip_ttl: 255\n  flow_count: -1\n  flow_dirn: -1\n"
             "  protocol: 65535\n"},
        {"perfmon small values, empty status",
         [&](char **s) {
             pathtrace_perfmon_profile_t r;
             std::memset(&r, 0, sizeof r);
             r.classID = PATHTRACE_PERFMON_CLASS;
             r.ip_byte_rate = 2147483647u;
             r.flow_count = 2147483648u;
             r.route_fwd_status = empty;
             const int32_t dirn = 1;
             std::memcpy(&r.flow_dirn, &dirn, sizeof dirn);
             r.protocol = 6;
             return kavu_pathtrace_perfmon_profile_to_string(&r, s);
         },
         "  collection_timestamp: Thu Jan  1 00:00:00 1970\n"
         "  loss_of_measurement_confidence: 0\n  media_stop_event_occured: 0\n"
         "  ip_byte_count: 0\n  ip_packet_count: 0\n  ip_byte_rate: 2147483647\n"
         "  route_fwd_status: \n  ip_dscp: 0\n  ip_ttl: 0\n  flow_count: -2147483648\n  flow_dirn: 1\n"
         "  protocol: 6\n"},
        {"perfmon without status text",
         [](char **s) {
             auto r = perfmon_record(nullptr);
             return kavu_pathtrace_perfmon_profile_to_string(&r, s);
         },
         kNov14 +
             "  loss_of_measurement_confidence: 255\n  media_stop_event_occured: 1\n"
             "  ip_byte_count: 18446744073709551615\n  ip_packet_count: 12345678901\n  ip_byte_rate: -1\n"
             "  route_fwd_status: \n  ip_dscp: 46\n  ip_ttl: 255\n  flow_count: -1\n  flow_dirn: -1\n"
             "  protocol: 65535\n"},
        {"echo",
         [](char **s) {
             auto r = echo_record();
             char addr[16];
             return kavu_pathtrace_echo_profile_to_string(&r, s, addr, sizeof addr);
         },
         "  reachability address 192.0.2.33\n  ingress_intf_name: GigabitEthernet0/0/1\n"
         "  egress_intf_name: Te1/0/48\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char *first = nullptr, *second = nullptr;
        ASSERT_EQ(c.render(&first), KAVU_OK);
        ASSERT_EQ(c.render(&second), KAVU_OK);
        EXPECT_NE(first, second);  // a block of its own each time
        EXPECT_EQ(take(first), c.want);
        EXPECT_EQ(take(second), c.want);
    }
}

// The first line of the echo text and what addr_buf holds afterwards, by buffer size and
// family; a short buffer is cleared and reported on the debug log.
TEST(ProfileRender, EchoAddressText)
{
    struct Case {
        const char *what;
        const char *addr;  // nullptr: a record whose family is not AF_INET
        uint32_t len;
        std::string first_line;
        std::string addr_buf;  // the buffer's bytes afterwards ('x' where it was not written)
        bool logged;
    };
    const std::string x32(32, 'x');
    const Case cases[] = {
        {"len 16", "192.0.2.33", 16, "  reachability address 192.0.2.33\n",
         std::string("192.0.2.33", 11) + std::string(21, 'x'), false},
        {"longest address in 16", "255.255.255.255", 16, "  reachability address 255.255.255.255\n",
         std::string("255.255.255.255", 16) + std::string(16, 'x'), false},
        {"len 15", "192.0.2.33", 15, "  reachability address \n", std::string(1, '\0') + std::string(31, 'x'),
         true},
        {"len 1", "192.0.2.33", 1, "  reachability address \n", std::string(1, '\0') + std::string(31, 'x'),
         true},
        {"len 0", "192.0.2.33", 0, "  reachability address \n", x32, false},
        {"family not AF_INET", nullptr, 16, "  reachability address \n",
         std::string(1, '\0') + std::string(31, 'x'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = echo_record(c.addr != nullptr ? c.addr : "0.0.0.0");
        if (c.addr == nullptr) {
            r.reachability_addr.sa_family = 0;
        }
        char addr_buf[32];
        std::memset(addr_buf, 'x', sizeof addr_buf);
        char *text = nullptr;
        {
            LogCapture log;
            ASSERT_EQ(kavu_pathtrace_echo_profile_to_string(&r, &text, addr_buf, c.len), KAVU_OK);
            if (c.logged) {
                ASSERT_EQ(log.lines().size(), 1u);
                const LogLine l = log.lines()[0];
                EXPECT_EQ(l.obj, nullptr);
                EXPECT_EQ(l.level, KAVU_LOG_LEVEL_DEBUG);
                EXPECT_EQ(l.level_name, "DEBUG");
                EXPECT_EQ(l.func, "kavu_pathtrace_echo_profile_to_string");
                EXPECT_EQ(l.line, "kavu_pathtrace_echo_profile_to_string: addr buf is zero\n");
            } else {
                EXPECT_TRUE(log.lines().empty());
            }
        }
        EXPECT_EQ(take(text),
                  c.first_line + "  ingress_intf_name: GigabitEthernet0/0/1\n  egress_intf_name: Te1/0/48\n");
        EXPECT_EQ(std::string(addr_buf, sizeof addr_buf), c.addr_buf);
    }
}

// Every timestamp renders as one line ending in a newline, followed by the rest unchanged,
// including those that have no four-digit calendar year or none at all.
TEST(ProfileRender, TimestampsOutsideTheCalendar)
{
    struct Case {
        const char *what;
        std::function<kavu_status_t(time_t, char **)> render;
        std::string rest;
    };
    const Case cases[] = {
        {"cpu",
         [](time_t t, char **s) {
             auto r = cpu_record();
             r.collection_timestamp = t;
             return kavu_pathtrace_cpu_profile_to_string(&r, s);
         },
         "  one_min_cpu_util: 255\n  five_min_cpu_util: 7\n"},
        {"memory",
         [](time_t t, char **s) {
             auto r = memory_record();
             r.collection_timestamp = t;
             return kavu_pathtrace_memory_profile_to_string(&r, s);
         },
         "  proc_mem_util: 255\n"},
        {"intf",
         [](time_t t, char **s) {
             auto r = intf_record();
             r.collection_timestamp = t;
             return kavu_pathtrace_intf_profile_to_string(&r, s);
         },
         "  octet_input_ingress: 1\n  octet_output_egress: 2\n  pkts_errored_ingress: 3\n"
         "  pkts_errored_egress: 4\n  pkts_discarded_ingress: 5\n  pkts_discarded_egress: 6\n"
         "  ingress_intf_speed: 7\n  egress_intf_speed: 8\n"},
        {"perfmon",
         [](time_t t, char **s) {
             auto r = perfmon_record(nullptr);
             r.collection_timestamp = t;
             r.ip_byte_count = 1;
             return kavu_pathtrace_perfmon_profile_to_string(&r, s);
         },
         "  loss_of_measurement_confidence: 255\n  media_stop_event_occured: 1\n"
         "  ip_byte_count: 1\n  ip_packet_count: 12345678901\n  ip_byte_rate: -1\n"
         "  route_fwd_status: \n  ip_dscp: 46\n  ip_ttl: 255\n  flow_count: -1\n  flow_dirn: -1\n"
         "  protocol: 65535\n"},
    };
    const time_t stamps[] = {LLONG_MAX, LLONG_MIN, 253402300800 /* year 10000 */, -62167219201 /* year -1 */};
    const std::string label = "  collection_timestamp: ";
    for (const Case &c : cases) {
        for (time_t t : stamps) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(static_cast<long long>(t)));
            char *text = nullptr;
            ASSERT_EQ(c.render(t, &text), KAVU_OK);
            const std::string s = take(text);
            ASSERT_EQ(s.compare(0, label.size(), label), 0) << s;
            const std::size_t eol = s.find('\n');
            ASSERT_NE(eol, std::string::npos);
            EXPECT_GT(eol, label.size());
            EXPECT_EQ(s.substr(eol + 1), c.rest);
        }
    }
}

TEST(ProfileRender, LongStatusTextIsCutAt799)
{
    std::string status(600, 'r');
    auto r = perfmon_record(status.data());
    char *text = nullptr;
    ASSERT_EQ(kavu_pathtrace_perfmon_profile_to_string(&r, &text), KAVU_OK);
    ASSERT_NE(text, nullptr);
    const std::string full =
        kNov14 +
        "  loss_of_measurement_confidence: 255\n  media_stop_event_occured: 1\n"
        "  ip_byte_count: 18446744073709551615\n  ip_packet_count: 12345678901\n"
        "  ip_byte_rate: -1\n  route_fwd_status: " +
        status + "\n  ip_dscp: 46\n  ip_ttl: 255\n  flow_count: -1\n  flow_dirn: -1\n  protocol: 65535\n";
    ASSERT_GT(full.size(), 799u);
    EXPECT_EQ(std::strlen(text), 799u);
    EXPECT_EQ(std::string(text), full.substr(0, 799));
    free(text);
}

// A text block that cannot be allocated is a null text with KAVU_OK; nothing else happens.
TEST(ProfileRender, AllocationFailure)
{
    struct Case {
        const char *what;
        std::function<kavu_status_t(char **, char *)> render;
    };
    const Case cases[] = {
        {"echo",
         [](char **s, char *addr) {
             auto r = echo_record();
             return kavu_pathtrace_echo_profile_to_string(&r, s, addr, 15);  // 15 would log
         }},
        {"cpu",
         [](char **s, char *) {
             auto r = cpu_record();
             return kavu_pathtrace_cpu_profile_to_string(&r, s);
         }},
        {"memory",
         [](char **s, char *) {
             auto r = memory_record();
             return kavu_pathtrace_memory_profile_to_string(&r, s);
         }},
        {"intf",
         [](char **s, char *) {
             auto r = intf_record();
             return kavu_pathtrace_intf_profile_to_string(&r, s);
         }},
        {"perfmon",
         [](char **s, char *) {
             char status[] = "fwd-ok";
             auto r = perfmon_record(status);
             return kavu_pathtrace_perfmon_profile_to_string(&r, s);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char addr_buf[32];
        std::memset(addr_buf, 'x', sizeof addr_buf);
        char *text = reinterpret_cast<char *>(0x1);
        kavu_pl_clear_dynamic_errstr();
        LogCapture log;
        {
            AllocFailure fail(1);
            EXPECT_EQ(c.render(&text, addr_buf), KAVU_OK);
        }
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(std::string(addr_buf, sizeof addr_buf), std::string(32, 'x'));
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(errstr(), "<none>");
    }
}

}  // namespace
