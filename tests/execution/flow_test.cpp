// Flows of either family: building flows and requests, execution against a scripted element
// (what the call carries, the hops' addresses of either family, failures), the same hops as
// the IPv4 requests of pathtrace.h give against the emulator, and the streamed form.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "execution_support.hpp"
#include "kavu_emulator.hpp"
#include "kavu_ipc.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_flow.h"
#include "pathtrace_node.h"
#include "pathtrace_perfmon_profile.h"
#include "pathtrace_route.h"

namespace em = kavu::emulator;
using namespace kavu::test;

namespace {

// Builds an IPv6 end from its text and a port in host order. The record starts zeroed, so flow
// label and scope stay 0 and byte comparisons of whole records are meaningful. Text that does not
// parse is a non-fatal failure: the test is marked failed but goes on.
sockaddr_in6 ipv6(const char *address, uint16_t port)
{
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, address, &in6.sin6_addr), 1) << address;
    return in6;
}

// Only reinterprets the caller's object and copies nothing, so the object must outlive the call it
// is passed to. The length is lost here, which is why callers pass sizeof beside it.
template <typename A>
const sockaddr *sa(const A &address)
{
    return reinterpret_cast<const sockaddr *>(&address);
}

// The text and port of a socket address of either family; "-" for AF_UNSPEC.
std::string text_of(const sockaddr_storage &address)
{
    // Sized for the longer of the two families' texts, and zeroed, so a failed conversion gives an
    // empty text rather than stray bytes.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        // The brackets keep the port's colon apart from the address's own: 2001:db8::1 with port
        // 443 reads "[2001:db8::1]:443".
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    // An unexpected family is shown by its number, so a failed comparison says what was found
    // instead of looking like an unset address.
    return address.ss_family == AF_UNSPEC ? "-" : "family " + std::to_string(address.ss_family);
}

// The destroy call takes the handle's address and can null it. Here that is the address of the
// by-value parameter, so only this local copy changes. unique_ptr never calls the deleter for a
// null pointer.
struct FlowDeleter {
    void operator()(pathtrace_flow_t *flow) const { kavu_pathtrace_destroy_flow(&flow); }
};
struct RequestDeleter {
    void operator()(pathtrace_flow_request_t *request) const
    {
        kavu_pathtrace_destroy_flow_request(&request);
    }
};
// Unlike the two deleters above, this one checks the status, so a result that cannot be destroyed
// fails the test that held it. The hop and route pointers read from a result are used in these
// tests only while its ResultPtr is alive.
struct ResultDeleter {
    void operator()(pathtrace_flow_result_t *result) const
    {
        EXPECT_EQ(kavu_pathtrace_flow_result_destroy(&result), KAVU_OK);
    }
};
using FlowPtr = std::unique_ptr<pathtrace_flow_t, FlowDeleter>;
using RequestPtr = std::unique_ptr<pathtrace_flow_request_t, RequestDeleter>;
using ResultPtr = std::unique_ptr<pathtrace_flow_result_t, ResultDeleter>;

// Both ends share the type A, so a flow made here has ends of one family and sizeof gives that
// family's record length. If the call fails, the failure is recorded with the library's error text
// and the returned pointer is null, provided the call left its out-parameter alone.
template <typename A>
FlowPtr make_flow(const A &source, const A &dest, pathtrace_protocol_type_e protocol = PT_PROT_TYPE_UDP)
{
    pathtrace_flow_t *flow = nullptr;
    EXPECT_EQ(kavu_pathtrace_new_flow(sa(source), sizeof source, sa(dest), sizeof dest, protocol, &flow),
              KAVU_OK)
        << kavu_pl_get_dynamic_errstr();
    return FlowPtr(flow);
}

// The profile comes in as a plain integer so that tests can loop over the profile values; the cast
// to the enumeration is done here once.
RequestPtr make_flow_request(const pathtrace_flow_t *flow, int32_t profile, uint16_t timeout = 10)
{
    pathtrace_flow_request_t *request = nullptr;
    EXPECT_EQ(kavu_pathtrace_new_flow_request(static_cast<pathtrace_profile_type_e>(profile), flow, timeout,
                                              &request),
              KAVU_OK);
    return RequestPtr(request);
}

// Collects the result's hops in index order. The pointers are not owned by the vector, so it must
// not be used after the result is destroyed. A count that cannot be read leaves an empty vector,
// and a hop that cannot be read is pushed as null, so the size still equals the count.
std::vector<const pathtrace_flow_hop_t *> hops_of(pathtrace_flow_result_t *result)
{
    uint32_t count = 0;
    EXPECT_EQ(kavu_pathtrace_flow_result_get_hop_count(result, &count), KAVU_OK);
    std::vector<const pathtrace_flow_hop_t *> hops;
    for (uint32_t i = 0; i < count; ++i) {
        const pathtrace_flow_hop_t *hop = nullptr;
        EXPECT_EQ(kavu_pathtrace_flow_result_get_hop(result, i, &hop), KAVU_OK);
        hops.push_back(hop);
    }
    return hops;
}

// A node record's bytes, with its status text's pointer replaced by the text.
std::string node_digest(const pathtrace_node_t *node)
{
    // The work is done on a copy, because the status pointer is cleared below and the caller's
    // node must stay as it is.
    pathtrace_node_t copy;
    std::memcpy(&copy, node, sizeof copy);
    std::string text;
    pathtrace_perfmon_profile_t &perfmon = copy.profiles.u.perfmon_profile;
    // The class ID is checked first, so the pointer is followed and cleared only when the record
    // really carries a perfmon profile.
    if (perfmon.classID == PATHTRACE_PERFMON_CLASS) {
        // A null status gets a text of its own, which keeps it apart from an empty status in the
        // comparison.
        text = perfmon.route_fwd_status != nullptr ? perfmon.route_fwd_status : "(none)";
        // Nodes of two executions hold equal status texts at different addresses. Left in place,
        // the pointer's bytes would make two equal records compare unequal.
        perfmon.route_fwd_status = nullptr;
    }
    // The length is given explicitly, because the record contains zero bytes that would otherwise
    // end the string early. Equal digests therefore mean equal status texts and equal bytes over
    // the whole record.
    return text + std::string(reinterpret_cast<const char *>(&copy), sizeof copy);
}

