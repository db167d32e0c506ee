// Conversions of the element's profile records into the library's profile records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kavu_class_id.h"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_intf_profile.h"
#include "pathtrace_memory_profile.h"
#include "pathtrace_perfmon_profile.h"
#include "profile_test_support.hpp"

using profile_test::AllocFailure;
using profile_test::bits32;

namespace {

// ---- numeric fields -------------------------------------------------------------------------

// One numeric field: runs its conversion from a fresh element record whose field holds v and
// returns what the fresh destination field reads, widened to 64 bits without sign.
struct NumericCase {
    const char *field;
    uint64_t (*convert)(int64_t v);
    uint64_t from_minus_one;  // what -1 reads as
};

template <class Idl, class Rec>
Rec run(const Idl &idl, kavu_status_t (*conv)(Idl *, Rec *))
{
    Rec rec;
    std::memset(&rec, 0, sizeof rec);
    Idl copy = idl;
    EXPECT_EQ(conv(&copy, &rec), KAVU_OK);
    return rec;
}

#define NUMERIC_CASE(IdlT, conv, idl_field, rec_expr, minus_one)           \
    NumericCase                                                            \
    {                                                                      \
#conv "." #idl_field,                                                    \
                [](int64_t v) -> uint64_t {                                              \
                    IdlT idl{};                                                          \
                    idl.idl_field = static_cast<decltype(idl.idl_field)>(v);             \
                    auto rec = run(idl, conv);                                           \
                    return static_cast<uint64_t>(rec_expr);                              \
                },                                                                       \
                minus_one \
    }

constexpr uint64_t k8 = 255, k16 = 65535, k32 = 4294967295u, k64 = 18446744073709551615u;

const NumericCase kNumericCases[] = {
    NUMERIC_CASE(PathTraceCPUProfileIDL_, kavu_pathtrace_cpu_set_profileIDL, one_min_cpu_util,
                 rec.one_min_cpu_util, k8),
    NUMERIC_CASE(PathTraceCPUProfileIDL_, kavu_pathtrace_cpu_set_profileIDL, five_min_cpu_util,
                 rec.five_min_cpu_util, k8),
    NUMERIC_CASE(PathTraceCPUProfileIDL_, kavu_pathtrace_cpu_set_profileIDL, collection_timestamp,
                 rec.collection_timestamp, k64),
    NUMERIC_CASE(PathTraceMemProfileIDL_, kavu_pathtrace_memory_set_profileIDL, proc_mem_util,
                 rec.proc_mem_util, k8),
    NUMERIC_CASE(PathTraceMemProfileIDL_, kavu_pathtrace_memory_set_profileIDL, collection_timestamp,
                 rec.collection_timestamp, k64),
    NUMERIC_CASE(PathTraceIntfProfileIDL_, kavu_pathtrace_intf_set_profileIDL, collection_timestamp,
                 rec.collection_timestamp, k64),
    NUMERIC_CASE(PathTraceIntfProfileIDL_, kavu_pathtrace_intf_set_profileIDL, octet_input_ingress,
                 rec.octet_input_ingress, k32),
    NUMERIC_CASE(PathTraceIntfProfileIDL_, kavu_pathtrace_intf_set_profileIDL, octet_output_egress,
                 rec.octet_output_egress, k32),
    NUMERIC_CASE(PathTraceIntfProfileIDL_, kavu_pathtrace_intf_set_profileIDL, pkts_errored_ingress,
                 rec.pkts_errored_ingress, k32),
    NUMERIC_CASE(PathTraceIntfProfileIDL_, kavu_pathtrace_intf_set_profileIDL, pkts_errored_egress,
                 rec.pkts_errored_egress, k32),
    NUMERIC_CASE(PathTraceIntfProfileIDL_, kavu_pathtrace_intf_set_profileIDL, pkts_discarded_ingress,
                 rec.pkts_discarded_ingress, k32),
    NUMERIC_CASE(PathTraceIntfProfileIDL_, kavu_pathtrace_intf_set_profileIDL, pkts_discarded_egress,
                 rec.pkts_discarded_egress, k32),
    NUMERIC_CASE(PathTraceIntfProfileIDL_, kavu_pathtrace_intf_set_profileIDL, ingress_intf_speed,
                 rec.ingress_intf_speed, k32),
    NUMERIC_CASE(PathTraceIntfProfileIDL_, kavu_pathtrace_intf_set_profileIDL, egress_intf_speed,
                 rec.egress_intf_speed, k32),
    NUMERIC_CASE(PathTracePerfMonProfileIDL_, kavu_pathtrace_perfmon_set_profileIDL, collection_timestamp,
                 rec.collection_timestamp, k64),
    NUMERIC_CASE(PathTracePerfMonProfileIDL_, kavu_pathtrace_perfmon_set_profileIDL,
                 loss_of_measurement_confidence, rec.loss_of_measurement_confidence, k8),
    NUMERIC_CASE(PathTracePerfMonProfileIDL_, kavu_pathtrace_perfmon_set_profileIDL, ip_byte_count,
                 rec.ip_byte_count, k64),
    NUMERIC_CASE(PathTracePerfMonProfileIDL_, kavu_pathtrace_perfmon_set_profileIDL, ip_packet_count,
                 rec.ip_packet_count, k64),
    NUMERIC_CASE(PathTracePerfMonProfileIDL_, kavu_pathtrace_perfmon_set_profileIDL, ip_byte_rate,
                 rec.ip_byte_rate, k32),
    NUMERIC_CASE(PathTracePerfMonProfileIDL_, kavu_pathtrace_perfmon_set_profileIDL, ip_dscp, rec.ip_dscp,
                 k8),
    NUMERIC_CASE(PathTracePerfMonProfileIDL_, kavu_pathtrace_perfmon_set_profileIDL, ip_ttl, rec.ip_ttl, k8),
    NUMERIC_CASE(PathTracePerfMonProfileIDL_, kavu_pathtrace_perfmon_set_profileIDL, flow_count,
                 rec.flow_count, k32),
    NUMERIC_CASE(PathTracePerfMonProfileIDL_, kavu_pathtrace_perfmon_set_profileIDL, protocol, rec.protocol,
                 k16),
    // Widened with its sign: -1 stays -1 in all 32 bits.
    NUMERIC_CASE(PathTracePerfMonProfileIDL_, kavu_pathtrace_perfmon_set_profileIDL, flow_dirn,
                 static_cast<uint32_t>(bits32(rec.flow_dirn)), k32),
    // A flag: any nonzero byte reads 1.
    NUMERIC_CASE(PathTracePerfMonProfileIDL_, kavu_pathtrace_perfmon_set_profileIDL, media_stop_event_occured,
                 rec.media_stop_event_occured, 1),
};

TEST(ProfileConversion, NumericFieldsKeepTheirBits)
{
    for (const NumericCase &c : kNumericCases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(c.convert(-1), c.from_minus_one);
        EXPECT_EQ(c.convert(0), 0u);
        EXPECT_EQ(c.convert(1), 1u);
    }
}

TEST(ProfileConversion, FlowDirectionAndMediaStopSpecialCases)
{
    PathTracePerfMonProfileIDL_ idl{};
    idl.flow_dirn = -128;
    idl.media_stop_event_occured = 7;
    auto rec = run(idl, kavu_pathtrace_perfmon_set_profileIDL);
    EXPECT_EQ(bits32(rec.flow_dirn), -128);  // outside the enumeration, stored unchanged
    uint8_t flag;
    std::memcpy(&flag, &rec.media_stop_event_occured, 1);
    EXPECT_EQ(flag, 1u);

    idl.flow_dirn = 127;
    idl.media_stop_event_occured = -128;
    rec = run(idl, kavu_pathtrace_perfmon_set_profileIDL);
    EXPECT_EQ(bits32(rec.flow_dirn), 127);
    std::memcpy(&flag, &rec.media_stop_event_occured, 1);
    EXPECT_EQ(flag, 1u);
}

// Every field of the element's record lands in its own record field, and nothing else is
// written: each field gets a value of its own.
TEST(ProfileConversion, EachFieldLandsInItsOwnPlace)
{
    PathTraceCPUProfileIDL_ cpu{};
    cpu.collection_timestamp = 1700000000;
    cpu.one_min_cpu_util = 11;
    cpu.five_min_cpu_util = 22;
    auto c = run(cpu, kavu_pathtrace_cpu_set_profileIDL);
    EXPECT_EQ(c.classID, PATHTRACE_CPU_CLASS);
    EXPECT_EQ(c.collection_timestamp, 1700000000);
    EXPECT_EQ(c.one_min_cpu_util, 11u);
    EXPECT_EQ(c.five_min_cpu_util, 22u);

    PathTraceMemProfileIDL_ mem{};
    mem.collection_timestamp = 1700000001;
    mem.proc_mem_util = 33;
    auto m = run(mem, kavu_pathtrace_memory_set_profileIDL);
    EXPECT_EQ(m.classID, PATHTRACE_MEMORY_CLASS);
    EXPECT_EQ(m.collection_timestamp, 1700000001);
    EXPECT_EQ(m.proc_mem_util, 33u);

    PathTraceIntfProfileIDL_ intf{};
    intf.collection_timestamp = 1700000002;
    int32_t *counters[] = {&intf.octet_input_ingress,    &intf.octet_output_egress,
                           &intf.pkts_errored_ingress,   &intf.pkts_errored_egress,
                           &intf.pkts_discarded_ingress, &intf.pkts_discarded_egress,
                           &intf.ingress_intf_speed,     &intf.egress_intf_speed};
    for (int i = 0; i < 8; ++i) {
        *counters[i] = 101 + i;
    }
    auto f = run(intf, kavu_pathtrace_intf_set_profileIDL);
    EXPECT_EQ(f.classID, PATHTRACE_INTF_CLASS);
    EXPECT_EQ(f.collection_timestamp, 1700000002);
    const uint32_t got[] = {f.octet_input_ingress, f.octet_output_egress,    f.pkts_errored_ingress,
                            f.pkts_errored_egress, f.pkts_discarded_ingress, f.pkts_discarded_egress,
                            f.ingress_intf_speed,  f.egress_intf_speed};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(got[i], static_cast<uint32_t>(101 + i)) << "counter " << i;
    }
}

