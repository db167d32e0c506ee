// kavu-exporter as Prometheus uses it, in a lab of live elements: Debian's prometheus scrapes
// the exporter, both on the loopback of the source host's namespace, probing a flow that
// crosses one branch of an equal-cost split. Then the link into that branch is taken down,
// the kernel sends the flow by the other branch, and through Prometheus' HTTP API the path
// identity changes and Prometheus, evaluating the shipped rule file, fires KavuPathChanged
// (quiet before).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "kavu_emulator.hpp"
#include "kernel_path.hpp"
#include "lab.hpp"
#include "lab_support.hpp"

namespace {

namespace em = kavu::emulator;
namespace lab = kavu::lab;
using lab::test::KernelPaths;
using lab::test::LabGuard;
using lab::test::run;
using lab::test::text_of;
using nlohmann::json;

// a splits toward c over b1 and b2 (equal cost, computed routes); c sends everything back by
// b2 (a listed default route), so that replies never need the branch that goes down.
constexpr const char *kSplit = R"(name: split
nodes:
  - name: a
    interfaces:
      - {name: lan, address: 10.1.0.1/24}
      - {name: p0, address: 10.0.0.0/31}
      - {name: p1, address: 10.0.0.2/31}
  - name: b1
    interfaces:
      - {name: p0, address: 10.0.0.1/31}
      - {name: p1, address: 10.0.0.4/31}
  - name: b2
    interfaces:
      - {name: p0, address: 10.0.0.3/31}
      - {name: p1, address: 10.0.0.6/31}
  - name: c
    interfaces:
      - {name: p0, address: 10.0.0.5/31}
      - {name: p1, address: 10.0.0.7/31}
      - {name: lan, address: 10.2.0.1/24}
    routes:
      - {prefix: 0.0.0.0/0, via: b2}
links:
  - {a: a:p0, b: b1:p0}
  - {a: a:p1, b: b2:p0}
  - {a: b1:p1, b: c:p0}
  - {a: b2:p1, b: c:p1}
)";

constexpr int kPrometheusPort = 9090;  // on the host namespace's own loopback
constexpr int kExporterPort = 9115;

