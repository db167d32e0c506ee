// The record <-> message conversions of the core, compiled into this test: every field of
// every record survives a round trip both ways, numbers travel in the type of their meaning
// (ports as port numbers, unsigned quantities unsigned, enumerations shifted so that 0 stays
// unspecified), presence flags follow the wire, and what does not fit a record is refused.
#include <arpa/inet.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kavu_alloc.h"
#include "kavu_pathtrace_constants.h"
#include "kavu_types.h"
#include "scripted_element.hpp"
#include "transport_private.hpp"

namespace kavu::test {
namespace {

using google::protobuf::util::MessageDifferencer;
using kavu::core::ConvertError;
using kavu::core::fits;

// The record's bits of a port in host order: network order, as a sockaddr_in holds it.
int16_t port_bits(uint16_t port)
{
    // htons swaps the bytes on a little-endian machine and the cast keeps the 16 bits while
    // reading them as signed. There 443 is 0x01BB, becomes 0xBB01 and reads as -17663, so a test
    // must compare a port field with this value and not with the plain number.
    return static_cast<int16_t>(htons(port));
}

void expect_same(const google::protobuf::Message &sent, const google::protobuf::Message &back)
{
    // The differencer fills this string while it compares, so the string has to be handed over
    // before Compare runs; the failure message then names the fields that differ.
    std::string difference;
    MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&difference);
    EXPECT_TRUE(differencer.Compare(sent, back)) << difference;
}

// These checks run in the compiler, so a wrong answer from fits stops the build. SUCCEED only
// gives the test a body to report as passed.
TEST(Fits, ChecksTheTargetWidth)
{
    static_assert(fits<int8_t>(127) && fits<int8_t>(-128) && !fits<int8_t>(128) && !fits<int8_t>(-129));
    static_assert(fits<int16_t>(int64_t{32767}) && !fits<int16_t>(int64_t{-32769}));
    static_assert(fits<int32_t>(int64_t{INT32_MIN}) && !fits<int32_t>(int64_t{INT32_MAX} + 1));
    // The sum needs a size_t wider than 32 bits: with a 32-bit one it would wrap to 0, which fits,
    // and the assertion would not compile.
    static_assert(fits<uint32_t>(size_t{UINT32_MAX}) && !fits<uint32_t>(size_t{UINT32_MAX} + 1));
    // Mixed signs are judged by value and not by bit pattern: -1 must not pass as 255, nor 200u as
    // -56.
    static_assert(!fits<uint8_t>(-1) && fits<uint8_t>(255) && !fits<int8_t>(200u));
    SUCCEED();
}

// Wire -> records -> wire: the same message, with the record values its numbers stand for.
TEST(WireConvert, AnswerRoundTripKeepsEveryField)
{
    // The reply starts without hops, so the three added below are the whole list, as the length
    // check of 3 further down shows.
    wire::TraceResponse message = make_reply(0, 4);
    // 255 and 128 are valid unsigned bytes beyond the range of a signed one. The record keeps
    // their bits, so they read there as -1 and -128, and must come back as 255 and 128.
    message.set_route_index(255);
    message.set_nodes_no_data(128);
    message.set_destination_port_state(wire::PORT_STATE_CLOSED);
    *message.add_hops() = make_hop(1, 4);
    message.add_hops();  // a hop that did not answer
    *message.add_hops() = make_hop(3, 4);
    // The first hop carries numbers that only fit when they are taken as unsigned: 65535 reads as
    // -1 in its 16-bit field, 200 as -56 in 8 bits and 40000 as -25536 in 16 bits.
    wire::Hop *first = message.mutable_hops(0);
    first->set_index(65535);
    first->set_ttl(200);
    first->set_rtt_ms(40000);
    first->set_rtt_us(UINT32_MAX);
    first->set_probes_from_element(true);
    // Values below 0 are not shifted, so this one must appear as -56 in the record and as -56 on
    // the wire again.
    first->set_status(static_cast<wire::NodeStatus>(-56));
    wire::PerfMonProfile *perf = first->mutable_perfmon();
    perf->set_bytes(UINT64_MAX);
    perf->set_source_port(40000);
    perf->set_destination_port(0);
    perf->set_dscp(255);
    perf->set_media_stop_event(true);
    perf->set_protocol(wire::IP_PROTOCOL_UDP);
    // 128 less the shift of 1 is 127, the highest value a signed byte holds; 129 would be refused.
    perf->set_direction(static_cast<wire::FlowDirection>(128));  // record value 127

    PathTraceGraphIDL graph = nullptr;
    ConvertError error;
    // The conversion makes the records and hands them out through graph. An assertion and not an
    // expectation is needed, since every check after it reads through that pointer.
    ASSERT_EQ(kavu::core::graph_from_wire(message, &graph, &error), KAVU_OK) << error.text;
    EXPECT_EQ(graph->route_index, -1);
    EXPECT_EQ(graph->nodes_no_data, -128);
    EXPECT_EQ(graph->route_status, PT_ROUTE_RC_PENDING);
    EXPECT_EQ(graph->profile, PT_PROF_TYPE_PERFMON);
    // The length is asserted first because the entries 0, 1 and 2 are read below.
    ASSERT_EQ(graph->node_list->len__, 3u);
    // A hop without any field becomes a null entry and is not dropped, so the hops after it keep
    // their positions.
    EXPECT_EQ(graph->node_list->list__[1], nullptr);
    const PathTraceNodeIDL hop = graph->node_list->list__[0];
    EXPECT_EQ(hop->node_index, -1);
    EXPECT_EQ(hop->ip_ttl, -56);
    // The fields are signed, so the casts turn the kept bits back into the unsigned quantity:
    // -25536 becomes 40000 again.
    EXPECT_EQ(static_cast<uint16_t>(hop->rtt), 40000);
    EXPECT_EQ(static_cast<uint32_t>(hop->rtt_us), UINT32_MAX);
    EXPECT_EQ(hop->probes_from_element, 1);
    EXPECT_EQ(graph->destination_port_state, 2);
    EXPECT_EQ(graph->node_list->list__[2]->probes_from_element, 0);
    EXPECT_EQ(hop->node_status, -56);
    EXPECT_EQ(hop->node_type, PT_NODE_TYPE_TR);
    EXPECT_EQ(hop->Profiles->profile_type, PT_PROF_TYPE_PERFMON);
    const PathTracePerfMonProfileIDL p = hop->Profiles->PerfMonProfile;
    EXPECT_EQ(p->ip_byte_count, -1);
    // Ports are the exception among the numbers: the record holds them in network byte order, so
    // the expected value goes through port_bits.
    EXPECT_EQ(p->src_port, port_bits(40000));
    EXPECT_EQ(p->dst_port, 0);
    EXPECT_EQ(p->ip_dscp, -1);
    EXPECT_EQ(p->media_stop_event_occured, 1);
    EXPECT_EQ(p->protocol, PT_PROT_TYPE_UDP);
    EXPECT_EQ(p->flow_dirn, 127);
    EXPECT_STREQ(p->route_fwd_status, "Forwarded");
    EXPECT_EQ(p->src_ip->family, AF_INET);

    wire::TraceResponse back;
    // The way back starts from the records alone, so whatever the first conversion lost or altered
    // shows up as a difference from the message sent.
    kavu::core::graph_to_wire(graph, &back);
    expect_same(message, back);

    // Presence flags: one bit per field in declaration order, all present here.
    EXPECT_EQ(graph->isset__[0], 0xff);
    EXPECT_EQ(graph->isset__[1], 0x0f);          // destination_port_state, declared out of turn, is bit 11
    EXPECT_EQ(hop->isset__[0], 0xff);            // rtt_us, declared out of turn, is bit 7
    // 0x23 is bits 0, 1 and 5. The bits 2 to 4 between them stay clear because the hop carries no
    // CPU, interface or memory measurement.
    EXPECT_EQ(hop->Profiles->isset__[0], 0x23);  // type, echo, the performance monitor
    EXPECT_EQ(p->isset__[0], 0xff);
    EXPECT_EQ(p->isset__[1], 0xff);
    // The record has 17 fields: two full bytes of flags and one bit in the third.
    EXPECT_EQ(p->isset__[2], 0x01);
    const PathTraceEchoProfileIDL echo = hop->Profiles->EchoProfile;
    EXPECT_EQ(echo->isset__[0], 0x07);
    EXPECT_EQ(echo->reachability_addr->isset__[0], 0x03);
    // sizeof of the literal is 9, eight characters and the terminator. The stored length counts
    // that zero byte too, which is what lets the next check read the list as a C string.
    EXPECT_EQ(echo->reachability_addr->addr->len__, sizeof "10.0.1.1");  // with its zero byte
    EXPECT_STREQ(reinterpret_cast<const char *>(echo->reachability_addr->addr->list__), "10.0.1.1");
    // hop, p and echo point into this graph, so it is released only after the last check that uses
    // them.
    PathTraceGraphIDL_free(graph);

    // Every other measurement, every field set, comes back as it went.
    for (int type = 1; type <= 3; ++type) {
        SCOPED_TRACE(type);
        const wire::TraceResponse other = make_reply(2, type);
        // The pointer still holds the address of a graph already released, so it is cleared before
        // the next conversion writes to it.
        graph = nullptr;
        ASSERT_EQ(kavu::core::graph_from_wire(other, &graph, &error), KAVU_OK) << error.text;
        wire::TraceResponse again;
        kavu::core::graph_to_wire(graph, &again);
        expect_same(other, again);
        PathTraceGraphIDL_free(graph);
    }
}

// Records -> wire -> records, from the request records as the library fills them.
TEST(WireConvert, RequestBothWays)
{
    PathTraceRequestIDL request = PathTraceRequestIDL_new();
    // The lines after each of the two allocations write through the new pointer, so a failed
    // allocation has to end the test here.
    ASSERT_NE(request, nullptr);
    request->profile = PT_PROF_TYPE_SYSTEM_INTF;
    // In the signed 16-bit field 40000 is stored as -25536. The wire must show 40000 again, which
    // proves that the conversion reads the field as unsigned.
    request->timeout = static_cast<int16_t>(40000);
    request->pathspec = PathSpecIDL_new();
    ASSERT_NE(request->pathspec, nullptr);
    request->pathspec->src_port = port_bits(40000);
    request->pathspec->dst_port = port_bits(443);
    request->pathspec->protocol = PT_PROT_TYPE_TCP;
    request->pathspec->src_ip = NetworkAddressIDL_from_text(AF_INET, "192.168.1.10");
    request->pathspec->dst_ip = NetworkAddressIDL_from_text(AF_INET, "10.0.0.1");

    wire::TraceRequest message;
    kavu::core::request_to_wire(request, &message);
    EXPECT_EQ(message.profile(), wire::PROFILE_TYPE_INTERFACE);
    EXPECT_EQ(message.timeout_seconds(), 40000u);
    // The record holds the port in network order, the message as a plain number, so the conversion
    // has to swap the bytes and drop the sign.
    EXPECT_EQ(message.flow().source_port(), 40000u);
    EXPECT_EQ(message.flow().destination_port(), 443u);
    EXPECT_EQ(message.flow().protocol(), wire::IP_PROTOCOL_TCP);
    EXPECT_EQ(message.flow().source().family(), wire::ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(message.flow().source().address(), "192.168.1.10");
    EXPECT_EQ(message.flow().destination().address(), "10.0.0.1");
    // Nothing in the test sets these flags: request_to_wire marks the fields it sent in the record
    // itself. 0x7 stands for the three fields of the request and 0x1f for the five of the path.
    EXPECT_EQ(request->isset__[0], 0x7);
    EXPECT_EQ(request->pathspec->isset__[0], 0x1f);

    PathTraceRequestIDL back = nullptr;
    ConvertError error;
    ASSERT_EQ(kavu::core::request_from_wire(message, &back, &error), KAVU_OK) << error.text;
    EXPECT_EQ(back->profile, request->profile);
    EXPECT_EQ(back->timeout, request->timeout);
    // Both sides are record values in network order, so they compare directly without port_bits.
    EXPECT_EQ(back->pathspec->src_port, request->pathspec->src_port);
    EXPECT_EQ(back->pathspec->dst_port, request->pathspec->dst_port);
    EXPECT_EQ(back->pathspec->protocol, request->pathspec->protocol);
    EXPECT_EQ(back->pathspec->src_ip->family, AF_INET);
    EXPECT_STREQ(reinterpret_cast<const char *>(back->pathspec->dst_ip->addr->list__), "10.0.0.1");
    // The flags made while reading the message must equal those made while sending it.
    EXPECT_EQ(back->isset__[0], request->isset__[0]);
    EXPECT_EQ(back->pathspec->isset__[0], request->pathspec->isset__[0]);
    PathTraceRequestIDL_free(back);
    PathTraceRequestIDL_free(request);
}

// A number too wide for its record is refused with a text naming the wire field.
TEST(WireConvert, RefusesWhatDoesNotFitTheRecord)
{
    // Each row breaks one field. The profile limit is tested after the shift: 129 stands for
    // record value 128, one above the signed byte's 127, yet the text quotes the 129 of the wire.
    // The protocol is not shifted, so 70000 is measured against 16 bits as it is.
    const struct {
        const char *what;
        void (*spoil)(wire::TraceRequest &);
        const char *text;
    } cases[] = {
        {"timeout", [](wire::TraceRequest &r) { r.set_timeout_seconds(65536); },
         "request.timeout_seconds: 65536 does not fit in 16 bits"},
        {"port", [](wire::TraceRequest &r) { r.mutable_flow()->set_destination_port(65536); },
         "request.flow.destination_port: 65536 does not fit in 16 bits"},
        {"protocol",
         [](wire::TraceRequest &r) { r.mutable_flow()->set_protocol(static_cast<wire::IpProtocol>(70000)); },
         "request.flow.protocol: 70000 does not fit in 16 bits"},
        {"profile", [](wire::TraceRequest &r) { r.set_profile(static_cast<wire::ProfileType>(129)); },
         "request.profile: 129 does not fit in 8 bits"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh message in each turn keeps the field spoiled by one case out of the next.
        wire::TraceRequest message;
        message.set_profile(wire::PROFILE_TYPE_CPU);
        // 65535 is the largest value the 16-bit fields take. The message is first converted with
        // it and must be accepted, so the later refusal can only come from the spoiled field.
        message.set_timeout_seconds(65535);
        message.mutable_flow()->set_destination_port(65535);
        message.mutable_flow()->set_protocol(wire::IP_PROTOCOL_UDP);
        PathTraceRequestIDL request = nullptr;
        ConvertError error;
        ASSERT_EQ(kavu::core::request_from_wire(message, &request, &error), KAVU_OK) << error.text;
        PathTraceRequestIDL_free(request);
        // Cleared so that the null check after the refusal tests what the conversion did and not a
        // pointer left from the accepted one.
        request = nullptr;
        c.spoil(message);
        EXPECT_EQ(kavu::core::request_from_wire(message, &request, &error), KAVU_ERR_INCONSISTENCY);
        // A refused message hands out no records, so there is nothing to release on this path.
        EXPECT_EQ(request, nullptr);
        EXPECT_EQ(error.text, c.text);
    }
}

// The path-trace enumerations: wire = C value + 1 from 0 up, the C value itself below 0; the
// wire's names are the C library's; values outside the C enumeration travel both ways.
TEST(WireConvert, EnumerationsMapByNameAndStayOpen)
{
    // The pairs sit at the edges: 0 moves to 1, which leaves wire 0 free for unspecified; 127
    // moves to 128 and must still fit on the way back; -1 stays -1, since a shift would make it
    // that same 0.
    const struct {
        int c_value;
        int wire_value;
    } shifted[] = {{0, 1}, {1, 2}, {27, 28}, {127, 128}, {-1, -1}, {-128, -128}};
    for (const auto &c : shifted) {
        SCOPED_TRACE(c.c_value);
        // This record lives on the stack with its handles null, so it is not passed to the
        // library's free function; only back, made by the conversion, is.
        PathTraceGraphIDL_ graph{};
        graph.route_status = static_cast<int8_t>(c.c_value);
        wire::TraceResponse message;
        kavu::core::graph_to_wire(&graph, &message);
        EXPECT_EQ(static_cast<int>(message.route_status()), c.wire_value);
        PathTraceGraphIDL back = nullptr;
        ConvertError error;
        ASSERT_EQ(kavu::core::graph_from_wire(message, &back, &error), KAVU_OK) << error.text;
        EXPECT_EQ(back->route_status, c.c_value);
        // Bit 2 is the flag of route_status. The mask leaves out the other flags, which this test
        // does not judge.
        EXPECT_EQ(back->isset__[0] & 0x4, 0x4);
        PathTraceGraphIDL_free(back);
    }

    const struct {
        const char *name;
        int c_value;
        int wire_value;
    } named[] = {
        {"PROFILE_TYPE_ECHO", PT_PROF_TYPE_ECHO, wire::PROFILE_TYPE_ECHO},
        {"PROFILE_TYPE_CPU", PT_PROF_TYPE_SYSTEM_CPU, wire::PROFILE_TYPE_CPU},
        {"PROFILE_TYPE_INTERFACE", PT_PROF_TYPE_SYSTEM_INTF, wire::PROFILE_TYPE_INTERFACE},
        {"PROFILE_TYPE_MEMORY", PT_PROF_TYPE_SYSTEM_MEMORY, wire::PROFILE_TYPE_MEMORY},
        {"PROFILE_TYPE_PERFMON", PT_PROF_TYPE_PERFMON, wire::PROFILE_TYPE_PERFMON},
        {"ROUTE_STATUS_PENDING", PT_ROUTE_RC_PENDING, wire::ROUTE_STATUS_PENDING},
        {"ROUTE_STATUS_OK", PT_ROUTE_RC_OK, wire::ROUTE_STATUS_OK},
        {"ROUTE_STATUS_ENOROUTE", PT_ROUTE_RC_ENOROUTE, wire::ROUTE_STATUS_ENOROUTE},
        {"ROUTE_STATUS_FAIL", PT_ROUTE_RC_FAIL, wire::ROUTE_STATUS_FAIL},
        {"ROUTE_STATUS_UNKNOWN", PT_ROUTE_RC_UNKNOWN, wire::ROUTE_STATUS_UNKNOWN},
        {"TRACEROUTE_STATUS_UNKNOWN", PT_TR_UNKNOWN, wire::TRACEROUTE_STATUS_UNKNOWN},
        {"TRACEROUTE_STATUS_COMPLETE", PT_TR_COMPLETE, wire::TRACEROUTE_STATUS_COMPLETE},
        {"TRACEROUTE_STATUS_DISABLED", PT_TR_DISASBLED, wire::TRACEROUTE_STATUS_DISABLED},
        {"NODE_TYPE_PATHTRACE", PT_NODE_TYPE_PT, wire::NODE_TYPE_PATHTRACE},
        {"NODE_TYPE_TRACEROUTE", PT_NODE_TYPE_TR, wire::NODE_TYPE_TRACEROUTE},
        {"NODE_STATUS_FAIL", KAVU_PT_NODE_RC_FAIL, wire::NODE_STATUS_FAIL},
        {"NODE_STATUS_OK", KAVU_PT_NODE_RC_OK, wire::NODE_STATUS_OK},
        {"NODE_STATUS_SYSTEM_RESP_NULL_PTR", KAVU_PT_NODE_SYSTEM_RC_RESP_NULL_PTR,
         wire::NODE_STATUS_SYSTEM_RESP_NULL_PTR},
        {"NODE_STATUS_PERFMON_RPT_NO_RECORD", KAVU_PT_NODE_PERFMON_RC_RPT_NO_RECORD,
         wire::NODE_STATUS_PERFMON_RPT_NO_RECORD},
        {"NODE_STATUS_PERFMON_INTERNAL_ERROR", KAVU_PT_NODE_PERFMON_RC_INTERNAL_ERROR,
         wire::NODE_STATUS_PERFMON_INTERNAL_ERROR},
        {"FLOW_DIRECTION_INPUT", PT_PERFMON_FLOW_DIRN_INPUT, wire::FLOW_DIRECTION_INPUT},
        {"FLOW_DIRECTION_OUTPUT", PT_PERFMON_FLOW_DIRN_OUTPUT, wire::FLOW_DIRECTION_OUTPUT},
    };
    for (const auto &c : named) {
        SCOPED_TRACE(c.name);
        // The numbers are compared without a conversion, so a member put into the middle of one
        // list and not of the other breaks the rows after it.
        EXPECT_EQ(c.wire_value, c.c_value + 1);
    }
    // One wire value beside each C member, UNSPECIFIED: the lists cannot drift apart.
    EXPECT_EQ(wire::ProfileType_descriptor()->value_count(), PT_PROF_TYPE_PERFMON + 2);
    // The C values run from 0 to the last member, which makes last + 1 of them, and UNSPECIFIED
    // adds one more: hence + 2.
    EXPECT_EQ(wire::RouteStatus_descriptor()->value_count(), PT_ROUTE_RC_UNKNOWN + 2);
    EXPECT_EQ(wire::TracerouteStatus_descriptor()->value_count(), PT_TR_DISASBLED + 2);
    EXPECT_EQ(wire::NodeStatus_descriptor()->value_count(), KAVU_PT_NODE_PERFMON_RC_INTERNAL_ERROR + 2);
    // The C list of directions ends in a MAX member one past the last direction, so only
    // UNSPECIFIED is left to add.
    EXPECT_EQ(wire::FlowDirection_descriptor()->value_count(), PT_PERFMON_FLOW_DIRN_MAX + 1);
    // Protocol and address family carry their own numbers.
    EXPECT_EQ(wire::IP_PROTOCOL_TCP, PT_PROT_TYPE_TCP);
    EXPECT_EQ(wire::IP_PROTOCOL_UDP, PT_PROT_TYPE_UDP);
    EXPECT_EQ(wire::ADDRESS_FAMILY_IPV4, AF_INET);
}

// The wire form of an answer record holding hops (an element may be null).
wire::TraceResponse sent_hops(std::vector<PathTraceNodeIDL> hops)
{
    // The list borrows the storage of hops, which was taken by value and so lives until the
    // return. Nothing here owns the hop records: the flags that the conversion sets land in the
    // caller's own records.
    list_PathTraceNodeIDL__ list{static_cast<uint32_t>(hops.size()), hops.data()};
    PathTraceGraphIDL_ graph{};
    graph.node_list = &list;
    wire::TraceResponse message;
    kavu::core::graph_to_wire(&graph, &message);
    return message;
}

// Records -> wire leaves null handles and texts absent, sends a null hop as a hop with no
// field set, and sends one measurement: that of the profile type, else the first held.
TEST(WireConvert, NullPiecesStayAbsentAndOneMeasurementTravels)
{
    PathTraceNodeIDL_ hop{};
    hop.node_type = PT_NODE_TYPE_TR;
    const wire::TraceResponse message = sent_hops({&hop, nullptr});
    // The null entry still counts as a hop, so positions stay the same on both sides.
    ASSERT_EQ(message.hops_size(), 2);
    EXPECT_EQ(message.hops(1).ByteSizeLong(), 0u);
    const auto &sent = message.hops(0);
    EXPECT_FALSE(sent.has_hostname());
    EXPECT_FALSE(sent.has_echo());
    // Without a profiles record there is no type to shift, so the wire keeps 0. The zeroed node
    // status is a real value and goes out shifted, as FAIL.
    EXPECT_EQ(sent.profile_type(), wire::PROFILE_TYPE_UNSPECIFIED);
    EXPECT_EQ(sent.node_type(), wire::NODE_TYPE_TRACEROUTE);
    EXPECT_EQ(sent.status(), wire::NODE_STATUS_FAIL);
    // 0xbe is 1011 1110 in binary: bits 0 and 6 are clear for the two null handles. The flags are
    // visible here because the list held the address of this very hop.
    EXPECT_EQ(hop.isset__[0], 0xbe);  // the six numbers, not the text nor the profiles

    PathTraceCPUProfileIDL_ cpu{};
    PathTraceIntfProfileIDL_ intf{};
    PathTraceMemProfileIDL_ mem{};
    // A recognisable number, so that the check at the end can tell that the memory record was
    // really read.
    mem.proc_mem_util = 42;
    PathTracePerfMonProfileIDL_ perf{};
    // Row one holds CPU and memory, and the type picks memory although CPU comes earlier. In row
    // two the type matches none of those held, so interface goes before the performance monitor.
    // In row three the CPU record that the type asks for is null, so memory is sent. Row four
    // holds nothing and sends nothing.
    const struct {
        int8_t profile_type;
        bool cpu, intf, mem, perf;
        wire::Hop::MeasurementCase sent;
    } cases[] = {
        {PT_PROF_TYPE_SYSTEM_MEMORY, true, false, true, false, wire::Hop::kMemory},
        {PT_PROF_TYPE_ECHO, false, true, false, true, wire::Hop::kInterface},
        {PT_PROF_TYPE_SYSTEM_CPU, false, false, true, true, wire::Hop::kMemory},
        {PT_PROF_TYPE_PERFMON, false, false, false, false, wire::Hop::MEASUREMENT_NOT_SET},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.profile_type));
        PathTraceProfilesIDL_ profiles{};
        profiles.profile_type = c.profile_type;
        profiles.CPUProfile = c.cpu ? &cpu : nullptr;
        profiles.IntfProfile = c.intf ? &intf : nullptr;
        profiles.MemProfile = c.mem ? &mem : nullptr;
        profiles.PerfMonProfile = c.perf ? &perf : nullptr;
        PathTraceNodeIDL_ measured{};
        measured.Profiles = &profiles;
        const wire::TraceResponse out = sent_hops({&measured});
        ASSERT_EQ(out.hops_size(), 1);
        // The measurements share a oneof, so this single value also rules out that a second one
        // was sent.
        EXPECT_EQ(out.hops(0).measurement_case(), c.sent);
        if (c.sent == wire::Hop::kMemory) {
            EXPECT_EQ(out.hops(0).memory().used_percent(), 42u);
        }
    }
}

}  // namespace
}  // namespace kavu::test