TEST(ProfileConversion, PerfmonFieldsAddressesAndDropCount)
{
    std::unique_ptr<NetworkAddressIDL_> src(new NetworkAddressIDL_{});
    int8_t text[] = {'1', '.', '2', '.', '3', '.', '4', 0};
    list_byte__ bytes{sizeof text, text};
    src->addr = &bytes;
    char status[] = "forwarded";

    PathTracePerfMonProfileIDL_ idl{};
    idl.src_ip = src.get();
    idl.dst_ip = src.get();
    idl.src_port = 1111;
    idl.dst_port = 2222;
    idl.collection_timestamp = 1700000003;
    idl.loss_of_measurement_confidence = 1;
    idl.media_stop_event_occured = 1;
    idl.ip_packet_drop_count = 99;
    idl.ip_byte_count = 3;
    idl.ip_packet_count = 4;
    idl.ip_byte_rate = 5;
    idl.route_fwd_status = status;
    idl.ip_dscp = 6;
    idl.ip_ttl = 7;
    idl.flow_count = 8;
    idl.flow_dirn = 1;
    idl.protocol = 17;

    auto p = run(idl, kavu_pathtrace_perfmon_set_profileIDL);
    EXPECT_EQ(p.classID, PATHTRACE_PERFMON_CLASS);
    EXPECT_EQ(p.collection_timestamp, 1700000003);
    EXPECT_EQ(p.loss_of_measurement_confidence, 1u);
    EXPECT_TRUE(p.media_stop_event_occured);
    EXPECT_EQ(p.ip_byte_count, 3u);
    EXPECT_EQ(p.ip_packet_count, 4u);
    EXPECT_EQ(p.ip_byte_rate, 5u);
    EXPECT_EQ(p.ip_dscp, 6u);
    EXPECT_EQ(p.ip_ttl, 7u);
    EXPECT_EQ(p.flow_count, 8u);
    EXPECT_EQ(bits32(p.flow_dirn), 1);
    EXPECT_EQ(p.protocol, 17u);
    // The record's own copy of the status text.
    ASSERT_NE(p.route_fwd_status, nullptr);
    EXPECT_NE(p.route_fwd_status, status);
    EXPECT_STREQ(p.route_fwd_status, "forwarded");
    // The flow's addresses with the element's port bits, and the drop count.
    for (const sockaddr *sa : {&p.source_addr, &p.dest_addr}) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        EXPECT_EQ(in.sin_family, AF_INET);
        EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0x01020304u);
    }
    sockaddr_in src_in, dst_in;
    std::memcpy(&src_in, &p.source_addr, sizeof src_in);
    std::memcpy(&dst_in, &p.dest_addr, sizeof dst_in);
    EXPECT_EQ(src_in.sin_port, 1111);
    EXPECT_EQ(dst_in.sin_port, 2222);
    EXPECT_EQ(p.ip_packet_drop_count, 99u);
    uint64_t drops = 0;
    EXPECT_EQ(kavu_pathtrace_perfmon_get_ip_packet_drop_count(&p, &drops), KAVU_OK);
    EXPECT_EQ(drops, 99u);
    free(p.route_fwd_status);
}

