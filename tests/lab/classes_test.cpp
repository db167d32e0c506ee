// The model and the live elements held against Debian's traceroute where a real network
// differs most from a naive model, one small network per case:
//   - the router that owns the destination answers from the destination address;
//   - a flow from a router's own address starts at the next router;
//   - an address of a listed subnet that no host holds ends at its router in host
//     unreachable (!H);
//   - a hop whose reply has no route back to the source stays silent;
//   - an IPv6-only network: its hops, its destination routers and its listed hosts as above.
// Each flow is traced by traceroute from the source's namespace, by kavu-pathtrace with the
// file's model, and by kavu-lab trace through the lab's live elements; every hop address,
// silent hops and whether the destination was reached must agree. A case that the model or
// the live element does not follow yet is skipped with what it waits for; KAVU_LAB_WAITING=1
// runs it all the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "kavu_emulator.hpp"
#include "lab.hpp"
#include "lab_support.hpp"

namespace {

namespace lab = kavu::lab;
using lab::test::LabGuard;
using lab::test::run;
using Output = kavu::lab::Output;

// a (LAN 10.1.0.0/24) - b - c (LAN 10.2.0.0/24) on point-to-point /31s.
const char *const kLine = R"(name: destination-router
nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, e1 10.0.0.0/31]
  - name: b
    interfaces: [e0 10.0.0.1/31, e1 10.0.0.2/31]
  - name: c
    interfaces: [e0 10.0.0.3/31, lan 10.2.0.1/24]
links:
  - {a: a:e1, b: b:e0}
  - {a: b:e1, b: c:e0}
)";

// The same line, but c's LAN lists its hosts.
const char *const kListedHosts = R"(name: listed-hosts
nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, e1 10.0.0.0/31]
  - name: b
    interfaces: [e0 10.0.0.1/31, e1 10.0.0.2/31]
  - name: c
    interfaces:
      - {name: e0, address: 10.0.0.3/31}
      - {name: lan, address: 10.2.0.1/24, hosts: [10.2.0.10, 10.2.0.20-10.2.0.29]}
links:
  - {a: a:e1, b: b:e0}
  - {a: b:e1, b: c:e0}
)";

// A ring a - b - c - d - a whose static routes send 10.1.0.0/24 -> 10.2.0.0/24 by b and the
// way back by d: b has no route to 10.1.0.0/24 at all, so it cannot answer a probe from there.
const char *const kNoWayBack = R"(name: no-way-back
nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, e1 10.0.0.0/31, e2 10.0.0.7/31]
    routes:
      - {prefix: 10.2.0.0/24, via: b}
  - name: b
    interfaces: [e0 10.0.0.1/31, e1 10.0.0.2/31]
    routes:
      - {prefix: 10.2.0.0/24, via: c}
  - name: c
    interfaces: [e0 10.0.0.3/31, e1 10.0.0.4/31, lan 10.2.0.1/24]
    routes:
      - {prefix: 10.1.0.0/24, via: d}
  - name: d
    interfaces: [e0 10.0.0.5/31, e1 10.0.0.6/31]
    routes:
      - {prefix: 10.1.0.0/24, via: a}
      - {prefix: 10.2.0.0/24, via: c}
links:
  - {a: a:e1, b: b:e0}
  - {a: b:e1, b: c:e0}
  - {a: c:e1, b: d:e0}
  - {a: d:e1, b: a:e2}
)";

// An IPv6-only line a (LAN 2001:db8:1::/64) - b - c, whose LAN lists its hosts: no IPv4 at all.
const char *const kIpv6Only = R"(name: ipv6-only
nodes:
  - name: a
    interfaces: [lan 2001:db8:1::1/64, e1 2001:db8:ab::a/64]
  - name: b
    interfaces: [e0 2001:db8:ab::b/64, e1 2001:db8:bc::b/64]
  - name: c
    interfaces:
      - e0 2001:db8:bc::c/64
      - {name: lan, address6: "2001:db8:2::1/64", hosts6: ["2001:db8:2::10", "2001:db8:2::20-2001:db8:2::29"]}
links:
  - {a: a:e1, b: b:e0}
  - {a: b:e1, b: c:e0}
)";

struct Flow {
    const char *source, *destination;  // ADDRESS:PORT, [IPV6]:PORT
    const char *protocol;
};