// Runs one table of bad arguments through the flow constructor and expects the same status for
// each, a text naming the particular fault, and an out-parameter that was not written.
TEST(FlowBuild, RefusesBadEndsAndProtocolsWithTheirTexts)
{
    const sockaddr_in v4 = ipv4("192.0.2.1", 80);
    const sockaddr_in6 v6 = ipv6("2001:db8::1", 443);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // A non-null marker rather than nullptr, so that a refused call which stores null is noticed
    // as well as one which stores a handle.
    pathtrace_flow_t *const sentinel_flow = sentinel<pathtrace_flow_t>();
    pathtrace_flow_t *flow = sentinel_flow;
    // The protocol is kept as an integer so that a row can hold a value the API refuses: 6 is TCP,
    // 17 is UDP and 1 is ICMP. The shortened row claims sizeof(sockaddr), 16 bytes, for an IPv6
    // record of 28, so a family check alone would let it through.
    const struct {
        const char *name;
        const sockaddr *source;
        socklen_t source_len;
        const sockaddr *dest;
        socklen_t dest_len;
        int32_t protocol;
        pathtrace_flow_t **out;
        const char *error;
    } cases[] = {
        {"null source", nullptr, 0, sa(v6), sizeof v6, 6, &flow, "Null address argument"},
        {"null dest", sa(v6), sizeof v6, nullptr, 0, 6, &flow, "Null address argument"},
        {"a unix address", sa(local), sizeof local, sa(local), sizeof local, 6, &flow,
         "address family is neither AF_INET nor AF_INET6"},
        {"an IPv6 end cut to a sockaddr", sa(v6), sizeof(sockaddr), sa(v6), sizeof v6, 6, &flow,
         "address length short of its family's record"},
        {"ends of two families", sa(v4), sizeof v4, sa(v6), sizeof v6, 6, &flow,
         "source and destination of different families"},
        {"protocol ICMP", sa(v6), sizeof v6, sa(v6), sizeof v6, 1, &flow, "protocol is neither TCP nor UDP"},
        {"null flow", sa(v6), sizeof v6, sa(v6), sizeof v6, 17, nullptr, "Null flow argument"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Neighbouring rows can expect the same text. Without clearing it, a call that set no text
        // could pass on the one left by the row before.
        kavu_pl_clear_dynamic_errstr();
        EXPECT_EQ(kavu_pathtrace_new_flow(c.source, c.source_len, c.dest, c.dest_len,
                                          static_cast<pathtrace_protocol_type_e>(c.protocol), c.out),
                  KAVU_ERR_BAD_ARGUMENT);
        EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), c.error);
        EXPECT_EQ(flow, sentinel_flow);
    }
}