TEST(ProfileConversion, RouteForwardingStatusCopy)
{
    char empty[] = "";
    PathTracePerfMonProfileIDL_ idl{};
    idl.route_fwd_status = empty;
    auto p = run(idl, kavu_pathtrace_perfmon_set_profileIDL);
    ASSERT_NE(p.route_fwd_status, nullptr);  // an empty text of its own, not NULL
    EXPECT_NE(p.route_fwd_status, empty);
    EXPECT_STREQ(p.route_fwd_status, "");
    free(p.route_fwd_status);

    // The copy cannot be allocated: no text, the rest filled, still KAVU_OK.
    char status[] = "up";
    idl.route_fwd_status = status;
    idl.ip_ttl = 64;
    pathtrace_perfmon_profile_t rec;
    std::memset(&rec, 0, sizeof rec);
    {
        AllocFailure fail(1);
        EXPECT_EQ(kavu_pathtrace_perfmon_set_profileIDL(&idl, &rec), KAVU_OK);
    }
    EXPECT_EQ(rec.route_fwd_status, nullptr);
    EXPECT_EQ(rec.classID, PATHTRACE_PERFMON_CLASS);
    EXPECT_EQ(rec.ip_ttl, 64u);
}

// ---- echo -----------------------------------------------------------------------------------

