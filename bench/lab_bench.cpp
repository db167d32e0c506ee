// kavu-lab at scale: the time to bring a lab up and to take it down, by router count, with and
// without link delays. Grids written by kavu-gen-network (2 x 5, 5 x 10 and 10 x 20 routers,
// a /24 of hosts on every router: 20, 100 and 400 namespaces), once with their links as plain
// veth pairs and once with 2 ms on every link (a vde_switch and a wirefilter per link); and
// the fat tree k = 10 (125 routers, 175 namespaces, 500 links) against the goals of up within
// 1.5 s and down within 0.3 s (and down within 0.3 s for the 200-router grid, with and without
// its 2 ms links), and up linear in namespaces and links. Printed as a scale table. Up includes the
// namespaces, veth pairs or wires, sysctls, addresses and the routes of the model's equal-cost shortest
// paths; no live elements are started. Needs root.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kavu_emulator.hpp"
#include "lab.hpp"

namespace {

using namespace kavu::bench;
namespace emu = kavu::emulator;
namespace lab = kavu::lab;

struct Network {
    std::string label;  // "grid-10", "grid-10-delays", "fattree-10"
    int routers = 0;
    bool delays = false;
    std::string path;
    std::shared_ptr<const emu::Network> network;
    std::string name() const { return "up_down/" + label; }
};

constexpr auto kSettle = std::chrono::seconds(2);

void bench_up_down(benchmark::State &state, const Network *net)
{
    if (geteuid() != 0) {
        state.SkipWithError("kavu-lab needs root");
        return;
    }
    const std::string name = "bench" + std::to_string(getpid());
    lab::PlanOptions options;
    options.link_faults = net->delays;
    const lab::Plan plan = lab::make_plan(*net->network, net->path, name, options);
    double up_s = 0, down_s = 0;
    double up_min = 1e9, up_max = 0, down_min = 1e9, down_max = 0;
    for (auto _ : state) {
        // The kernel releases a removed namespace (its devices, addresses and routes) after
        // `ip netns delete` has returned, under the lock that making namespaces, links and
        // routes takes: each up starts 2 s after the down before it (of its own lab or of the
        // lab before), by when that release is over on this machine, so that up is timed
        // without it. The pause is not in the figures.
        std::this_thread::sleep_for(kSettle);
        const auto t0 = std::chrono::steady_clock::now();
        lab::up(plan, {});
        const auto t1 = std::chrono::steady_clock::now();
        lab::down(name);
        const auto t2 = std::chrono::steady_clock::now();
        const double up = std::chrono::duration<double>(t1 - t0).count();
        const double down = std::chrono::duration<double>(t2 - t1).count();
        up_s += up;
        down_s += down;
        up_min = std::min(up_min, up);
        up_max = std::max(up_max, up);
        down_min = std::min(down_min, down);
        down_max = std::max(down_max, down);
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["up_ms"] = 1e3 * up_s / n;
    state.counters["up_min_ms"] = 1e3 * up_min;
    state.counters["up_max_ms"] = 1e3 * up_max;
    state.counters["down_ms"] = 1e3 * down_s / n;
    state.counters["down_min_ms"] = 1e3 * down_min;
    state.counters["down_max_ms"] = 1e3 * down_max;
    state.counters["namespaces"] = static_cast<double>(plan.namespaces.size());
    state.counters["links"] = static_cast<double>(net->network->links.size());
    state.counters["wires"] = static_cast<double>(plan.wires.size());
}

// The generator's text with every link's delay set to 2 ms (its short link lines end in the
// delay).
std::string with_delays(const std::string &text)
{
    static const std::regex delay(R"(^(  - \S+:\S+ \S+:\S+) [0-9.]+$)", std::regex::multiline);
    return std::regex_replace(text, delay, "$1 2");
}

std::string generated(const std::string &arguments)
{
    const std::string command = std::string(KAVU_GEN_NETWORK) + " " + arguments;
    FILE *out = popen(command.c_str(), "r");
    if (out == nullptr) {
        die("cannot run " + command);
    }
    std::string text;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) {
        text.append(buffer, n);
    }
    if (pclose(out) != 0) {
        die("the generator failed: " + command);
    }
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    Program program("kavu-lab up and down", &argc, argv);
    char dir_template[] = "/tmp/kavu-lab-bench-XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        die("cannot make a temporary folder");
    }
    std::vector<std::unique_ptr<Network>> nets;
    auto add = [&](const std::string &label, int routers, bool delays, const std::string &text) {
        auto n = std::make_unique<Network>();
        n->label = label;
        n->routers = routers;
        n->delays = delays;
        n->path = std::string(dir) + "/" + label + ".yaml";
        std::ofstream(n->path) << text;
        n->network = emu::load_topology_file(n->path);
        benchmark::RegisterBenchmark(n->name().c_str(), bench_up_down, n.get())
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        nets.push_back(std::move(n));
    };
    for (const auto &[rows, cols] : {std::pair{2, 5}, std::pair{5, 10}, std::pair{10, 20}}) {
        const std::string text = generated("grid " + std::to_string(rows) + " " + std::to_string(cols));
        const std::string label = "grid-" + std::to_string(rows * cols);
        add(label, rows * cols, false, text);
        add(label + "-delays", rows * cols, true, with_delays(text));
    }
    add("fattree-10", 125, false, generated("fat-tree 10"));