// Covers the two ways to make a flow: from socket addresses with lengths, where only the family's
// record may be kept, and from an IPv4 path specifier, which is converted or refused by the family
// it holds.
TEST(FlowBuild, KeepsEachFamilysRecordAndConvertsTheSeedsSpecifier)
{
    // A caller's storage holds bytes past the family's record: the flow keeps only the record.
    sockaddr_storage source{};
    // Every byte is filled before the 28-byte IPv6 record is laid over the front, so the tail
    // holds 0xa5. A flow that copied the whole storage would carry that tail along.
    std::memset(&source, 0xa5, sizeof source);
    const sockaddr_in6 v6 = ipv6("2001:db8::10", 40000);
    std::memcpy(&source, &v6, sizeof v6);
    const sockaddr_in6 dest = ipv6("2001:db8:2::20", 443);
    pathtrace_flow_t *raw = nullptr;
    // The length passed is that of the whole storage, longer than the IPv6 record. A longer length
    // is accepted; only one shorter than the family's record is refused.
    ASSERT_EQ(
        kavu_pathtrace_new_flow(sa(source), sizeof source, sa(dest), sizeof dest, PT_PROT_TYPE_TCP, &raw),
        KAVU_OK);
    FlowPtr flow(raw);
    // The expected source is the record followed by zeros. Comparing the full storage therefore
    // proves that the flow's tail was zeroed, not merely that the address and port are right.
    sockaddr_storage want{};
    std::memcpy(&want, &v6, sizeof v6);
    EXPECT_EQ(std::memcmp(&flow->source, &want, sizeof want), 0);
    EXPECT_EQ(text_of(flow->dest), "[2001:db8:2::20]:443");
    EXPECT_EQ(flow->protocol, PT_PROT_TYPE_TCP);
    EXPECT_EQ(flow->classID, PATHTRACE_FLOW_CLASS);

    // The seed's specifier: its IPv4 ends (AF_UNSPEC read as IPv4, as execution reads it).
    sockaddr_in unspec = ipv4("192.0.2.7", 53);
    // Only the family is overwritten; address and port stay in the IPv4 layout. The text expected
    // below proves that the flow's family became AF_INET, since text_of would give "-" for an end
    // left as AF_UNSPEC.
    unspec.sin_family = AF_UNSPEC;
    const sockaddr_in v4 = ipv4("198.51.100.1", 53);
    pathtrace_path_specifier_t *spec = nullptr;
    ASSERT_EQ(kavu_pathtrace_new_path_spec(sa(unspec), sa(v4), PT_PROT_TYPE_UDP, &spec), KAVU_OK);
    pathtrace_flow_t *converted = nullptr;
    ASSERT_EQ(kavu_pathtrace_new_flow_from_path_spec(spec, &converted), KAVU_OK);
    FlowPtr from_spec(converted);
    EXPECT_EQ(text_of(from_spec->source), "192.0.2.7:53");
    EXPECT_EQ(text_of(from_spec->dest), "198.51.100.1:53");
    EXPECT_EQ(from_spec->protocol, PT_PROT_TYPE_UDP);

    // A specifier holding the first 16 bytes of an IPv6 address is refused, as is a foreign handle.
    ASSERT_EQ(kavu_pathtrace_set_path_spec_source(spec, sa(v6)), KAVU_OK);
    // The earlier handle now belongs to from_spec, so the variable can be reused as a marker. Both
    // refusals that follow must leave it alone.
    converted = sentinel<pathtrace_flow_t>();
    EXPECT_EQ(kavu_pathtrace_new_flow_from_path_spec(spec, &converted), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "path_spec address is not IPv4");
    // A live handle of the wrong kind: the memory is valid, so the call can examine it and must
    // refuse it instead of reading the flow as a specifier.
    EXPECT_EQ(kavu_pathtrace_new_flow_from_path_spec(
                  reinterpret_cast<pathtrace_path_specifier_t *>(flow.get()), &converted),
              KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(converted, sentinel<pathtrace_flow_t>());
    kavu_pathtrace_destroy_path_spec(&spec);
}

// Follows a request through its life: refused construction, a copy of the flow that outlives the
// flow itself, changes to profile and timeout, and a destroy that works exactly once.
TEST(FlowBuild, RequestsCopyTheFlowAndRefuseBadProfilesAndHandles)
{
    FlowPtr flow = make_flow(ipv6("2001:db8::1", 1), ipv6("2001:db8::2", 2));
    pathtrace_flow_request_t *request = sentinel<pathtrace_flow_request_t>();
    // A value above the range and one below it. The negative one would slip past a check that
    // compared only with the upper bound.
    for (int32_t profile : {5, -1}) {
        EXPECT_EQ(kavu_pathtrace_new_flow_request(static_cast<pathtrace_profile_type_e>(profile), flow.get(),
                                                  5, &request),
                  KAVU_ERR_BAD_ARGUMENT);
    }
    EXPECT_EQ(kavu_pathtrace_new_flow_request(PT_PROF_TYPE_ECHO, nullptr, 5, &request),
              KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_new_flow_request(PT_PROF_TYPE_ECHO, flow.get(), 5, nullptr),
              KAVU_ERR_BAD_ARGUMENT);
    // The three refused calls that were given this variable are covered by the one check, as none
    // of them may store anything in it.
    EXPECT_EQ(request, sentinel<pathtrace_flow_request_t>());

    // 65535 is the largest value of the 16-bit timeout, so this also shows that the value is
    // neither capped nor cut.
    RequestPtr made = make_flow_request(flow.get(), PT_PROF_TYPE_PERFMON, 65535);
    // Ownership moves to a second pointer so that the flow can be destroyed here, ahead of the
    // checks. A request that kept only a pointer to the flow would have nothing valid to read
    // afterwards.
    FlowPtr gone(flow.release());
    gone.reset();  // the request keeps its own copy
    EXPECT_EQ(text_of(made->flow.source), "[2001:db8::1]:1");
    EXPECT_EQ(made->flow.classID, PATHTRACE_FLOW_CLASS);
    EXPECT_EQ(made->timeout, 65535);
    // The end marker of the profile enumeration is not a profile itself, so the setter must refuse
    // it just as the constructor refuses values out of range.
    EXPECT_EQ(kavu_pathtrace_set_flow_request_profile(made.get(), PT_PROF_TYPE_MAX), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_set_flow_request_profile(made.get(), PT_PROF_TYPE_SYSTEM_CPU), KAVU_OK);
    EXPECT_EQ(made->profile_type, PT_PROF_TYPE_SYSTEM_CPU);
    // Zero is a valid timeout and is stored as given, not replaced by a default.
    EXPECT_EQ(kavu_pathtrace_set_flow_request_timeout(made.get(), 0), KAVU_OK);
    EXPECT_EQ(made->timeout, 0);

    // Destroyed once: the handle is nulled and a second destroy is refused.
    pathtrace_flow_request_t *handle = made.release();
    EXPECT_EQ(kavu_pathtrace_destroy_flow_request(&handle), KAVU_OK);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(kavu_pathtrace_destroy_flow_request(&handle), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_destroy_flow_request(nullptr), KAVU_ERR_BAD_ARGUMENT);
}

// Connects a client to a scripted element. GoogleTest makes a new fixture for each test, so
// scripted answers and the call count do not carry over from one test to the next.
class FlowExecution : public testing::Test {
  protected:
    void SetUp() override
    {
        // The element must be running before its target is used to connect. A fatal failure in
        // SetUp keeps the test body from running, so the tests can use the connection without
        // checking it again.
        ASSERT_TRUE(element_.start());
        element = connect_element(element_.target());
        ASSERT_NE(element, nullptr);
    }
    // Runs before the fixture's members are destroyed, so the client's side is gone while the
    // scripted element still exists.
    void TearDown() override { kavu_network_element_destroy(&element); }

    ScriptedElement element_;
    network_element_t *element = nullptr;
};

// Sends one IPv6 flow and checks both directions: the fields of the call the element received,
// then the hops, their text form and the older execution's view of the same answer.
TEST_F(FlowExecution, AnIPv6FlowTravelsAsItsTextAndItsHopsKeepEitherFamily)
{
    // Hop 1 answers from an IPv6 address, hop 2 from an IPv4 one, hop 3 from text that is no
    // address; a gap lies between hops 1 and 2. Every hop carries a perfmon profile of the
    // IPv6 flow.
    wire::TraceResponse reply = make_reply(0, PT_PROF_TYPE_PERFMON);
    const char *reachability[] = {"2001:db8:0:1::1", "10.0.2.1", "not-an-address"};
    for (int i = 1; i <= 3; ++i) {
        wire::Hop hop = make_hop(i, PT_PROF_TYPE_PERFMON);
        // The family says IPv6 for all three hops, although the second address is IPv4 text. That
        // hop is still expected to read as AF_INET, so the address text decides the family of the
        // result, not this field.
        hop.mutable_echo()->mutable_reachability_address()->set_family(wire::ADDRESS_FAMILY_IPV6);
        hop.mutable_echo()->mutable_reachability_address()->set_address(reachability[i - 1]);
        auto *perfmon = hop.mutable_perfmon();
        perfmon->mutable_source()->set_family(wire::ADDRESS_FAMILY_IPV6);
        perfmon->mutable_source()->set_address("2001:db8::10");
        perfmon->set_source_port(40000);
        perfmon->mutable_destination()->set_family(wire::ADDRESS_FAMILY_IPV6);
        perfmon->mutable_destination()->set_address("2001:db8:2::20");
        perfmon->set_destination_port(443);
        *reply.add_hops() = hop;
        if (i == 1) {
            // An entry with nothing set takes a place in the answer but not in the result. Four
            // entries are sent, and three hops are expected back.
            reply.add_hops();  // a hop that did not answer
        }
    }
    element_.answer(reply);

    FlowPtr flow = make_flow(ipv6("2001:db8::10", 40000), ipv6("2001:db8:2::20", 443), PT_PROT_TYPE_TCP);
    RequestPtr request = make_flow_request(flow.get(), PT_PROF_TYPE_PERFMON, 7);
    // A snapshot of the request's bytes, compared after the call to show that nothing in it was
    // written.
    const std::string request_before = bytes_of(*request);
    pathtrace_flow_result_t *raw = nullptr;
    ASSERT_EQ(kavu_pathtrace_execute_flow_request(element, request.get(), &raw), KAVU_OK)
        << kavu_util_pl_ipc_last_error();
    ResultPtr result(raw);
    EXPECT_EQ(bytes_of(*request), request_before) << "execution never changes the request";

    const auto call = element_.last_call();
    ASSERT_TRUE(call);
    const wire::Flow &sent = call->request.flow();
    EXPECT_EQ(sent.source().family(), wire::ADDRESS_FAMILY_IPV6);
    EXPECT_EQ(sent.source().address(), "2001:db8::10");
    EXPECT_EQ(sent.destination().family(), wire::ADDRESS_FAMILY_IPV6);
    EXPECT_EQ(sent.destination().address(), "2001:db8:2::20");
    EXPECT_EQ(sent.source_port(), 40000u);
    EXPECT_EQ(sent.destination_port(), 443u);
    EXPECT_EQ(sent.protocol(), wire::IP_PROTOCOL_TCP);
    EXPECT_EQ(call->request.profile(), wire::PROFILE_TYPE_PERFMON);
    // The timeout of 7 differs from the helper's default of 10, so the call must have carried the
    // value of this very request.
    EXPECT_EQ(call->request.timeout_seconds(), 7u);

    pathtrace_route_t *route = nullptr;
    ASSERT_EQ(kavu_pathtrace_flow_result_get_route(result.get(), &route), KAVU_OK);
    uint16_t route_index = 1;
    EXPECT_EQ(kavu_pathtrace_route_get_route_index(route, &route_index), KAVU_OK)
        << "the seed's getters read it";

    const auto hops = hops_of(result.get());
    ASSERT_EQ(hops.size(), 3u);
    // A hop's address has no port, so its port reads 0. Text that is no address leaves AF_UNSPEC,
    // shown as "-", and the hop itself is kept.
    const char *want_reach[] = {"[2001:db8:0:1::1]:0", "10.0.2.1:0", "-"};
    for (size_t i = 0; i < hops.size(); ++i) {
        SCOPED_TRACE(i);
        const pathtrace_flow_hop_t &hop = *hops[i];
        EXPECT_EQ(hop.classID, PATHTRACE_FLOW_HOP_CLASS);
        EXPECT_EQ(std::string(hop.hostname), "hop" + std::to_string(i + 1));
        EXPECT_EQ(text_of(hop.reachability_addr), want_reach[i]);
        EXPECT_EQ(text_of(hop.perfmon_source_addr), "[2001:db8::10]:40000");
        EXPECT_EQ(text_of(hop.perfmon_dest_addr), "[2001:db8:2::20]:443");
        // The node record is the seed's: its getters and profiles read it.
        uint16_t index = 0;
        ASSERT_EQ(kavu_pathtrace_node_get_node_index(hop.node, &index), KAVU_OK);
        // The index belongs to the hop and not to its place in the answer: hop 2 was the third
        // entry sent, after the gap, yet it reads 2.
        EXPECT_EQ(index, i + 1);
        pathtrace_perfmon_profile_t *perfmon = nullptr;
        ASSERT_EQ(kavu_pathtrace_node_get_perfmon_profile(hop.node, &perfmon), KAVU_OK);
        uint16_t protocol = 0;
        EXPECT_EQ(kavu_pathtrace_perfmon_get_ip_protocol(perfmon, &protocol), KAVU_OK);
    }

    // The echo's text shows each hop's address of either family in the seed's layout, and
    // none where the hop has none or addr_buf has no room for its family's text.
    const char *want_text[] = {"2001:db8:0:1::1", "10.0.2.1", ""};
    for (size_t i = 0; i < hops.size(); ++i) {
        SCOPED_TRACE(i);
        // Starts as "x" so that the empty text expected for the third hop must really be written
        // into the buffer.
        char address[INET6_ADDRSTRLEN] = "x";
        char *text = nullptr;
        ASSERT_EQ(kavu_pathtrace_flow_hop_echo_to_string(hops[i], &text, address, sizeof address), KAVU_OK);
        ASSERT_NE(text, nullptr);
        // Only the first line is compared, everything before the first line break, because the
        // address stands there.
        EXPECT_EQ(std::string(text).substr(0, std::string(text).find('\n')),
                  std::string("  reachability address ") + want_text[i]);
        EXPECT_STREQ(address, want_text[i]);
        // The text is handed to the caller, who releases it with free.
        std::free(text);
    }
    // Sixteen bytes, the room for any IPv4 text. This hop's "2001:db8:0:1::1" has 15 characters
    // and would just fit with its terminator, yet an empty text is expected: the room is judged by
    // the longest text of the family, not by the address at hand.
    char narrow[INET_ADDRSTRLEN] = "x";
    char *text = nullptr;
    ASSERT_EQ(kavu_pathtrace_flow_hop_echo_to_string(hops[0], &text, narrow, sizeof narrow), KAVU_OK);
    EXPECT_EQ(std::string(text).find("  reachability address \n"), 0u) << text;
    EXPECT_STREQ(narrow, "");
    std::free(text);
    EXPECT_EQ(kavu_pathtrace_flow_hop_echo_to_string(hops[0], &text, nullptr, 0), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "Null addr_buf argument");
    // The buffer length is 0 here as well, but the text expected names the missing string
    // argument, so that is the fault reported.
    EXPECT_EQ(kavu_pathtrace_flow_hop_echo_to_string(hops[0], nullptr, narrow, 0), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "Null string argument");
    // A real record of another kind, so its memory can be examined. It must be refused by what it
    // is, not merely because the pointer is bad.
    const auto *not_a_hop = reinterpret_cast<const pathtrace_flow_hop_t *>(route);
    EXPECT_EQ(kavu_pathtrace_flow_hop_echo_to_string(not_a_hop, &text, narrow, 0), KAVU_ERR_BAD_ARGUMENT);

    // The same answer through the seed's execution: its echo profile holds the IPv4 form
    // alone, AF_INET 0.0.0.0 for the IPv6 hop.
    pathtrace_request_t *seed = make_request(PT_PROF_TYPE_PERFMON, 7);
    GraphGuard graph;
    ASSERT_EQ(kavu_pathtrace_execute_request(element, seed, &graph.graph), KAVU_OK);
    kavu_pathtrace_destroy_request(&seed);
    const auto nodes = nodes_of(graph.graph);
    ASSERT_EQ(nodes.size(), 3u);
    pathtrace_echo_profile_t *echo = nullptr;
    ASSERT_EQ(kavu_pathtrace_node_get_echo_profile(nodes[0]->pt_node_info, &echo), KAVU_OK);
    const sockaddr_in zero = ipv4("0.0.0.0", 0);
    // Compares the whole IPv4 record: family, port, address and padding. The older form cannot
    // hold an IPv6 address and must show zeros rather than a part of it.
    EXPECT_EQ(std::memcmp(&echo->reachability_addr, &zero, sizeof zero), 0);

    // Three hops have the indexes 0 to 2, so 3 is the first one past the end. The pointer stays
    // null because a refused call stores nothing.
    const pathtrace_flow_hop_t *past = nullptr;
    EXPECT_EQ(kavu_pathtrace_flow_result_get_hop(result.get(), 3, &past), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "hop index past the last hop");
    EXPECT_EQ(past, nullptr);
}

// The destination port's state and each hop's probes_from_element, which the seed's records
// have no field for: the same values from a graph and from a flow result, as the element sent
// them (a state outside the enumeration reads unknown), and the refusals of both getters.
TEST_F(FlowExecution, PortStateAndProbesFromElementReadAlikeFromAGraphAndAFlowResult)
{
    const struct {
        wire::PortState sent;
        int want;
    } states[] = {{wire::PORT_STATE_UNKNOWN, PT_PORT_STATE_UNKNOWN},
                  {wire::PORT_STATE_OPEN, PT_PORT_STATE_OPEN},
                  {wire::PORT_STATE_CLOSED, PT_PORT_STATE_CLOSED},
                  {static_cast<wire::PortState>(9), PT_PORT_STATE_UNKNOWN}};
    for (const auto &state : states) {
        SCOPED_TRACE(state.want);
        // Hops 1 and 3 left from the element; hop 2 sent false, hop 4 nothing; a gap after 1.
        wire::TraceResponse reply = make_reply(4, PT_PROF_TYPE_ECHO);
        reply.mutable_hops(0)->set_probes_from_element(true);
        reply.mutable_hops(1)->set_probes_from_element(false);
        reply.mutable_hops(2)->set_probes_from_element(true);
        // The empty entry is appended at index 4 and then swapped with index 1, which also moves
        // hop 2 to the end. Hops thus arrive out of their numeric order, with a gap among them.
        reply.mutable_hops()->Add();
        reply.mutable_hops()->SwapElements(1, 4);  // the gap second: 1, gap, 3, 4, 2
        reply.set_destination_port_state(state.sent);
        element_.answer(reply);
        // Indexes count only the hops that answered, in the order sent. With the gap dropped the
        // order is 1, 3, 4, 2, which gives 1, 1, 0, 0. A getter that counted the gap would be off
        // by one from index 1 on.
        const std::vector<uint8_t> want_from = {1, 1, 0, 0};

        pathtrace_request_t *seed = make_request(PT_PROF_TYPE_ECHO, 7);
        GraphGuard graph;
        ASSERT_EQ(kavu_pathtrace_execute_request(element, seed, &graph.graph), KAVU_OK)
            << kavu_util_pl_ipc_last_error();
        kavu_pathtrace_destroy_request(&seed);
        FlowPtr flow = make_flow(ipv6("2001:db8::10", 40000), ipv6("2001:db8:2::20", 443));
        RequestPtr request = make_flow_request(flow.get(), PT_PROF_TYPE_ECHO);
        pathtrace_flow_result_t *raw = nullptr;
        ASSERT_EQ(kavu_pathtrace_execute_flow_request(element, request.get(), &raw), KAVU_OK);
        ResultPtr result(raw);

        // Both start as open, so a getter that reported success without storing anything would
        // fail in the rows that want another state.
        pathtrace_port_state_e from_graph = PT_PORT_STATE_OPEN, from_result = PT_PORT_STATE_OPEN;
        ASSERT_EQ(kavu_pathtrace_graph_get_destination_port_state(graph.graph, &from_graph), KAVU_OK);
        ASSERT_EQ(kavu_pathtrace_flow_result_get_destination_port_state(result.get(), &from_result), KAVU_OK);
        EXPECT_EQ(static_cast<int>(from_graph), state.want);
        EXPECT_EQ(static_cast<int>(from_result), state.want);
        ASSERT_EQ(nodes_of(graph.graph).size(), want_from.size());
        for (uint32_t i = 0; i < want_from.size(); ++i) {
            SCOPED_TRACE(i);
            // Neither 0 nor 1, so a value that was never written cannot pass for an answer.
            uint8_t a = 7, b = 7;
            ASSERT_EQ(kavu_pathtrace_graph_get_hop_probes_from_element(graph.graph, i, &a), KAVU_OK);
            ASSERT_EQ(kavu_pathtrace_flow_result_get_hop_probes_from_element(result.get(), i, &b), KAVU_OK);
            EXPECT_EQ(a, want_from[i]);
            EXPECT_EQ(b, want_from[i]);
        }
    }

    // Refusals: each with its text, the out-parameter untouched.
    element_.answer(make_reply(1, PT_PROF_TYPE_ECHO));
    pathtrace_request_t *seed = make_request(PT_PROF_TYPE_ECHO, 7);
    GraphGuard graph;
    ASSERT_EQ(kavu_pathtrace_execute_request(element, seed, &graph.graph), KAVU_OK);
    kavu_pathtrace_destroy_request(&seed);
    FlowPtr flow = make_flow(ipv4("10.1.0.2", 1), ipv4("10.2.0.2", 2));
    RequestPtr request = make_flow_request(flow.get(), PT_PROF_TYPE_ECHO);
    pathtrace_flow_result_t *raw = nullptr;
    ASSERT_EQ(kavu_pathtrace_execute_flow_request(element, request.get(), &raw), KAVU_OK);
    ResultPtr result(raw);
    // A shallow copy on the stack. Clearing the route pointer in it leaves the real graph whole,
    // and the copy is never freed, so what it shares with the guard's graph is released only once.
    kavu_topology_graph_t no_route = *graph.graph;
    no_route.pt_route_info = nullptr;
    pathtrace_port_state_e state = PT_PORT_STATE_CLOSED;
    uint8_t from = 7;
    pathtrace_flow_result_t *const res = result.get();
    kavu_topology_graph_t *const g = graph.graph;
    // Each row pairs the expected text with the call that should cause it. The lambdas capture by
    // reference, so they may run only while these locals exist. UINT32_MAX is used as an index
    // because adding 1 to it wraps to 0, which would defeat a bounds check written that way.
    const struct {
        const char *text;
        std::function<kavu_status_t()> call;
    } refusals[] = {
        {"Invalid graph handle",
         [&] { return kavu_pathtrace_graph_get_destination_port_state(nullptr, &state); }},
        {"Graph holds no route",
         [&] { return kavu_pathtrace_graph_get_destination_port_state(&no_route, &state); }},
        {"Null state argument", [&] { return kavu_pathtrace_graph_get_destination_port_state(g, nullptr); }},
        {"Invalid result handle",
         [&] { return kavu_pathtrace_flow_result_get_destination_port_state(nullptr, &state); }},
        {"Null state argument",
         [&] { return kavu_pathtrace_flow_result_get_destination_port_state(res, nullptr); }},
        {"Invalid graph handle",
         [&] { return kavu_pathtrace_graph_get_hop_probes_from_element(nullptr, 0, &from); }},
        {"hop index past the last hop",
         [&] { return kavu_pathtrace_graph_get_hop_probes_from_element(g, 1, &from); }},
        {"Null argument", [&] { return kavu_pathtrace_graph_get_hop_probes_from_element(g, 0, nullptr); }},
        {"Invalid result handle",
         [&] { return kavu_pathtrace_flow_result_get_hop_probes_from_element(nullptr, 0, &from); }},
        {"hop index past the last hop",
         [&] { return kavu_pathtrace_flow_result_get_hop_probes_from_element(res, UINT32_MAX, &from); }},
        {"Null argument",
         [&] { return kavu_pathtrace_flow_result_get_hop_probes_from_element(res, 0, nullptr); }},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.text);
        kavu_pl_clear_dynamic_errstr();
        EXPECT_EQ(r.call(), KAVU_ERR_BAD_ARGUMENT);
        EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), r.text);
    }
    // One check after the loop is enough: every refused call that was given these variables had to
    // leave them at their starting values.
    EXPECT_EQ(state, PT_PORT_STATE_CLOSED);
    EXPECT_EQ(from, 7);
}

