// Getters of the five profiles: values with their exact widths, null out-parameters with each
// family's error-string policy, and handles of other classes refused by validation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "erased_getter.hpp"
#include "kavu_class_id.h"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_intf_profile.h"
#include "pathtrace_memory_profile.h"
#include "pathtrace_perfmon_profile.h"
#include "profile_test_support.hpp"

using namespace profile_test;

namespace {

// A getter or renderer seen through untyped pointers: handle and its one out-parameter.
using Call = kavu_status_t (*)(void *handle, void *out);

using kavu::test::erased;

// The echo renderer with out as its text slot, and with out as its address buffer.
kavu_status_t echo_render_string(void *handle, void *out)
{
    char addr[16];
    return kavu_pathtrace_echo_profile_to_string(static_cast<pathtrace_echo_profile_t *>(handle),
                                                 static_cast<char **>(out), addr, sizeof addr);
}
kavu_status_t echo_render_addr_buf(void *handle, void *out)
{
    char *text = nullptr;
    kavu_status_t rc = kavu_pathtrace_echo_profile_to_string(static_cast<pathtrace_echo_profile_t *>(handle),
                                                             &text, static_cast<char *>(out), 16);
    free(text);
    return rc;
}

struct Entry {
    const char *name;
    int32_t tag;
    Call run;
    const char *null_errstr;  // error string for a null out-parameter; "<none>" when none is set
};

#define ENTRY(tag, fn, err)           \
    Entry                             \
    {                                 \
#fn, tag, &erased < &fn>, err \
    }

const char *const kNone = "<none>";
const char *const kNullArg = "Null argument";
const char *const kNullString = "Null string argument";

const Entry kEntries[] = {
    ENTRY(PATHTRACE_ECHO_CLASS, kavu_pathtrace_echo_get_reachability_addr, kNullArg),
    ENTRY(PATHTRACE_ECHO_CLASS, kavu_pathtrace_echo_get_ingress_intf_name, kNullArg),
    ENTRY(PATHTRACE_ECHO_CLASS, kavu_pathtrace_echo_get_egress_intf_name, kNullArg),
    Entry{"echo_profile_to_string(string)", PATHTRACE_ECHO_CLASS, &echo_render_string, kNullString},
    Entry{"echo_profile_to_string(addr_buf)", PATHTRACE_ECHO_CLASS, &echo_render_addr_buf,
          "Null addr_buf argument"},

    ENTRY(PATHTRACE_CPU_CLASS, kavu_pathtrace_cpu_get_one_min_cpu_util, kNone),
    ENTRY(PATHTRACE_CPU_CLASS, kavu_pathtrace_cpu_get_five_min_cpu_util, kNone),
    ENTRY(PATHTRACE_CPU_CLASS, kavu_pathtrace_cpu_get_collection_timestamp, kNone),
    ENTRY(PATHTRACE_CPU_CLASS, kavu_pathtrace_cpu_profile_to_string, kNullString),

    ENTRY(PATHTRACE_MEMORY_CLASS, kavu_pathtrace_memory_get_prof_proc_mem_util, kNone),
    ENTRY(PATHTRACE_MEMORY_CLASS, kavu_pathtrace_memory_get_collection_timestamp, "Null timestamp argument"),
    ENTRY(PATHTRACE_MEMORY_CLASS, kavu_pathtrace_memory_profile_to_string, kNullString),

    ENTRY(PATHTRACE_INTF_CLASS, kavu_pathtrace_intf_get_collection_timestamp, "Null timestampe argument"),
    ENTRY(PATHTRACE_INTF_CLASS, kavu_pathtrace_intf_get_octet_input_ingress, kNone),
    ENTRY(PATHTRACE_INTF_CLASS, kavu_pathtrace_intf_get_octet_output_egress, kNone),
    ENTRY(PATHTRACE_INTF_CLASS, kavu_pathtrace_intf_get_pkts_errored_ingress, kNone),
    ENTRY(PATHTRACE_INTF_CLASS, kavu_pathtrace_intf_get_pkts_errored_egress, kNone),
    ENTRY(PATHTRACE_INTF_CLASS, kavu_pathtrace_intf_get_pkts_discarded_ingress, kNone),
    ENTRY(PATHTRACE_INTF_CLASS, kavu_pathtrace_intf_get_pkts_discarded_egress, kNone),
    ENTRY(PATHTRACE_INTF_CLASS, kavu_pathtrace_intf_get_ingress_intf_speed, kNone),
    ENTRY(PATHTRACE_INTF_CLASS, kavu_pathtrace_intf_get_egress_intf_speed, kNone),
    ENTRY(PATHTRACE_INTF_CLASS, kavu_pathtrace_intf_profile_to_string, kNullString),

    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_source_addr, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_dest_addr, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_ip_protocol, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_loss_of_measurement_confidence, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_media_stop_event_occured, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_ip_dscp, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_ip_ttl, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_ip_byte_rate, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_ip_byte_count, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_ip_packet_count, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_ip_packet_drop_count, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_route_fwd_status, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_flow_count, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_get_flow_dirn, kNullArg),
    ENTRY(PATHTRACE_PERFMON_CLASS, kavu_pathtrace_perfmon_profile_to_string, kNullString),
};