struct EchoCase {
    const char *what;
    std::optional<std::string> reach;  // bytes of the byte list (no terminator added); none: no list
    std::optional<uint32_t> len;       // len__ when it differs from the byte count
    const char *ingress;
    const char *egress;
    uint8_t addr[4];
    std::string ingress_stored;
    std::string egress_stored;
};

const std::string kName63(63, 'a');
const std::string kName64(64, 'b');
const std::string kName100(100, 'c');

const EchoCase kEchoCases[] = {
    {"dotted text", std::string("10.1.2.3\0", 9), {}, "Gi0/1", "Gi0/2", {10, 1, 2, 3}, "Gi0/1", "Gi0/2"},
    {"largest address", std::string("255.255.255.255\0", 16), {}, "", "", {255, 255, 255, 255}, "", ""},
    {"empty text", std::string("\0", 1), {}, "in", "out", {0, 0, 0, 0}, "in", "out"},
    {"empty list", std::string(), {}, "in", "out", {0, 0, 0, 0}, "in", "out"},
    {"IPv6 text", std::string("2001:db8::1\0", 12), {}, "in", "out", {0, 0, 0, 0}, "in", "out"},
    {"not an address", std::string("router-7\0", 9), {}, "in", "out", {0, 0, 0, 0}, "in", "out"},
    {"unterminated list", std::string("10.9.8.7"), {}, "in", "out", {10, 9, 8, 7}, "in", "out"},
    {"text past len__ is not read",
     std::string("10.1.2.34\0", 10),
     8u,
     "in",
     "out",
     {10, 1, 2, 3},
     "in",
     "out"},
    {"bytes after the zero byte",
     std::string("10.1.2.3\0"
                 "99",
                 11),
     {},
     "in",
     "out",
     {10, 1, 2, 3},
     "in",
     "out"},
    {"long unterminated list", std::string(200, '1'), {}, "in", "out", {0, 0, 0, 0}, "in", "out"},
    {"name of 63",
     std::string("1.1.1.1\0", 8),
     {},
     kName63.c_str(),
     kName63.c_str(),
     {1, 1, 1, 1},
     kName63,
     kName63},
    {"name of 64",
     std::string("1.1.1.1\0", 8),
     {},
     kName64.c_str(),
     kName100.c_str(),
     {1, 1, 1, 1},
     kName64.substr(0, 63),
     kName100.substr(0, 63)},
    {"absent names", std::string("1.1.1.1\0", 8), {}, nullptr, nullptr, {1, 1, 1, 1}, "", ""},
    {"absent byte list", std::nullopt, {}, "in", "out", {0, 0, 0, 0}, "in", "out"},
};

