// Helpers of the profile suites: log capture, allocation-failure guard, byte views.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "kavu_alloc_seam.h"
#include "kavu_class_id.h"
#include "kavu_core.h"
#include "kavu_types.h"
#include "log_capture.hpp"
#include "record_bits.hpp"
#include "test_sockaddr.hpp"

namespace profile_test {

using kavu::test::bits32;
using kavu::test::bytes_of;
using kavu::test::LogCapture;
using kavu::test::LogLine;

// Makes the nth allocation from now on the calling thread fail; turns injection off again.
class AllocFailure {
  public:
    explicit AllocFailure(uint64_t nth, int persistent = 0) { kavu_alloc_fail_at(nth, persistent); }
    ~AllocFailure() { kavu_alloc_fail_reset(); }
    AllocFailure(const AllocFailure &) = delete;
    AllocFailure &operator=(const AllocFailure &) = delete;
};

// The calling thread's error string, "<none>" when none is recorded.
inline std::string errstr()
{
    return kavu::test::error_text_or("<none>");
}

// An IPv4 socket address with port 0.
inline struct sockaddr ipv4(const char *text)
{
    return kavu::test::net::ipv4_sockaddr(text, 0);
}

// Fixed records of every profile class, as the conversions leave them.
inline pathtrace_echo_profile_t echo_record(const char *addr = "192.0.2.33")
{
    pathtrace_echo_profile_t r;
    std::memset(&r, 0, sizeof r);
    r.classID = PATHTRACE_ECHO_CLASS;
    r.reachability_addr = ipv4(addr);
    std::strcpy(r.ingress_intf_name, "GigabitEthernet0/0/1");
    std::strcpy(r.egress_intf_name, "Te1/0/48");
    return r;
}

inline pathtrace_cpu_profile_t cpu_record()
{
    pathtrace_cpu_profile_t r;
    std::memset(&r, 0, sizeof r);
    r.classID = PATHTRACE_CPU_CLASS;
    r.collection_timestamp = 1700000000;
    r.one_min_cpu_util = 255;
    r.five_min_cpu_util = 7;
    return r;
}

inline pathtrace_memory_profile_t memory_record()
{
    pathtrace_memory_profile_t r;
    std::memset(&r, 0, sizeof r);
    r.classID = PATHTRACE_MEMORY_CLASS;
    r.collection_timestamp = 0;
    r.proc_mem_util = 255;
    return r;
}

// Counters 1 to 8 in record order, or all at their largest value.
inline pathtrace_intf_profile_t intf_record(bool largest = false)
{
    pathtrace_intf_profile_t r;
    std::memset(&r, 0, sizeof r);
    r.classID = PATHTRACE_INTF_CLASS;
    r.collection_timestamp = 1700000000;
    uint32_t *counters[] = {&r.octet_input_ingress, &r.octet_output_egress,    &r.pkts_errored_ingress,
                            &r.pkts_errored_egress, &r.pkts_discarded_ingress, &r.pkts_discarded_egress,
                            &r.ingress_intf_speed,  &r.egress_intf_speed};
    for (uint32_t i = 0; i < 8; ++i) {
        *counters[i] = largest ? 4294967295u : i + 1;
    }
    return r;
}

// route_fwd_status points at status (not owned; NULL allowed).
inline pathtrace_perfmon_profile_t perfmon_record(char *status)
{
    pathtrace_perfmon_profile_t r;
    std::memset(&r, 0, sizeof r);
    r.classID = PATHTRACE_PERFMON_CLASS;
    r.collection_timestamp = 1700000000;
    r.source_addr = ipv4("10.0.0.1");
    r.dest_addr = ipv4("10.0.0.2");
    r.loss_of_measurement_confidence = 255;
    r.media_stop_event_occured = true;
    r.ip_packet_drop_count = 5;
    r.ip_byte_count = 18446744073709551615u;
    r.ip_packet_count = 12345678901u;
    r.ip_byte_rate = 4294967295u;
    r.route_fwd_status = status;
    r.ip_dscp = 46;
    r.ip_ttl = 255;
    r.flow_count = 4294967295u;
    const int32_t dirn = -1;
    std::memcpy(&r.flow_dirn, &dirn, sizeof dirn);
    r.protocol = 65535;
    return r;
}

}  // namespace profile_test