// One record of every profile class, for the entries to read.
class ProfileAccess : public ::testing::Test {
  protected:
    void *record_of(int32_t tag)
    {
        switch (tag) {
            case PATHTRACE_ECHO_CLASS:
                return &echo_;
            case PATHTRACE_CPU_CLASS:
                return &cpu_;
            case PATHTRACE_MEMORY_CLASS:
                return &memory_;
            case PATHTRACE_INTF_CLASS:
                return &intf_;
            default:
                return &perfmon_;
        }
    }

    char status_[16] = "fwd-ok";
    pathtrace_echo_profile_t echo_ = echo_record();
    pathtrace_cpu_profile_t cpu_ = cpu_record();
    pathtrace_memory_profile_t memory_ = memory_record();
    pathtrace_intf_profile_t intf_ = intf_record();
    pathtrace_perfmon_profile_t perfmon_ = perfmon_record(status_);
};

TEST_F(ProfileAccess, NullOutParameterFollowsTheFamilyErrorPolicy)
{
    for (const Entry &e : kEntries) {
        SCOPED_TRACE(e.name);
        kavu_pl_clear_dynamic_errstr();
        EXPECT_EQ(e.run(record_of(e.tag), nullptr), KAVU_ERR_BAD_ARGUMENT);
        EXPECT_EQ(errstr(), e.null_errstr);
    }
}

TEST_F(ProfileAccess, EchoRendererTestsStringBeforeAddrBuf)
{
    kavu_pl_clear_dynamic_errstr();
    EXPECT_EQ(kavu_pathtrace_echo_profile_to_string(&echo_, nullptr, nullptr, 16), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(errstr(), "Null string argument");
    char *text = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(kavu_pathtrace_echo_profile_to_string(&echo_, &text, nullptr, 0), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(text, reinterpret_cast<char *>(0x1));
}

// Validation refuses a null handle and a record of any other class before anything is read
// or written, and sets no error string on that path.
TEST_F(ProfileAccess, HandlesOfOtherClassesAreRefused)
{
    const int32_t tags[] = {KAVU_INVALID_CLASS,     PATHTRACE_ECHO_CLASS,  PATHTRACE_CPU_CLASS,
                            PATHTRACE_MEMORY_CLASS, PATHTRACE_INTF_CLASS,  PATHTRACE_PERFMON_CLASS,
                            PATHTRACE_NODE_CLASS,   PATHTRACE_ROUTE_CLASS, PATHTRACE_REQUEST_CLASS};
    for (const Entry &e : kEntries) {
        SCOPED_TRACE(e.name);
        for (int32_t tag : tags) {
            if (tag == e.tag) {
                continue;
            }
            SCOPED_TRACE(tag);
            // A foreign record that would read as plausible data if it were accepted.
            alignas(16) unsigned char foreign[256];
            std::memset(foreign, 0x41, sizeof foreign);
            std::memcpy(foreign, &tag, sizeof tag);
            alignas(16) unsigned char out[128];
            std::memset(out, 0xA5, sizeof out);
            kavu_pl_clear_dynamic_errstr();
            EXPECT_EQ(e.run(foreign, out), KAVU_ERR_BAD_ARGUMENT);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), sizeof out),
                      std::string(sizeof out, '\xA5'));
            EXPECT_EQ(errstr(), kNone);
        }
        alignas(16) unsigned char out[128];
        std::memset(out, 0xA5, sizeof out);
        EXPECT_EQ(e.run(nullptr, out), KAVU_ERR_BAD_ARGUMENT);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), sizeof out), std::string(sizeof out, '\xA5'));
    }
}

