// The C++ face against the scripted element (answers and failures set by each test) and the
// embedded emulator (a real path): values, absent profiles, errors, ownership, threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <kavu/pathtrace.hpp>
#include <set>
#include <thread>
#include <type_traits>

#include "kavu_emulator.h"
#include "scripted_element.hpp"

namespace {

using namespace std::chrono_literals;
using kavu::test::make_reply;
using kavu::test::ScriptedElement;

// Both classes can be moved but not copied, so a session or a trace has one owner at a time. The
// build itself fails if a copy constructor appears or a move constructor loses its noexcept.
static_assert(!std::is_copy_constructible_v<kavu::Element> &&
              std::is_nothrow_move_constructible_v<kavu::Element>);
static_assert(!std::is_copy_constructible_v<kavu::Trace> &&
              std::is_nothrow_move_constructible_v<kavu::Trace>);

const kavu::Flow kFlow{*kavu::Endpoint::parse("10.10.1.10:40000"), *kavu::Endpoint::parse("10.20.10.20:443"),
                       kavu::Protocol::tcp};

// Turns a plain count of seconds since the clock's epoch, the form the C records use, into the
// time point type of the C++ values, so that both can be compared directly.
kavu::TimePoint at(int64_t seconds)
{
    return kavu::TimePoint(std::chrono::seconds(seconds));
}

// Gives each test a scripted element of its own. The element is a member of the fixture, so
// connections and traces local to a test body are gone before it is. A fatal failure in SetUp
// keeps the body from running against an element that did not start.
class ScriptedTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(element_.start()); }
    kavu::Element connect() { return kavu::Element::connect(element_.target()); }
    ScriptedElement element_;
};

TEST_F(ScriptedTest, EveryProfileReadsIntoItsOwnValues)
{
    kavu::Element element = connect();
    // The same number picks the requested profile and the section that make_reply fills. The
    // checks on the four optional records below therefore expect one of them for cpu, interface,
    // memory and perfmon, and none for echo.
    for (int p = 0; p <= 4; ++p) {
        SCOPED_TRACE(p);
        const auto profile = static_cast<kavu::Profile>(p);
        // The answer has to be in place before trace(), which blocks until the reply has been read
        // into the returned value.
        element_.answer(make_reply(2, p));
        const kavu::Trace trace = element.trace(kFlow, profile, 7s);
        EXPECT_EQ(trace.profile(), profile);
        EXPECT_EQ(trace.timeout(), 7s);
        ASSERT_EQ(trace.hops().size(), 2U);
        // The vector counts from 0 and node_index from 1, so element 1 is the hop named hop2 with
        // node_index 2.
        const kavu::Hop &hop = trace.hops()[1];
        EXPECT_EQ(hop.hostname, "hop2");
        EXPECT_EQ(hop.node_index, 2);
        EXPECT_EQ(hop.ip_ttl, 62);
        EXPECT_EQ(hop.rtt, 20ms);
        // The same delay at a finer grain: 20058 us is 20 ms and 58 us, so rtt holds the whole
        // milliseconds and round_trip keeps the rest.
        EXPECT_EQ(hop.round_trip, 20058us);  // the scripted hop's rtt_us
        EXPECT_EQ(hop.node_type, PT_NODE_TYPE_TR);
        ASSERT_TRUE(hop.echo.has_value());
        EXPECT_EQ(hop.echo->reachability_addr, kavu::Ipv4Address::parse("10.0.2.1"));
        EXPECT_EQ(hop.echo->ingress_intf_name, "Gi0/2");
        EXPECT_EQ(hop.echo->egress_intf_name, "Gi1/2");
        // Exactly the requested profile is there.
        EXPECT_EQ(hop.cpu.has_value(), profile == kavu::Profile::cpu);
        EXPECT_EQ(hop.interface.has_value(), profile == kavu::Profile::interface);
        EXPECT_EQ(hop.memory.has_value(), profile == kavu::Profile::memory);
        EXPECT_EQ(hop.perfmon.has_value(), profile == kavu::Profile::perfmon);
        // The presence checks above do not stop the test when they fail, so each record is tested
        // again before it is dereferenced. A missing record is then reported as a failed
        // expectation instead of a crash.
        if (hop.cpu) {
            EXPECT_EQ(hop.cpu->collection_timestamp, at(1700000002));
            EXPECT_EQ(hop.cpu->one_min_cpu_util, 12);
            EXPECT_EQ(hop.cpu->five_min_cpu_util, 22);
        }
        if (hop.interface) {
            EXPECT_EQ(hop.interface->octet_input_ingress, 2000U);
            EXPECT_EQ(hop.interface->octet_output_egress, 4000U);
            // The four counters have four different values, 2, 4, 6 and 8, so a mix-up of ingress
            // with egress or of errored with discarded cannot pass.
            EXPECT_EQ(hop.interface->pkts_errored_ingress, 2U);
            EXPECT_EQ(hop.interface->pkts_errored_egress, 4U);
            EXPECT_EQ(hop.interface->pkts_discarded_ingress, 6U);
            EXPECT_EQ(hop.interface->pkts_discarded_egress, 8U);
            EXPECT_EQ(hop.interface->ingress_intf_speed, 1000000U);
            EXPECT_EQ(hop.interface->egress_intf_speed, 10000000U);
        }
        if (hop.memory) {
            EXPECT_EQ(hop.memory->collection_timestamp, at(1700000002));
            EXPECT_EQ(hop.memory->proc_mem_util, 32);
        }
        if (hop.perfmon) {
            EXPECT_EQ(hop.perfmon->collection_timestamp, at(1700000002));
            EXPECT_EQ(hop.perfmon->ip_byte_count, 200000U);
            EXPECT_EQ(hop.perfmon->ip_packet_count, 200U);
            EXPECT_EQ(hop.perfmon->ip_byte_rate, 10000U);
            EXPECT_EQ(hop.perfmon->route_fwd_status, "Forwarded");
            EXPECT_EQ(hop.perfmon->ip_dscp, 46);
            EXPECT_EQ(hop.perfmon->ip_packet_drop_count, 2U);
            EXPECT_EQ(hop.perfmon->source_addr, kavu::Endpoint::parse("192.168.1.10:80"));
            EXPECT_EQ(hop.perfmon->dest_addr, kavu::Endpoint::parse("192.168.2.20:443"));
        }
    }
}