// The stored name field: the expected text, then zero bytes up to 64.
std::string name_field(const std::string &text)
{
    return text + std::string(64 - text.size(), '\0');
}

TEST(ProfileConversion, Echo)
{
    for (const EchoCase &c : kEchoCases) {
        SCOPED_TRACE(c.what);
        // The byte list lies in a block of exactly its size, so that a read past it is caught.
        const std::size_t n = c.reach ? c.reach->size() : 0;
        std::unique_ptr<int8_t[]> block(n != 0 ? new int8_t[n] : nullptr);
        if (n != 0) {
            std::memcpy(block.get(), c.reach->data(), n);
        }
        list_byte__ bytes{c.len ? *c.len : static_cast<uint32_t>(n), block.get()};
        NetworkAddressIDL_ addr{};
        addr.family = AF_INET6;  // never read: the family is always AF_INET
        addr.addr = c.reach ? &bytes : nullptr;

        std::string in = c.ingress ? c.ingress : "", out = c.egress ? c.egress : "";
        PathTraceEchoProfileIDL_ idl{};
        idl.reachability_addr = &addr;
        idl.ingress_intf_name = c.ingress ? in.data() : nullptr;
        idl.egress_intf_name = c.egress ? out.data() : nullptr;

        auto rec = run(idl, kavu_pathtrace_echo_set_profileIDL);
        EXPECT_EQ(rec.classID, PATHTRACE_ECHO_CLASS);
        sockaddr_in sin;
        std::memcpy(&sin, &rec.reachability_addr, sizeof sin);
        EXPECT_EQ(sin.sin_family, AF_INET);
        EXPECT_EQ(sin.sin_port, 0);
        EXPECT_EQ(std::memcmp(&sin.sin_addr, c.addr, 4), 0) << "got " << inet_ntoa(sin.sin_addr);
        EXPECT_EQ(std::string(8, '\0'), std::string(reinterpret_cast<const char *>(sin.sin_zero), 8));
        EXPECT_EQ(std::string(rec.ingress_intf_name, 64), name_field(c.ingress_stored));
        EXPECT_EQ(std::string(rec.egress_intf_name, 64), name_field(c.egress_stored));
    }
}

// The address text is read exactly as inet_pton(AF_INET) reads it: leading zeros, parts past
// 255, missing, empty or extra parts, and stray characters, against the C library's own
// parser on a fixed table and on random texts of digits, dots and a few other bytes.
TEST(ProfileConversion, EchoAddressTextAsInetPton)
{
    std::vector<std::string> texts = {"0.0.0.0",   "1.2.3.4",    "01.2.3.4",  "1.2.3.04",  "1.2.3.256",
                                      "1.2.3",     "1.2.3.4.5",  "1..2.3",    ".1.2.3",    "1.2.3.",
                                      "1.2.3.4 ",  " 1.2.3.4",   "1.2.3.-4",  "1.2.3.0x1", "255.255.255.255",
                                      "1.2.3.255", "1.2.3.2555", "1.2.3.000", "0.0.0.00",  "1.2.3.4\xc3"};
    std::mt19937 rng(7);
    static const char kAlphabet[] = "0123456789....0a \xff";
    for (int i = 0; i < 20000; ++i) {
        std::string text(1 + rng() % 17, '0');
        for (char &c : text) {
            c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
        }
        texts.push_back(text);
    }
    for (const std::string &text : texts) {
        std::string bytes = text + '\0';
        list_byte__ list{static_cast<uint32_t>(bytes.size()), reinterpret_cast<int8_t *>(bytes.data())};
        NetworkAddressIDL_ addr{};
        addr.addr = &list;
        PathTraceEchoProfileIDL_ idl{};
        idl.reachability_addr = &addr;
        auto rec = run(idl, kavu_pathtrace_echo_set_profileIDL);
        sockaddr_in sin;
        std::memcpy(&sin, &rec.reachability_addr, sizeof sin);
        in_addr want{};
        (void)inet_pton(AF_INET, text.c_str(), &want);
        EXPECT_EQ(sin.sin_addr.s_addr, want.s_addr) << "text \"" << text << "\"";
    }
}