    // A counter scaled, or -1 (not measured) as it came.
    auto scaled = [](double value, double by) { return value < 0 ? value : value / by; };
    const int status = program.run([&](const Results &results, Summary &summary) {
        // The scale table: one row a lab, the mean of its repetitions and their spread.
        summary.section("lab up and down against routers (mean of 3, [fastest, slowest])");
        char row[256];
        std::snprintf(row, sizeof row, "%-16s %7s %10s %6s %21s %12s %21s", "lab", "routers", "namespaces",
                      "links", "up ms", "up us/item", "down ms");
        summary.line(row);
        // The cost of one item, a namespace or a link: flat when up is linear in them.
        auto per_item = [&](const std::string &b) {
            const double items = results.counter(b, "namespaces") + results.counter(b, "links");
            return results.counter(b, "up_ms") < 0 || items <= 0 ? -1.0
                                                                 : 1e3 * results.counter(b, "up_ms") / items;
        };
        for (const auto &n : nets) {
            const std::string b = n->name();
            auto spread = [&](const char *mean, const char *low, const char *high) {
                return number(results.counter(b, mean), 0) + " [" + number(results.counter(b, low), 0) +
                       ", " + number(results.counter(b, high), 0) + "]";
            };
            std::snprintf(row, sizeof row, "%-16s %7d %10s %6s %21s %12s %21s", n->label.c_str(), n->routers,
                          number(results.counter(b, "namespaces"), 0).c_str(),
                          number(results.counter(b, "links"), 0).c_str(),
                          spread("up_ms", "up_min_ms", "up_max_ms").c_str(), number(per_item(b), 0).c_str(),
                          spread("down_ms", "down_min_ms", "down_max_ms").c_str());
            summary.line(row);
        }
        summary.section("goals");
        summary.against_goal("fat tree k = 10 up",
                             scaled(results.counter("up_down/fattree-10", "up_ms"), 1e3), "s", 2, 1.5, true);
        summary.against_goal("fat tree k = 10 down",
                             scaled(results.counter("up_down/fattree-10", "down_ms"), 1e3), "s", 2, 0.3,
                             true);
        summary.against_goal("200 routers down", scaled(results.counter("up_down/grid-200", "down_ms"), 1e3),
                             "s", 2, 0.3, true);
        summary.against_goal("200 routers with 2 ms links down",
                             scaled(results.counter("up_down/grid-200-delays", "down_ms"), 1e3), "s", 2, 0.3,
                             true);
        // Linear: a namespace or link of the largest lab costs no more than of the middle one
        // (the smallest carries the fixed costs of starting up).
        const double middle = per_item("up_down/grid-50"), large = per_item("up_down/grid-200");
        summary.against_goal("up linear: per item at 200 routers / at 50",
                             middle <= 0 || large < 0 ? -1 : large / middle, "", 2, 1.25, true);
    });
    for (const auto &n : nets) {
        unlink(n->path.c_str());
    }
    rmdir(dir);
    return status;
}