// Each getter writes exactly the bytes of its out-parameter, and nothing behind them.
TEST_F(ProfileAccess, GettersCopyTheirFieldWithItsWidth)
{
    struct Case {
        const char *name;
        Call run;
        void *handle;
        std::string want;  // the bytes the out-parameter must hold
    };
    const std::string name_in = std::string("GigabitEthernet0/0/1") + std::string(44, '\0');
    const std::string name_out = std::string("Te1/0/48") + std::string(56, '\0');
    const Case cases[] = {
        {"echo reachability_addr", &erased<&kavu_pathtrace_echo_get_reachability_addr>, &echo_,
         bytes_of(echo_.reachability_addr)},
        {"echo ingress_intf_name", &erased<&kavu_pathtrace_echo_get_ingress_intf_name>, &echo_, name_in},
        {"echo egress_intf_name", &erased<&kavu_pathtrace_echo_get_egress_intf_name>, &echo_, name_out},
        {"cpu one_min", &erased<&kavu_pathtrace_cpu_get_one_min_cpu_util>, &cpu_, bytes_of(uint8_t{255})},
        {"cpu five_min", &erased<&kavu_pathtrace_cpu_get_five_min_cpu_util>, &cpu_, bytes_of(uint8_t{7})},
        {"cpu timestamp", &erased<&kavu_pathtrace_cpu_get_collection_timestamp>, &cpu_,
         bytes_of(time_t{1700000000})},
        {"memory util", &erased<&kavu_pathtrace_memory_get_prof_proc_mem_util>, &memory_,
         bytes_of(uint8_t{255})},
        {"memory timestamp", &erased<&kavu_pathtrace_memory_get_collection_timestamp>, &memory_,
         bytes_of(time_t{0})},
        {"intf timestamp", &erased<&kavu_pathtrace_intf_get_collection_timestamp>, &intf_,
         bytes_of(time_t{1700000000})},
        {"intf octet_input_ingress", &erased<&kavu_pathtrace_intf_get_octet_input_ingress>, &intf_,
         bytes_of(uint32_t{1})},
        {"intf octet_output_egress", &erased<&kavu_pathtrace_intf_get_octet_output_egress>, &intf_,
         bytes_of(uint32_t{2})},
        {"intf pkts_errored_ingress", &erased<&kavu_pathtrace_intf_get_pkts_errored_ingress>, &intf_,
         bytes_of(uint32_t{3})},
        {"intf pkts_errored_egress", &erased<&kavu_pathtrace_intf_get_pkts_errored_egress>, &intf_,
         bytes_of(uint32_t{4})},
        {"intf pkts_discarded_ingress", &erased<&kavu_pathtrace_intf_get_pkts_discarded_ingress>, &intf_,
         bytes_of(uint32_t{5})},
        {"intf pkts_discarded_egress", &erased<&kavu_pathtrace_intf_get_pkts_discarded_egress>, &intf_,
         bytes_of(uint32_t{6})},
        {"intf ingress_intf_speed", &erased<&kavu_pathtrace_intf_get_ingress_intf_speed>, &intf_,
         bytes_of(uint32_t{7})},
        {"intf egress_intf_speed", &erased<&kavu_pathtrace_intf_get_egress_intf_speed>, &intf_,
         bytes_of(uint32_t{8})},
        {"perfmon source_addr", &erased<&kavu_pathtrace_perfmon_get_source_addr>, &perfmon_,
         bytes_of(ipv4("10.0.0.1"))},
        {"perfmon dest_addr", &erased<&kavu_pathtrace_perfmon_get_dest_addr>, &perfmon_,
         bytes_of(ipv4("10.0.0.2"))},
        {"perfmon protocol", &erased<&kavu_pathtrace_perfmon_get_ip_protocol>, &perfmon_,
         bytes_of(uint16_t{65535})},
        {"perfmon loss", &erased<&kavu_pathtrace_perfmon_get_loss_of_measurement_confidence>, &perfmon_,
         bytes_of(uint8_t{255})},
        {"perfmon media_stop", &erased<&kavu_pathtrace_perfmon_get_media_stop_event_occured>, &perfmon_,
         bytes_of(true)},
        {"perfmon dscp", &erased<&kavu_pathtrace_perfmon_get_ip_dscp>, &perfmon_, bytes_of(uint8_t{46})},
        {"perfmon ttl", &erased<&kavu_pathtrace_perfmon_get_ip_ttl>, &perfmon_, bytes_of(uint8_t{255})},
        {"perfmon byte_rate", &erased<&kavu_pathtrace_perfmon_get_ip_byte_rate>, &perfmon_,
         bytes_of(uint32_t{4294967295u})},
        {"perfmon byte_count", &erased<&kavu_pathtrace_perfmon_get_ip_byte_count>, &perfmon_,
         bytes_of(uint64_t{18446744073709551615u})},
        {"perfmon packet_count", &erased<&kavu_pathtrace_perfmon_get_ip_packet_count>, &perfmon_,
         bytes_of(uint64_t{12345678901u})},
        {"perfmon drop_count", &erased<&kavu_pathtrace_perfmon_get_ip_packet_drop_count>, &perfmon_,
         bytes_of(uint64_t{5})},
        {"perfmon flow_count", &erased<&kavu_pathtrace_perfmon_get_flow_count>, &perfmon_,
         bytes_of(uint32_t{4294967295u})},
        {"perfmon flow_dirn", &erased<&kavu_pathtrace_perfmon_get_flow_dirn>, &perfmon_,
         bytes_of(int32_t{-1})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A buffer full of earlier bytes: the getter must leave exactly its value in front.
        alignas(16) char out[128];
        std::memset(out, 0xA5, sizeof out);
        kavu_pl_clear_dynamic_errstr();
        ASSERT_EQ(c.run(c.handle, out), KAVU_OK);
        EXPECT_EQ(std::string(out, c.want.size()), c.want);
        EXPECT_EQ(std::string(out + c.want.size(), sizeof out - c.want.size()),
                  std::string(sizeof out - c.want.size(), '\xA5'));
        EXPECT_EQ(errstr(), kNone);
    }
}

TEST_F(ProfileAccess, RouteForwardingStatusCopiesAreIndependent)
{
    char *first = nullptr, *second = nullptr;
    ASSERT_EQ(kavu_pathtrace_perfmon_get_route_fwd_status(&perfmon_, &first), KAVU_OK);
    ASSERT_EQ(kavu_pathtrace_perfmon_get_route_fwd_status(&perfmon_, &second), KAVU_OK);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first, status_);
    EXPECT_STREQ(first, "fwd-ok");
    first[0] = 'X';  // the caller's copy is the caller's own
    free(first);
    EXPECT_STREQ(second, "fwd-ok");
    EXPECT_STREQ(perfmon_.route_fwd_status, "fwd-ok");
    free(second);
}

TEST_F(ProfileAccess, RouteForwardingStatusWithoutTextOrMemory)
{
    // A record left without its status text hands out an empty text of the caller's own.
    pathtrace_perfmon_profile_t bare = perfmon_record(nullptr);
    char *text = nullptr;
    ASSERT_EQ(kavu_pathtrace_perfmon_get_route_fwd_status(&bare, &text), KAVU_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    free(text);

    // The copy cannot be allocated: NULL, still KAVU_OK, no error string.
    text = reinterpret_cast<char *>(0x1);
    kavu_pl_clear_dynamic_errstr();
    {
        AllocFailure fail(1);
        EXPECT_EQ(kavu_pathtrace_perfmon_get_route_fwd_status(&perfmon_, &text), KAVU_OK);
    }
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(errstr(), kNone);
}

}  // namespace
