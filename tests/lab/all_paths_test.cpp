// kavu-pathtrace --all-paths through a lab's live elements, held against the kernels'
// forwarding. In a network with an equal-cost split of two next hops and one of four, each
// alone and one after the other:
//   - every flow the tool traced took, router by router, the path that the kernels' route
//     lookups give its exact five fields;
//   - the branches found are the branches the kernels give that source and destination over
//     many source ports: none the kernels cannot give, none missed;
//   - every flow is counted once, and the stopping rule ended the enumeration (and when
//     --max-flows ends it first, the tool says so).
// And elements with their default or a small probe budget pace the enumeration's calls
// rather than refusing them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "kavu_emulator.hpp"
#include "kernel_path.hpp"
#include "lab.hpp"
#include "lab_support.hpp"

extern char **environ;

namespace {

namespace em = kavu::emulator;
namespace lab = kavu::lab;
using lab::test::KernelPaths;
using lab::test::LabGuard;
using lab::test::read_text;
using lab::test::run;
using lab::test::write_temp;
using nlohmann::json;

constexpr int kMaxFlows = 256;
constexpr int kKernelPorts = 512;  // source ports the kernels' branches are collected over

// Router a (LAN 10.1.0.0/24) splits over b1..bK toward c (LAN 10.3.0.0/24), which splits over
// d1..dM toward e (LAN 10.2.0.0/24); point-to-point links in 10.0.0.0/24. Routes are left to
// the lab: equal-cost shortest paths, installed as multipath routes.
std::string split_network(int k, int m)
{
    std::map<std::string, std::vector<std::string>> interfaces;
    std::vector<std::string> order, links;
    auto node = [&](const std::string &name) -> std::vector<std::string> & {
        if (interfaces.count(name) == 0) {
            order.push_back(name);
        }
        return interfaces[name];
    };
    int pairs = 0;
    auto connect = [&](const std::string &left, const std::string &right) {
        const int base = 2 * pairs++;
        auto &l = node(left);
        auto &r = node(right);
        const std::string li = "p" + std::to_string(l.size()), ri = "p" + std::to_string(r.size());
        l.push_back("{name: " + li + ", address: 10.0.0." + std::to_string(base) + "/31}");
        r.push_back("{name: " + ri + ", address: 10.0.0." + std::to_string(base + 1) + "/31}");
        links.push_back("{a: " + left + ":" + li + ", b: " + right + ":" + ri + "}");
    };
    node("a").push_back("{name: lan, address: 10.1.0.1/24}");
    for (int i = 1; i <= k; ++i) {
        connect("a", "b" + std::to_string(i));
        connect("b" + std::to_string(i), "c");
    }
    node("c").push_back("{name: lan, address: 10.3.0.1/24}");
    for (int i = 1; i <= m; ++i) {
        connect("c", "d" + std::to_string(i));
        connect("d" + std::to_string(i), "e");
    }
    if (m > 0) {
        node("e").push_back("{name: lan, address: 10.2.0.1/24}");
    }
    std::string text = "name: split\nnodes:\n";
    for (const auto &name : order) {
        text += "  - name: " + name + "\n    interfaces:\n";
        for (const auto &i : interfaces[name]) {
            text += "      - " + i + "\n";
        }
    }
    text += "links:\n";
    for (const auto &l : links) {
        text += "  - " + l + "\n";
    }
    return text;
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// A lab of a split network with live elements, the tool's options for a host in it, and the
// kernels' view of its routers.
class SplitLab {
  public:
    // With live = false the lab starts no elements (the kernels' view alone).
    SplitLab(const std::string &tag, int k, int m, const std::vector<std::string> &up_options,
             bool live = true)
        : file_(write_temp(tag, split_network(k, m))),
          net_(em::load_topology_file(file_)),
          name_(lab::test::unique_lab_name(tag)),
          guard_(KAVU_LAB_BIN, name_)
    {
        std::vector<std::string> argv = {KAVU_LAB_BIN, "up", file_, "--name", name_};
        if (live) {
            argv.insert(argv.end(), {"--element", KAVU_ELEMENT_BIN});
        } else {
            argv.push_back("--no-elements");
        }
        argv.insert(argv.end(), up_options.begin(), up_options.end());
        const auto up = run(argv);
        up_ = up.status == 0 && (!live || lab::read_state(name_).live_elements);
        note_ = up.out;
        if (up_) {
            plan_ = std::make_unique<lab::Plan>(lab::make_plan(*net_, file_, name_));
            kernel_ = std::make_unique<KernelPaths>(*net_, *plan_);
            std::ifstream token(lab::lab_run_dir(name_) + "/token");
            std::getline(token, token_);
        }
    }

    ~SplitLab() { std::remove(file_.c_str()); }
    SplitLab(const SplitLab &) = delete;
    SplitLab &operator=(const SplitLab &) = delete;

    bool up() const { return up_; }
    const std::string &note() const { return note_; }

    struct Result {
        int status = -1;
        std::string out, err;
    };

    // kavu-pathtrace in the namespace of the source's host, with the options kavu-lab gives
    // for it and the lab's token in KAVU_TOKEN; standard output and error apart.
    Result tool(const std::string &source, const std::vector<std::string> &args)
    {
        const auto options = run({KAVU_LAB_BIN, "target", source, "--name", name_, "--tool-options"});
        const lab::State state = lab::read_state(name_);
        const auto *host = lab::find_entry(state, source);
        if (options.status != 0 || host == nullptr) {
            return {-1, "", "kavu-lab target: " + options.out};
        }
        std::vector<std::string> argv = {"ip", "netns", "exec", host->netns, KAVU_PATHTRACE_BIN};
        for (const auto &w : words(options.out)) {
            argv.push_back(w);
        }
        // A loaded machine may be slow to connect: a wait well past the default.
        argv.insert(argv.end(), {"--connect-timeout", "60"});
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string out = testing::TempDir() + "/all-paths-out" + std::to_string(getpid()),
                          err = testing::TempDir() + "/all-paths-err" + std::to_string(getpid());
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char *> c_argv;
        for (auto &a : argv) {
            c_argv.push_back(a.data());
        }
        c_argv.push_back(nullptr);
        // The token reaches the tool through its environment, never its command line.
        std::vector<std::string> env_text = {"KAVU_TOKEN=" + token_};
        for (char **e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("KAVU_TOKEN=", 0) != 0) {
                env_text.emplace_back(*e);
            }
        }
        std::vector<char *> env;
        for (auto &e : env_text) {
            env.push_back(e.data());
        }
        env.push_back(nullptr);
        pid_t pid = 0;
        Result result;
        if (posix_spawnp(&pid, "ip", &files, nullptr, c_argv.data(), env.data()) == 0) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&files);
        result.out = read_text(out);
        result.err = read_text(err);
        std::remove(out.c_str());
        std::remove(err.c_str());
        return result;
    }