// Takes failures in the order they can arise: bad arguments, a refusal by the element, an answer
// that cannot be used, and a lost connection. The same marker must survive them all.
TEST_F(FlowExecution, RefusesAsTheSeedsExecutionDoesAndHandsNothingOverOnFailure)
{
    FlowPtr flow = make_flow(ipv6("2001:db8::10", 1), ipv6("2001:db8::20", 2));
    RequestPtr request = make_flow_request(flow.get(), PT_PROF_TYPE_ECHO);
    pathtrace_flow_result_t *const untouched = sentinel<pathtrace_flow_result_t>();
    pathtrace_flow_result_t *result = untouched;

    EXPECT_EQ(kavu_pathtrace_execute_flow_request(element, nullptr, &result), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_execute_flow_request(
                  element, reinterpret_cast<pathtrace_flow_request_t *>(flow.get()), &result),
              KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_execute_flow_request(nullptr, request.get(), &result), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_execute_flow_request(element, request.get(), nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "Null result argument");
    EXPECT_EQ(result, untouched);
    // Shows that the refusals above were decided locally, before anything was sent to the element.
    EXPECT_EQ(element_.call_count(), 0);

    // The element's refusal is the call's status; nothing is handed over.
    element_.fail(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "flow.source: IPv6 is not traced here"));
    // The gRPC status INVALID_ARGUMENT becomes KAVU_ERR_BAD_REQUEST, distinct from the
    // bad-argument status of a local refusal. The element's own message is then looked for inside
    // the IPC error text.
    EXPECT_EQ(kavu_pathtrace_execute_flow_request(element, request.get(), &result), KAVU_ERR_BAD_REQUEST);
    EXPECT_NE(std::string(kavu_util_pl_ipc_last_error()).find("IPv6 is not traced here"), std::string::npos);
    EXPECT_EQ(result, untouched);

    // An answer without a hop's echo is refused as the seed's execution refuses it, never
    // read through.
    wire::TraceResponse reply = make_reply(2, PT_PROF_TYPE_ECHO);
    // Only the echo is removed from the second hop. A wholly empty entry is dropped as a gap, but
    // this one must fail the execution.
    reply.mutable_hops(1)->clear_echo();
    element_.answer(reply);
    pathtrace_request_t *seed = make_request(PT_PROF_TYPE_ECHO, 10);
    kavu_topology_graph_t *graph = graph_sentinel();
    // The status of the older execution is kept and used as the expected value below, so the test
    // holds the two executions to the same status without fixing which one it is.
    const kavu_status_t seed_status = kavu_pathtrace_execute_request(element, seed, &graph);
    kavu_pathtrace_destroy_request(&seed);
    EXPECT_NE(seed_status, KAVU_OK);
    EXPECT_EQ(kavu_pathtrace_execute_flow_request(element, request.get(), &result), seed_status);
    EXPECT_EQ(result, untouched);

    // A disconnected element is refused before the call.
    kavu_network_element_disconnect(element);
    EXPECT_EQ(kavu_pathtrace_execute_flow_request(element, request.get(), &result), KAVU_ERR_NOT_CONNECTED);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "not connected to ne");
    EXPECT_EQ(result, untouched);
}

