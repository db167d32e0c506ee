// The model held against the kernel: for a network, a lab of it, and a few hundred flows
// chosen at random with a fixed seed (TCP and UDP, many across equal-cost splits):
//   - Debian's traceroute from the source host's namespace, with the flow's five fields,
//     sees the path that the kernels' route lookups give, router by router;
//   - the emulator loaded with the same file gives that path exactly where the flow crosses
//     no equal-cost split, and one of the paths the kernels take over many source ports where
//     it does (the two hash functions differ).
// Every disagreement names the flow and both hop lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "kavu_emulator.hpp"
#include "kernel_path.hpp"
#include "lab.hpp"
#include "lab_support.hpp"

namespace {

namespace em = kavu::emulator;
namespace lab = kavu::lab;
using lab::test::HopList;
using lab::test::KernelPaths;
using lab::test::LabGuard;
using lab::test::run;
using lab::test::text_of;

constexpr int kFlowsPerNetwork = 100;
constexpr int kSourcePorts = 512;  // source ports tried for the kernel's paths of a flow
constexpr unsigned kParallel = 8;  // traceroutes at once
// Every flow, and its IPv6 twin, also goes through the live elements, 8 at once, in a lab whose
// elements serve 16 traces at once with a probe budget that such a run never spends: the test
// holds the paths, not the budget.
constexpr unsigned kLiveParallel = 8;

// A fixed, portable sequence (splitmix64): the same flows on every machine.
struct Random {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

std::string flow_text(const em::Flow &f)
{
    return std::string(f.protocol == 6 ? "tcp " : "udp ") + em::format_ipv4(f.source) + ":" +
           std::to_string(f.source_port) + " -> " + em::format_ipv4(f.destination) + ":" +
           std::to_string(f.destination_port);
}

// Any address of a host's subnet but its network and broadcast addresses and the router's.
uint32_t host_address(const lab::Namespace &host, const em::Network &net, Random &random)
{
    if (host.subnet.length >= 31) {
        return host.host_address;
    }
    const uint32_t size = 1U << (32 - host.subnet.length);
    for (;;) {
        const uint32_t a = host.subnet.address + 1 + random.below(size - 2);
        const bool router = std::any_of(net.interfaces.begin(), net.interfaces.end(),
                                        [&](const em::Interface &f) { return f.address == a; });
        if (!router) {
            return a;
        }
    }
}

// Mostly host to host across the network; some to a router's address; some to a host on the
// source's own subnet.
std::vector<em::Flow> make_flows(const em::Network &net, const lab::Plan &plan, uint64_t seed)
{
    std::vector<const lab::Namespace *> hosts;
    for (const auto &ns : plan.namespaces) {
        if (ns.host) {
            hosts.push_back(&ns);
        }
    }
    Random random{seed};
    std::vector<em::Flow> flows;
    std::set<uint16_t> ports;
    while (flows.size() < static_cast<size_t>(kFlowsPerNetwork)) {
        em::Flow f;
        const lab::Namespace &from = *hosts[random.below(static_cast<uint32_t>(hosts.size()))];
        f.source = host_address(from, net, random);
        const uint32_t kind = random.below(10);
        if (kind == 0) {
            f.destination =
                net.interfaces[random.below(static_cast<uint32_t>(net.interfaces.size()))].address;
        } else if (kind == 1 && from.subnet.length < 30) {
            f.destination = host_address(from, net, random);
        } else {
            const lab::Namespace *to = hosts[random.below(static_cast<uint32_t>(hosts.size()))];
            if (to == &from) {
                continue;
            }
            f.destination = host_address(*to, net, random);
        }
        if (f.destination == f.source) {
            continue;
        }
        // Source ports differ between flows, so that parallel traceroutes never share one.
        do {
            f.source_port = static_cast<uint16_t>(20000 + random.below(40000));
        } while (!ports.insert(f.source_port).second);
        f.destination_port = static_cast<uint16_t>(1 + random.below(65535));
        f.protocol = random.below(2) == 0 ? 6 : 17;
        flows.push_back(f);
    }
    return flows;
}

// What the model says traceroute sees: each hop's ingress address, the destination last;
// a hop that owns the destination answers as the destination. A path that ends before the
// router owning the destination address lacks that last line.
HopList model_hops(const em::Network &net, const em::Flow &flow, const em::Path &path)
{
    HopList hops;
    auto owns = [&](int node) {
        return std::any_of(net.nodes[static_cast<size_t>(node)].interfaces.begin(),
                           net.nodes[static_cast<size_t>(node)].interfaces.end(), [&](int f) {
                               return net.interfaces[static_cast<size_t>(f)].address == flow.destination;
                           });
    };
    for (const em::Hop &h : path.hops) {
        if (owns(h.node)) {
            hops.push_back(em::format_ipv4(flow.destination));
        } else {
            const int answering =
                h.ingress >= 0 ? h.ingress : net.nodes[static_cast<size_t>(h.node)].interfaces.front();
            hops.push_back(em::format_ipv4(net.interfaces[static_cast<size_t>(answering)].address));
        }
    }
    const bool router_address =
        std::any_of(net.interfaces.begin(), net.interfaces.end(),
                    [&](const em::Interface &f) { return f.address == flow.destination; });
    if (path.outcome == em::Outcome::reached &&
        (path.hops.empty() || (!owns(path.hops.back().node) && !router_address))) {
        hops.push_back(em::format_ipv4(flow.destination));
    }
    return hops;
}

// Debian's traceroute with the flow's five fields, waiting wait_s seconds for a reply; with
// ipv6, traceroute -6 of the flow's IPv6 twin.
std::vector<std::string> traceroute_argv(const em::Flow &f, int first_ttl, int max_ttl, bool ipv6 = false,
                                         int wait_s = 5)
{
    const auto text = [ipv6](uint32_t a) { return ipv6 ? lab::lab_ipv6(a).to_string() : em::format_ipv4(a); };
    return lab::test::traceroute_command(
        {ipv6 ? "-6" : "-4", "-n", "-q", "1", "-w", std::to_string(wait_s), "-N", "32", "-f",
         std::to_string(first_ttl), "-m", std::to_string(max_ttl), f.protocol == 6 ? "-T" : "-U", "-p",
         std::to_string(f.destination_port), "--sport=" + std::to_string(f.source_port), "-s", text(f.source),
         text(f.destination)});
}

// The address of each line of traceroute's output ("*" when no reply came).
HopList parse_traceroute(const std::string &out)
{
    HopList hops;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        int ttl = 0;
        std::string address;
        if (words >> ttl >> address) {
            hops.push_back(address);
        }
    }
    return hops;
}

// The namespace of the host whose subnet holds an address.
std::string host_netns(const lab::Plan &plan, uint32_t address)
{
    for (const auto &ns : plan.namespaces) {
        if (ns.host && ns.subnet.contains(address)) {
            return ns.name;
        }
    }
    return {};
}

void run_in_parallel(size_t count, unsigned threads, const std::function<void(size_t)> &work)
{
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < threads; ++w) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) {
                work(i);
            }
        });
    }
    for (auto &t : workers) {
        t.join();
    }
}