TEST(ProfileConversion, EchoWithoutAddressRecordOrListArray)
{
    char in[] = "in";
    PathTraceEchoProfileIDL_ idl{};
    idl.ingress_intf_name = in;
    auto rec = run(idl, kavu_pathtrace_echo_set_profileIDL);  // no address record at all
    EXPECT_EQ(rec.reachability_addr.sa_family, AF_INET);
    EXPECT_EQ(std::string(rec.ingress_intf_name), "in");

    NetworkAddressIDL_ addr{};
    list_byte__ bytes{9, nullptr};  // a length without an array
    addr.addr = &bytes;
    idl.reachability_addr = &addr;
    rec = run(idl, kavu_pathtrace_echo_set_profileIDL);
    sockaddr_in sin;
    std::memcpy(&sin, &rec.reachability_addr, sizeof sin);
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(sin.sin_addr.s_addr, 0u);
}

// ---- absent records -------------------------------------------------------------------------

// Without the element's record a conversion still writes its tag and leaves the rest zero.
TEST(ProfileConversion, AbsentElementRecord)
{
    struct Case {
        const char *what;
        std::function<kavu_status_t(void *)> convert;
        std::size_t size;
        int32_t tag;
    };
    const Case cases[] = {
        {"echo",
         [](void *r) {
             return kavu_pathtrace_echo_set_profileIDL(nullptr, static_cast<pathtrace_echo_profile_t *>(r));
         },
         sizeof(pathtrace_echo_profile_t), PATHTRACE_ECHO_CLASS},
        {"cpu",
         [](void *r) {
             return kavu_pathtrace_cpu_set_profileIDL(nullptr, static_cast<pathtrace_cpu_profile_t *>(r));
         },
         sizeof(pathtrace_cpu_profile_t), PATHTRACE_CPU_CLASS},
        {"memory",
         [](void *r) {
             return kavu_pathtrace_memory_set_profileIDL(nullptr,
                                                         static_cast<pathtrace_memory_profile_t *>(r));
         },
         sizeof(pathtrace_memory_profile_t), PATHTRACE_MEMORY_CLASS},
        {"intf",
         [](void *r) {
             return kavu_pathtrace_intf_set_profileIDL(nullptr, static_cast<pathtrace_intf_profile_t *>(r));
         },
         sizeof(pathtrace_intf_profile_t), PATHTRACE_INTF_CLASS},
        {"perfmon",
         [](void *r) {
             return kavu_pathtrace_perfmon_set_profileIDL(nullptr,
                                                          static_cast<pathtrace_perfmon_profile_t *>(r));
         },
         sizeof(pathtrace_perfmon_profile_t), PATHTRACE_PERFMON_CLASS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        alignas(16) unsigned char rec[256] = {};
        ASSERT_LE(c.size, sizeof rec);
        EXPECT_EQ(c.convert(rec), KAVU_OK);
        int32_t tag;
        std::memcpy(&tag, rec, sizeof tag);
        EXPECT_EQ(tag, c.tag);
        // Only the tag, and for the echo profile the family, differ from zero.
        std::size_t nonzero = 0;
        for (std::size_t i = sizeof tag; i < sizeof rec; ++i) {
            nonzero += rec[i] != 0;
        }
        EXPECT_EQ(nonzero, c.tag == PATHTRACE_ECHO_CLASS ? 1u : 0u);
        // A missing destination is not written either.
        EXPECT_EQ(c.convert(nullptr), KAVU_OK);
    }
}

TEST(ProfileConversion, AbsentStatusTextStaysNull)
{
    PathTracePerfMonProfileIDL_ idl{};
    idl.ip_dscp = 46;
    auto p = run(idl, kavu_pathtrace_perfmon_set_profileIDL);
    EXPECT_EQ(p.route_fwd_status, nullptr);
    EXPECT_EQ(p.ip_dscp, 46u);
}

}  // namespace