// Whether an address of either family is the seed's IPv4 socket address: the same bytes, or,
// for an address the element did not send (AF_UNSPEC), the seed's AF_INET 0.0.0.0 port 0.
bool same_ipv4(const sockaddr_storage &either, const sockaddr &seed)
{
    sockaddr_in in{};
    // Both types are 16 bytes long, so the copy takes the whole address and gives typed access to
    // its fields.
    std::memcpy(&in, &seed, sizeof in);
    if (either.ss_family == AF_UNSPEC) {
        return in.sin_family == AF_INET && in.sin_addr.s_addr == 0 && in.sin_port == 0;
    }
    // Compares the first 16 bytes only: family, port, address and padding. An IPv6 address never
    // matches, since its family already differs.
    return std::memcmp(&either, &in, sizeof in) == 0;
}

// Owns an emulator and a connection to it. The destructor's body destroys the connection first,
// and the emulator member goes afterwards, so the client never outlives its server.
struct Emulated {
    std::unique_ptr<em::Emulator> emulator;
    network_element_t *element = nullptr;

    explicit Emulated(const std::string &topology_text = {})
    {
        em::EmulatorOptions options;
        // The clock stands still because tests compare records of separate executions byte for
        // byte, and a moving clock could put different times into them.
        options.fixed_clock = 1700000000;
        options.topology_text = topology_text;
        std::string error;
        emulator = em::Emulator::start(options, &error);
        EXPECT_TRUE(emulator) << error;
        // A constructor cannot end the test that uses it. If the start fails, the element stays
        // null, and each test asserts on that before going further.
        if (emulator) {
            element = connect_element(emulator->target());
        }
    }
    ~Emulated() { kavu_network_element_destroy(&element); }
};

