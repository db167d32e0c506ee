// kavu-lab as a user runs it: a lab up and down leaves nothing behind, files it cannot build
// are refused before anything is made, and a test killed part way leaves nothing either.
#include "lab.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "kavu_emulator.hpp"
#include "lab_support.hpp"

namespace {

namespace em = kavu::emulator;
namespace lab = kavu::lab;
using lab::test::LabGuard;
using lab::test::read_text;
using lab::test::run;
using lab::test::unique_lab_name;
using lab::test::write_temp;

const std::string kLab = KAVU_LAB_BIN;
const std::string kCampus = KAVU_EXAMPLES_DIR "/campus.yaml";

// A process that runs (not gone, not a zombie waiting for its parent to reap it).
bool running(int pid)
{
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool lab_gone(const std::string &name)
{
    return lab::lab_namespaces(name).empty() && !std::filesystem::exists(lab::lab_run_dir(name));
}

TEST(Lab, CampusUpAndDownLeavesNothing)
{
    const std::string name = unique_lab_name("campus");
    LabGuard guard(kLab, name);
    const std::string outside_policy = read_text("/proc/sys/net/ipv4/fib_multipath_hash_policy");

    const auto up = run({kLab, "up", kCampus, "--name", name});
    ASSERT_EQ(up.status, 0) << up.out;
    const auto net = em::load_topology_file(kCampus);
    const auto plan = lab::make_plan(*net, kCampus, name);
    ASSERT_EQ(lab::lab_namespaces(name).size(), plan.namespaces.size());

    // Every interface address of the file is on its router, in the router's namespace.
    for (const em::Node &node : net->nodes) {
        const auto addresses = run({kLab, "exec", node.name, "--name", name, "--", "ip", "-4", "-o", "addr"});
        ASSERT_EQ(addresses.status, 0) << addresses.out;
        for (int f : node.interfaces) {
            const auto &fi = net->interfaces[static_cast<size_t>(f)];
            const std::string want = em::format_ipv4(fi.address) + "/" + std::to_string(fi.subnet.length);
            EXPECT_NE(addresses.out.find(want), std::string::npos) << node.name << " lacks " << want << ":\n"
                                                                   << addresses.out;
        }
    }
    // The sysctls reach the routers' namespaces and leave the machine's own alone.
    const auto policy =
        run({kLab, "exec", "core1", "--name", name, "--", "cat",
             "/proc/sys/net/ipv4/fib_multipath_hash_policy", "/proc/sys/net/ipv4/fib_multipath_hash_fields",
             "/proc/sys/net/ipv4/icmp_errors_use_inbound_ifaddr", "/proc/sys/net/ipv4/ip_forward",
             "/proc/sys/net/ipv4/icmp_ratemask", "/proc/sys/net/ipv6/icmp/ratemask"});
    // No ICMP type is rate-limited, in either family (an empty bitmap reads as an empty line).
    EXPECT_EQ(policy.out, "3\n55\n1\n1\n0\n\n");
    EXPECT_EQ(read_text("/proc/sys/net/ipv4/fib_multipath_hash_policy"), outside_policy);

    // A flow from a host through the routers reaches a host on another subnet.
    const auto trace = run(lab::test::traceroute_command(
        name, "10.10.1.10",
        {"-n", "-q", "1", "-w", "5", "-T", "-p", "443", "--sport=40000", "-s", "10.10.1.10", "10.20.10.20"}));
    ASSERT_EQ(trace.status, 0) << trace.out;
    EXPECT_NE(trace.out.find(" 7  10.20.10.20"), std::string::npos) << trace.out;

    // exec gives the command's status; a name the lab does not have is refused.
    EXPECT_EQ(run({kLab, "exec", "dist1", "--name", name, "--", "false"}).status, 1);
    const auto unknown = run({kLab, "exec", "nosuch", "--name", name, "--", "true"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.out.find("no node, host or host subnet 'nosuch'"), std::string::npos) << unknown.out;

    const auto status = run({kLab, "status", name});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("kavulab-" + name + "-host-10.20.10.0-24"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("the routers' CPU and memory are this host's"), std::string::npos)
        << status.out;

    // Without root, status and down say that they need it, and down leaves the lab as it is.
    const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const std::string command : {"status", "down"}) {
        std::vector<std::string> argv = nobody;
        argv.insert(argv.end(), {kLab, command, name});
        const auto refused = run(argv);
        EXPECT_EQ(refused.status, 1) << command << ": " << refused.out;
        EXPECT_NE(refused.out.find(command + " needs root"), std::string::npos)
            << command << ": " << refused.out;
    }
    EXPECT_EQ(lab::lab_namespaces(name).size(), plan.namespaces.size());

    const auto down = run({kLab, "down", name});
    ASSERT_EQ(down.status, 0) << down.out;
    EXPECT_NE(down.out.find(std::to_string(plan.namespaces.size()) + " namespaces removed"),
              std::string::npos);
    EXPECT_TRUE(lab_gone(name));
    // A lab that is not up: down and status fail and say which labs are up.
    for (const char *command : {"down", "status"}) {
        const auto gone = run({kLab, command, name});
        EXPECT_EQ(gone.status, 1) << command;
        EXPECT_NE(gone.out.find("lab " + name + " is not up ("), std::string::npos)
            << command << ": " << gone.out;
    }
}

TEST(Lab, RefusesWhatItCannotBuildBeforeMakingAnything)
{
    const lab::test::TempFile overlapping_file("overlap",
                                               "nodes:\n  - name: a\n    interfaces: [eth0 10.0.0.1/24, "
                                               "eth1 10.0.0.2/24]\n");
    const std::string &overlapping = overlapping_file.path;
    std::string loader_message;
    try {
        em::load_topology_file(overlapping);
    } catch (const em::TopologyError &e) {
        loader_message = e.what();
    }
    ASSERT_FALSE(loader_message.empty());
    // Two interfaces whose kernel names would be the same: "if1" by name and by position.
    const lab::test::TempFile clash_file("clash",
                                         "nodes:\n  - name: a\n    interfaces: [if1 10.0.0.1/24, "
                                         "Gi0/1 10.0.1.1/24]\n");
    const std::string &clash = clash_file.path;
    // Two nodes whose namespace names would be the same: "r/2" is not a plain word and gets
    // its position, "node2", the name of another node.
    const lab::test::TempFile nodes_clash_file("nodeclash",
                                               "nodes:\n  - name: a\n    interfaces: [eth0 10.0.0.0/31]\n"
                                               "  - name: node2\n    interfaces: [eth0 10.0.0.1/31, eth1 "
                                               "10.0.0.2/31]\n  - name: r/2\n    interfaces: [eth0 "
                                               "10.0.0.3/31]\nlinks:\n  - {a: 'a:eth0', b: 'node2:eth0'}\n"
                                               "  - {a: 'node2:eth1', b: 'r/2:eth0'}\n");
    const std::string &nodes_clash = nodes_clash_file.path;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"up", overlapping}, "kavu-lab: " + loader_message},
        {{"up", KAVU_EXAMPLES_DIR "/nosuch.yaml"}, "cannot read the file"},
        {{"up", clash}, "interface 'Gi0/1' of node 'a' would share the kernel name 'if1'"},
        {{"up", nodes_clash}, "node 'r/2' would share the namespace name 'node2' with another node"},
        {{"up", kCampus, "--name", "bad-name"}, "lab name 'bad-name' must be 1 to 24 letters"},
    };
    for (const auto &c : cases) {
        const std::string name = unique_lab_name("refused");
        // Taken down also when a case is wrongly built and the test fails here.
        LabGuard refused_guard(kLab, name);
        std::vector<std::string> argv = {kLab};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (std::find(c.args.begin(), c.args.end(), "--name") == c.args.end()) {
            argv.insert(argv.end(), {"--name", name});
        }
        const auto result = run(argv);
        EXPECT_EQ(result.status, 1) << c.args[1];
        EXPECT_NE(result.out.find(c.message), std::string::npos) << c.args[1] << ": " << result.out;
        EXPECT_TRUE(lab_gone(name)) << c.args[1];
    }

    // A lab that is up already is refused, and stays as it was.
    const std::string name = unique_lab_name("twice");
    LabGuard guard(kLab, name);
    ASSERT_EQ(run({kLab, "up", kCampus, "--name", name, "--no-elements"}).status, 0);
    const auto before = lab::lab_namespaces(name);
    const auto again = run({kLab, "up", kCampus, "--name", name});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("is up already"), std::string::npos) << again.out;
    EXPECT_EQ(lab::lab_namespaces(name), before);
}