    // The routers of the kernels' path of a flow, by name, and the address at which the flow
    // meets each (the destination host left out).
    std::vector<std::pair<std::string, std::string>> kernel_hops(const em::Flow &flow, std::string *error)
    {
        std::vector<std::pair<std::string, std::string>> hops;
        for (const auto &address : kernel_->path(flow, error)) {
            const auto a = em::parse_ipv4(address);
            for (const em::Interface &f : net_->interfaces) {
                if (a && f.address == *a) {
                    hops.emplace_back(net_->nodes[static_cast<size_t>(f.node)].name, address);
                }
            }
        }
        return hops;
    }

    std::vector<std::string> kernel_routers(const em::Flow &flow, std::string *error)
    {
        std::vector<std::string> names;
        for (const auto &hop : kernel_hops(flow, error)) {
            names.push_back(hop.first);
        }
        return names;
    }

    std::vector<std::string> kernel_addresses(const em::Flow &flow, std::string *error)
    {
        std::vector<std::string> addresses;
        for (const auto &hop : kernel_hops(flow, error)) {
            addresses.push_back(hop.second);
        }
        return addresses;
    }

    const std::string &file() const { return file_; }

    // Runs argv in the namespace of a node (or of the host of an address).
    lab::Output exec(const std::string &node, const std::vector<std::string> &argv) const
    {
        std::vector<std::string> all = {KAVU_LAB_BIN, "exec", node, "--name", name_, "--"};
        all.insert(all.end(), argv.begin(), argv.end());
        return run(all);
    }

  private:
    std::string file_;
    std::shared_ptr<const em::Network> net_;
    std::string name_;
    LabGuard guard_;
    bool up_ = false;
    std::string note_, token_;
    std::unique_ptr<lab::Plan> plan_;
    std::unique_ptr<KernelPaths> kernel_;
};

using Edge = std::pair<std::string, std::string>;  // router names; "source" for the source host

