// Cost per hop of an IPv6 trace against an IPv4 trace through the flows of either family
// (pathtrace_flow.h), with the call answered in process as in kavu_bench_hops: each trace
// serializes its request, decodes the reply as from the wire, builds the flow result and
// releases it. The two families' replies are alike but for their addresses (every hop's
// reachability address, and a performance monitor's ends, IPv6 text in the one and IPv4 text
// in the other). The four traces of an iteration (either family, 1 and 255 hops) run one
// after the other, so that a change of the machine's load falls on both families alike.
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "pathtrace_flow.h"

namespace {

using namespace kavu::bench;

// Goal: an IPv6 trace costs at most 10 % more per hop than an IPv4 trace.
constexpr double kGoalRatio = 1.10;

constexpr int kFew = 1, kMany = 255;

// The reply of reply_of() with IPv6 addresses in place of IPv4 ones.
wire::TraceResponse ipv6_reply_of(int hops, int profile)
{
    wire::TraceResponse reply = reply_of(hops, profile);
    for (int i = 0; i < reply.hops_size(); ++i) {
        wire::Hop *hop = reply.mutable_hops(i);
        auto *reach = hop->mutable_echo()->mutable_reachability_address();
        reach->set_family(wire::ADDRESS_FAMILY_IPV6);
        reach->set_address("2001:db8:0:" + std::to_string(i % 64 + 1) + "::1");
        if (hop->has_perfmon()) {
            hop->mutable_perfmon()->mutable_source()->set_family(wire::ADDRESS_FAMILY_IPV6);
            hop->mutable_perfmon()->mutable_source()->set_address("2001:db8:1::10");
            hop->mutable_perfmon()->mutable_destination()->set_family(wire::ADDRESS_FAMILY_IPV6);
            hop->mutable_perfmon()->mutable_destination()->set_address("2001:db8:2::20");
        }
    }
    return reply;
}

pathtrace_flow_request_t *flow_request(int family, int profile)
{
    sockaddr_storage src{}, dst{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto &s = reinterpret_cast<sockaddr_in6 &>(src);
        auto &d = reinterpret_cast<sockaddr_in6 &>(dst);
        s.sin6_family = d.sin6_family = AF_INET6;
        s.sin6_port = htons(80);
        d.sin6_port = htons(443);
        inet_pton(AF_INET6, "2001:db8:1::10", &s.sin6_addr);
        inet_pton(AF_INET6, "2001:db8:2::20", &d.sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        const sockaddr_in s = ipv4("192.168.1.10", 80), d = ipv4("192.168.2.20", 443);
        std::memcpy(&src, &s, sizeof s);
        std::memcpy(&dst, &d, sizeof d);
        length = sizeof(sockaddr_in);
    }
    pathtrace_flow_t *flow = nullptr;
    pathtrace_flow_request_t *request = nullptr;
    if (kavu_pathtrace_new_flow(reinterpret_cast<const sockaddr *>(&src), length,
                                reinterpret_cast<const sockaddr *>(&dst), length, PT_PROT_TYPE_UDP,
                                &flow) != KAVU_OK ||
        kavu_pathtrace_new_flow_request(static_cast<pathtrace_profile_type_e>(profile), flow, 5, &request) !=
            KAVU_OK) {
        die("cannot make a flow request");
    }
    kavu_pathtrace_destroy_flow(&flow);
    return request;
}

// One family's two traces: a reply of few hops and one of many, each answered in process.
struct Side {
    std::unique_ptr<InprocElement> few, many;
    pathtrace_flow_request_t *request = nullptr;
    double few_ns = 0, many_ns = 0;

    Side(int family, int profile)
        : few(std::make_unique<InprocElement>(family == AF_INET6 ? ipv6_reply_of(kFew, profile)
                                                                 : reply_of(kFew, profile))),
          many(std::make_unique<InprocElement>(family == AF_INET6 ? ipv6_reply_of(kMany, profile)
                                                                  : reply_of(kMany, profile))),
          request(flow_request(family, profile))
    {
    }
    ~Side() { kavu_pathtrace_destroy_flow_request(&request); }
    Side(const Side &) = delete;
    Side &operator=(const Side &) = delete;

    // Traces through element; the time it took, or a negative value when it failed.
    double trace(network_element_t *element) const
    {
        const auto start = std::chrono::steady_clock::now();
        pathtrace_flow_result_t *result = nullptr;
        if (kavu_pathtrace_execute_flow_request(element, request, &result) != KAVU_OK) {
            return -1;
        }
        kavu_pathtrace_flow_result_destroy(&result);
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    double per_hop(double iterations) const { return (many_ns - few_ns) / iterations / (kMany - kFew); }
};

struct Case {
    std::unique_ptr<Side> v4, v6;
};

void bench_families(benchmark::State &state, Case *c)
{
    Side *sides[] = {c->v4.get(), c->v6.get()};
    for (Side *side : sides) {
        side->few_ns = side->many_ns = 0;
    }
    for (auto _ : state) {
        for (Side *side : sides) {
            const double few = side->trace(side->few->element());
            const double many = side->trace(side->many->element());
            if (few < 0 || many < 0) {
                state.SkipWithError("a flow trace failed");
                return;
            }
            side->few_ns += few;
            side->many_ns += many;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["v4_ns_per_hop"] = c->v4->per_hop(n);
    state.counters["v6_ns_per_hop"] = c->v6->per_hop(n);
}

std::string name_of(const ProfileKind &profile)
{
    return std::string("flow_families/") + profile.name;
}

}  // namespace

int main(int argc, char **argv)
{
    Program program("IPv6 against IPv4 per hop through the flows of either family, call answered in process",
                    &argc, argv);
    std::vector<std::unique_ptr<Case>> cases;
    for (const ProfileKind &profile : kProfiles) {
        auto c = std::make_unique<Case>();
        c->v4 = std::make_unique<Side>(AF_INET, profile.type);
        c->v6 = std::make_unique<Side>(AF_INET6, profile.type);
        Case *raw = c.get();
        median_of(
            benchmark::RegisterBenchmark(name_of(profile).c_str(),
                                         [raw](benchmark::State &state) { bench_families(state, raw); }),
            3, 0.3);
        cases.push_back(std::move(c));
    }

    return program.run([&](const Results &results, Summary &summary) {
        summary.line(
            "ns per hop = (time of 255 hops - time of 1 hop) / 254, the families' traces interleaved; "
            "medians of 3 runs");
        for (const ProfileKind &profile : kProfiles) {
            const std::string name = name_of(profile);
            const double v4 = results.counter(name, "v4_ns_per_hop");
            const double v6 = results.counter(name, "v6_ns_per_hop");
            summary.section(std::string(profile.name) + " profile");
            summary.figure("IPv4 per hop", v4, "ns", 0);
            summary.figure("IPv6 per hop", v6, "ns", 0);
            summary.against_goal("IPv6 / IPv4 per hop", v4 > 0 && v6 >= 0 ? v6 / v4 : -1, "", 3, kGoalRatio,
                                 true);
        }
    });
}