// A router named like a host namespace ("host-" and a subnet, here its own) never gets that
// name: each namespace of a plan has a name of its own, and only hosts' names start "host-".
TEST(Lab, RoutersNeverTakeAHostNamespacesName)
{
    const lab::test::TempFile hostnamed("hostnamed",
                                        "nodes:\n  - name: host-10.1.0.0-24\n    interfaces: [eth0 "
                                        "10.1.0.1/24, eth1 10.0.0.0/31]\n  - name: b\n    interfaces: [eth0 "
                                        "10.0.0.1/31, eth1 10.2.0.1/24]\nlinks:\n  - {a: "
                                        "'host-10.1.0.0-24:eth1', b: 'b:eth0'}\n");
    const std::string &file = hostnamed.path;
    const auto net = em::load_topology_file(file);
    const auto plan = lab::make_plan(*net, file, "n");
    std::set<std::string> names;
    int hosts = 0;
    for (const auto &ns : plan.namespaces) {
        EXPECT_TRUE(names.insert(ns.name).second) << ns.name << " twice";
        const bool host_name =
            ns.label.rfind("host-", 0) == 0 || ns.name.rfind(plan.prefix + "host-", 0) == 0;
        EXPECT_EQ(host_name, ns.host) << ns.label << " " << ns.name;
        hosts += ns.host ? 1 : 0;
    }
    EXPECT_EQ(hosts, 2);
    EXPECT_EQ(plan.namespaces[0].label, "node0");
}