// The hop addresses kavu-pathtrace reports for a flow (with ipv6, for its IPv6 twin), run in
// the source's host namespace and asking the lab's element on the router of the source's
// subnet; a failure as one entry.
HopList live_hops(const lab::Plan &plan, const em::Flow &f, const std::string &run_dir, bool ipv6 = false)
{
    const auto endpoint = [ipv6](uint32_t a, uint16_t port) {
        return (ipv6 ? "[" + lab::lab_ipv6(a).to_string() + "]" : em::format_ipv4(a)) + ":" +
               std::to_string(port);
    };
    uint32_t gateway = 0;
    for (const auto &ns : plan.namespaces) {
        if (ns.host && ns.subnet.contains(f.source)) {
            gateway = ns.gateway;
        }
    }
    const auto out = lab::run_captured(
        {KAVU_PATHTRACE_BIN, "--element", em::format_ipv4(gateway) + ":" + std::to_string(lab::kElementPort),
         "--tls-ca", run_dir + "/ca.pem", "--tls-server-name", "kavu-element", "--format", "json",
         "--timeout", "120", "--connect-timeout", "60", "--protocol", f.protocol == 6 ? "tcp" : "udp",
         endpoint(f.source, f.source_port), endpoint(f.destination, f.destination_port)},
        host_netns(plan, f.source));
    const auto doc = nlohmann::json::parse(out.out, nullptr, false);
    if (doc.is_discarded() || !doc.contains("nodes")) {
        return {"(kavu-pathtrace failed: " + out.out + ")"};
    }
    HopList hops;
    for (const auto &n : doc["nodes"]) {
        const auto &address = n["echo"]["reachability_addr"];
        hops.push_back(address.is_string() ? address.get<std::string>() : "*");  // a silent hop
    }
    return hops;
}

struct Case {
    const char *name;
    std::vector<std::string> generator;  // kavu-gen-network arguments; empty: examples/campus.yaml
    uint64_t seed;
    bool link_local_next_hops = false;  // IPv6 routes via the next routers' link-local addresses
};

// The file of a case: the example, or a generated one removed with it.
struct Topology {
    std::string path;
    std::unique_ptr<lab::test::TempFile> generated;
};

Topology topology_file(const Case &c)
{
    if (c.generator.empty()) {
        return {KAVU_EXAMPLES_DIR "/campus.yaml", nullptr};
    }
    std::vector<std::string> argv = {KAVU_GEN_BIN};
    argv.insert(argv.end(), c.generator.begin(), c.generator.end());
    auto file = std::make_unique<lab::test::TempFile>(std::string("oracle-") + c.name, run(argv).out);
    const std::string path = file->path;
    return {path, std::move(file)};
}

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