struct Case {
    const char *name;
    const char *topology;
    std::vector<Flow> flows;
    // What the model and the live elements still lack for this case ("" once they follow the
    // kernel): the test is skipped with that reason, unless KAVU_LAB_WAITING=1 asks for it.
    const char *model_waits_for = "";
    const char *live_waits_for = "";
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

std::string address_of(const std::string &endpoint)
{
    const std::string address = endpoint.substr(0, endpoint.rfind(':'));
    return address.front() == '[' ? address.substr(1, address.size() - 2) : address;
}

std::string port_of(const std::string &endpoint)
{
    return endpoint.substr(endpoint.rfind(':') + 1);
}

// What a trace saw: the address of each hop ("*" for a silent one), the destination last when
// it was reached.
struct Seen {
    std::vector<std::string> hops;
    bool reached = false;
    std::string raw;  // the program's output, for a failure's message
};

std::string text_of(const Seen &s)
{
    std::string text;
    for (const auto &h : s.hops) {
        text += (text.empty() ? "" : " ") + h;
    }
    return "[" + text + "]" + (s.reached ? " reached" : " not reached");
}

Seen traceroute(const std::string &lab_name, const Flow &f)
{
    const auto out = run(lab::test::traceroute_command(
        lab_name, address_of(f.source),
        {"-n", "-q", "1", "-w", "5", "-m", "8", std::string(f.protocol) == "tcp" ? "-T" : "-U", "-p",
         port_of(f.destination), "--sport=" + port_of(f.source), "-s", address_of(f.source),
         address_of(f.destination)}));
    Seen seen;
    seen.raw = out.out;
    auto lines = lab::test::parse_traceroute_lines(out.out);
    // A router that cannot deliver answers host unreachable (!H) to the probe after the one
    // that expired there: it is one hop, not reached.
    if (lines.size() >= 2 && !lines.back().marks.empty() &&
        lines.back().address == lines[lines.size() - 2].address) {
        lines.pop_back();
    }
    for (const auto &l : lines) {
        seen.hops.push_back(l.address);
    }
    seen.reached =
        !lines.empty() && lines.back().address == address_of(f.destination) && lines.back().marks.empty();
    return seen;
}

// The hops of kavu-pathtrace's JSON document; the destination added when the route says it
// was reached and the last hop is not the destination's own router answering for it.
Seen from_tool(const Output &out, const Flow &f)
{
    Seen seen;
    seen.raw = out.out;
    const auto doc = nlohmann::json::parse(out.out, nullptr, false);
    if (doc.is_discarded() || !doc.contains("nodes")) {
        seen.hops = {"(no document)"};
        return seen;
    }
    for (const auto &n : doc["nodes"]) {
        const auto &a = n["echo"]["reachability_addr"];
        seen.hops.push_back(a.is_string() && a != "0.0.0.0" && a != "::" ? a.get<std::string>() : "*");
    }
    seen.reached = doc["route"]["route_status"] == "OK" && doc["route"]["traceroute_status"] == "COMPLETE";
    if (seen.reached && (seen.hops.empty() || seen.hops.back() != address_of(f.destination))) {
        seen.hops.push_back(address_of(f.destination));
    }
    return seen;
}

class Classes : public testing::TestWithParam<Case> {
  protected:
    // The lab of the case, and traceroute's view of each flow (traced at once: a host
    // unreachable takes the kernel's three ARP tries).
    void prepare()
    {
        const Case &c = GetParam();
        file_ = lab::test::write_temp(std::string("class-") + c.name, c.topology);
        name_ = lab::test::unique_lab_name(std::string("cl") + c.name).substr(0, 24);
        guard_ = std::make_unique<LabGuard>(KAVU_LAB_BIN, name_);
        const auto up = run({KAVU_LAB_BIN, "up", file_, "--name", name_, "--element", KAVU_ELEMENT_BIN});
        ASSERT_EQ(up.status, 0) << up.out;
        traced_.resize(c.flows.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < c.flows.size(); ++i) {
            threads.emplace_back([this, &c, i] { traced_[i] = traceroute(name_, c.flows[i]); });
        }
        for (auto &t : threads) {
            t.join();
        }
    }