// A program in a lab namespace, ended with the test (and by the lab's down, which ends every
// process in its namespaces, should the test itself be killed).
class Child {
  public:
    Child(const std::string &netns, const std::vector<std::string> &argv, const std::string &log)
        : pid_(lab::spawn(netns, {}, argv, log, false))
    {
    }
    ~Child()
    {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM);
        for (int i = 0; i < 1000 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (kill(pid_, SIGKILL) == 0) {
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    bool started() const { return pid_ > 0; }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_;
};

std::string url_encoded(const std::string &text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// GET of a path on 127.0.0.1:port of a namespace: the body of a 200 answer, else nothing.
std::optional<std::string> http_get(const std::string &netns, int port, const std::string &path)
{
    const int fd = lab::socket_in(netns, AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[8192];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    const size_t body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.compare(9, 3, "200") != 0 || body == std::string::npos) {
        return std::nullopt;
    }
    return answer.substr(body + 4);
}

// Polls until what() gives a value (a condition, never a fixed wait); the last value or nothing.
template <class T>
std::optional<T> wait_for(int seconds, const std::function<std::optional<T>()> &what)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (auto value = what()) {
            return value;
        }
        if (std::chrono::steady_clock::now() > until) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST(LabExporter, PrometheusSeesThePathChangeAndFiresTheShippedAlert)
{
    const lab::test::TempFile file("exporter-split", kSplit);
    const auto net = em::load_topology_file(file.path);
    const std::string name = lab::test::unique_lab_name("exp");
    LabGuard guard(KAVU_LAB_BIN, name);
    const auto up = run({KAVU_LAB_BIN, "up", file.path, "--name", name, "--element", KAVU_ELEMENT_BIN});
    ASSERT_EQ(up.status, 0) << up.out;
    ASSERT_TRUE(lab::read_state(name).live_elements) << up.out;
    const lab::Plan plan = lab::make_plan(*net, file.path, name);
    KernelPaths kernel(*net, plan);
    auto node_named = [&](const std::string &n) {
        for (size_t i = 0; i < net->nodes.size(); ++i) {
            if (net->nodes[i].name == n) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    auto interface_at = [&](const std::string &address) {
        for (size_t f = 0; f < net->interfaces.size(); ++f) {
            if (em::format_ipv4(net->interfaces[f].address) == address) {
                return static_cast<int>(f);
            }
        }
        return -1;
    };

    // A flow the kernels send by b1.
    const std::string b1_in = "10.0.0.1", b2_in = "10.0.0.3";
    em::Flow flow{*em::parse_ipv4("10.1.0.10"), *em::parse_ipv4("10.2.0.20"), 0, 443, 6};
    std::string error;
    for (uint16_t port = 40000; port < 40064 && flow.source_port == 0; ++port) {
        em::Flow f = flow;
        f.source_port = port;
        const auto hops = kernel.path(f, &error);
        if (error.empty() && hops.size() == 4 && hops[1] == b1_in) {
            flow = f;
        }
    }
    ASSERT_NE(flow.source_port, 0) << "no flow of 64 source ports crosses b1";
    std::string source_ns;
    for (const auto &ns : plan.namespaces) {
        if (ns.host && ns.subnet.contains(flow.source)) {
            source_ns = ns.name;
        }
    }
    ASSERT_FALSE(source_ns.empty());

    // The exporter's module: the element on a, over the lab's TLS, with the lab's token.
    const std::string work = testing::TempDir() + "/kavu-lab-exporter-" + std::to_string(getpid());
    std::filesystem::create_directories(work);
    struct Removed {
        std::string path;
        ~Removed() { std::filesystem::remove_all(path); }
    } removed{work};
    std::string token;
    std::ifstream(lab::lab_run_dir(name) + "/token") >> token;
    ASSERT_FALSE(token.empty());
    lab::write_private(work + "/credentials", "token " + token + "\n");
    lab::write_file(work + "/exporter.yml",
                    "modules:\n  lab:\n    element: 10.1.0.1:" + std::to_string(lab::kElementPort) +
                        "\n    profile: echo\n    protocol: tcp\n    timeout: 10s\n"
                        "    tls:\n      ca: " +
                        lab::lab_run_dir(name) + "/ca.pem\n      server_name: " + lab::kElementName +
                        "\n    credentials_file: " + work + "/credentials\n");
    const std::string source = em::format_ipv4(flow.source) + ":" + std::to_string(flow.source_port);
    const std::string destination =
        em::format_ipv4(flow.destination) + ":" + std::to_string(flow.destination_port);
    lab::write_file(work + "/prometheus.yml",
                    "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                    "rule_files:\n  - " KAVU_EXPORTER_SHIPPED
                    "/alerts.yml\n"
                    "scrape_configs:\n  - job_name: kavu_paths\n    metrics_path: /probe\n    params:\n"
                    "      module: [lab]\n      source: ['" +
                        source + "']\n      destination: ['" + destination +
                        "']\n    static_configs:\n      - targets: ['127.0.0.1:" +
                        std::to_string(kExporterPort) + "']\n");
    const auto checked = run({lab::system_program("promtool"), "check", "config", work + "/prometheus.yml"});
    ASSERT_EQ(checked.status, 0) << checked.out;

    Child exporter(source_ns,
                   {KAVU_EXPORTER_BIN, "--listen", "127.0.0.1:" + std::to_string(kExporterPort), "--config",
                    work + "/exporter.yml"},
                   work + "/exporter.log");
    Child prometheus(source_ns,
                     {lab::system_program("prometheus"), "--config.file=" + work + "/prometheus.yml",
                      "--storage.tsdb.path=" + work + "/tsdb",
                      "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)},
                     work + "/prometheus.log");
    ASSERT_TRUE(exporter.started() && prometheus.started());
    auto logs = [&] {
        return "exporter: " + lab::read_text(work + "/exporter.log") +
               "\nprometheus: " + lab::read_text(work + "/prometheus.log");
    };
    auto query = [&](const std::string &expr) -> std::optional<json> {
        const auto body = http_get(source_ns, kPrometheusPort, "/api/v1/query?query=" + url_encoded(expr));
        const json doc = json::parse(body.value_or(""), nullptr, false);
        if (doc.is_discarded() || doc.value("status", "") != "success" || doc["data"]["result"].empty()) {
            return std::nullopt;
        }
        return doc["data"]["result"];
    };
    auto path_change_alerts = [&]() {
        const auto body = http_get(source_ns, kPrometheusPort, "/api/v1/alerts");
        const json doc = json::parse(body.value_or(""), nullptr, false);
        std::vector<std::string> states;
        if (!doc.is_discarded() && doc.contains("data")) {
            for (const auto &a : doc["data"]["alerts"]) {
                if (a["labels"].value("alertname", "") == "KavuPathChanged") {
                    states.push_back(a.value("state", ""));
                }
            }
        }
        return states;
    };

    // Three scrapes of the flow by b1, reached, and the rule quiet over them.
    const auto before = wait_for<json>(60, [&]() -> std::optional<json> {
        const auto counted = query("count_over_time(kavu_path_id[1m]) >= 3");
        return counted ? query("kavu_path_id") : std::nullopt;
    });
    ASSERT_TRUE(before) << logs();
    ASSERT_EQ(before->size(), 1U) << before->dump();
    const std::string first_id = (*before)[0]["value"][1];
    EXPECT_TRUE(query("kavu_hop_rtt_seconds{address=\"" + b1_in + "\"}")) << logs();
    EXPECT_TRUE(query("kavu_route_reached == 1")) << logs();
    EXPECT_TRUE(query("changes(kavu_path_id[1m]) == 0")) << logs();
    EXPECT_TRUE(path_change_alerts().empty()) << logs();

    // The link a-b1 down at both ends: a's multipath route keeps b2 alone.
    const int b1_end = interface_at(b1_in);
    const int a_end = net->interfaces[static_cast<size_t>(b1_end)].peer;
    ASSERT_EQ(net->interfaces[static_cast<size_t>(a_end)].node, node_named("a"));
    for (const int f : {a_end, b1_end}) {
        const int node = net->interfaces[static_cast<size_t>(f)].node;
        std::string ns;
        for (const auto &n : plan.namespaces) {
            if (!n.host && n.node == node) {
                ns = n.name;
            }
        }
        const auto down = run({lab::ip_program(), "-n", ns, "link", "set", plan.kernel_name.at(f), "down"});
        ASSERT_EQ(down.status, 0) << down.out;
    }
    const auto rerouted = kernel.path(flow, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(rerouted.size(), 4U) << text_of(rerouted);
    EXPECT_EQ(rerouted[1], b2_in) << text_of(rerouted);

    // Prometheus holds another path identity, the hop at b2, and the shipped rule fires.
    const auto after = wait_for<json>(60, [&]() -> std::optional<json> {
        const auto ids = query("kavu_path_id");
        return ids && ids->size() == 1 && (*ids)[0]["value"][1] != first_id ? ids : std::nullopt;
    });
    ASSERT_TRUE(after) << logs();
    EXPECT_TRUE(query("kavu_hop_rtt_seconds{address=\"" + b2_in + "\"}")) << logs();
    EXPECT_TRUE(query("changes(kavu_path_id[1m]) > 0")) << logs();
    const auto fired = wait_for<bool>(30, [&]() -> std::optional<bool> {
        const auto states = path_change_alerts();
        return std::find(states.begin(), states.end(), "firing") != states.end() ? std::optional<bool>(true)
                                                                                 : std::nullopt;
    });
    EXPECT_TRUE(fired) << logs();
    // The alerts API shows an alert's state as the rule's evaluation sets it; its ALERTS sample is
    // stored after that, so it is waited for as well.
    const auto flow_label = wait_for<json>(
        30, [&]() { return query("ALERTS{alertname=\"KavuPathChanged\",alertstate=\"firing\"}"); });
    ASSERT_TRUE(flow_label) << logs();
    EXPECT_EQ((*flow_label)[0]["metric"].value("job", ""), "kavu_paths");
    EXPECT_TRUE(exporter.running() && prometheus.running()) << logs();
}

}  // namespace