std::set<Edge> edges_of(const std::vector<std::string> &routers)
{
    std::set<Edge> edges;
    std::string from = "source";
    for (const auto &r : routers) {
        edges.insert({from, r});
        from = r;
    }
    return edges;
}

struct Enumeration {
    const char *name;
    const char *protocol;
    const char *source;  // ADDRESS:PORT
    const char *destination;
    size_t kernel_paths;  // distinct paths the kernels give (the splits multiplied)
    bool vary_destination_port = false;
};

em::Flow flow_of(const Enumeration &e, uint16_t source_port, uint16_t destination_port)
{
    auto address = [](const std::string &endpoint) {
        return *em::parse_ipv4(endpoint.substr(0, endpoint.find(':')));
    };
    return {address(e.source), address(e.destination), source_port, destination_port,
            static_cast<uint8_t>(std::string(e.protocol) == "tcp" ? 6 : 17)};
}

uint16_t port_of(const std::string &endpoint)
{
    return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.find(':') + 1)));
}

// The tool's enumeration of e through the lab's elements (with the further options given),
// held against the kernels: every flow on the path the kernels give it, the branches found
// the kernels' branches, every flow counted once, and the stopping rule ended it.
void expect_the_kernels_branches(SplitLab &lab, const Enumeration &e, const std::vector<std::string> &options)
{
    // What the kernels can give: their paths for the flow over many values of the varied port.
    std::set<std::vector<std::string>> kernel_paths;
    std::set<Edge> kernel_edges;
    for (int i = 0; i < kKernelPorts; ++i) {
        std::string error;
        const auto port = static_cast<uint16_t>(1024 + i * 97);
        const auto routers =
            lab.kernel_routers(e.vary_destination_port ? flow_of(e, port_of(e.source), port)
                                                       : flow_of(e, port, port_of(e.destination)),
                               &error);
        ASSERT_TRUE(error.empty()) << error;
        kernel_paths.insert(routers);
        const auto edges = edges_of(routers);
        kernel_edges.insert(edges.begin(), edges.end());
    }
    ASSERT_EQ(kernel_paths.size(), e.kernel_paths) << "the lab's routes do not split as the network says";

    const std::string source = e.source;
    std::vector<std::string> args = {"--all-paths", "--format", "json", "--protocol", e.protocol};
    args.insert(args.end(), {"--vary", e.vary_destination_port ? "dst-port" : "src-port"});
    args.insert(args.end(), {"--max-flows", std::to_string(kMaxFlows), "--timeout", "120"});
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {e.source, e.destination});
    const auto r = lab.tool(source.substr(0, source.find(':')), args);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "") << "no note when the stopping rule held";
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    std::vector<std::string> names;
    for (const auto &n : doc["nodes"]) {
        names.push_back(n["hostname"]);
    }
    const auto &flows = doc["flows"];
    std::set<uint16_t> ports;
    std::set<Edge> found;
    std::map<std::vector<std::string>, int> on_path;
    for (const auto &f : flows) {
        const uint16_t sport = f["source_port"], dport = f["destination_port"];
        ASSERT_EQ(f["status_value"], 0) << f.dump();
        const uint16_t varied = e.vary_destination_port ? dport : sport;
        EXPECT_TRUE(ports.insert(varied).second) << "port " << varied << " traced twice";
        std::vector<std::string> routers;
        for (const auto &id : doc["paths"][f["path"].get<size_t>()]["nodes"]) {
            routers.push_back(names[id.get<size_t>()]);
        }
        std::string error;
        const auto kernel = lab.kernel_routers(flow_of(e, sport, dport), &error);
        EXPECT_EQ(routers, kernel) << "ports " << sport << " -> " << dport << " " << error;
        // Each router at the address that this flow meets it by.
        EXPECT_EQ(doc["paths"][f["path"].get<size_t>()]["addresses"].get<std::vector<std::string>>(),
                  lab.kernel_addresses(flow_of(e, sport, dport), &error))
            << "ports " << sport << " -> " << dport;
        const auto edges = edges_of(routers);
        found.insert(edges.begin(), edges.end());
        on_path[routers] += 1;
    }
    EXPECT_EQ(found, kernel_edges);
    // Each flow counted once: on its path, on the source's edges, at each router it crossed.
    std::map<std::string, int> into;
    int from_source = 0;
    for (const auto &edge : doc["edges"]) {
        const int count = edge["flows"];
        into[names[edge["to"].get<size_t>()]] += count;
        from_source += edge["from"] == "source" ? count : 0;
    }
    EXPECT_EQ(from_source, static_cast<int>(flows.size()));
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(doc["nodes"][i]["flows"], into[names[i]]) << names[i];
    }
    for (const auto &p : doc["paths"]) {
        std::vector<std::string> routers;
        for (const auto &id : p["nodes"]) {
            routers.push_back(names[id.get<size_t>()]);
        }
        EXPECT_EQ(p["flows"], on_path[routers]) << p.dump();
    }
    EXPECT_LT(flows.size(), static_cast<size_t>(kMaxFlows)) << "the stopping rule did not stop it";
}