// Builds an older request and a flow from the same specifier, executes both on one emulator, and
// compares route, nodes, addresses and rendered text hop by hop, for each profile in the loop.
TEST(FlowAgainstTheEmulator, AnIPv4FlowGivesTheHopsOfTheSeedsRequest)
{
    Emulated e;
    ASSERT_NE(e.element, nullptr);
    for (int32_t profile = PT_PROF_TYPE_ECHO; profile <= PT_PROF_TYPE_PERFMON; ++profile) {
        SCOPED_TRACE("profile " + std::to_string(profile));
        const sockaddr_in src = ipv4("10.10.1.10", 40000);
        const sockaddr_in dst = ipv4("10.20.10.20", 443);
        pathtrace_path_specifier_t *spec = nullptr;
        ASSERT_EQ(kavu_pathtrace_new_path_spec(sa(src), sa(dst), PT_PROT_TYPE_TCP, &spec), KAVU_OK);
        pathtrace_request_t *seed = nullptr;
        ASSERT_EQ(kavu_pathtrace_new_request(static_cast<pathtrace_profile_type_e>(profile), spec, 30, &seed),
                  KAVU_OK);
        pathtrace_flow_t *converted = nullptr;
        ASSERT_EQ(kavu_pathtrace_new_flow_from_path_spec(spec, &converted), KAVU_OK);
        FlowPtr flow(converted);
        // The specifier is gone before either execution, so the request and the flow must both
        // work from their own copies of its ends.
        kavu_pathtrace_destroy_path_spec(&spec);
        RequestPtr request = make_flow_request(flow.get(), profile, 30);

        GraphGuard graph;
        ASSERT_EQ(kavu_pathtrace_execute_request(e.element, seed, &graph.graph), KAVU_OK);
        pathtrace_flow_result_t *raw = nullptr;
        ASSERT_EQ(kavu_pathtrace_execute_flow_request(e.element, request.get(), &raw), KAVU_OK);
        ResultPtr result(raw);
        kavu_pathtrace_destroy_request(&seed);

        pathtrace_route_t *route = nullptr;
        ASSERT_EQ(kavu_pathtrace_flow_result_get_route(result.get(), &route), KAVU_OK);
        EXPECT_EQ(std::memcmp(route, graph.graph->pt_route_info, sizeof *route), 0);
        // The model sends no probes: the port's state is unknown, no hop's probes left from it.
        pathtrace_port_state_e state = PT_PORT_STATE_OPEN;
        ASSERT_EQ(kavu_pathtrace_flow_result_get_destination_port_state(result.get(), &state), KAVU_OK);
        EXPECT_EQ(state, PT_PORT_STATE_UNKNOWN);
        const auto nodes = nodes_of(graph.graph);
        const auto hops = hops_of(result.get());
        ASSERT_EQ(hops.size(), nodes.size());
        // A floor on the hop count, so that two empty or trivial paths cannot pass as equal.
        ASSERT_GE(hops.size(), 2u);
        for (size_t i = 0; i < hops.size(); ++i) {
            SCOPED_TRACE(i);
            uint8_t from_element = 1;
            ASSERT_EQ(kavu_pathtrace_graph_get_hop_probes_from_element(graph.graph, static_cast<uint32_t>(i),
                                                                       &from_element),
                      KAVU_OK);
            EXPECT_EQ(from_element, 0);
            EXPECT_STREQ(hops[i]->hostname, nodes[i]->hostname);
            EXPECT_EQ(node_digest(hops[i]->node), node_digest(nodes[i]->pt_node_info));
            // The address of either family is the IPv4 address of the seed's echo profile.
            pathtrace_echo_profile_t *echo = nullptr;
            ASSERT_EQ(kavu_pathtrace_node_get_echo_profile(nodes[i]->pt_node_info, &echo), KAVU_OK);
            EXPECT_EQ(hops[i]->reachability_addr.ss_family, AF_INET);
            // Only the length of an IPv4 record is compared, because the field in the older
            // profile ends there.
            EXPECT_EQ(std::memcmp(&hops[i]->reachability_addr, &echo->reachability_addr, sizeof(sockaddr_in)),
                      0);
            // Its echo's text, and the address handed out with it, are the seed's renderer's.
            char seed_address[INET_ADDRSTRLEN] = "", flow_address[INET_ADDRSTRLEN] = "";
            char *seed_text = nullptr, *flow_text = nullptr;
            ASSERT_EQ(
                kavu_pathtrace_echo_profile_to_string(echo, &seed_text, seed_address, sizeof seed_address),
                KAVU_OK);
            ASSERT_EQ(kavu_pathtrace_flow_hop_echo_to_string(hops[i], &flow_text, flow_address,
                                                             sizeof flow_address),
                      KAVU_OK);
            ASSERT_NE(seed_text, nullptr);
            ASSERT_NE(flow_text, nullptr);
            // Compares the whole text buffer, not just up to the terminator, so both renderers
            // must also leave the same bytes after the text.
            EXPECT_EQ(std::memcmp(seed_text, flow_text, KAVU_TOSTRING_BUF), 0) << flow_text;
            EXPECT_STREQ(flow_address, seed_address);
            std::free(seed_text);
            std::free(flow_text);
            if (profile == PT_PROF_TYPE_PERFMON) {
                pathtrace_perfmon_profile_t *perfmon = nullptr;
                ASSERT_EQ(kavu_pathtrace_node_get_perfmon_profile(nodes[i]->pt_node_info, &perfmon), KAVU_OK);
                EXPECT_TRUE(same_ipv4(hops[i]->perfmon_source_addr, perfmon->source_addr));
                EXPECT_TRUE(same_ipv4(hops[i]->perfmon_dest_addr, perfmon->dest_addr));
            } else {
                // Under the other profiles the hop has no perfmon record, and its address fields
                // must read as unset instead of holding leftovers.
                EXPECT_EQ(hops[i]->perfmon_source_addr.ss_family, AF_UNSPEC);
            }
        }
    }
}