// A reply without hops is a valid trace with an empty list, not an error. Leaving out the profile
// and the timeout also checks the default timeout, which must equal PT_1MIN_TIMEOUT seconds.
TEST_F(ScriptedTest, RouteSummaryAndEmptyNodeList)
{
    kavu::Element element = connect();
    element_.answer(make_reply(0, 0));
    const kavu::Trace trace = element.trace(kFlow);
    EXPECT_TRUE(trace.hops().empty());
    EXPECT_EQ(trace.timeout(), std::chrono::seconds(PT_1MIN_TIMEOUT));
    // The route record as the C getters give it.
    pathtrace_route_t *route = nullptr;
    // The C record is read from the handle the C++ trace holds, so both views describe one result.
    // The test uses the pointer only while trace is in scope and does not release it.
    ASSERT_EQ(kavu_pathtrace_route_get(trace.native_handle(), &route), KAVU_OK);
    EXPECT_EQ(trace.route().route_status, route->route_status);
    EXPECT_EQ(trace.route().traceroute_status, route->traceroute_status);
    EXPECT_EQ(trace.route().nodes_successful, route->nodes_successful);
    EXPECT_EQ(trace.route().collection_timestamp, at(route->collection_timestamp));
    EXPECT_EQ(trace.route().last_route_change_timestamp, at(route->last_route_change_timestamp));
    // render() passes the address of a char pointer to the callable and gives the text back as a
    // std::string, so no C buffer is left for the test to release. The second argument is the name
    // of the C function being called.
    const std::string text =
        kavu::render([&](char **out) { return kavu_pathtrace_route_to_string(route, out); },
                     "kavu_pathtrace_route_to_string");
    EXPECT_NE(text.find("  route_index: "), std::string::npos) << text;
}

// Failures of the element arrive as kavu::Error with the core's status and the call's own
// error string; a stale error string of an earlier failure on the thread never shows.
TEST_F(ScriptedTest, FailuresThrowTheStatusAndErrorString)
{
    // A call's deadline is its timeout plus this margin. The small margin keeps the silent-element
    // case at the end near 1.2 s.
    kavu::Element element = kavu::Element::connect(element_.target(), {.call_margin = 200ms});
    // Each row pairs the gRPC status the element answers with and the core status that the
    // exception must carry.
    const struct {
        grpc::StatusCode code;
        kavu_status_t status;
    } cases[] = {
        {grpc::StatusCode::UNAUTHENTICATED, KAVU_ERR_AUTHEN_FAIL},
        {grpc::StatusCode::INVALID_ARGUMENT, KAVU_ERR_BAD_REQUEST},
        {grpc::StatusCode::UNAVAILABLE, KAVU_ERR_CONNECT_FAIL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        element_.fail(grpc::Status(c.code, "scripted failure"));
        // Planted on the thread that makes the call, because error strings are kept per thread. If
        // the failing trace left the old text in place, the exception would pick it up and the
        // search for "stale" would find it.
        kavu_pl_set_dynamic_errstr(KAVU_FAIL, "stale text");
        try {
            (void)element.trace(kFlow);
            // Reached only when trace() returns normally. Without this line a call that wrongly
            // succeeds would skip the catch block and the row would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const kavu::Error &e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.error_string().find("stale"), std::string::npos) << e.error_string();
            EXPECT_STREQ(e.status_text(), kavu_strerror(c.status));
            EXPECT_NE(std::string(e.what()).find(kavu_strerror(c.status)), std::string::npos) << e.what();
        }
    }
    // A silent element: the deadline (1 s plus the 200 ms margin) ends the call.
    element_.hang();
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)element.trace(kFlow, kavu::Profile::echo, 1s);
        ADD_FAILURE() << "no exception";
    } catch (const kavu::Error &e) {
        EXPECT_EQ(e.status(), KAVU_ERR_EAGAIN);
    }
    // A loose bound for a call that should end after about 1.2 s: a slow machine still passes,
    // while a call that ignores its deadline does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// Walks one session through its states in order: moved from, connected but given a bad timeout,