// The plan's IPv6. A file of IPv4 alone: every address's twin (without duplicate detection),
// each IPv4 route's twin with the same next hops, a host that owns its subnet reached via its
// own address. A file with IPv6 addresses: those, the model's IPv6 routes and host lists, an
// IPv6-only interface and subnet without any IPv4, and no twin anywhere.
TEST(Lab, PlanBuildsTheFilesIpv6OrElseEveryAddressesTwin)
{
    // A namespace's lines: its commands, then its routes (nexthop objects and the routes over
    // them, made after every link is up).
    const auto commands_of = [](const lab::Plan &plan, const std::string &label) {
        for (const auto &ns : plan.namespaces) {
            if (ns.label == label) {
                auto lines = ns.commands;
                lines.insert(lines.end(), ns.routes.begin(), ns.routes.end());
                return lines;
            }
        }
        return std::vector<std::string>{};
    };
    const struct {
        const char *name;
        std::string text;
        // Per namespace, lines its commands hold ("+") or must not hold ("-").
        std::vector<std::pair<std::string, std::vector<std::string>>> expected;
    } cases[] = {
        {"twins",
         "nodes:\n  - name: a\n    interfaces: [eth0 10.1.0.1/24, eth1 10.0.0.0/31]\n  - name: b\n"
         "    interfaces: [eth0 10.0.0.1/31, eth1 10.2.0.1/24]\nlinks:\n  - {a: 'a:eth1', b: 'b:eth0'}\n",
         {{"a",
           {"+addr add fd6b:6176:75::a00:0/127 dev eth1 nodad",
            "+addr add fd6b:6176:75::a01:1/120 dev eth0 nodad noprefixroute",
            "+route add fd6b:6176:75::a01:fe/128 dev eth0",
            "+route add fd6b:6176:75::a01:0/120 via fd6b:6176:75::a01:fe dev eth0",
            "+nexthop add id 1 via 10.0.0.1 dev eth1", "+route add 10.2.0.0/24 nhid 1",
            "+nexthop add id 2 via fd6b:6176:75::a00:1 dev eth1",
            "+route add fd6b:6176:75::a02:0/120 nhid 2"}},
          {"host-10.1.0.0/24",
           {"+addr add 10.1.0.254/24 dev eth0", "+addr add fd6b:6176:75::a01:fe/120 dev eth0 nodad",
            "+route add local fd6b:6176:75::a01:0/120 dev lo table local",
            "+route add ::/0 via fd6b:6176:75::a01:1 dev eth0"}}}},
        {"own",
         "nodes:\n  - name: a\n    interfaces:\n"
         "      - {name: eth0, address: 10.1.0.1/24, address6: \"2001:db8:1::1/64\"}\n"
         "      - eth1 10.0.0.0/31 2001:db8:ab::a/64\n"
         "  - name: b\n    interfaces:\n"
         "      - eth0 10.0.0.1/31 2001:db8:ab::b/64\n"
         "      - {name: eth1, address6: \"2001:db8:2::1/64\", hosts6: [\"2001:db8:2::10-2001:db8:2::11\"]}\n"
         "links:\n  - {a: 'a:eth1', b: 'b:eth0'}\n",
         {{"a",
           {"+addr add 2001:db8:ab::a/64 dev eth1 nodad",
            "+addr add 2001:db8:1::1/64 dev eth0 nodad noprefixroute",
            "+route add 2001:db8:1:0:ffff:ffff:ffff:fffe/128 dev eth0",
            "+route add 2001:db8:1::/64 via 2001:db8:1:0:ffff:ffff:ffff:fffe dev eth0",
            "+nexthop add id 1 via 2001:db8:ab::b dev eth1", "+route add 2001:db8:2::/64 nhid 1",
            "-route add 0.0.0.0/0 via 10.0.0.1 dev eth1", "-route add default via 10.0.0.1 dev eth1",
            "-addr add fd6b:6176:75::a00:0/127 dev eth1 nodad"}},
          {"b",
           {"+addr add 10.0.0.1/31 dev eth0", "+addr add 2001:db8:2::1/64 dev eth1 nodad",
            "+nexthop add id 1 via 10.0.0.0 dev eth0", "+route add 10.1.0.0/24 nhid 1",
            "+nexthop add id 2 via 2001:db8:ab::a dev eth0", "+route add 2001:db8:1::/64 nhid 2",
            "-addr add 0.0.0.0/0 dev eth1"}},
          {"host-10.1.0.0/24",
           {"+addr add 10.1.0.254/24 dev eth0",
            "+addr add 2001:db8:1:0:ffff:ffff:ffff:fffe/64 dev eth0 nodad",
            "+route add local 2001:db8:1::/64 dev lo table local"}},
          {"host-2001:db8:2::/64",
           {"+addr add 2001:db8:2::10/64 dev eth0 nodad", "+addr add 2001:db8:2::11/128 dev eth0 nodad",
            "+route add ::/0 via 2001:db8:2::1 dev eth0",
            "-route add local 2001:db8:2::/64 dev lo table local",
            "-route add default via 0.0.0.0 dev eth0"}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const lab::test::TempFile file("plan6", c.text);
        const auto net = em::load_topology_file(file.path);
        const auto plan = lab::make_plan(*net, file.path, "n");
        for (const auto &[label, lines] : c.expected) {
            const auto commands = commands_of(plan, label);
            ASSERT_FALSE(commands.empty()) << label;
            for (const std::string &line : lines) {
                const bool held =
                    std::find(commands.begin(), commands.end(), line.substr(1)) != commands.end();
                EXPECT_EQ(held, line[0] == '+') << label << ": " << line << "\nin:\n"
                                                << testing::PrintToString(commands);
            }
        }
        for (const auto &ns : plan.namespaces) {
            for (const auto &line : ns.commands) {
                if (c.name != std::string("twins")) {
                    EXPECT_EQ(line.find("fd6b:"), std::string::npos) << ns.label << ": " << line;
                }
                EXPECT_EQ(line.find(" 0.0.0.0"), std::string::npos) << ns.label << ": " << line;
            }
        }
        EXPECT_EQ(plan.note, "");
    }
}

// A test killed while its lab is up (here: a child process that holds a lab, killed with
// SIGKILL) leaves nothing behind: its guardian takes the lab down.
TEST(Lab, KilledTestLeavesNothing)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string name = unique_lab_name("killed");
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        LabGuard guard(kLab, name);
        const bool up = run({kLab, "up", kCampus, "--name", name, "--no-elements"}).status == 0;
        const char word = up ? 'u' : 'f';
        if (write(ready[1], &word, 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    close(ready[1]);
    char word = 0;
    ASSERT_EQ(read(ready[0], &word, 1), 1);
    close(ready[0]);
    const bool was_up = !lab::lab_namespaces(name).empty();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(word, 'u');
    EXPECT_TRUE(was_up);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!lab_gone(name) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(lab_gone(name));
    if (!lab_gone(name)) {
        run({kLab, "down", name});
    }
}

}  // namespace

namespace {

// Live elements as the lab starts them (here a stand-in program that reports what it got):
// one in each router that runs path trace, none in the plain traceroute hop, each named after
// its node, over TLS with the lab's own files; target names the router a host asks; down
// stops them.
TEST(Lab, StartsLiveElementsInTheRoutersThatRunPathTrace)
{
    const std::string name = unique_lab_name("live");
    LabGuard guard(kLab, name);
    const auto up = run({kLab, "up", kCampus, "--name", name, "--element", KAVU_FAKE_ELEMENT});
    ASSERT_EQ(up.status, 0) << up.out;
    EXPECT_NE(up.out.find("live elements running"), std::string::npos) << up.out;
    const lab::State state = lab::read_state(name);
    const std::string dir = lab::lab_run_dir(name);
    std::vector<int> pids;
    for (const auto &e : state.entries) {
        SCOPED_TRACE(e.label);
        if (e.host || e.label == "fw1") {
            EXPECT_TRUE(e.element.empty());
            continue;
        }
        ASSERT_FALSE(e.element.empty());
        pids.push_back(e.pid);
        EXPECT_TRUE(running(e.pid));
        // The element's log is the stand-in's report.
        std::string log;
        for (size_t i = 0; i < state.entries.size() && log.empty(); ++i) {
            if (&state.entries[i] == &e) {
                log = read_text(dir + "/element-" + std::to_string(i) + ".log");
            }
        }
        EXPECT_NE(log.find("listening on 0.0.0.0:50051"), std::string::npos) << log;
        EXPECT_NE(log.find("hostname " + e.label + "\n"), std::string::npos) << log;
        for (const char *arg :
             {"--linux", "--tls-cert", "--tls-key", "--credentials", "--peer-ca", "--peer-tls-name"}) {
            EXPECT_NE(log.find(arg), std::string::npos) << arg << " in " << log;
        }
        // Peers prove themselves by the lab's certificate, never by the users' token.
        EXPECT_EQ(log.find("--peer-token-file"), std::string::npos) << log;
    }
    EXPECT_EQ(pids.size(), 6U);
    // The lab's own CA and certificate, a token only root reads, its hash for the elements.
    const auto verified = run({"openssl", "verify", "-CAfile", dir + "/ca.pem", dir + "/element.pem"});
    EXPECT_EQ(verified.status, 0) << verified.out;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    EXPECT_EQ(read_text(dir + "/credentials"), "token lab hash-of-48-characters\n");

    // A host asks the router on its subnet by that router's address there.
    const struct {
        const char *source, *target;
    } targets[] = {{"10.10.1.10", "10.10.1.1:50051\n"}, {"10.20.10.77", "10.20.10.1:50051\n"}};
    for (const auto &t : targets) {
        const auto asked = run({kLab, "target", t.source, "--name", name});
        EXPECT_EQ(asked.status, 0) << asked.out;
        EXPECT_EQ(asked.out, t.target);
    }
    const auto none = run({kLab, "target", "fw1", "--name", name});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("fw1 runs no live element"), std::string::npos) << none.out;

    ASSERT_EQ(run({kLab, "down", name}).status, 0);
    for (int pid : pids) {
        EXPECT_FALSE(running(pid)) << pid;
    }
    EXPECT_TRUE(lab_gone(name));
}

}  // namespace