TEST(LabAllPaths, TheBranchesFoundAreTheKernels)
{
    // Four traces at once, and elements that serve twice that (an element also serves the
    // calls of the elements before it on each path, and a call that ends is not always gone
    // before the next comes on a loaded machine), with a probe budget that four traces at
    // once never spend (a trace sends up to a dozen probes; the elements' default budget is
    // for one user tracing now and then): this test holds the branches, not the budget.
    SplitLab lab("ap", 2, 4, {"--probes-per-second", "10000", "--max-traces", "8"});
    ASSERT_TRUE(lab.up()) << lab.note();
    const Enumeration cases[] = {
        {"2-way", "tcp", "10.1.0.10:40000", "10.3.0.20:443", 2},
        {"4-way", "udp", "10.3.0.10:41000", "10.2.0.20:53", 4},
        {"2-way then 4-way", "tcp", "10.1.0.10:42000", "10.2.0.20:80", 8},
        {"2-way then 4-way, destination port varied", "udp", "10.1.0.10:43000", "10.2.0.20:5000", 8, true},
    };
    for (const Enumeration &e : cases) {
        SCOPED_TRACE(e.name);
        expect_the_kernels_branches(lab, e, {"--concurrency", "4"});
    }
    // Ended by --max-flows before c has the 21 flows that four next routers need: what was
    // found is printed, and said to be short of the stopping rule.
    const auto cut =
        lab.tool("10.1.0.10", {"--all-paths", "--max-flows", "8", "10.1.0.10:42000", "10.2.0.20:80"});
    EXPECT_EQ(cut.status, 0) << cut.err << cut.out;
    EXPECT_NE(cut.out.find("over 8 flows"), std::string::npos) << cut.out;
    EXPECT_NE(cut.out.find("ended before the stopping rule held"), std::string::npos) << cut.out;
    EXPECT_NE(cut.err.find("a branch may be missing"), std::string::npos) << cut.err;
}

// The model's enumeration (kavu-pathtrace --topology, the same file) against the kernels of
// the lab: the model hashes flows with a function of its own, so which port takes which
// branch differs, but the branches are the kernels', all of them, each router listed at the
// address a flow on that branch meets it by.
TEST(LabAllPaths, TheModelFindsTheKernelsBranches)
{
    SplitLab lab("apmodel", 2, 4, {}, false);
    ASSERT_TRUE(lab.up()) << lab.note();
    const Enumeration cases[] = {
        {"2-way then 4-way", "tcp", "10.1.0.10:42000", "10.2.0.20:80", 8},
        {"2-way then 4-way, destination port varied", "udp", "10.1.0.10:43000", "10.2.0.20:5000", 8, true},
    };
    for (const Enumeration &e : cases) {
        SCOPED_TRACE(e.name);
        // The kernels' branches, each with the addresses its flows meet.
        std::map<std::vector<std::string>, std::vector<std::string>> kernel;
        for (int i = 0; i < kKernelPorts; ++i) {
            std::string error;
            const auto port = static_cast<uint16_t>(1024 + i * 97);
            const em::Flow flow = e.vary_destination_port ? flow_of(e, port_of(e.source), port)
                                                          : flow_of(e, port, port_of(e.destination));
            kernel[lab.kernel_routers(flow, &error)] = lab.kernel_addresses(flow, &error);
            ASSERT_TRUE(error.empty()) << error;
        }
        ASSERT_EQ(kernel.size(), e.kernel_paths);

        const auto r = run({KAVU_PATHTRACE_BIN, "--topology", lab.file(), "--clock", "fixed:0", "--all-paths",
                            "--format", "json", "--protocol", e.protocol, "--vary",
                            e.vary_destination_port ? "dst-port" : "src-port", e.source, e.destination});
        ASSERT_EQ(r.status, 0) << r.out;
        const json doc = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        std::vector<std::string> names;
        for (const auto &n : doc["nodes"]) {
            names.push_back(n["hostname"]);
        }
        std::map<std::vector<std::string>, std::vector<std::string>> found;
        for (const auto &p : doc["paths"]) {
            std::vector<std::string> routers;
            for (const auto &id : p["nodes"]) {
                routers.push_back(names[id.get<size_t>()]);
            }
            found[routers] = p["addresses"].get<std::vector<std::string>>();
        }
        EXPECT_EQ(found, kernel);
    }
}

