// The record <-> message conversions of the core, compiled into this test: every field of
// every record survives a round trip, presence flags follow the wire, and the checked
// narrowing refuses what does not fit.
#include <cstdint>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "scripted_element.hpp"
#include "transport_private.hpp"

namespace kavu::test {
namespace {

using kavu::core::ConvertError;
using kavu::core::fits;
using google::protobuf::util::MessageDifferencer;

// A hop that carries every profile record, every field set.
wire::PathTraceNodeIDL full_hop(int index)
{
    wire::PathTraceNodeIDL hop = make_hop(index, 1);
    for (int type = 2; type <= 4; ++type) {
        hop.mutable_profiles()->MergeFrom(make_hop(index, type).profiles());
    }
    return hop;
}

TEST(Fits, ChecksTheTargetWidth)
{
    static_assert(fits<int8_t>(127) && fits<int8_t>(-128) && !fits<int8_t>(128) && !fits<int8_t>(-129));
    static_assert(fits<int16_t>(int64_t{32767}) && !fits<int16_t>(int64_t{-32769}));
    static_assert(fits<int32_t>(int64_t{INT32_MIN}) && !fits<int32_t>(int64_t{INT32_MAX} + 1));
    static_assert(fits<uint32_t>(size_t{UINT32_MAX}) && !fits<uint32_t>(size_t{UINT32_MAX} + 1));
    static_assert(!fits<uint8_t>(-1) && fits<uint8_t>(255) && !fits<int8_t>(200u));
    SUCCEED();
}

TEST(WireConvert, AnswerRoundTripKeepsEveryField)
{
    wire::PathTraceGraphIDL message = make_reply(0, 4).graph();
    auto *entries = message.mutable_node_list();
    *entries->add_entries()->mutable_hop() = full_hop(1);
    entries->add_entries(); // a null entry
    *entries->add_entries()->mutable_hop() = full_hop(3);
    auto *first = entries->mutable_entries(0)->mutable_hop();
    first->set_node_index(-32768);
    first->set_node_status(-56);
    first->mutable_profiles()->mutable_perfmonprofile()->set_ip_byte_count(INT64_MAX);

    PathTraceGraphIDL graph = nullptr;
    ConvertError error;
    ASSERT_EQ(kavu::core::graph_from_wire(message, &graph, &error), KAVU_OK) << error.text;

    wire::PathTraceGraphIDL back;
    kavu::core::graph_to_wire(graph, &back);
    std::string difference;
    MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&difference);
    EXPECT_TRUE(differencer.Compare(message, back)) << difference;

    // Presence flags: one bit per field in declaration order, all present here.
    EXPECT_EQ(graph->isset__[0], 0xff);
    EXPECT_EQ(graph->isset__[1], 0x07);
    ASSERT_EQ(graph->node_list->len__, 3u);
    ASSERT_EQ(graph->node_list->list__[1], nullptr);
    const PathTraceNodeIDL hop = graph->node_list->list__[0];
    EXPECT_EQ(hop->isset__[0], 0x7f);
    EXPECT_EQ(hop->node_index, -32768);
    EXPECT_EQ(hop->node_status, -56);
    EXPECT_EQ(hop->Profiles->isset__[0], 0x3f);
    const PathTracePerfMonProfileIDL perf = hop->Profiles->PerfMonProfile;
    EXPECT_EQ(perf->isset__[0], 0xff);
    EXPECT_EQ(perf->isset__[1], 0xff);
    EXPECT_EQ(perf->isset__[2], 0x01);
    EXPECT_EQ(perf->ip_byte_count, INT64_MAX);
    EXPECT_EQ(perf->src_port, 20480);
    EXPECT_STREQ(perf->route_fwd_status, "Forwarded");
    const PathTraceEchoProfileIDL echo = hop->Profiles->EchoProfile;
    EXPECT_EQ(echo->isset__[0], 0x07);
    EXPECT_EQ(echo->reachability_addr->isset__[0], 0x03);
    EXPECT_EQ(echo->reachability_addr->addr->len__, sizeof "10.0.1.1"); // with its zero byte
    EXPECT_STREQ(reinterpret_cast<const char *>(echo->reachability_addr->addr->list__), "10.0.1.1");
    EXPECT_EQ(hop->Profiles->IntfProfile->isset__[0], 0xff);
    EXPECT_EQ(hop->Profiles->IntfProfile->isset__[1], 0x01);
    PathTraceGraphIDL_free(graph);
}

TEST(WireConvert, RequestRoundTripKeepsEveryField)
{
    wire::PathTraceRequestIDL message;
    message.set_profile(-1);
    message.set_timeout(-25536);
    auto *spec = message.mutable_pathspec();
    spec->set_src_port(20480);
    spec->set_dst_port(-17663);
    spec->set_protocol(17);
    spec->mutable_src_ip()->set_family(2);
    spec->mutable_src_ip()->set_addr("192.168.1.10");
    spec->mutable_dst_ip()->set_family(2);
    spec->mutable_dst_ip()->set_addr("10.0.0.1");

    PathTraceRequestIDL request = nullptr;
    ConvertError error;
    ASSERT_EQ(kavu::core::request_from_wire(message, &request, &error), KAVU_OK) << error.text;
    EXPECT_EQ(request->timeout, -25536);
    EXPECT_EQ(request->pathspec->src_ip->addr->len__, 13u);
    wire::PathTraceRequestIDL back;
    kavu::core::request_to_wire(request, &back);
    EXPECT_TRUE(MessageDifferencer::Equals(message, back)) << back.DebugString();
    PathTraceRequestIDL_free(request);

    // A request number too wide for its record is refused, naming the field.
    spec->set_protocol(70000);
    request = nullptr;
    EXPECT_EQ(kavu::core::request_from_wire(message, &request, &error), KAVU_ERR_INCONSISTENCY);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(error.text, "request.pathspec.protocol: 70000 does not fit in 16 bits");
}

// Records -> wire leaves null handles and texts absent.
TEST(WireConvert, NullPiecesStayAbsent)
{
    PathTraceNodeIDL_ hop{};
    hop.node_type = 1;
    wire::PathTraceGraphIDL message;
    PathTraceNodeIDL entries[] = {&hop, nullptr};
    list_PathTraceNodeIDL__ list{2, entries};
    PathTraceGraphIDL_ graph{};
    graph.node_list = &list;
    kavu::core::graph_to_wire(&graph, &message);
    ASSERT_EQ(message.node_list().entries_size(), 2);
    EXPECT_FALSE(message.node_list().entries(1).has_hop());
    const auto &sent = message.node_list().entries(0).hop();
    EXPECT_FALSE(sent.has_hostname());
    EXPECT_FALSE(sent.has_profiles());
    EXPECT_EQ(sent.node_type(), 1);
    EXPECT_EQ(hop.isset__[0], 0x3e); // the five numbers, not the text nor the profiles
}

} // namespace
} // namespace kavu::test