class Oracle : public testing::TestWithParam<Case> {};

TEST_P(Oracle, ModelKernelAndTracerouteAgree)
{
    const Case &c = GetParam();
    const Topology topology = topology_file(c);
    const std::string &file = topology.path;
    const auto net = em::load_topology_file(file);
    const std::string name = lab::test::unique_lab_name(std::string("or") + c.name);
    LabGuard guard(KAVU_LAB_BIN, name);
    // Live elements in the routers once kavu-element has its live backend.
    const auto up = run({KAVU_LAB_BIN, "up", file, "--name", name, "--element", KAVU_ELEMENT_BIN,
                         "--probes-per-second", "10000", "--max-traces", "16"});
    ASSERT_EQ(up.status, 0) << up.out;
    const lab::Plan plan = lab::make_plan(*net, file, name);
    KernelPaths kernel(*net, plan);
    const auto flows = make_flows(*net, plan, c.seed);
    const bool live = lab::read_state(name).live_elements;
    std::vector<HopList> reported(flows.size());
    if (live) {
        std::ifstream token(lab::lab_run_dir(name) + "/token");
        std::string line;
        std::getline(token, line);
        setenv("KAVU_TOKEN", line.c_str(), 1);  // inherited by the tool, never on its command line
        run_in_parallel(flows.size(), kLiveParallel,
                        [&](size_t i) { reported[i] = live_hops(plan, flows[i], lab::lab_run_dir(name)); });
    }

    std::vector<HopList> traced(flows.size());
    run_in_parallel(flows.size(), kParallel, [&](size_t i) {
        traced[i] = parse_traceroute(
            lab::run_captured(traceroute_argv(flows[i], 1, 30), host_netns(plan, flows[i].source)).out);
    });

    std::vector<std::string> failures;
    int split = 0;
    for (size_t i = 0; i < flows.size(); ++i) {
        const em::Flow &f = flows[i];
        std::string error;
        const HopList kernel_hops = kernel.path(f, &error);
        if (!error.empty()) {
            failures.push_back(flow_text(f) + ": the kernel's path " + text_of(kernel_hops) + " " + error);
            continue;
        }
        if (traced[i] != kernel_hops) {
            failures.push_back(flow_text(f) + ": traceroute " + text_of(traced[i]) + " kernel " +
                               text_of(kernel_hops));
        }
        // The routers the flow crosses, as the tool reports them through the live elements
        // (a last hop that is the destination's router may be listed or not).
        const HopList transit(traced[i].begin(), traced[i].end() - (traced[i].empty() ? 0 : 1));
        if (live && !transit.empty()) {
            const HopList &r = reported[i];
            const bool same = (r.size() == transit.size() || r.size() == transit.size() + 1) &&
                              std::equal(transit.begin(), transit.end(), r.begin());
            if (!same) {
                failures.push_back(flow_text(f) + ": kavu-pathtrace " + text_of(r) + " traceroute " +
                                   text_of(traced[i]));
            }
        }
        std::set<HopList> paths = {kernel_hops};
        em::Flow other = f;
        for (int k = 0; k < kSourcePorts; ++k) {
            other.source_port = static_cast<uint16_t>(1024 + k * 97);
            paths.insert(kernel.path(other, &error));
        }
        const HopList model = model_hops(*net, f, em::trace(*net, f));
        if (paths.size() == 1) {
            if (model != kernel_hops) {
                failures.push_back(flow_text(f) + ": model " + text_of(model) + " kernel " +
                                   text_of(kernel_hops));
            }
        } else {
            ++split;
            if (paths.count(model) == 0) {
                std::string all;
                for (const auto &p : paths) {
                    all += " " + text_of(p);
                }
                failures.push_back(flow_text(f) + ": model " + text_of(model) +
                                   " is none of the kernel's paths" + all);
            }
        }
    }
    for (const auto &line : failures) {
        ADD_FAILURE() << c.name << ": " << line;
    }
    // The networks are chosen so that many flows cross equal-cost splits.
    EXPECT_GT(split, c.generator.empty() ? kFlowsPerNetwork / 10 : kFlowsPerNetwork / 3) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Networks, Oracle,
                         testing::Values(Case{"campus", {}, 1}, Case{"fattree", {"fat-tree", "4"}, 2},
                                         Case{"grid", {"grid", "4", "4"}, 3}),
                         [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The file's text with each IPv4 address's lab twin as the interface's IPv6 address
// (address6 of a map, or the word after the address in the short form), so that the model's
// IPv6 side is the lab's.
std::string dual_stack(const std::string &text)
{
    static const std::regex address(R"((address: |[\[,] *[A-Za-z][\w./-]* )(\d+\.\d+\.\d+\.\d+)/(\d+))");
    std::string out;
    auto at = text.cbegin();
    for (std::sregex_iterator m(text.begin(), text.end(), address), end; m != end; ++m) {
        const auto &match = *m;
        out.append(at, match[0].first);
        const std::string twin = lab::lab_ipv6(*em::parse_ipv4(match[2].str())).to_string() + "/" +
                                 std::to_string(96 + std::stoi(match[3].str()));
        out += match[0].str() + (match[1].str() == "address: " ? ", address6: " : " ") + twin;
        at = match[0].second;
    }
    out.append(at, text.cend());
    return out;
}

// What the model says traceroute -6 sees: each hop's address ("*" for a silent one), the
// destination last when a host past the last hop has it.
HopList model_hops6(const em::Network &net, const em::Flow6 &flow, const em::Path6 &path)
{
    HopList hops;
    for (const em::Hop6 &h : path.hops) {
        hops.push_back(h.heard ? h.address.to_string() : "*");
    }
    const bool router_address =
        std::any_of(net.interfaces6.begin(), net.interfaces6.end(),
                    [&](const em::Interface6 &f) { return f.address == flow.destination; });
    if (path.outcome == em::Outcome::reached &&
        (hops.empty() || hops.back() != flow.destination.to_string()) && !router_address) {
        hops.push_back(flow.destination.to_string());
    }
    return hops;
}

// The lab's IPv6: for the same networks and flows, each flow's IPv6 twin (lab_ipv6 of both
// addresses, the same ports and protocol). traceroute -6 from the source host, with the
// flow's five fields, sees the path that the kernels' IPv6 route lookups give, router by
// router; the live elements report those routers; the emulator, loaded with the file made
// dual-stack with the same twins, gives that path exactly, equal-cost choices included (its
// IPv6 hash is the kernel's); and where the IPv4 flow crosses no equal-cost split, its twin
// crosses the same routers (the lab gives both families the same routes).
class Oracle6 : public testing::TestWithParam<Case> {};

TEST_P(Oracle6, TracerouteAndTheKernelAgreeForIpv6Twins)
{
    const Case &c = GetParam();
    const Topology topology = topology_file(c);
    std::ifstream in(topology.path);
    const lab::test::TempFile dual(std::string("oracle6-") + c.name,
                                   dual_stack(std::string((std::istreambuf_iterator<char>(in)), {})));
    const std::string &file = dual.path;
    const auto net = em::load_topology_file(file);
    ASSERT_EQ(net->interfaces6.size(), net->interfaces.size());
    for (size_t f = 0; f < net->interfaces.size(); ++f) {
        ASSERT_EQ(net->interfaces6[f].address, lab::lab_ipv6(net->interfaces[f].address)) << f;
    }
    const std::string name = lab::test::unique_lab_name(std::string("o6") + c.name);
    LabGuard guard(KAVU_LAB_BIN, name);
    std::vector<std::string> argv = {KAVU_LAB_BIN,     "up",           file,
                                     "--name",         name,           "--element",
                                     KAVU_ELEMENT_BIN, "--no-delays",  "--probes-per-second",
                                     "10000",          "--max-traces", "16"};
    if (c.link_local_next_hops) {
        argv.push_back("--link-local-next-hops");
    }
    const auto up = run(argv);
    ASSERT_EQ(up.status, 0) << up.out;
    const lab::Plan plan = lab::make_plan(*net, file, name, {.link_faults = false});
    KernelPaths kernel(*net, plan);
    if (c.link_local_next_hops) {
        const auto routes = lab::run_captured({"ip", "-6", "route", "show"}, plan.namespaces.front().name);
        ASSERT_NE(routes.out.find(" via fe80::"), std::string::npos) << routes.out;
    }
    // A host answers a UDP probe to another address of its subnet from its own IPv6 address
    // (not from the one probed): UDP flows to a host go to its own address.
    auto flows = make_flows(*net, plan, c.seed);
    for (em::Flow &f : flows) {
        for (const auto &ns : plan.namespaces) {
            if (f.protocol == 17 && ns.host && ns.subnet.contains(f.destination) && ns.host_address != 0) {
                f.destination = ns.host_address;
            }
        }
    }
    // Every flow through the live elements as well.
    const bool live = lab::read_state(name).live_elements;
    ASSERT_TRUE(live) << "the lab started no live elements: " << up.out;
    std::vector<HopList> reported(flows.size());
    if (live) {
        std::ifstream token(lab::lab_run_dir(name) + "/token");
        std::string line;
        std::getline(token, line);
        setenv("KAVU_TOKEN", line.c_str(), 1);
        run_in_parallel(flows.size(), kLiveParallel, [&](size_t i) {
            reported[i] = live_hops(plan, flows[i], lab::lab_run_dir(name), true);
        });
    }
    std::vector<HopList> traced(flows.size());
    run_in_parallel(flows.size(), kParallel, [&](size_t i) {
        traced[i] = parse_traceroute(
            lab::run_captured(traceroute_argv(flows[i], 1, 30, true), host_netns(plan, flows[i].source)).out);
    });
    const auto twin = [](const HopList &hops) {
        HopList out;
        for (const auto &h : hops) {
            const auto a = em::parse_ipv4(h);
            out.push_back(a ? lab::lab_ipv6(*a).to_string() : h);
        }
        return out;
    };
    // traceroute -6 -U sends each probe from a UDP socket of its own, and the kernel keeps a
    // sending socket's (random) hash on the packet through the lab's veths, which policy 1
    // takes over the five fields: its UDP probes cross an equal-cost split each on a branch of
    // its own. So a UDP flow is held against traceroute -6 where it crosses no split; a TCP
    // flow (raw packets, as the live element's probes) everywhere.
    int split = 0, held = 0, reported_live = 0;
    for (size_t i = 0; i < flows.size(); ++i) {
        const em::Flow &f = flows[i];
        SCOPED_TRACE(flow_text(f) + " as IPv6");
        std::string error;
        const HopList kernel6 = kernel.path(f, &error, true);
        ASSERT_TRUE(error.empty()) << "the kernel's IPv6 path " << text_of(kernel6) << " " << error;
        std::set<HopList> paths4;
        em::Flow other = f;
        for (int k = 0; k < 64 && paths4.size() < 2; ++k) {
            other.source_port = static_cast<uint16_t>(1024 + k * 97);
            paths4.insert(kernel.path(other, &error));
        }
        const bool splits = paths4.size() > 1;
        split += splits ? 1 : 0;
        if (f.protocol == 6 || !splits) {
            ++held;
            EXPECT_EQ(traced[i], kernel6)
                << "traceroute -6 " << text_of(traced[i]) << " kernel " << text_of(kernel6);
        }
        if (!splits) {
            EXPECT_EQ(twin(*paths4.begin()), kernel6) << "the IPv4 flow's routers";
        }
        const em::Flow6 f6{lab::lab_ipv6(f.source),
                           lab::lab_ipv6(f.destination),
                           f.source_port,
                           f.destination_port,
                           f.protocol,
                           0};
        const HopList model = model_hops6(*net, f6, em::trace(*net, f6));
        EXPECT_EQ(model, kernel6) << "model " << text_of(model) << " kernel " << text_of(kernel6);
        // The routers the flow crosses, as the tool reports them through the live elements
        // (whose probes are raw packets with the flow's five fields, TCP and UDP alike; a last
        // hop that is the destination's router may be listed or not).
        const HopList transit(kernel6.begin(), kernel6.end() - (kernel6.empty() ? 0 : 1));
        if (live && !transit.empty()) {
            ++reported_live;
            const HopList &r = reported[i];
            EXPECT_TRUE((r.size() == transit.size() || r.size() == transit.size() + 1) &&
                        std::equal(transit.begin(), transit.end(), r.begin()))
                << "kavu-pathtrace " << text_of(r) << " kernel " << text_of(kernel6);
        }
    }
    EXPECT_GT(split, flows.size() / 10) << "few flows cross an equal-cost split";
    EXPECT_GT(held, flows.size() / 2);
    EXPECT_GT(reported_live, kFlowsPerNetwork / 2);
}

INSTANTIATE_TEST_SUITE_P(Networks, Oracle6,
                         testing::Values(Case{"campus", {}, 1}, Case{"fattree", {"fat-tree", "4"}, 2},
                                         Case{"campus_ll", {}, 1, true}),
                         [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

}  // namespace

namespace {

// A probe whose TTL equals the number of routers on the path expires at the last router (the
// kernel counts down there too, before it delivers to the host); one more reaches the host.
// The model, loaded with that TTL as initial_ttl, says the same.
TEST(OracleTtl, TheLastRouterCountsTheTtlDown)
{
    const std::string file = KAVU_EXAMPLES_DIR "/campus.yaml";
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto net = em::load_topology_text(text, file);
    const std::string name = lab::test::unique_lab_name("ttl");
    LabGuard guard(KAVU_LAB_BIN, name);
    const auto up = run({KAVU_LAB_BIN, "up", file, "--name", name, "--no-elements"});
    ASSERT_EQ(up.status, 0) << up.out;
    const lab::Plan plan = lab::make_plan(*net, file, name);
    KernelPaths kernel(*net, plan);
    const em::Flow flows[] = {
        {*em::parse_ipv4("10.10.1.10"), *em::parse_ipv4("10.20.10.20"), 40000, 443, 6},
        {*em::parse_ipv4("10.20.10.7"), *em::parse_ipv4("10.10.99.42"), 51000, 53, 17},
    };
    for (const em::Flow &f : flows) {
        SCOPED_TRACE(flow_text(f));
        std::string error;
        const HopList path = kernel.path(f, &error);
        ASSERT_TRUE(error.empty()) << error;
        const int routers = static_cast<int>(path.size()) - 1;
        for (const int ttl : {routers, routers + 1}) {
            const auto traced = parse_traceroute(
                lab::run_captured(traceroute_argv(f, ttl, ttl), host_netns(plan, f.source)).out);
            std::string with_ttl = text;
            with_ttl.replace(text.find("initial_ttl: 64"), 15, "initial_ttl: " + std::to_string(ttl));
            const em::Path model = em::trace(*em::load_topology_text(with_ttl, file), f);
            const bool expires = ttl == routers;
            // traceroute with first and last TTL equal prints that one hop.
            ASSERT_EQ(traced.size(), 1U) << ttl;
            EXPECT_EQ(traced[0], expires ? path[static_cast<size_t>(routers - 1)] : path.back()) << ttl;
            EXPECT_EQ(model.outcome, expires ? em::Outcome::ttl_expired : em::Outcome::reached) << ttl;
            EXPECT_EQ(model.hops.size(), static_cast<size_t>(routers)) << ttl;
        }
    }
}

}  // namespace

namespace {

// Equal-cost choices that do not polarise: over 250 cross-pod flows of a k = 4 fat tree (the
// model alone), every core router carries flows, in shares close to a quarter each.
TEST(ModelSpread, CrossPodFlowsOfAFatTreeUseEveryCore)
{
    const Topology topology = topology_file(Case{"spread", {"fat-tree", "4"}, 0});
    const auto net = em::load_topology_file(topology.path);
    std::vector<uint32_t> lans;  // the /24 of each edge router, in the order of the pods
    for (const auto &f : net->interfaces) {
        if (f.subnet.length == 24) {
            lans.push_back(f.subnet.address);
        }
    }
    ASSERT_EQ(lans.size(), 8U);  // 2 edge routers in each of 4 pods
    Random random{7};
    std::map<std::string, int> cores;
    constexpr int kFlows = 250;
    for (int n = 0; n < kFlows;) {
        const uint32_t a = random.below(8), b = random.below(8);
        if (a / 2 == b / 2) {
            continue;  // same pod: no core on the way
        }
        const em::Flow f{lans[a] + 2 + random.below(250), lans[b] + 2 + random.below(250),
                         static_cast<uint16_t>(1024 + random.below(60000)), 443, 6};
        const em::Path path = em::trace(*net, f);
        ASSERT_EQ(path.outcome, em::Outcome::reached) << flow_text(f);
        for (const em::Hop &h : path.hops) {
            const std::string &node = net->nodes[static_cast<size_t>(h.node)].name;
            if (node.rfind("core-", 0) == 0) {
                ++cores[node];
            }
        }
        ++n;
    }
    ASSERT_EQ(cores.size(), 4U);
    for (const auto &[core, flows] : cores) {
        EXPECT_NEAR(flows, kFlows / 4, 25) << core;  // about 3.6 standard deviations
    }
}

}  // namespace

namespace {

// A small network drawn from a seed: 5 to 8 routers joined by a random tree and a few more
// links of cost 1 or 2 (now and then a second link between two routers), a LAN on most
// routers, an address of its own on some, and on about a third of them routes listed at random
// (a default, a LAN, the whole 10/8; by one next hop, two, or a router's name) instead of
// computed ones, so that flows meet loops, routers without a route and replies without a way
// back.
std::string random_network(uint64_t seed)
{
    Random random{seed};
    const uint32_t routers = 5 + random.below(4);
    std::vector<std::vector<std::string>> interfaces(routers);
    std::vector<std::vector<std::string>> neighbours(routers);  // far-end addresses
    std::vector<std::string> links;
    std::set<std::pair<uint32_t, uint32_t>> joined;
    uint32_t next_link = 0;
    // parallel: a second link between two routers is welcome (a route by the far router's
    // name then has both).
    auto join = [&](uint32_t a, uint32_t b, bool parallel) {
        if (a == b || (!joined.insert({std::min(a, b), std::max(a, b)}).second && !parallel)) {
            return;
        }
        const std::string left =
            "10.0." + std::to_string(next_link / 128) + "." + std::to_string(2 * (next_link % 128));
        const std::string right =
            "10.0." + std::to_string(next_link / 128) + "." + std::to_string(2 * (next_link % 128) + 1);
        ++next_link;
        const std::string li = "p" + std::to_string(interfaces[a].size());
        const std::string ri = "p" + std::to_string(interfaces[b].size());
        interfaces[a].push_back(li + " " + left + "/31");
        interfaces[b].push_back(ri + " " + right + "/31");
        neighbours[a].push_back(random.below(4) == 0 ? "r" + std::to_string(b) : right);
        neighbours[b].push_back(random.below(4) == 0 ? "r" + std::to_string(a) : left);
        links.push_back("r" + std::to_string(a) + ":" + li + " r" + std::to_string(b) + ":" + ri + " 0 " +
                        std::to_string(1 + random.below(2)));
    };
    for (uint32_t r = 1; r < routers; ++r) {
        join(r, random.below(r), false);
    }
    for (uint32_t extra = 2 + random.below(3); extra > 0; --extra) {
        join(random.below(routers), random.below(routers), random.below(3) == 0);
    }
    std::vector<std::string> lans;
    for (uint32_t r = 0; r < routers; ++r) {
        if (r < 2 || random.below(4) != 0) {
            lans.push_back("10." + std::to_string(10 + r) + ".0.0/24");
            interfaces[r].push_back("lan 10." + std::to_string(10 + r) + ".0.1/24");
        }
        if (random.below(4) == 0) {
            interfaces[r].push_back("lo0 10.9.0." + std::to_string(r + 1) + "/32");  // a router's own
        }
    }
    std::string text = "name: random" + std::to_string(seed) + "\ninitial_ttl: 64\nnodes:\n";
    for (uint32_t r = 0; r < routers; ++r) {
        text += "  - name: r" + std::to_string(r) + "\n    interfaces: [";
        for (size_t i = 0; i < interfaces[r].size(); ++i) {
            text += (i == 0 ? "" : ", ") + interfaces[r][i];
        }
        text += "]\n";
        if (random.below(3) == 0) {
            text += "    routes:\n";
            std::set<std::string> prefixes;
            for (uint32_t k = 1 + random.below(3); k > 0; --k) {
                const uint32_t kind = random.below(4);
                const std::string prefix = kind == 0 ? "0.0.0.0/0"
                                           : kind == 1
                                               ? "10.0.0.0/8"
                                               : lans[random.below(static_cast<uint32_t>(lans.size()))];
                if (!prefixes.insert(prefix).second) {
                    continue;
                }
                const auto &n = neighbours[r];
                std::set<std::string> via = {n[random.below(static_cast<uint32_t>(n.size()))]};
                if (n.size() > 1 && random.below(3) == 0) {
                    via.insert(n[random.below(static_cast<uint32_t>(n.size()))]);
                }
                text += "      - {prefix: " + prefix + ", via: [";
                for (auto v = via.begin(); v != via.end(); ++v) {
                    text += (v == via.begin() ? "" : ", ") + *v;
                }
                text += "]}\n";
            }
        }
    }
    text += "links:\n";
    for (const auto &l : links) {
        text += "  - " + l + "\n";
    }
    return text;
}

using End = KernelPaths::End;

// A hop list with how it ended, as one text ("..." is the walk of a loop).
std::string with_end(const HopList &hops, End end)
{
    static const char *const names[] = {"", " (no route)", " (loop)", " (stopped)"};
    return text_of(hops) + names[static_cast<int>(end)];
}

End end_of(em::Outcome outcome)
{
    switch (outcome) {
        case em::Outcome::no_route:
            return End::no_route;
        case em::Outcome::loop:
            return End::loop;
        case em::Outcome::reached:
        case em::Outcome::unanswered:
            return End::reached;
        default:
            return End::other;
    }
}

// For random networks the model is held against the kernels' forwarding (the path, and how it
// ends: reached, no route or a loop) and, where the flow crosses no equal-cost split, against
// traceroute hop by hop, silent hops included.
TEST(OracleRandom, ModelFollowsTheKernelOnRandomNetworks)
{
    // Seeds whose networks each caught the model out once (a router's own packets leaving by
    // the interface of their source, among equal-cost next hops).
    int loops = 0, no_routes = 0, silent = 0;
    for (const uint64_t seed : {1, 5, 8, 11}) {
        const std::string text = random_network(seed);
        const lab::test::TempFile file("oracle-random", text);
        const auto net = em::load_topology_file(file.path);
        const std::string name = lab::test::unique_lab_name("orr" + std::to_string(seed) + "_");
        LabGuard guard(KAVU_LAB_BIN, name);
        const auto up = run({KAVU_LAB_BIN, "up", file.path, "--name", name, "--no-elements"});
        ASSERT_EQ(up.status, 0) << up.out << text;
        const lab::Plan plan = lab::make_plan(*net, file.path, name);
        KernelPaths kernel(*net, plan);
        auto flows = make_flows(*net, plan, seed);
        flows.resize(40);
        Random pick{seed};
        for (size_t i = 0; i < flows.size(); i += 5) {  // some from a router's own address
            const auto &fi = net->interfaces[pick.below(static_cast<uint32_t>(net->interfaces.size()))];
            if (fi.address != flows[i].destination) {
                flows[i].source = fi.address;
            }
        }
        auto netns_of = [&](uint32_t source) {
            for (const auto &fi : net->interfaces) {
                if (fi.address == source) {
                    for (const auto &ns : plan.namespaces) {
                        if (!ns.host && ns.node == fi.node) {
                            return ns.name;
                        }
                    }
                }
            }
            return host_netns(plan, source);
        };
        std::vector<HopList> traced(flows.size());
        // A loop shows within one more hop than there are routers.
        const int max_ttl = static_cast<int>(net->nodes.size()) + 2;
        run_in_parallel(flows.size(), static_cast<unsigned>(flows.size()), [&](size_t i) {
            traced[i] = parse_traceroute(
                lab::run_captured(traceroute_argv(flows[i], 1, max_ttl, false, 1), netns_of(flows[i].source))
                    .out);
        });
        std::vector<std::string> failures;
        for (size_t i = 0; i < flows.size(); ++i) {
            const em::Flow &f = flows[i];
            std::string error;
            End end = End::other;
            const HopList kernel_hops = kernel.path(f, &error, false, &end);
            std::set<std::string> paths = {with_end(kernel_hops, end)};
            em::Flow other = f;
            for (int k = 0; k < kSourcePorts / 4; ++k) {
                other.source_port = static_cast<uint16_t>(1024 + k * 389);
                End e = End::other;
                const HopList hops = kernel.path(other, &error, false, &e);
                paths.insert(with_end(hops, e));
            }
            const em::Path path = em::trace(*net, f);
            em::Path delivered = path;  // an unanswered destination is reached all the same
            if (path.outcome == em::Outcome::unanswered) {
                delivered.outcome = em::Outcome::reached;
            }
            const HopList model = model_hops(*net, f, delivered);
            const std::string model_text = with_end(model, end_of(path.outcome));
            loops += path.outcome == em::Outcome::loop;
            no_routes += path.outcome == em::Outcome::no_route;
            silent +=
                std::any_of(path.hops.begin(), path.hops.end(), [](const em::Hop &h) { return !h.heard; });
            if (paths.count(model_text) == 0) {
                std::string all;
                for (const auto &p : paths) {
                    all += " " + p;
                }
                failures.push_back(flow_text(f) + ": model " + model_text + ", the kernel's paths" + all);
                continue;
            }
            if (paths.size() > 1) {
                continue;
            }
            // One path: traceroute's lines and the model's, hop by hop. A hop is heard when the
            // kernels bring its reply back to the source; where their equal-cost choices on the
            // way back give either fate (the model's hash is not the kernel's), either will do.
            // A loop's or a silent end's lines go on past the model's.
            std::vector<int> fates;
            for (const em::Hop &h : path.hops) {
                // Back at a router that sent the flow from its own address, the kernel drops it.
                const bool sender = std::any_of(
                    net->interfaces.begin(), net->interfaces.end(),
                    [&](const em::Interface &fi) { return fi.node == h.node && fi.address == f.source; });
                fates.push_back(sender ? 2 : kernel.reply_fates(h.node, -1, h.address, f.source));
            }
            if (model.size() > path.hops.size()) {
                // A host's answer, from its router's subnet; one on the sender's own subnet
                // needs no router.
                fates.push_back(path.hops.empty()
                                    ? 1
                                    : kernel.reply_fates(path.hops.back().node, path.hops.back().egress,
                                                         f.destination, f.source));
            }
            HopList seen = model;
            for (size_t h = 0; h < seen.size(); ++h) {
                const bool heard =
                    h < path.hops.size() ? path.hops[h].heard : path.outcome == em::Outcome::reached;
                seen[h] = heard ? seen[h] : "*";
            }
            auto allowed = [&](size_t h, const std::string &line) {
                return line == model[h] ? (fates[h] & 1) != 0 : line == "*" && (fates[h] & 2) != 0;
            };
            bool agree = traced[i].size() >= seen.size();
            for (size_t h = 0; h < seen.size() && agree; ++h) {
                agree = allowed(h, seen[h]) && h < traced[i].size() && allowed(h, traced[i][h]);
            }
            const bool ends_there =
                (path.outcome == em::Outcome::reached || path.outcome == em::Outcome::no_route) &&
                !seen.empty() && fates.back() == 1;
            if (!agree || (ends_there && traced[i].size() != seen.size())) {
                std::string why;
                for (int fate : fates) {
                    why += fate == 1 ? " heard" : fate == 2 ? " silent" : " either";
                }
                failures.push_back(flow_text(f) + ": model " + text_of(seen) + " (" +
                                   std::to_string(static_cast<int>(path.outcome)) + "), traceroute " +
                                   text_of(traced[i]) + ", the kernels' replies:" + why);
            }
        }
        for (const auto &line : failures) {
            ADD_FAILURE() << "network " << seed << ": " << line;
        }
        if (!failures.empty()) {
            ADD_FAILURE() << "network " << seed << ":\n" << text;
        }
    }
    // The networks hold every way a flow can end badly.
    EXPECT_GE(loops, 10);
    EXPECT_GE(no_routes, 10);
    EXPECT_GE(silent, 10);
}

}  // namespace