// Two dual-stack routers between two subnets of either family.
constexpr const char *kDualStack = R"(name: dual
nodes:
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

// Traces an IPv4 and an IPv6 flow through the same two routers and expects the same host names,
// indexes and ingress interfaces, with only the addresses differing.
TEST(FlowAgainstTheEmulator, AnIPv6FlowCrossesTheRoutersOfItsIPv4Twin)
{
    Emulated e(kDualStack);
    ASSERT_NE(e.element, nullptr);
    for (int32_t profile = PT_PROF_TYPE_ECHO; profile <= PT_PROF_TYPE_PERFMON; ++profile) {
        SCOPED_TRACE("profile " + std::to_string(profile));
        FlowPtr v4 = make_flow(ipv4("10.1.0.10", 40000), ipv4("10.2.0.20", 443), PT_PROT_TYPE_TCP);
        FlowPtr v6 = make_flow(ipv6("2001:db8:1::10", 40000), ipv6("2001:db8:2::20", 443), PT_PROT_TYPE_TCP);
        RequestPtr r4 = make_flow_request(v4.get(), profile, 30);
        RequestPtr r6 = make_flow_request(v6.get(), profile, 30);
        pathtrace_flow_result_t *raw = nullptr;
        ASSERT_EQ(kavu_pathtrace_execute_flow_request(e.element, r4.get(), &raw), KAVU_OK);
        ResultPtr twin(raw);
        // The first result now belongs to twin. Clearing the variable keeps a failed second call
        // from handing the same result to another owner.
        raw = nullptr;
        ASSERT_EQ(kavu_pathtrace_execute_flow_request(e.element, r6.get(), &raw), KAVU_OK)
            << kavu_util_pl_ipc_last_error();
        ResultPtr result(raw);

        const auto hops = hops_of(result.get());
        const auto twins = hops_of(twin.get());
        ASSERT_EQ(hops.size(), 2u);
        ASSERT_EQ(twins.size(), hops.size());
        // Each hop is reached at its ingress interface. The source 2001:db8:1::10 lies in the
        // subnet of eth0 on r1, which gives 2001:db8:1::1; the link from r1 then enters r2 at its
        // eth0, 2001:db8:12::2.
        const char *reached[] = {"[2001:db8:1::1]:0", "[2001:db8:12::2]:0"};
        for (size_t i = 0; i < hops.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_STREQ(hops[i]->hostname, twins[i]->hostname);
            EXPECT_EQ(text_of(hops[i]->reachability_addr), reached[i]);
            uint16_t index = 0, twin_index = 0;
            ASSERT_EQ(kavu_pathtrace_node_get_node_index(hops[i]->node, &index), KAVU_OK);
            ASSERT_EQ(kavu_pathtrace_node_get_node_index(twins[i]->node, &twin_index), KAVU_OK);
            EXPECT_EQ(index, twin_index);
            // The getter takes no length, so the buffer must have ample room for an interface
            // name.
            char ingress[64] = {}, twin_ingress[64] = {};
            pathtrace_echo_profile_t *echo = nullptr, *twin_echo = nullptr;
            ASSERT_EQ(kavu_pathtrace_node_get_echo_profile(hops[i]->node, &echo), KAVU_OK);
            ASSERT_EQ(kavu_pathtrace_node_get_echo_profile(twins[i]->node, &twin_echo), KAVU_OK);
            ASSERT_EQ(kavu_pathtrace_echo_get_ingress_intf_name(echo, ingress), KAVU_OK);
            ASSERT_EQ(kavu_pathtrace_echo_get_ingress_intf_name(twin_echo, twin_ingress), KAVU_OK);
            EXPECT_STREQ(ingress, twin_ingress);
            if (profile == PT_PROF_TYPE_PERFMON) {
                EXPECT_EQ(text_of(hops[i]->perfmon_source_addr), "[2001:db8:1::10]:40000");
                EXPECT_EQ(text_of(hops[i]->perfmon_dest_addr), "[2001:db8:2::20]:443");
            }
        }
        pathtrace_route_t *route = nullptr;
        ASSERT_EQ(kavu_pathtrace_flow_result_get_route(result.get(), &route), KAVU_OK);
        EXPECT_EQ(route->route_status, PT_ROUTE_RC_OK);
    }
}

