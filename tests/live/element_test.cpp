// kavu-element --linux in namespace networks, asked through kavu-pathtrace (and so the
// library): hops, interfaces and host names as the kernel and the namespaces say, equal-cost
// branches, a hop without an element, a dead end, measurements, and the element's bounds
// and privileges.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "netns.hpp"
#include "pathtrace.grpc.pb.h"
#include "test_certs.hpp"

namespace kavu::live {
namespace {

using nlohmann::json;
using test::capture;
using test::Netns;
namespace wire = kavu::pathtrace::v1;

const char kToken[] = "live-element-test-token";
const char kPeerToken[] = "live-element-test-peer-token";  // the peers' own, no user's

// An address on the wire, its family read from its text.
void set_address(wire::IpAddress *a, const std::string &text)
{
    a->set_family(text.find(':') != std::string::npos ? wire::ADDRESS_FAMILY_IPV6
                                                      : wire::ADDRESS_FAMILY_IPV4);
    a->set_address(text);
}

// The flow source:40000 -> destination:port on the wire.
void set_flow(wire::Flow *f, const std::string &source, const std::string &destination, uint32_t port = 443,
              wire::IpProtocol protocol = wire::IP_PROTOCOL_TCP)
{
    set_address(f->mutable_source(), source);
    set_address(f->mutable_destination(), destination);
    f->set_source_port(40000);
    f->set_destination_port(port);
    f->set_protocol(protocol);
}

// An echo trace of the flow through the element's Trace call with the client's token.
grpc::Status call_trace(const std::shared_ptr<grpc::Channel> &channel, const wire::Flow &flow,
                        wire::TraceResponse *reply)
{
    wire::TraceRequest request;
    *request.mutable_flow() = flow;
    request.set_profile(wire::PROFILE_TYPE_ECHO);
    request.set_timeout_seconds(10);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    context.AddMetadata("authorization", std::string("Bearer ") + kToken);
    return wire::PathTraceService::NewStub(channel)->Trace(&context, request, reply);
}

// One element in a namespace, under a host name of its own (a UTS namespace), stopped and
// reaped with the object.
class Element {
  public:
    Element(const Netns &net, const std::string &node, const std::vector<std::string> &args)
    {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        std::string command = "hostname " + node + " && exec " KAVU_ELEMENT_BIN;
        for (const auto &a : args) {
            command += " '" + a + "'";
        }
        static int count = 0;
        log_ = "/tmp/kvl-elem-" + std::to_string(getpid()) + "-" + std::to_string(++count) + ".log";
        const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            const std::string ns = net.name(node);
            execlp("ip", "ip", "netns", "exec", ns.c_str(), "unshare", "--uts", "sh", "-c", command.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        close(log);
        // Up once it says where it listens (or it failed and closed its output).
        pollfd p{out[0], POLLIN, 0};
        char chunk[256];
        while (output_.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            output_.append(chunk, static_cast<size_t>(n));
        }
        close(out[0]);
    }
    ~Element()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                usleep(100000);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        std::remove(log_.c_str());
    }
    bool up() const { return output_.rfind("listening on", 0) == 0; }
    // What it printed, and its log (standard error).
    std::string output() const
    {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return output_ + text.str();
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::string output_, log_;
};

// A peer in the test process, on a unix socket: the first TraceHop call hangs until its
// deadline, the second is refused as RESOURCE_EXHAUSTED and the third as UNAVAILABLE; later
// calls go on to the element behind it (over TLS, with the caller's credentials).
class ScriptedPeer final : public wire::PathTracePeerService::Service {
  public:
    ScriptedPeer(const std::string &listen, const std::string &behind, const std::string &ca_file)
    {
        std::ifstream in(ca_file);
        std::stringstream ca;
        ca << in.rdbuf();
        grpc::SslCredentialsOptions tls;
        tls.pem_root_certs = ca.str();
        grpc::ChannelArguments args;
        args.SetSslTargetNameOverride("kavu-element");
        behind_ = wire::PathTracePeerService::NewStub(
            grpc::CreateCustomChannel(behind, grpc::SslCredentials(tls), args));
        grpc::ServerBuilder builder;
        builder.AddListeningPort(listen, grpc::InsecureServerCredentials());
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    ~ScriptedPeer() override
    {
        if (server_) {
            server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
        }
    }
    bool up() const { return server_ != nullptr; }
    int calls() const { return calls_.load(); }
    // Why the element behind failed a call passed on, if one did.
    std::string failure() const
    {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    grpc::Status TraceHop(grpc::ServerContext *context, const wire::TraceHopRequest *request,
                          wire::TraceHopResponse *response) override
    {
        switch (calls_.fetch_add(1)) {
            case 0:
                while (!context->IsCancelled() && std::chrono::system_clock::now() < context->deadline()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow");
            case 1:
                return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy");
            case 2:
                return grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy");
            default: {
                grpc::ClientContext onward;
                for (const auto &[key, value] : context->client_metadata()) {
                    if (key == "authorization") {
                        onward.AddMetadata("authorization", std::string(value.data(), value.size()));
                    }
                }
                auto status = behind_->TraceHop(&onward, *request, response);
                if (!status.ok()) {
                    std::lock_guard lock(mutex_);
                    failure_ = status.error_message();
                }
                return status;
            }
        }
    }

  private:
    std::unique_ptr<wire::PathTracePeerService::Stub> behind_;
    std::unique_ptr<grpc::Server> server_;
    std::atomic<int> calls_{0};
    mutable std::mutex mutex_;
    std::string failure_;
};

// A folder of the test's own under /tmp (named by tag and the process id), removed with
// everything in it when the test ends, also when it fails.
struct ScratchDir {
    explicit ScratchDir(const std::string &tag) : path("/tmp/kvl-" + tag + "-" + std::to_string(getpid()))
    {
        made = std::system(("mkdir -p " + path).c_str()) == 0;
    }
    ~ScratchDir() { std::system(("rm -rf " + path).c_str()); }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string path;
    bool made = false;
};

class LiveNetwork : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(certs.ok());
        credentials = certs.ca_file() + ".credentials";
        token_file = certs.ca_file() + ".token";
        int status = 0;
        const std::string line = capture(
            "echo '" + std::string(kToken) + "' | " KAVU_ELEMENT_BIN " --hash-password peer", &status);
        ASSERT_EQ(status, 0);
        std::ofstream(credentials) << "token" << line.substr(4);  // "user peer HASH" -> "token peer HASH"
        std::ofstream(token_file) << kPeerToken << "\n";
    }
    void TearDown() override
    {
        elements.clear();
        std::remove(credentials.c_str());
        std::remove(token_file.c_str());
    }

    std::vector<std::string> secured(const std::vector<std::string> &more = {}) const
    {
        std::vector<std::string> args = {"--linux",
                                         "--listen",
                                         "0.0.0.0:50051",
                                         "--tls-cert",
                                         certs.server_cert_file(),
                                         "--tls-key",
                                         certs.server_key_file(),
                                         "--credentials",
                                         credentials,
                                         "--peer-ca",
                                         certs.ca_file(),
                                         "--peer-tls-name",
                                         "kavu-element",
                                         "--peer-token-file",
                                         token_file};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // A router's element, secured, listening on a unix socket in dir instead of its address (the
    // test calls it from outside the namespaces); the channel to it, or null when it did not
    // come up (the failure says why).
    std::shared_ptr<grpc::Channel> unix_element(const std::string &router, const std::string &dir,
                                                const std::vector<std::string> &more = {})
    {
        std::vector<std::string> options = secured(more);
        options[2] = "unix:" + dir + "/" + router + ".sock";
        elements.push_back(std::make_unique<Element>(net, router, options));
        if (!elements.back()->up()) {
            ADD_FAILURE() << elements.back()->output();
            return nullptr;
        }
        grpc::SslCredentialsOptions tls;
        tls.pem_root_certs = capture("cat " + certs.ca_file());
        grpc::ChannelArguments args;
        args.SetSslTargetNameOverride("kavu-element");
        return grpc::CreateCustomChannel(options[2], grpc::SslCredentials(tls), args);
    }
    void start(const std::vector<std::string> &nodes, const std::vector<std::string> &more = {})
    {
        for (const auto &n : nodes) {
            elements.push_back(std::make_unique<Element>(net, n, secured(more)));
            ASSERT_TRUE(elements.back()->up()) << n << ": " << elements.back()->output();
        }
    }
    // kavu-pathtrace from host a, asking r1's element (or another), with arguments: its output
    // (standard error after standard output) and its wait status.
    std::string tool(const std::string &arguments, int *status, const std::string &element = "10.1.0.1:50051")
    {
        return net.exec("a",
                        "env KAVU_TOKEN=" + std::string(kToken) + " " KAVU_PATHTRACE_BIN " --element " +
                            element + " --tls-ca " + certs.ca_file() + " --tls-server-name kavu-element " +
                            arguments + " 2>&1",
                        status);
    }
    // kavu-pathtrace from host a, asking r1's element; the JSON answer (null when the call
    // failed, with the tool's message in *error).
    json trace(const std::string &from, const std::string &to, const std::string &protocol = "tcp",
               const std::string &profile = "echo", std::string *error = nullptr, int timeout = 20)
    {
        int status = 0;
        const std::string out = tool("--format json --timeout " + std::to_string(timeout) + " --protocol " +
                                         protocol + " --profile " + profile + " " + from + " " + to,
                                     &status);
        if (error != nullptr) {
            *error = out;
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code != 0 && code != 1) {
            return json();
        }
        return json::parse(out, nullptr, false);
    }

    Netns net{"elem"};
    kavu::test::TestCerts certs{{"kavu-element"}};
    std::string credentials, token_file;
    std::vector<std::unique_ptr<Element>> elements;
};

struct HopView {
    std::string hostname, address, ingress, egress;
    bool operator==(const HopView &) const = default;
};
std::ostream &operator<<(std::ostream &out, const HopView &h)
{
    return out << h.hostname << " " << h.address << " " << h.ingress << "->" << h.egress;
}

// A text field of the tool's JSON; null (an empty name) reads as "".
std::string text(const json &j, const char *key)
{
    return j.at(key).is_null() ? "" : j.at(key).get<std::string>();
}

std::vector<HopView> hops(const json &answer)
{
    std::vector<HopView> v;
    for (const auto &n : answer.at("nodes")) {
        const auto &e = n.at("echo");
        v.push_back({text(n, "hostname"), text(e, "reachability_addr"), text(e, "ingress_intf_name"),
                     text(e, "egress_intf_name")});
    }
    return v;
}

// A TCP socket listening on port in a node's namespace (fd -1 when it could not), closed
// with the scope.
struct Listener {
    Listener(const Netns &net, const std::string &node, uint16_t port)
    {
        net.in(node, [&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(fd, 4) != 0) {
                close(fd);
                fd = -1;
            }
        });
    }
    ~Listener()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    int fd = -1;
};

class LineNetwork : public LiveNetwork {
  protected:
    void SetUp() override
    {
        LiveNetwork::SetUp();
        test::build_line(net);
        ASSERT_TRUE(net.ok()) << net.error();
    }
};

TEST_F(LineNetwork, HopsAreWhatTheKernelsAndNamespacesSay)
{
    start({"r1", "r2", "r3"});
    const std::vector<HopView> want = {{"r1", "10.1.0.1", "eth0", "eth1"},
                                       {"r2", "10.12.0.2", "eth0", "eth1"},
                                       {"r3", "10.23.0.2", "eth0", "eth1"}};
    const std::vector<HopView> want6 = {{"r1", "fd00:1::1", "eth0", "eth1"},
                                        {"r2", "fd00:12::2", "eth0", "eth1"},
                                        {"r3", "fd00:23::2", "eth0", "eth1"}};
    for (const auto &[protocol, v6] :
         {std::pair{"tcp", false}, {"udp", false}, {"tcp", true}, {"udp", true}}) {
        SCOPED_TRACE(std::string(protocol) + (v6 ? " IPv6" : ""));
        std::string error;
        const json answer = v6 ? trace("[fd00:1::2]:40000", "[fd00:3::2]:443", protocol, "echo", &error)
                               : trace("10.1.0.2:40000", "10.3.0.2:443", protocol, "echo", &error);
        ASSERT_TRUE(answer.is_object()) << error;
        EXPECT_EQ(hops(answer), v6 ? want6 : want);
        EXPECT_EQ(answer.at("route").at("route_status"), "OK");
        EXPECT_EQ(answer.at("route").at("nodes_successful"), 3);
        const auto &nodes = answer.at("nodes");
        for (size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(nodes[i].at("ip_ttl"), 64 - static_cast<int>(i));
        }
    }
    // Each hop's egress as `ip route get` names it in that router.
    const char *routers[] = {"r1", "r2", "r3"};
    const char *ingress[] = {"eth0", "eth0", "eth0"};
    const json answer = trace("10.1.0.2:40000", "10.3.0.2:443");
    ASSERT_TRUE(answer.is_object());
    for (size_t i = 0; i < 3; ++i) {
        const std::string route =
            net.exec(routers[i], std::string("ip route get 10.3.0.2 from 10.1.0.2 iif ") + ingress[i] +
                                     " ipproto tcp sport 40000 dport 443");
        EXPECT_NE(route.find("dev " + hops(answer)[i].egress), std::string::npos) << route;
    }

    // A dead end: r2 has no route on; its element says so and the trace ends there.
    for (const auto &[from, to] :
         {std::pair{"10.1.0.2:40000", "10.99.0.1:443"}, {"[fd00:1::2]:40000", "[fd00:99::1]:443"}}) {
        SCOPED_TRACE(to);
        const json dead = trace(from, to);
        ASSERT_TRUE(dead.is_object());
        EXPECT_EQ(dead.at("route").at("route_status"), "ENOROUTE");
        ASSERT_EQ(hops(dead).size(), 2U);
        EXPECT_EQ(hops(dead)[1].hostname, "r2");
        EXPECT_EQ(hops(dead)[1].egress, "");
    }
}

TEST_F(LineNetwork, MeasurementsComeFromTheKernel)
{
    start({"r1", "r2", "r3"});
    const json cpu = trace("10.1.0.2:40000", "10.3.0.2:443", "tcp", "cpu");
    const json memory = trace("10.1.0.2:40000", "10.3.0.2:443", "tcp", "memory");
    ASSERT_TRUE(cpu.is_object() && memory.is_object());
    std::ifstream in("/proc/meminfo");
    std::map<std::string, double> info;
    for (std::string key, unit; in >> key;) {
        in >> info[key];
        std::getline(in, unit);
    }
    const double used = 100 * (info["MemTotal:"] - info["MemAvailable:"]) / info["MemTotal:"];
    for (size_t i = 0; i < 3; ++i) {
        const auto &c = cpu.at("nodes")[i].at("profile");
        EXPECT_GE(c.at("one_min_cpu_util"), 0);
        EXPECT_LE(c.at("one_min_cpu_util"), 100);
        EXPECT_LE(c.at("five_min_cpu_util"), 100);
        EXPECT_NEAR(memory.at("nodes")[i].at("profile").at("proc_mem_util").get<double>(), used, 5);
    }

    // Counters of r2's interfaces grow by at least the traffic pushed between two traces.
    const json before = trace("10.1.0.2:40000", "10.3.0.2:443", "tcp", "interface");
    int status = 0;
    net.exec("a", "ping -c 20 -i 0.01 -s 1400 -q 10.3.0.2 >/dev/null", &status);
    ASSERT_EQ(status, 0);
    const json after = trace("10.1.0.2:40000", "10.3.0.2:443", "tcp", "interface");
    ASSERT_TRUE(before.is_object() && after.is_object());
    const auto &b = before.at("nodes")[1].at("profile"), &a = after.at("nodes")[1].at("profile");
    EXPECT_GE(a.at("octet_input_ingress").get<uint32_t>() - b.at("octet_input_ingress").get<uint32_t>(),
              20U * 1400);
    EXPECT_GE(a.at("octet_output_egress").get<uint32_t>() - b.at("octet_output_egress").get<uint32_t>(),
              20U * 1400);
    EXPECT_EQ(a.at("egress_intf_speed"), 10000000);  // a veth says 10 Gbit/s
}

// r2 runs no element (nothing listens on its peer port): it is a plain traceroute hop, and
// r3's element, found at the address the probes gave, gives its own view from there on.
TEST_F(LineNetwork, ElementAfterAHopWithoutOneGivesItsView)
{
    start({"r1", "r3"});
    std::string error;
    const json answer = trace("10.1.0.2:40000", "10.3.0.2:443", "tcp", "interface", &error);
    ASSERT_TRUE(answer.is_object()) << error;
    const std::vector<HopView> want = {{"r1", "10.1.0.1", "eth0", "eth1"},
                                       {"10.12.0.2", "10.12.0.2", "", ""},
                                       {"r3", "10.23.0.2", "eth0", "eth1"}};
    EXPECT_EQ(hops(answer), want);
    EXPECT_EQ(answer.at("route").at("route_status"), "OK");
    EXPECT_EQ(answer.at("route").at("non_pt_nodes"), 1);
    const auto &nodes = answer.at("nodes");
    ASSERT_EQ(nodes.size(), 3U);
    EXPECT_EQ(nodes[1].at("node_type"), "TR");
    EXPECT_EQ(nodes[2].at("node_type"), "PT");
    EXPECT_EQ(nodes[2].at("ip_ttl"), 62);
    EXPECT_EQ(nodes[2].at("node_status"), "OK");
    EXPECT_EQ(nodes[2].at("profile").at("egress_intf_speed"), 10000000);  // r3's own veth
}

// A scripted peer in front of r2's element (r1 reaches r2 through a peers file): it hangs past
// the first call's deadline, then refuses as busy in both ways, then passes the call on. r2
// is still given by its element, not taken for a hop without one.
TEST_F(LineNetwork, BusyOrSlowPeerIsAskedAgain)
{
    const ScratchDir scratch("busy");
    ASSERT_TRUE(scratch.made);
    const std::string &dir = scratch.path;
    ASSERT_TRUE(unix_element("r2", dir));
    start({"r3"});

    ScriptedPeer proxy("unix:" + dir + "/proxy.sock", "unix:" + dir + "/r2.sock", certs.ca_file());
    ASSERT_TRUE(proxy.up());
    ASSERT_EQ(chmod((dir + "/proxy.sock").c_str(), 0777), 0);  // r1's element runs unprivileged
    std::ofstream(dir + "/peers") << "10.12.0.2 unix:" << dir << "/proxy.sock\n10.23.0.2 10.23.0.2:50051\n";
    start({"r1"}, {"--peers", dir + "/peers"});

    std::string error;
    const json answer = trace("10.1.0.2:40000", "10.3.0.2:443", "tcp", "echo", &error);
    ASSERT_TRUE(answer.is_object()) << error;
    const std::vector<HopView> want = {{"r1", "10.1.0.1", "eth0", "eth1"},
                                       {"r2", "10.12.0.2", "eth0", "eth1"},
                                       {"r3", "10.23.0.2", "eth0", "eth1"}};
    EXPECT_EQ(hops(answer), want);
    EXPECT_EQ(answer.at("route").at("non_pt_nodes"), 0);
    EXPECT_EQ(proxy.calls(), 4) << proxy.failure();
}

// r3's element hangs (stopped): it is asked again within the trace's time, and then said to
// be an element that could not be heard (a failed path-trace hop), never a plain traceroute
// hop. Once it runs again the same trace has every element.
TEST_F(LineNetwork, HungPeerIsAnElementNotHeard)
{
    start({"r1", "r2", "r3"});
    ASSERT_EQ(kill(elements[2]->pid(), SIGSTOP), 0);
    std::string error;
    const json answer = trace("10.1.0.2:40000", "10.3.0.2:443", "tcp", "echo", &error);
    kill(elements[2]->pid(), SIGCONT);
    ASSERT_TRUE(answer.is_object()) << error;
    const std::vector<HopView> want = {{"r1", "10.1.0.1", "eth0", "eth1"},
                                       {"r2", "10.12.0.2", "eth0", "eth1"},
                                       {"10.23.0.2", "10.23.0.2", "", ""}};
    EXPECT_EQ(hops(answer), want);
    ASSERT_EQ(answer.at("nodes").size(), 3U);
    EXPECT_EQ(answer.at("nodes")[2].at("node_type"), "PT") << elements[0]->output();
    EXPECT_EQ(answer.at("nodes")[2].at("node_status"), "FAIL");
    EXPECT_EQ(answer.at("route").at("non_pt_nodes"), 0);
    EXPECT_EQ(answer.at("route").at("route_status"), "OK");

    const json again = trace("10.1.0.2:40000", "10.3.0.2:443", "tcp", "echo", &error);
    ASSERT_TRUE(again.is_object()) << error;
    ASSERT_EQ(hops(again).size(), 3U);
    EXPECT_EQ(hops(again)[2].hostname, "r3");
}

// Hops as they come through the live elements: r2 runs no element and r3's hangs (stopped);
// while the walk waits on r3, r1's own hop and r2, found by the probes, are already the tool's
// first lines (--format jsonl). Ctrl-C then stops the trace with those hops, the route
// interrupted. Had the element held its hops to the end, the lines would come with the whole
// trace and the tool would end complete.
TEST_F(LineNetwork, HopsComeWhileALaterElementHangsAndCtrlCKeepsThem)
{
    start({"r1", "r3"});
    ASSERT_EQ(kill(elements[1]->pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{elements[1]->pid()};
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string ns = net.name("a");
    const std::string token = "KAVU_TOKEN=" + std::string(kToken);
    const pid_t tool = fork();
    if (tool == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execlp("ip", "ip", "netns", "exec", ns.c_str(), "env", token.c_str(), KAVU_PATHTRACE_BIN, "--element",
               "10.1.0.1:50051", "--tls-ca", certs.ca_file().c_str(), "--tls-server-name", "kavu-element",
               "--format", "jsonl", "--timeout", "30", "10.1.0.2:40000", "10.3.0.2:443",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE *lines = fdopen(out[0], "r");
    ASSERT_NE(lines, nullptr);
    char line[8192];
    for (const char *want : {"r1", "10.12.0.2"}) {
        ASSERT_NE(fgets(line, sizeof line, lines), nullptr) << elements[0]->output();
        const json hop = json::parse(line, nullptr, false);
        EXPECT_EQ(hop.value("kind", ""), "hop") << line;
        EXPECT_EQ(hop.at("node").at("hostname"), want) << line;
    }
    kill(tool, SIGINT);
    std::string last;
    while (fgets(line, sizeof line, lines) != nullptr) {
        last = line;
    }
    fclose(lines);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const json summary = json::parse(last, nullptr, false);
    ASSERT_TRUE(summary.is_object()) << last;
    EXPECT_EQ(summary.at("route").at("failure"), "interrupted");
    EXPECT_EQ(summary.at("node_count"), 2);
}

// traceroute's options through the live elements. r2 drops what it forwards to b unless its
// DSCP is EF, so r3's probe reply comes only from probes sent with that TOS (a hop whose probe
// got no reply has no round trip); the first and max TTL list hop 2 alone; probes per hop and
// the source interface are refused, naming the field.
TEST_F(LineNetwork, TracerouteOptionsReachTheProbes)
{
    int status = 0;
    net.exec("r2",
             "nft 'add table ip dscp; add chain ip dscp forward { type filter hook forward priority 0; }; "
             "add rule ip dscp forward ip daddr 10.3.0.2 ip dscp != ef drop'",
             &status);
    ASSERT_EQ(status, 0);
    start({"r1", "r2", "r3"});
    const auto traced = [&](const std::string &options, std::string *error) {
        const std::string out =
            net.exec("a",
                     "env KAVU_TOKEN=" + std::string(kToken) +
                         " " KAVU_PATHTRACE_BIN " --element 10.1.0.1:50051 --tls-ca " + certs.ca_file() +
                         " --tls-server-name kavu-element --format json --timeout 20 " + options +
                         " 10.1.0.2:40000 10.3.0.2:443 2>&1",
                     &status);
        *error = out;
        return json::parse(out, nullptr, false);
    };
    std::string out;
    const json marked = traced("--tos 184", &out);
    ASSERT_TRUE(marked.is_object()) << out;
    ASSERT_EQ(marked.at("nodes").size(), 3U) << out;
    EXPECT_TRUE(marked.at("nodes")[2].at("rtt").is_number()) << out;
    EXPECT_EQ(marked.at("route").at("route_status"), "OK") << out;

    const json plain = traced("--wait 0.3", &out);
    ASSERT_TRUE(plain.is_object()) << out;
    ASSERT_EQ(plain.at("nodes").size(), 3U) << out;
    EXPECT_EQ(plain.at("nodes")[2].at("hostname"), "r3") << out;
    EXPECT_TRUE(plain.at("nodes")[2].at("rtt").is_null()) << out;
    EXPECT_TRUE(plain.at("nodes")[1].at("rtt").is_number()) << out;

    const json second = traced("--first-ttl 2 --max-ttl 2", &out);
    ASSERT_TRUE(second.is_object()) << out;
    ASSERT_EQ(second.at("nodes").size(), 1U) << out;
    EXPECT_EQ(second.at("nodes")[0].at("hostname"), "r2");
    EXPECT_EQ(second.at("nodes")[0].at("node_index"), 2);
    EXPECT_NE(second.at("route").at("route_status"), "OK") << out;

    for (const auto &[option, field] : {std::pair{"--queries 3", "request.probes_per_hop"},
                                        std::pair{"--interface eth1", "request.source_interface"}}) {
        traced(option, &out);
        EXPECT_NE(out.find(field), std::string::npos) << option << ": " << out;
    }
}

TEST_F(LineNetwork, ElementHoldsNoPrivilegeAndKeepsItsBounds)
{
    start({"r1"}, {"--allow-destination", "10.3.0.0/24", "--probes-per-second", "2"});
    std::ifstream status("/proc/" + std::to_string(elements[0]->pid()) + "/status");
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(status, line);) {
        const auto colon = line.find(':'), value = line.find_first_not_of(" \t", colon + 1);
        if (colon != std::string::npos && value != std::string::npos) {
            fields[line.substr(0, colon)] = line.substr(value);
        }
    }
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
        EXPECT_EQ(fields[set], "0000000000000000") << set;
    }
    EXPECT_NE(fields["Uid"].substr(0, 2), "0\t") << fields["Uid"];
    EXPECT_EQ(fields["NoNewPrivs"], "1");

    std::string error;
    EXPECT_TRUE(trace("10.1.0.2:40000", "10.99.0.1:443", "tcp", "echo", &error).is_null());
    EXPECT_NE(error.find("outside the prefixes this element traces"), std::string::npos) << error;
    // A budget of two probes a second paces the traces: each is answered, none refused.
    for (int port = 40000; port < 40003; ++port) {
        EXPECT_TRUE(
            trace("10.1.0.2:" + std::to_string(port), "10.3.0.2:443", "tcp", "echo", &error).is_object())
            << error;
    }

    // Without TLS and credentials it will not listen beyond loopback.
    Element open(net, "r2", {"--linux", "--listen", "10.12.0.2:50051"});
    EXPECT_FALSE(open.up());
    EXPECT_NE(open.output().find("loopback only"), std::string::npos) << open.output();
}

// a and a2 share r1's LAN (a bridge in r1): the flow between them crosses no router, as
// traceroute from a shows (its one line is a2 itself), though r1's element is asked.
TEST_F(LiveNetwork, HostsOfOneSubnetCrossNoRouter)
{
    test::build_line(net);
    net.node("a2", false);
    for (const std::string &command : std::vector<std::string>{
             "link add eth5 type veth peer name eth0 netns " + net.name("a2"), "link add br0 type bridge",
             "link set eth0 master br0", "link set eth5 master br0", "addr del 10.1.0.1/24 dev eth0",
             "addr add 10.1.0.1/24 dev br0", "link set br0 up", "link set eth5 up"}) {
        net.ip("r1", command);
    }
    net.ip("a2", "addr add 10.1.0.3/24 dev eth0");
    net.ip("a2", "link set eth0 up");
    ASSERT_TRUE(net.ok()) << net.error();
    start({"r1", "r2", "r3"});
    const std::string traced =
        net.exec("a", "traceroute -n -q 1 -w 2 -m 4 -T -p 443 --sport=40000 10.1.0.3 2>/dev/null");
    std::istringstream lines(traced);
    std::string heading, line, extra;
    std::getline(lines, heading);
    std::getline(lines, line);
    EXPECT_NE(line.find("10.1.0.3"), std::string::npos) << traced;
    EXPECT_FALSE(std::getline(lines, extra)) << traced;

    std::string error;
    const json answer = trace("10.1.0.2:40000", "10.1.0.3:443", "tcp", "echo", &error);
    ASSERT_TRUE(answer.is_object()) << error;
    EXPECT_EQ(answer.at("route").at("route_status"), "OK");
    EXPECT_TRUE(!answer.contains("nodes") || answer.at("nodes").is_null() || answer.at("nodes").empty())
        << answer.dump();
}

// Started as root, the element drops to --user; root itself would keep uid 0.
TEST_F(LineNetwork, RefusesToRunAsRoot)
{
    const std::string sock = "/tmp/kvl-root-" + std::to_string(getpid()) + ".sock";
    Element as_root(net, "r1", {"--linux", "--listen", "unix:" + sock, "--user", "root"});
    std::remove(sock.c_str());
    EXPECT_FALSE(as_root.up());
    EXPECT_NE(as_root.output().find("--user names root"), std::string::npos) << as_root.output();
}

TEST_F(LiveNetwork, EqualCostBranchesEachAsTheKernelRoutesThem)
{
    test::build_diamond(net);
    ASSERT_TRUE(net.ok()) << net.error();
    start({"r1", "r2a", "r2b", "r3"});
    // Two source ports that r1's kernel sends down different branches.
    std::map<std::string, int> port_by_gateway;
    for (int port = 40000; port < 40064 && port_by_gateway.size() < 2; ++port) {
        const std::string route =
            net.exec("r1", "ip route get 10.3.0.2 from 10.1.0.2 iif eth0 ipproto tcp sport " +
                               std::to_string(port) + " dport 443");
        std::istringstream words(route);
        for (std::string w; words >> w;) {
            if (w == "via" && words >> w) {
                port_by_gateway.emplace(w, port);
            }
        }
    }
    ASSERT_EQ(port_by_gateway.size(), 2U);
    const std::map<std::string, std::string> branch = {{"10.12.0.2", "r2a"}, {"10.13.0.2", "r2b"}};
    for (const auto &[gateway, port] : port_by_gateway) {
        std::string error;
        const json answer = trace("10.1.0.2:" + std::to_string(port), "10.3.0.2:443", "tcp", "echo", &error);
        ASSERT_TRUE(answer.is_object()) << error;
        const auto h = hops(answer);
        ASSERT_EQ(h.size(), 3U);
        EXPECT_EQ(h[1].hostname, branch.at(gateway)) << "source port " << port;
        EXPECT_EQ(h[1].address, gateway);
        EXPECT_EQ(h[2].hostname, "r3");
        // r3's ingress is the link from the branch the flow took.
        EXPECT_EQ(h[2].ingress, branch.at(gateway) == "r2a" ? "eth0" : "eth1");
    }
}

// r2a and r2b run no element, so the hop after r1 is what r1's probes found: for each of 64
// source ports from a host on r1's subnet (the probes leave from a packet socket) and 16 from
// r1's own address (from the raw socket pinned to the egress), it is on the branch r1's kernel
// routes that very flow by, and r3's element, found past it, gives its view.
// For 64 source ports of a flow from a host behind r1, and 16 of r1's own, in each family:
// each trace reports the branch r1's kernel chose for that flow (its probes leave by that
// branch), and r3 at the address of the link from it.
TEST_F(LiveNetwork, ProbesTakeTheFlowsOwnBranch)
{
    test::build_diamond(net);
    ASSERT_TRUE(net.ok()) << net.error();
    start({"r1", "r3"}, {"--probes-per-second", "5000"});
    const std::map<std::string, std::string> r3_at = {{"10.12.0.2", "10.24.0.2"},
                                                      {"10.13.0.2", "10.34.0.2"},
                                                      {"fd00:12::2", "fd00:24::2"},
                                                      {"fd00:13::2", "fd00:34::2"}};
    struct Flow {
        std::string source, destination;
        int port;
        std::string gateway;  // r1's kernel's choice
        json answer;
        std::string error;
    };
    std::vector<Flow> flows;
    const struct {
        const char *source, *destination;
        int ports;
        bool host;  // a host behind r1, not r1 itself
    } sources[] = {{"10.1.0.2", "10.3.0.2", 64, true},
                   {"10.1.0.1", "10.3.0.2", 16, false},
                   {"fd00:1::2", "fd00:3::2", 64, true},
                   {"fd00:1::1", "fd00:3::2", 16, false}};
    for (const auto &s : sources) {
        // The kernel's next hop for each port, in one shell of r1's namespace.
        const std::string routes =
            net.exec("r1", "sh -c 'for p in $(seq 40000 " + std::to_string(40000 + s.ports - 1) +
                               "); do ip -o route get " + s.destination + " from " + s.source +
                               (s.host ? " iif eth0" : "") + " ipproto tcp sport $p dport 443; done'");
        std::istringstream lines(routes);
        std::map<std::string, int> branches;
        for (int port = 40000; port < 40000 + s.ports; ++port) {
            std::string line, gateway;
            std::getline(lines, line);
            std::istringstream words(line);
            for (std::string w; words >> w;) {
                if (w == "via") {
                    words >> gateway;
                }
            }
            ASSERT_EQ(r3_at.count(gateway), 1U) << line;
            ++branches[gateway];
            flows.push_back({s.source, s.destination, port, gateway, json(), ""});
        }
        EXPECT_EQ(branches.size(), 2U) << s.source;  // both branches are tried
    }
    // Four callers at once, as many traces as the element runs at once.
    const auto endpoint = [](const std::string &address, int port) {
        return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
               std::to_string(port);
    };
    std::atomic<size_t> next{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < flows.size();) {
                Flow &f = flows[i];
                f.answer =
                    trace(endpoint(f.source, f.port), endpoint(f.destination, 443), "tcp", "echo", &f.error);
            }
        });
    }
    for (auto &c : callers) {
        c.join();
    }
    for (const auto &f : flows) {
        SCOPED_TRACE(endpoint(f.source, f.port));
        ASSERT_TRUE(f.answer.is_object()) << f.error;
        // A flow from r1's own address starts at the next router.
        auto h = hops(f.answer);
        if (f.source == "10.1.0.2" || f.source == "fd00:1::2") {
            ASSERT_FALSE(h.empty());
            EXPECT_EQ(h[0].hostname, "r1");
            h.erase(h.begin());
        }
        ASSERT_EQ(h.size(), 2U);
        EXPECT_EQ(h[0].address, f.gateway);
        EXPECT_EQ(h[1].hostname, "r3");
        EXPECT_EQ(h[1].address, r3_at.at(f.gateway));
    }
}

// The destinations an element traces are the same for a user's Trace and a peer's TraceHop:
// outside --allow-destination both are PERMISSION_DENIED, inside TraceHop answers.
TEST_F(LineNetwork, TraceHopKeepsToTheAllowedDestinationsAsTraceDoes)
{
    const ScratchDir scratch("allow");
    ASSERT_TRUE(scratch.made);
    const std::string &dir = scratch.path;
    const auto channel =
        unix_element("r1", dir, {"--allow-destination", "10.3.0.0/24", "--allow-destination", "fd00:3::/64"});
    ASSERT_TRUE(channel);
    const auto flow = [](wire::Flow *f, const std::string &destination) {
        set_flow(f, destination.find(':') != std::string::npos ? "fd00:1::2" : "10.1.0.2", destination);
    };
    const struct {
        bool hop;
        const char *destination;
        grpc::StatusCode code;
    } cases[] = {
        {true, "10.99.0.1", grpc::StatusCode::PERMISSION_DENIED},
        {true, "10.3.0.2", grpc::StatusCode::OK},
        {false, "10.99.0.1", grpc::StatusCode::PERMISSION_DENIED},
        {true, "fd00:99::1", grpc::StatusCode::PERMISSION_DENIED},
        {true, "fd00:3::2", grpc::StatusCode::OK},
        {true, "10.3.0.2.1", grpc::StatusCode::INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.hop ? "TraceHop to " : "Trace to ") + c.destination);
        grpc::Status status;
        if (c.hop) {
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
            context.AddMetadata("authorization", std::string("Bearer ") + kPeerToken);
            wire::TraceHopRequest request;
            flow(request.mutable_flow(), c.destination);
            request.set_profile(wire::PROFILE_TYPE_ECHO);
            const bool v6 = request.flow().source().family() == wire::ADDRESS_FAMILY_IPV6;
            request.mutable_previous_hop()->set_family(request.flow().source().family());
            request.mutable_previous_hop()->set_address(v6 ? "fd00:1::2" : "10.1.0.2");
            request.set_ttl(64);
            wire::TraceHopResponse reply;
            status = wire::PathTracePeerService::NewStub(channel)->TraceHop(&context, request, &reply);
        } else {
            wire::Flow f;
            flow(&f, c.destination);
            wire::TraceResponse reply;
            status = call_trace(channel, f, &reply);
        }
        EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    }
}

// r2 traces a flow from a's address, which it cannot send: its probes leave from its own, and
// the hop they found (r3, which runs no element) says so. A flow from r2's own address is probed
// with its own five fields: no hop says so.
TEST_F(LineNetwork, HopsSayWhenTheProbesLeftFromTheElementsAddress)
{
    const ScratchDir scratch("own");
    ASSERT_TRUE(scratch.made);
    const std::string &dir = scratch.path;
    const auto channel = unix_element("r2", dir);
    ASSERT_TRUE(channel);
    const struct {
        const char *source;
        std::vector<bool> substituted;  // per hop
    } cases[] = {{"10.1.0.2", {false, true}}, {"10.12.0.2", {false}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        wire::Flow flow;
        set_flow(&flow, c.source, "10.3.0.2");
        wire::TraceResponse reply;
        const grpc::Status status = call_trace(channel, flow, &reply);
        ASSERT_TRUE(status.ok()) << status.error_message();
        std::vector<bool> substituted;
        for (const auto &hop : reply.hops()) {
            substituted.push_back(hop.probes_from_element());
        }
        EXPECT_EQ(substituted, c.substituted) << reply.DebugString();
        EXPECT_EQ(reply.route_status(), wire::ROUTE_STATUS_OK) << reply.DebugString();
    }
}

// The route says whether the destination's port listens: a SYN-ACK (b listens on TCP 8443) is
// open, a reset (TCP 443) or a port unreachable (UDP 33434) closed. r1 alone runs an element.
TEST_F(LineNetwork, TheRouteSaysWhetherTheDestinationsPortIsOpen)
{
    const Listener listener(net, "b", 8443);
    ASSERT_GE(listener.fd, 0);
    const ScratchDir scratch("port");
    ASSERT_TRUE(scratch.made);
    const std::string &dir = scratch.path;
    const auto channel = unix_element("r1", dir);
    ASSERT_TRUE(channel);
    const struct {
        uint32_t port;
        wire::IpProtocol protocol;
        wire::PortState state;
    } cases[] = {{8443, wire::IP_PROTOCOL_TCP, wire::PORT_STATE_OPEN},
                 {443, wire::IP_PROTOCOL_TCP, wire::PORT_STATE_CLOSED},
                 {33434, wire::IP_PROTOCOL_UDP, wire::PORT_STATE_CLOSED}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        wire::Flow flow;
        set_flow(&flow, "10.1.0.2", "10.3.0.2", c.port, c.protocol);
        wire::TraceResponse reply;
        const grpc::Status status = call_trace(channel, flow, &reply);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(reply.destination_port_state(), c.state) << reply.DebugString();
    }
}

// Through the library and the tool: r2 alone runs an element, asked from a; it cannot send
// a's packets, so r3, which its probes found, says so (r2's own hop does not); b listens on
// TCP 8443. The JSON document and the table's last line give the destination port's state.
TEST_F(LineNetwork, TheToolShowsThePortStateAndTheHopsProbedFromTheElement)
{
    const Listener listener(net, "b", 8443);
    ASSERT_GE(listener.fd, 0);
    start({"r2"});
    const struct {
        const char *to, *protocol, *state, *fate;
    } cases[] = {{"10.3.0.2:8443", "tcp", "OPEN", "destination 10.3.0.2:8443: reached, port open\n"},
                 {"10.3.0.2:443", "tcp", "CLOSED", "destination 10.3.0.2:443: reached, port closed\n"},
                 {"10.3.0.2:33434", "udp", "CLOSED", "destination 10.3.0.2:33434: reached, port closed\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        const std::string arguments =
            std::string("--timeout 20 --protocol ") + c.protocol + " 10.1.0.2:40000 " + c.to;
        int status = 0;
        const std::string out = tool("--format json " + arguments, &status, "10.12.0.2:50051");
        const json answer = json::parse(out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << out;
        EXPECT_EQ(answer.at("route").at("route_status"), "OK") << out;
        EXPECT_EQ(answer.at("route").at("destination_port_state"), c.state) << out;
        const json &nodes = answer.at("nodes");
        ASSERT_EQ(nodes.size(), 2U) << out;
        EXPECT_EQ(nodes[0].at("hostname"), "r2") << out;
        EXPECT_EQ(nodes[0].at("probes_from_element"), false) << out;
        EXPECT_EQ(nodes[1].at("probes_from_element"), true) << out;
        EXPECT_EQ(nodes[1].at("note"), "probes from the element, not the source") << out;
        const std::string table = tool(arguments, &status, "10.12.0.2:50051");
        EXPECT_NE(table.find(c.fate), std::string::npos) << table;
        EXPECT_NE(table.find("probes from the element, not the source\n"), std::string::npos) << table;
    }
}

// Each router's own view of an IPv6 flow over TraceHop: the next hop, the egress and its
// address as its kernel routes the flow, the address its ICMPv6 errors leave from, a dead end,
// and a request whose families disagree. With the previous hop's link-local next hop, the
// router's ingress is the interface holding that address (here, after a previous hop known
// by its link-local address alone), and a router that holds no such address refuses.
TEST_F(LineNetwork, TraceHopGivesEachRoutersViewOfAnIpv6Flow)
{
    ASSERT_TRUE(net.ip("r2", "-6 addr add fe80::23:1/64 dev eth1 nodad")) << net.error();
    const ScratchDir scratch("hop6");
    ASSERT_TRUE(scratch.made);
    const std::string &dir = scratch.path;
    std::map<std::string, std::shared_ptr<grpc::Channel>> channels;
    for (const char *router : {"r1", "r2", "r3"}) {
        channels[router] = unix_element(router, dir);
        ASSERT_TRUE(channels[router]);
    }
    const struct {
        const char *router, *destination, *previous;
        grpc::StatusCode code;
        wire::NextHop next;
        const char *next_hop, *egress_address, *answering, *ingress, *egress;
        const char *link_local_next_hop = nullptr;
    } cases[] = {
        {"r1", "fd00:3::2", "fd00:1::2", grpc::StatusCode::OK, wire::NEXT_HOP_FORWARD, "fd00:12::2",
         "fd00:12::1", "fd00:1::1", "eth0", "eth1"},
        {"r2", "fd00:3::2", "fd00:12::1", grpc::StatusCode::OK, wire::NEXT_HOP_FORWARD, "fd00:23::2",
         "fd00:23::1", "fd00:12::2", "eth0", "eth1"},
        {"r3", "fd00:3::2", "fd00:23::1", grpc::StatusCode::OK, wire::NEXT_HOP_DELIVERED, "", "",
         "fd00:23::2", "eth0", "eth1"},
        {"r2", "fd00:23::1", "fd00:12::1", grpc::StatusCode::OK, wire::NEXT_HOP_DELIVERED, "", "",
         "fd00:23::1", "eth0", ""},  // the router is the destination
        {"r2", "fd00:99::1", "fd00:12::1", grpc::StatusCode::OK, wire::NEXT_HOP_NO_ROUTE, "", "",
         "fd00:12::2", "eth0", ""},
        {"r2", "fd00:3::2", "10.12.0.1", grpc::StatusCode::INVALID_ARGUMENT, {}, "", "", "", "", ""},
        {"r2", "10.3.0.2", "fd00:12::1", grpc::StatusCode::INVALID_ARGUMENT, {}, "", "", "", "", ""},
        {"r2", "fd00:1::2", "fe80::23:2", grpc::StatusCode::OK, wire::NEXT_HOP_FORWARD, "fd00:12::1",
         "fd00:12::2", "fd00:23::1", "eth1", "eth0", "fe80::23:1"},
        {"r2",
         "fd00:1::2",
         "fd00:23::2",
         grpc::StatusCode::FAILED_PRECONDITION,
         {},
         "",
         "",
         "",
         "",
         "",
         "fe80::99"},
        {"r2",
         "fd00:1::2",
         "fd00:23::2",
         grpc::StatusCode::INVALID_ARGUMENT,
         {},
         "",
         "",
         "",
         "",
         "",
         "fd00:23::1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.router) + " to " + c.destination + " from " + c.previous);
        wire::TraceHopRequest request;
        set_flow(request.mutable_flow(), "fd00:1::2", c.destination);
        request.set_profile(wire::PROFILE_TYPE_ECHO);
        set_address(request.mutable_previous_hop(), c.previous);
        if (c.link_local_next_hop != nullptr) {
            set_address(request.mutable_link_local_next_hop(), c.link_local_next_hop);
        }
        request.set_ttl(63);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        context.AddMetadata("authorization", std::string("Bearer ") + kPeerToken);
        wire::TraceHopResponse reply;
        const auto status =
            wire::PathTracePeerService::NewStub(channels[c.router])->TraceHop(&context, request, &reply);
        ASSERT_EQ(status.error_code(), c.code) << status.error_message();
        if (!status.ok()) {
            continue;
        }
        EXPECT_EQ(reply.next(), c.next);
        EXPECT_EQ(reply.next_hop().address(), c.next_hop);
        EXPECT_EQ(reply.egress_address().address(), c.egress_address);
        if (c.next == wire::NEXT_HOP_FORWARD) {
            EXPECT_EQ(reply.next_hop().family(), wire::ADDRESS_FAMILY_IPV6);
        }
        const auto &echo = reply.hop().echo();
        EXPECT_EQ(echo.reachability_address().address(), c.answering);
        EXPECT_EQ(echo.reachability_address().family(), wire::ADDRESS_FAMILY_IPV6);
        EXPECT_EQ(echo.ingress_interface(), c.ingress);
        EXPECT_EQ(echo.egress_interface(), c.egress);
        EXPECT_EQ(reply.hop().hostname(), c.router);
    }
}

// IPv6 routes via link-local next hops, as IPv6 networks route, and r2 sending no ICMPv6
// errors: r1's element asks its own next hop r2 at its link-local address on the link, and
// r2's view comes though its probe got no reply (a silent hop, without an address, as to
// traceroute); r3, behind r2's link-local next hop (which r1 cannot reach), is asked at the
// address its probe's reply came from.
TEST_F(LineNetwork, LinkLocalNextHopsAreAskedOnTheLinkOrWhereTheProbesFoundThem)
{
    for (const auto &[node, command] : {std::pair{"r1", "-6 addr add fe80::12:1/64 dev eth1 nodad"},
                                        {"r2", "-6 addr add fe80::12:2/64 dev eth0 nodad"},
                                        {"r2", "-6 addr add fe80::23:1/64 dev eth1 nodad"},
                                        {"r3", "-6 addr add fe80::23:2/64 dev eth0 nodad"},
                                        {"r1", "-6 route replace default via fe80::12:2 dev eth1"},
                                        {"r2", "-6 route replace fd00:1::/64 via fe80::12:1 dev eth0"},
                                        {"r2", "-6 route replace fd00:3::/64 via fe80::23:2 dev eth1"},
                                        {"r3", "-6 route replace default via fe80::23:1 dev eth0"}}) {
        ASSERT_TRUE(net.ip(node, command)) << net.error();
    }
    int status = 0;
    net.exec(
        "r2",
        "nft 'add table ip6 kavu_silent; add chain ip6 kavu_silent out { type filter hook output priority 0; "
        "}; add rule ip6 kavu_silent out icmpv6 type time-exceeded drop'",
        &status);
    ASSERT_EQ(status, 0);
    start({"r1", "r2", "r3"});
    std::string error;
    const json answer = trace("[fd00:1::2]:40000", "[fd00:3::2]:443", "tcp", "echo", &error);
    ASSERT_TRUE(answer.is_object()) << error;
    EXPECT_EQ(hops(answer), (std::vector<HopView>{{"r1", "fd00:1::1", "eth0", "eth1"},
                                                  {"r2", "", "eth0", "eth1"},  // silent, as to traceroute
                                                  {"r3", "fd00:23::2", "eth0", "eth1"}}))
        << answer.dump();
    EXPECT_EQ(answer.at("route").at("route_status"), "OK");
}

// A peer that holds every TraceHop until released (or until the call's deadline), and says
// which flows (by source port) it holds now.
class HoldingPeer final : public wire::PathTracePeerService::Service {
  public:
    explicit HoldingPeer(const std::string &listen)
    {
        grpc::ServerBuilder builder;
        builder.AddListeningPort(listen, grpc::InsecureServerCredentials());
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    ~HoldingPeer() override
    {
        release();
        if (server_) {
            server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
        }
    }
    bool up() const { return server_ != nullptr; }
    // Waits until calls of n different flows are held at once; false after 60 s.
    bool holds(size_t n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return std::set<uint32_t>(held_.begin(), held_.end()).size() >= n; });
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    grpc::Status TraceHop(grpc::ServerContext *context, const wire::TraceHopRequest *request,
                          wire::TraceHopResponse *) override
    {
        std::unique_lock lock(mutex_);
        const auto held = held_.insert(request->flow().source_port());
        changed_.notify_all();
        changed_.wait_until(lock, context->deadline(), [&] { return released_; });
        held_.erase(held);
        changed_.notify_all();
        return released_ ? grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "released")
                         : grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "held");
    }

  private:
    std::unique_ptr<grpc::Server> server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multiset<uint32_t> held_;
    bool released_ = false;
};

// --max-traces 2: two traces are served at once (both held at r2's peer); a third at the same
// time waits its turn, here past its timeout of two seconds, and is told the bound.
TEST_F(LineNetwork, ServesExactlyMaxTracesAtOnce)
{
    const ScratchDir scratch("max");
    ASSERT_TRUE(scratch.made);
    const std::string &dir = scratch.path;
    HoldingPeer peer("unix:" + dir + "/hold.sock");
    ASSERT_TRUE(peer.up());
    ASSERT_EQ(chmod((dir + "/hold.sock").c_str(), 0777), 0);  // r1's element runs unprivileged
    std::ofstream(dir + "/peers") << "10.12.0.2 unix:" << dir << "/hold.sock\n";
    start({"r1"}, {"--peers", dir + "/peers", "--max-traces", "2"});

    json answers[2];
    std::string errors[2];
    std::vector<std::thread> held;
    for (int i = 0; i < 2; ++i) {
        held.emplace_back([&, i] {
            answers[i] =
                trace("10.1.0.2:" + std::to_string(40000 + i), "10.3.0.2:443", "tcp", "echo", &errors[i]);
        });
    }
    const bool both_held = peer.holds(2);
    std::string error;
    const json third = both_held ? trace("10.1.0.2:40002", "10.3.0.2:443", "tcp", "echo", &error, 2) : json();
    peer.release();
    for (auto &t : held) {
        t.join();
    }
    ASSERT_TRUE(both_held) << errors[0] << errors[1];
    EXPECT_TRUE(third.is_null()) << error;
    EXPECT_NE(error.find("2 traces at once"), std::string::npos) << error;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(answers[i].is_object()) << errors[i];
    }
}

}  // namespace
}  // namespace kavu::live