    void TearDown() override
    {
        guard_.reset();
        if (!file_.empty()) {
            std::remove(file_.c_str());
        }
    }

    // Every flow as `trace` sees it, held against traceroute.
    void expect_traceroutes_hops(const char *what, const std::function<Output(const Flow &)> &trace)
    {
        const Case &c = GetParam();
        for (size_t i = 0; i < c.flows.size(); ++i) {
            const Flow &f = c.flows[i];
            const Seen seen = from_tool(trace(f), f);
            EXPECT_EQ(text_of(seen), text_of(traced_[i])) << what << ", " << f.protocol << " " << f.source
                                                          << " -> " << f.destination << "\ntraceroute:\n"
                                                          << traced_[i].raw << what << ":\n"
                                                          << seen.raw;
        }
    }

    std::string file_, name_;
    std::unique_ptr<LabGuard> guard_;
    std::vector<Seen> traced_;
};

TEST_P(Classes, TheModelGivesTraceroutesHops)
{
    if (lab::test::waiting_for(GetParam().model_waits_for)) {
        GTEST_SKIP() << "waits for the model: " << GetParam().model_waits_for;
    }
    ASSERT_NO_FATAL_FAILURE(prepare());
    expect_traceroutes_hops("the model", [this](const Flow &f) {
        return run({KAVU_PATHTRACE_BIN, "--topology", file_, "--clock", "fixed:0", "--format", "json",
                    "--protocol", f.protocol, f.source, f.destination});
    });
}

TEST_P(Classes, TheLiveElementsGiveTraceroutesHops)
{
    if (lab::test::waiting_for(GetParam().live_waits_for)) {
        GTEST_SKIP() << "waits for the live element: " << GetParam().live_waits_for;
    }
    ASSERT_NO_FATAL_FAILURE(prepare());
    expect_traceroutes_hops("the live elements", [this](const Flow &f) {
        return run({KAVU_LAB_BIN, "trace", name_, f.source, f.destination, "--format", "json", "--timeout",
                    "120", "--connect-timeout", "60", "--protocol", f.protocol});
    });
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, Classes,
    testing::Values(
        // To each address of b and c, from a's LAN: the owner answers as the destination.
        Case{"destination",
             kLine,
             {{"10.1.0.10:40000", "10.0.0.1:443", "tcp"},
              {"10.1.0.10:40001", "10.0.0.2:443", "tcp"},
              {"10.1.0.10:40002", "10.0.0.3:33434", "udp"},
              {"10.1.0.10:40003", "10.2.0.1:33434", "udp"}}},
        // From b's and c's own addresses: the first hop is the next router.
        Case{"router_source",
             kLine,
             {{"10.0.0.1:40000", "10.2.0.10:443", "tcp"},
              {"10.0.0.2:40001", "10.2.0.10:33434", "udp"},
              {"10.2.0.1:40002", "10.1.0.10:443", "tcp"}}},
        // Listed hosts are reached; any other address of their subnet is host unreachable.
        Case{"no_host",
             kListedHosts,
             {{"10.1.0.10:40000", "10.2.0.10:443", "tcp"},
              {"10.1.0.10:40001", "10.2.0.25:33434", "udp"},
              {"10.1.0.10:40002", "10.2.0.30:443", "tcp"},
              {"10.1.0.10:40003", "10.2.0.200:33434", "udp"}}},
        // b has no way back to the source: silent, while the hops after it answer.
        Case{"no_way_back",
             kNoWayBack,
             {{"10.1.0.10:40000", "10.2.0.10:443", "tcp"}, {"10.1.0.10:40001", "10.2.0.20:33434", "udp"}}},
        // IPv6 alone: listed hosts reached, another address of their subnet host unreachable (the
        // kernel's address unreachable once neighbour discovery fails), a router's address
        // answered by its owner.
        Case{"ipv6_only",
             kIpv6Only,
             {{"[2001:db8:1::10]:40000", "[2001:db8:2::10]:443", "tcp"},
              {"[2001:db8:1::10]:40001", "[2001:db8:2::25]:33434", "udp"},
              {"[2001:db8:1::10]:40002", "[2001:db8:2::30]:443", "tcp"},
              {"[2001:db8:1::10]:40003", "[2001:db8:bc::c]:443", "tcp"}}}),
    [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

}  // namespace