// disconnected, and replaced by a new connection. The order matters, since each status checked
// depends on the state that the step before left behind.
TEST_F(ScriptedTest, DisconnectedAndMovedFromElementsRefuseToTrace)
{
    kavu::Element element = connect();
    EXPECT_EQ(element.target(), element_.target());
    kavu::Element moved = std::move(element);
    // A moved-from element has defined answers: a null handle, the disconnected state and an empty
    // target. Tracing on it throws instead of using the null handle.
    EXPECT_EQ(element.native_handle(),
              nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is tested
    EXPECT_EQ(element.state(), KAVU_STATE_DISCONNECTED);
    EXPECT_EQ(element.target(), "");
    EXPECT_THROW((void)element.trace(kFlow), kavu::Error);
    // Zero is no time at all, and 65536 is one more than an unsigned 16-bit number can hold. The
    // element is still connected here, so KAVU_ERR_BAD_ARGUMENT can only come from the timeout;
    // after the disconnect below the status is a different one.
    for (auto timeout : {0s, 65536s}) {
        try {
            (void)moved.trace(kFlow, kavu::Profile::echo, timeout);
            ADD_FAILURE() << "no exception";
        } catch (const kavu::Error &e) {
            EXPECT_EQ(e.status(), KAVU_ERR_BAD_ARGUMENT);
        }
    }
    // Unlike the moved-from case, the object was connected and is now closed explicitly. The trace
    // that follows must report the core's own status and text for a closed session.
    moved.disconnect();
    EXPECT_EQ(moved.state(), KAVU_STATE_DISCONNECTED);
    try {
        (void)moved.trace(kFlow);
        ADD_FAILURE() << "no exception";
    } catch (const kavu::Error &e) {
        EXPECT_EQ(e.status(), KAVU_ERR_NOT_CONNECTED);
        EXPECT_EQ(e.error_string(), "not connected to ne");
    }
    // Move assignment releases the session held before (the sanitizer's leak check sees it).
    moved = connect();
    // Compared with the disconnected state and not with one particular live state, so the test
    // does not depend on which connected state a new session reports first.
    EXPECT_NE(moved.state(), KAVU_STATE_DISCONNECTED);
}

// Separates two kinds of failure by status: a well-formed target where the connection is refused,
// and text that is no target. Port 1 on the loopback address stands for the first, which relies on
// nothing listening there.
TEST(ElementConnect, RefusedAndMalformedTargets)
{
    const struct {
        const char *target;
        kavu_status_t status;
    } cases[] = {
        {"127.0.0.1:1", KAVU_ERR_CONNECT_FAIL},
        {"", KAVU_ERR_BAD_ARGUMENT},
        {"not a target", KAVU_ERR_BAD_ARGUMENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        try {
            (void)kavu::Element::connect(c.target, {.connect_timeout = 2000ms});
            ADD_FAILURE() << "no exception";
        } catch (const kavu::Error &e) {
            EXPECT_EQ(e.status(), c.status);
            // The status alone does not say what went wrong with the target, so every failed
            // connect must also bring a text.
            EXPECT_FALSE(e.error_string().empty());
        }
    }
    EXPECT_THROW((void)kavu::Element::connect("127.0.0.1:1", {.connect_timeout = -1ms}), kavu::Error);
}

// Accepted rows are taken through text, value and socket address and back, so each accepted text
// must be exactly the form that to_string() prints. Rejected rows need no address or port, and
// their zeros are not compared.
TEST(Endpoint, ParsesOnlyWellFormedText)
{
    const struct {
        const char *text;
        bool ok;
        uint32_t address;
        uint16_t port;
    } cases[] = {
        {"10.0.0.1:80", true, 0x0a000001, 80},
        {"255.255.255.255:65535", true, 0xffffffff, 65535},
        {"0.0.0.0:0", true, 0, 0},
        {"10.0.0.1:65536", false, 0, 0},
        {"10.0.0.1:", false, 0, 0},
        {"10.0.0.1", false, 0, 0},
        {"10.0.0:80", false, 0, 0},
        {"10.0.0.1:8a", false, 0, 0},
        {"10.0.0.1:-1", false, 0, 0},
        {"10.0.0.1:0000080", false, 0, 0},
        {"host:80", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto endpoint = kavu::Endpoint::parse(c.text);
        ASSERT_EQ(endpoint.has_value(), c.ok);
        if (endpoint) {
            EXPECT_EQ(endpoint->address.value, c.address);
            EXPECT_EQ(endpoint->port, c.port);
            EXPECT_EQ(endpoint->to_string(), c.text);
            // parse() and from_sockaddr() both return an optional, so this comparison fails if the
            // way back gives nothing as well as if the address or the port changes.
            EXPECT_EQ(kavu::Endpoint::from_sockaddr(endpoint->to_sockaddr()), endpoint);
        }
    }
    // Zero initialisation leaves the family at AF_UNSPEC, which is not IPv4, so there is no
    // endpoint to make from it.
    sockaddr unspecified{};
    EXPECT_FALSE(kavu::Endpoint::from_sockaddr(unspecified).has_value());
}

TEST(IpEndpoint, ParsesEitherFamilyAndRoundTripsItsSocketAddress)
{
    const struct {
        const char *text;
        bool ok;
        int family;
        const char *address;
        uint16_t port;
    } cases[] = {
        {"10.0.0.1:80", true, AF_INET, "10.0.0.1", 80},
        {"[2001:db8::1]:443", true, AF_INET6, "2001:db8::1", 443},
        {"[::ffff:10.0.0.1]:1", true, AF_INET6, "::ffff:10.0.0.1", 1},
        {"[::]:0", true, AF_INET6, "::", 0},
        {"2001:db8::1:443", false, 0, "", 0},  // IPv6 needs its brackets
        {"[10.0.0.1]:80", false, 0, "", 0},    // and IPv4 has none
        {"[2001:db8::1]:65536", false, 0, "", 0},
        {"[2001:db8::1]", false, 0, "", 0},
        {"[2001:db8::g]:80", false, 0, "", 0},
        {"[2001:db8::1:80", false, 0, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto endpoint = kavu::IpEndpoint::parse(c.text);
        ASSERT_EQ(endpoint.has_value(), c.ok);
        // A rejected row has no endpoint to look into, and the remaining checks would dereference
        // an empty optional.
        if (!endpoint) {
            continue;
        }
        EXPECT_EQ(endpoint->address.family, c.family);
        EXPECT_EQ(endpoint->address.to_string(), c.address);
        EXPECT_EQ(endpoint->port, c.port);
        EXPECT_EQ(endpoint->to_string(), c.text);
        // sockaddr_storage has room for either family, so its own size does not tell how much of
        // it is address. The length comes back separately and must match the structure of the
        // family in use.
        socklen_t length = 0;
        const sockaddr_storage address = endpoint->to_sockaddr(&length);
        EXPECT_EQ(length, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        EXPECT_EQ(kavu::IpEndpoint::from_sockaddr(address), endpoint);
        // v4() goes by the family and not by the value, so the IPv4-mapped row gives nothing here
        // although its last four bytes are an IPv4 address.
        EXPECT_EQ(endpoint->v4().has_value(), c.family == AF_INET);
    }
    // An IPv4 address widened by of() must equal the same text parsed as an address of either
    // family; otherwise hops reached through the two interfaces could not be compared.
    EXPECT_EQ(kavu::IpAddress::of(*kavu::Ipv4Address::parse("192.0.2.1")),
              kavu::IpAddress::parse("192.0.2.1"));
    EXPECT_FALSE(kavu::IpEndpoint::from_sockaddr(sockaddr_storage{}).has_value());
}

// One scripted reply is read twice, first through the flow type that takes either family and then
// through the IPv4 one, with the destination port state changed in between. A last call checks
// that the two ends of a flow must share a family.
TEST_F(ScriptedTest, AnIpv6FlowsHopsHoldAddressesOfEitherFamily)
{
    kavu::Element element = connect();
    kavu::test::wire::TraceResponse reply = make_reply(2, PT_PROF_TYPE_PERFMON);
    // Only the first hop is changed to IPv6; the second keeps its scripted 10.0.2.1. One trace
    // then holds hops of both families, and the checks below look at one of each.
    reply.mutable_hops(0)->mutable_echo()->mutable_reachability_address()->set_address("2001:db8:1::1");
    auto *perfmon = reply.mutable_hops(0)->mutable_perfmon();
    perfmon->mutable_source()->set_address("2001:db8::10");
    perfmon->set_source_port(40000);
    reply.mutable_hops(1)->set_probes_from_element(true);
    reply.set_destination_port_state(kavu::test::wire::PORT_STATE_OPEN);
    element_.answer(reply);
    const kavu::IpFlow flow{*kavu::IpEndpoint::parse("[2001:db8::10]:40000"),
                            *kavu::IpEndpoint::parse("[2001:db8:2::20]:443"), kavu::Protocol::udp};
    const kavu::FlowTrace trace = element.trace(flow, kavu::Profile::perfmon, 9s);
    // Looks at the request as the element received it, which shows that the IPv6 destination went
    // out unchanged. The reply alone could not show this, since it is scripted whatever was asked.
    EXPECT_EQ(element_.last_call()->request.flow().destination().address(), "2001:db8:2::20");
    EXPECT_EQ(trace.flow().source, flow.source);
    EXPECT_EQ(trace.timeout(), 9s);
    ASSERT_EQ(trace.hops().size(), 2U);
    const kavu::Hop &v6 = trace.hops()[0];
    EXPECT_EQ(v6.hostname, "hop1");
    EXPECT_EQ(v6.address, kavu::IpAddress::parse("2001:db8:1::1"));
    ASSERT_TRUE(v6.perfmon.has_value());
    EXPECT_EQ(v6.perfmon->source, kavu::IpEndpoint::parse("[2001:db8::10]:40000"));
    // The IPv4 field is present even though the monitored source is IPv6, so it is dereferenced
    // here and must read as zero. The real address is in source, the field for either family.
    EXPECT_EQ(v6.perfmon->source_addr->address.value, 0U) << "the IPv4 field holds no IPv6 address";
    EXPECT_EQ(trace.hops()[1].address, kavu::IpAddress::parse("10.0.2.1"));
    EXPECT_FALSE(v6.probes_from_element);
    EXPECT_TRUE(trace.hops()[1].probes_from_element);
    EXPECT_EQ(trace.route().destination_port_state, PT_PORT_STATE_OPEN);
    // The same answer through the IPv4 trace.
    reply.set_destination_port_state(kavu::test::wire::PORT_STATE_CLOSED);
    element_.answer(reply);
    // The reply still has an IPv6 address in its first hop. The IPv4 trace must accept it and
    // return both hops, not fail because of an address it has no IPv4 form for.
    const kavu::Trace v4 = element.trace(kFlow, kavu::Profile::perfmon, 9s);
    EXPECT_EQ(v4.route().destination_port_state, PT_PORT_STATE_CLOSED);
    ASSERT_EQ(v4.hops().size(), 2U);
    EXPECT_FALSE(v4.hops()[0].probes_from_element);
    EXPECT_TRUE(v4.hops()[1].probes_from_element);

    // Each end is valid by itself, IPv6 for the source and IPv4 for the destination. The fault
    // lies in the pair, and the error text must say so.
    const kavu::IpFlow mixed{flow.source, *kavu::IpEndpoint::parse("10.0.0.1:443"), kavu::Protocol::udp};
    try {
        (void)element.trace(mixed, kavu::Profile::echo, 9s);
        ADD_FAILURE() << "ends of two families were traced";
    } catch (const kavu::Error &e) {
        EXPECT_EQ(e.status(), KAVU_ERR_BAD_ARGUMENT);
        EXPECT_EQ(e.error_string(), "source and destination of different families");
    }
}

// The embedded emulator's built-in network: a real path with a plain traceroute hop.
class EmulatorTest : public ::testing::Test {
  protected:
    // The null first argument selects the built-in network instead of a topology file. A start
    // that fails returns a value other than 0 and leaves its reason in error, which the assertion
    // prints.
    void SetUp() override
    {
        char error[256] = "";
        ASSERT_EQ(kavu_emulator_start(nullptr, &emulator_, error, sizeof error), 0) << error;
    }
    void TearDown() override { kavu_emulator_stop(&emulator_); }
    // Starts as null because TearDown also runs after a failed SetUp and passes this pointer's
    // address on.
    kavu_emulator_t *emulator_ = nullptr;
};

TEST_F(EmulatorTest, BuiltInNetworkPath)
{
    // Cut down to whole seconds because the collection timestamps have no finer part. For a test
    // that starts at 12.7 s, a timestamp taken in the same second reads 12 and would seem to lie
    // before the start; cut to 12, the comparison holds.
    const auto before = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    kavu::Element element = kavu::Element::connect(kavu_emulator_target(emulator_));
    kavu::Trace first = element.trace(kFlow, kavu::Profile::cpu, 10s);
    // The hops, the route and the handle are all read from the moved-to trace below, so the move
    // must carry the parsed values along with the native handle.
    const kavu::Trace trace = std::move(first);
    EXPECT_EQ(first.native_handle(), nullptr);  // NOLINT(bugprone-use-after-move)
    ASSERT_NE(trace.native_handle(), nullptr);
    const char *names[] = {"access1", "dist1", "core1", "dist2", "fw1", "dc1"};
    ASSERT_EQ(trace.hops().size(), std::size(names));
    EXPECT_EQ(trace.route().route_status, PT_ROUTE_RC_OK);
    EXPECT_EQ(trace.route().non_pt_nodes, 1);
    EXPECT_GE(trace.route().collection_timestamp, before);
    // The TTL falls by one at each router: access1 sees 64, dist1 63, and dc1, the sixth, sees 59.
    // The post-decrement in the loop compares first and then steps to the next router's value.
    int ttl = 64;
    for (size_t i = 0; i < std::size(names); ++i) {
        const kavu::Hop &hop = trace.hops()[i];
        SCOPED_TRACE(hop.hostname);
        EXPECT_EQ(hop.hostname, names[i]);
        EXPECT_EQ(hop.ip_ttl, ttl--);
        // fw1 is the single hop that non_pt_nodes counts above. It has the plain traceroute node
        // type, and the loop asks for no CPU record there, while the other five must have one.
        const bool plain = hop.hostname == "fw1";
        EXPECT_EQ(hop.node_type, plain ? PT_NODE_TYPE_TR : PT_NODE_TYPE_PT);
        if (!plain) {
            ASSERT_TRUE(hop.cpu.has_value());
            EXPECT_LE(hop.cpu->one_min_cpu_util, 100);
            EXPECT_GE(hop.cpu->collection_timestamp, before);
        }
    }
    EXPECT_EQ(trace.hops()[0].echo->reachability_addr, kavu::Ipv4Address::parse("10.10.1.1"));
    EXPECT_EQ(trace.hops()[0].echo->ingress_intf_name, "eth1");
}

// Sends the same flow through both interfaces and compares the results hop by hop. These are two
// separate traces, so equal round-trip times also rely on the emulator giving the same values for
// the same flow each time.
TEST_F(EmulatorTest, AnIpv4IpFlowGivesTheHopsOfItsFlow)
{
    const kavu::Element element = kavu::Element::connect(kavu_emulator_target(emulator_));
    const kavu::Trace trace = element.trace(kFlow, kavu::Profile::perfmon, 10s);
    const kavu::IpFlow flow{{kavu::IpAddress::of(kFlow.source.address), kFlow.source.port},
                            {kavu::IpAddress::of(kFlow.destination.address), kFlow.destination.port},
                            kFlow.protocol};
    const kavu::FlowTrace either = element.trace(flow, kavu::Profile::perfmon, 10s);
    ASSERT_EQ(either.hops().size(), trace.hops().size());
    for (size_t i = 0; i < trace.hops().size(); ++i) {
        const kavu::Hop &a = trace.hops()[i], &b = either.hops()[i];
        SCOPED_TRACE(a.hostname);
        EXPECT_EQ(b.hostname, a.hostname);
        EXPECT_EQ(b.node_index, a.node_index);
        EXPECT_EQ(b.round_trip, a.round_trip);
        EXPECT_EQ(b.address, a.address);
        EXPECT_EQ(b.echo->reachability_addr, a.echo->reachability_addr);
        // Compared as presence, not required, because a hop may have no perfmon record; both
        // interfaces must then agree that it is missing.
        EXPECT_EQ(b.perfmon.has_value(), a.perfmon.has_value());
        // A monitor's end that the element did not send is 0.0.0.0:0 in the IPv4 field, and none
        // in the field of either family.
        if (a.perfmon && a.perfmon->source && a.perfmon->source->address != kavu::IpAddress{}) {
            EXPECT_EQ(b.perfmon->source, a.perfmon->source);
            EXPECT_EQ(b.perfmon->ip_packet_count, a.perfmon->ip_packet_count);
        }
    }
    EXPECT_EQ(either.route().route_status, trace.route().route_status);
}

// One element traced from several threads at once; every trace is whole.
TEST_F(EmulatorTest, ThreadsTraceOnOneElement)
{
    const kavu::Element element = kavu::Element::connect(kavu_emulator_target(emulator_));
    std::atomic<int> whole{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference, which holds because every thread is joined before those
        // variables go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Shifts the profiles between threads: at i = 0 the four threads ask for 0, 1, 2
                // and 3, and at i = 4 for 4, 0, 1 and 2. Calls that overlap therefore tend to
                // differ in kind, and a reply handed to the wrong caller has more chance to show.
                const auto profile = static_cast<kavu::Profile>((t + i) % 5);
                if (element.trace(kFlow, profile).hops().size() == 6) {
                    ++whole;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // 4 threads with 10 traces each; a trace with fewer or more than six hops leaves the count
    // below 40.
    EXPECT_EQ(whole.load(), 40);
}

// The hops of a streamed trace are the hops of the blocking trace, in order; finish() gives the
// whole trace.
// The stream of a flow (a Flow or an IpFlow) gives the hops its trace gives, then the trace.
template <class AnyFlow>
void expect_stream_gives_the_trace(const kavu::Element &element, const AnyFlow &flow)
{
    // The blocking trace is taken first as the reference, with the same profile and timeout as the
    // stream.
    const auto whole = element.trace(flow, kavu::Profile::cpu, 10s);
    auto stream = element.trace_stream(flow, kavu::Profile::cpu, 10s);
    std::vector<kavu::Hop> seen;
    for (const kavu::Hop &hop : stream) {
        // The hop is copied, so it can still be compared after the stream has moved on.
        seen.push_back(hop);
    }
    // Needed before the loop indexes both lists with one counter. In a helper an assertion returns
    // from the helper only, so the calling test would carry on with its next flow.
    ASSERT_EQ(seen.size(), whole.hops().size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].hostname, whole.hops()[i].hostname);
        EXPECT_EQ(seen[i].node_index, whole.hops()[i].node_index);
        EXPECT_EQ(seen[i].rtt, whole.hops()[i].rtt);
        EXPECT_EQ(seen[i].address, whole.hops()[i].address);
        EXPECT_EQ(seen[i].cpu.has_value(), whole.hops()[i].cpu.has_value());
    }
    // Called after the loop has taken the last hop. The finished trace still holds the full hop
    // list, although the hops were already handed out one by one.
    const auto finished = stream.finish();
    EXPECT_EQ(finished.hops().size(), whole.hops().size());
    EXPECT_EQ(finished.route().route_status, PT_ROUTE_RC_OK);
}

TEST_F(EmulatorTest, StreamedHopsAreTheTracesHops)
{
    const kavu::Element element = kavu::Element::connect(kavu_emulator_target(emulator_));
    {
        // The inner block ends this trace label, so a failure in the second call is labelled
        // IpFlow alone.
        SCOPED_TRACE("Flow");
        expect_stream_gives_the_trace(element, kFlow);
    }
    SCOPED_TRACE("IpFlow");
    // The same addresses, ports and protocol as kFlow, written as endpoints of either family, so
    // both instances of the helper follow the same path.
    expect_stream_gives_the_trace(
        element, kavu::IpFlow{*kavu::IpEndpoint::parse("10.10.1.10:40000"),
                              *kavu::IpEndpoint::parse("10.20.10.20:443"), kavu::Protocol::tcp});
}

// Two dual-stack routers between two subnets of either family, in a file of the test's own.
TEST(DualStackEmulator, AnIpv6FlowTracesAndStreamsWithIpv6Addresses)
{
    // Removes the file on every way out of the test, including an assertion that returns early.
    // mkstemp writes the final name over the X characters, so path is a writable array and must be
    // declared before fd: members are initialised in the order of their declaration.
    struct TempFile {
        char path[32] = "/tmp/kavu_cxx_dual_XXXXXX";
        int fd = mkstemp(path);
        ~TempFile()
        {
            if (fd >= 0) {
                close(fd);
                unlink(path);
            }
        }
    } file;
    ASSERT_GE(file.fd, 0);
    const std::string text = R"(nodes:
  - name: r1
    interfaces:
      - {name: eth0, address: 10.1.0.1/24, address6: 2001:db8:1::1/64}
      - {name: eth1, address: 10.0.0.0/31, address6: 2001:db8:12::1/64}
  - name: r2
    interfaces:
      - {name: eth0, address: 10.0.0.1/31, address6: 2001:db8:12::2/64}
      - {name: eth1, address: 10.2.0.1/24, address6: 2001:db8:2::1/64}
links:
  - {a: r1:eth1, b: r2:eth0}
)";
    // The whole text has to be in the file before the emulator reads it; a short write would leave
    // a truncated topology.
    ASSERT_EQ(write(file.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    char error[256] = "";
    kavu_emulator_t *started = nullptr;
    ASSERT_EQ(kavu_emulator_start(file.path, &started, error, sizeof error), 0) << error;
    // Stops the emulator on every way out once it has started. The stop function takes the address
    // of a pointer, so the deleter passes that of its own parameter. Declared after file, the
    // emulator is stopped before the file is deleted.
    const std::unique_ptr<kavu_emulator_t, void (*)(kavu_emulator_t *)> emulator(
        started, [](kavu_emulator_t *e) { kavu_emulator_stop(&e); });
    {
        const kavu::Element element = kavu::Element::connect(kavu_emulator_target(emulator.get()));
        const kavu::IpFlow flow{*kavu::IpEndpoint::parse("[2001:db8:1::10]:40000"),
                                *kavu::IpEndpoint::parse("[2001:db8:2::20]:443"), kavu::Protocol::tcp};
        const kavu::FlowTrace trace = element.trace(flow, kavu::Profile::perfmon, 10s);
        ASSERT_EQ(trace.hops().size(), 2U);
        EXPECT_EQ(trace.hops()[0].hostname, "r1");
        EXPECT_EQ(trace.hops()[0].address, kavu::IpAddress::parse("2001:db8:1::1"));
        // A hop answers with the address of the interface the probe came in on: for r2 that is
        // eth0 on the link between the routers, 2001:db8:12::2, not its address in the
        // destination's subnet.
        EXPECT_EQ(trace.hops()[1].address, kavu::IpAddress::parse("2001:db8:12::2"));
        ASSERT_TRUE(trace.hops()[0].perfmon.has_value());
        EXPECT_EQ(trace.hops()[0].perfmon->destination, flow.destination);
        EXPECT_EQ(trace.route().route_status, PT_ROUTE_RC_OK);
        // An enumeration's routers keep the monitored flow's IPv6 ends too.
        const kavu::Paths paths = element.enumerate_paths(flow, kavu::Profile::perfmon, 10s);
        ASSERT_EQ(paths.routers.size(), 2U);
        for (const kavu::Router &router : paths.routers) {
            ASSERT_TRUE(router.hop.perfmon.has_value()) << router.hostname;
            EXPECT_EQ(router.hop.perfmon->source, flow.source) << router.hostname;
            EXPECT_EQ(router.hop.perfmon->destination, flow.destination) << router.hostname;
        }
        // The elements are optional because a hop's address is. Comparing whole vectors checks the
        // number, the order and the values of the streamed hops at once.
        std::vector<std::optional<kavu::IpAddress>> streamed;
        for (const kavu::Hop &hop : element.trace_stream(flow)) {
            streamed.push_back(hop.address);
        }
        EXPECT_EQ(streamed, (std::vector<std::optional<kavu::IpAddress>>{trace.hops()[0].address,
                                                                         trace.hops()[1].address}));
    }
}

}  // namespace

// A router that answers a minute late: the hop before it comes at once; a trace whose budget
// runs out there throws its failure from the iteration, and leaving the loop early stops the
// trace (the stream's end waits for no minute).
TEST(HopStreamSlowRouter, FailureIsThrownAndABreakStopsTheTrace)
{
    // mkdtemp replaces the X characters in place, so the name must be an array that can be written
    // to.
    char dir[] = "/tmp/kavu-cxx-stream-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/slow.yaml";
    {
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(
            "name: slow\nnodes:\n"
            "  - name: r1\n    interfaces:\n      - {name: eth0, address: 10.1.0.1/24}\n"
            "      - {name: eth1, address: 10.0.0.0/31}\n"
            "  - name: r2\n    answer_delay_ms: 60000\n    interfaces:\n"
            "      - {name: eth0, address: 10.0.0.1/31}\n      - {name: eth1, address: 10.2.0.1/24}\n"
            "links:\n  - {a: r1:eth1, b: r2:eth0}\n",
            f);
        // Closing flushes the buffered text to disk, so it must happen before the emulator opens
        // the file.
        std::fclose(f);
    }
    kavu_emulator_t *emulator = nullptr;
    char error[256] = "";
    ASSERT_EQ(kavu_emulator_start(path.c_str(), &emulator, error, sizeof error), 0) << error;
    {
        // The block around the element ends the connection and its streams before
        // kavu_emulator_stop below, which is an explicit call and not tied to the scope.
        const kavu::Element element = kavu::Element::connect(kavu_emulator_target(emulator));
        const kavu::Flow flow{*kavu::Endpoint::parse("10.1.0.10:4000"),
                              *kavu::Endpoint::parse("10.2.0.20:443"), kavu::Protocol::tcp};
        std::vector<std::string> names;
        try {
            // With a 1 s budget and r2 answering after 60 s, the loop body runs once for r1, and
            // the wait for the second hop then throws. Names collected before the exception
            // remain, so the check after the catch can tell that r1 was delivered first.
            for (const kavu::Hop &hop : element.trace_stream(flow, kavu::Profile::echo, 1s)) {
                names.push_back(hop.hostname);
            }
            ADD_FAILURE() << "the trace did not fail";
        } catch (const kavu::Error &e) {
            EXPECT_EQ(e.status(), KAVU_ERR_EAGAIN);
        }
        EXPECT_EQ(names, std::vector<std::string>{"r1"});

        const auto start = std::chrono::steady_clock::now();
        {
            // The 50 s budget is above the 40 s bound on purpose. If leaving the loop did not stop
            // the trace, the stream's destructor would wait at least 50 s and the bound would
            // fail. The inner block makes that destructor run before the time is taken.
            kavu::HopStream stream = element.trace_stream(flow, kavu::Profile::echo, 50s);
            for (const kavu::Hop &hop : stream) {
                EXPECT_EQ(hop.hostname, "r1");
                break;
            }
        }
        // Without the stop the stream's end would wait out r2's minute or the 50 s budget.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
    }
    kavu_emulator_stop(&emulator);
    // The file goes first, because rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}

// Every equal-cost path of the built-in network's flow: both core routers, the flows adding up,
// and every router's hop read as a value.
TEST_F(EmulatorTest, EnumeratesBothBranchesOfTheCore)
{
    const kavu::Element element = kavu::Element::connect(kavu_emulator_target(emulator_));
    const kavu::Paths paths = element.enumerate_paths(kFlow, kavu::Profile::cpu, 10s);
    // A set, because several edges may lead to the same router and the order of the edges does not
    // matter here.
    std::set<std::string> after_dist1;
    for (const auto &edge : paths.edges) {
        // Edges refer to routers by their index in paths.routers. from may be missing, and testing
        // it asks whether it is there, not whether it is zero: index 0 is a valid router.
        if (edge.from && paths.routers[*edge.from].hostname == "dist1") {
            after_dist1.insert(paths.routers[edge.to].hostname);
        }
    }
    EXPECT_EQ(after_dist1, (std::set<std::string>{"core1", "core2"}));
    // Each flow must be counted on exactly one path. If one were lost or counted twice, the sum
    // over the paths would differ from the number of flows.
    size_t on_paths = 0;
    for (const auto &path : paths.paths) {
        on_paths += path.flows;
        EXPECT_EQ(path.route_status, PT_ROUTE_RC_OK);
        EXPECT_EQ(path.destination_port_state, PT_PORT_STATE_UNKNOWN);  // a modelled network
        EXPECT_EQ(paths.routers[path.routers.front()].hostname, "access1");
    }
    EXPECT_EQ(on_paths, paths.flows.size());
    // The first flow keeps the source port of the flow that was asked for, so the path of the
    // original flow is among those enumerated.
    EXPECT_EQ(paths.flows.front().source_port, 40000);
    for (const auto &router : paths.routers) {
        SCOPED_TRACE(router.hostname);
        EXPECT_EQ(router.hop.hostname, router.hostname);
        EXPECT_EQ(router.hop.node_type, router.hostname == "fw1" ? PT_NODE_TYPE_TR : PT_NODE_TYPE_PT);
        // A router is listed because some flow went through it, so a count of zero would
        // contradict its presence.
        EXPECT_GE(router.flows, 1u);
    }

    kavu::PathsOptions bad;
    // Zero flows leave nothing to send, and the call must refuse that as a bad argument instead of
    // returning an empty result.
    bad.max_flows = 0;
    try {
        (void)element.enumerate_paths(kFlow, kavu::Profile::cpu, 10s, bad);
        ADD_FAILURE() << "max_flows 0 was accepted";
    } catch (const kavu::Error &e) {
        EXPECT_EQ(e.status(), KAVU_ERR_BAD_ARGUMENT);
    }
}