// What a flow stream's callback saw: each hop's host name and node record, copied then.
struct SeenHops {
    // The three lists grow together, one entry in each per hop, so one index reads the same hop in
    // all of them.
    std::vector<std::string> hostnames;
    std::vector<std::string> nodes;
    std::vector<std::string> addresses;
    size_t stop_after = 0;  // 0: never
};

// The context is the SeenHops object given to the stream call and must live until that call
// returns. Everything is stored as a string of its own, so nothing kept here points into the hop.
int record_flow_hop(void *context, const pathtrace_flow_hop_t *hop)
{
    auto &seen = *static_cast<SeenHops *>(context);
    seen.hostnames.emplace_back(hop->hostname);
    seen.nodes.push_back(node_digest(hop->node));
    seen.addresses.push_back(text_of(hop->reachability_addr));
    // A non-zero return asks the stream to stop. The hop has been recorded by then, so stop_after
    // 1 keeps one hop and stops, while 0 lets the stream run to its end.
    return seen.stop_after != 0 && seen.hostnames.size() >= seen.stop_after ? 1 : 0;
}

// Uses one ordinary execution as the reference, then checks a full stream, a stream stopped by its
// callback, and a stream without a callback.
TEST(FlowAgainstTheEmulator, AStreamGivesEachHopOfTheResultAndStopsWhenAsked)
{
    Emulated e;
    ASSERT_NE(e.element, nullptr);
    FlowPtr flow = make_flow(ipv4("10.10.1.10", 40000), ipv4("10.20.10.20", 443), PT_PROT_TYPE_TCP);
    RequestPtr request = make_flow_request(flow.get(), PT_PROF_TYPE_SYSTEM_CPU, 30);
    pathtrace_flow_result_t *raw = nullptr;
    ASSERT_EQ(kavu_pathtrace_execute_flow_request(e.element, request.get(), &raw), KAVU_OK);
    ResultPtr executed(raw);

    SeenHops seen;
    raw = nullptr;
    ASSERT_EQ(
        kavu_pathtrace_stream_flow_request(e.element, request.get(), record_flow_hop, &seen, nullptr, &raw),
        KAVU_OK)
        << kavu_util_pl_ipc_last_error();
    ResultPtr streamed(raw);
    const auto want = hops_of(executed.get());
    const auto got = hops_of(streamed.get());
    ASSERT_EQ(seen.hostnames.size(), want.size());
    ASSERT_EQ(got.size(), want.size());
    // Each hop is checked twice against the reference: as the callback saw it and as the final
    // result holds it.
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen.hostnames[i], want[i]->hostname);
        EXPECT_EQ(seen.nodes[i], node_digest(want[i]->node));
        EXPECT_EQ(seen.addresses[i], text_of(want[i]->reachability_addr));
        EXPECT_EQ(node_digest(got[i]->node), node_digest(want[i]->node));
    }
    pathtrace_route_t *route = nullptr, *streamed_route = nullptr;
    ASSERT_EQ(kavu_pathtrace_flow_result_get_route(executed.get(), &route), KAVU_OK);
    ASSERT_EQ(kavu_pathtrace_flow_result_get_route(streamed.get(), &streamed_route), KAVU_OK);
    EXPECT_EQ(std::memcmp(route, streamed_route, sizeof *route), 0);

    // Stopped by the callback after the first hop: that hop, and a route in progress.
    SeenHops stopping;
    stopping.stop_after = 1;
    raw = nullptr;
    // Stopping is not a failure: the call succeeds and still hands over a result, which the caller
    // must destroy like any other.
    ASSERT_EQ(kavu_pathtrace_stream_flow_request(e.element, request.get(), record_flow_hop, &stopping,
                                                 nullptr, &raw),
              KAVU_OK);
    ResultPtr stopped(raw);
    ASSERT_EQ(hops_of(stopped.get()).size(), 1u);
    ASSERT_EQ(kavu_pathtrace_flow_result_get_route(stopped.get(), &route), KAVU_OK);
    EXPECT_EQ(route->route_status, PT_ROUTE_RC_PENDING);
    EXPECT_EQ(route->traceroute_status, PT_TR_IN_PROGRESS);

    // Without a callback the call is refused even though a result was asked for, and the marker
    // shows that none was stored.
    pathtrace_flow_result_t *untouched = sentinel<pathtrace_flow_result_t>();
    EXPECT_EQ(
        kavu_pathtrace_stream_flow_request(e.element, request.get(), nullptr, nullptr, nullptr, &untouched),
        KAVU_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "Null callback argument");
    EXPECT_EQ(untouched, sentinel<pathtrace_flow_result_t>());
}

}  // namespace