// An IPv6 flow's enumeration through the live elements with the performance monitor: every
// router of the split keeps the monitored flow's IPv6 ends (the node records hold IPv4 ones
// alone). The routers track and count connections, and the source host sends a datagram from
// each port the enumeration may vary, so that every router has the flows it monitors.
TEST(LabAllPaths, AnIpv6EnumerationKeepsTheMonitoredFlowsEnds)
{
    SplitLab lab("apperf6", 2, 0, {"--probes-per-second", "10000", "--max-traces", "8"});
    ASSERT_TRUE(lab.up()) << lab.note();
    const std::string source = lab::lab_ipv6(*em::parse_ipv4("10.1.0.10")).to_string();
    // The destination host's own address: it answers a UDP probe to another address of its
    // subnet from its own.
    const std::string destination = lab::lab_ipv6(*em::parse_ipv4("10.3.0.254")).to_string();
    for (const char *router : {"a", "b1", "b2", "c"}) {
        const auto counted =
            lab.exec(router, {"sh", "-c", "echo 1 > /proc/sys/net/netfilter/nf_conntrack_acct"});
        ASSERT_EQ(counted.status, 0) << counted.out;
        const auto tracked = lab.exec(router, {"nft",
                                               "add table inet kavu_ct; add chain inet kavu_ct forward "
                                               "{ type filter hook forward priority 0; }; "
                                               "add rule inet kavu_ct forward ct state new counter"});
        ASSERT_EQ(tracked.status, 0) << tracked.out;
    }
    const char *const send =
        "import socket, sys\n"
        "for port in range(40000, 40256):\n"
        "    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
        "    s.bind((sys.argv[1], port))\n"
        "    s.sendto(b'kavu', (sys.argv[2], 443))\n"
        "    s.close()\n";
    const auto sent = lab.exec("10.1.0.10", {"python3", "-c", send, source, destination});
    ASSERT_EQ(sent.status, 0) << sent.out;
    const auto r =
        lab.tool("10.1.0.10", {"--all-paths", "--profile", "perfmon", "--protocol", "udp", "--format", "json",
                               "--concurrency", "4", "[" + source + "]:40000", "[" + destination + "]:443"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    std::set<std::string> routers;
    for (const auto &node : doc["nodes"]) {
        routers.insert(node.value("hostname", ""));
        const json &profile = node["hop"]["profile"];
        ASSERT_TRUE(profile.is_object()) << node.dump();
        EXPECT_EQ(profile.value("source_addr", json()), source) << node.dump();
        EXPECT_EQ(profile.value("dest_addr", json()), destination) << node.dump();
        EXPECT_EQ(profile.value("dest_port", json()), 443) << node.dump();
    }
    EXPECT_EQ(routers, (std::set<std::string>{"a", "b1", "b2", "c"}));
}

// Elements with their default budget (four traces at once, 100 probes a second) and the
// tool with its default concurrency (eight calls at once): the calls over the four wait their
// turn, and every branch is found.
TEST(LabAllPaths, ElementsWithTheirDefaultBudgetGiveEveryBranch)
{
    SplitLab lab("apdefault", 2, 0, {});
    ASSERT_TRUE(lab.up()) << lab.note();
    expect_the_kernels_branches(lab, {"2-way", "tcp", "10.1.0.10:40000", "10.3.0.20:443", 2}, {});
}

// An element with a budget of ten probes a second (a trace here sends eight, and reserves
// one for each of its 29 TTLs) paces the enumeration instead of refusing its calls: every
// branch is found, every flow answered.
TEST(LabAllPaths, AnElementWithASmallBudgetPacesTheEnumeration)
{
    SplitLab lab("apbudget", 2, 0, {"--probes-per-second", "10"});
    ASSERT_TRUE(lab.up()) << lab.note();
    expect_the_kernels_branches(lab, {"2-way", "tcp", "10.1.0.10:40000", "10.3.0.20:443", 2}, {});
}

}  // namespace
