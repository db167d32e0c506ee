// The emulator at scale: topology load time and path computation time on networks written by
// kavu-gen-network, grids (10x10, 25x40, 64x64, 100x100, 128x256 routers) and k-ary fat trees
// (k 8, 28, 90: 80, 980 and 10125 routers), both full of equal-cost paths. The grids' load
// times make the growth table (load time against routers, 100 to 32,768). Flows run between hosts of the
// routers' /24 subnets, picked at random with a fixed seed.
// - load: load_topology_file() of the generated file, the release of the network excluded;
//   load_json: the same network in its JSON form (kavu-gen-network --json);
// - peak memory: the largest resident size of a process that loads the fat tree of k = 90
//   (from YAML, and from JSON), and the time of that load, the first of a fresh process (as
//   kavu-element's at its start: all of its memory new to the process); medians of three;
// - path, warm: trace() of 256 flows in turn, after each was traced once, so that the
//   shortest-path next hops of their destinations are computed (the emulator keeps them);
// - path, cold: trace() of a flow to a destination subnet not traced before in the network,
//   the shortest-path computation toward it included.
// Loads and paths: medians of three repetitions (each repetition's figure is in the table).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kavu_emulator.hpp"

namespace {

using namespace kavu::bench;
namespace emu = kavu::emulator;

struct Network {
    std::string family;  // "grid" or "fat-tree"
    std::string size;    // routers, as named in the figures
    std::string args;    // generator arguments
    std::string path;    // the generated file
    std::string json;    // the same in JSON
    size_t file_bytes = 0;
    std::shared_ptr<const emu::Network> loaded;
    std::vector<uint32_t> hosts;  // one host address in each /24 subnet

    std::string name(const char *what) const { return std::string(what) + "/" + family + "/" + size; }
};

std::string generate(const std::string &args, const std::string &path)
{
    const std::string command = std::string(KAVU_GEN_NETWORK) + " " + args + " > " + path;
    if (std::system(command.c_str()) != 0) {
        die("the generator failed: " + command);
    }
    return path;
}

std::vector<uint32_t> hosts_of(const emu::Network &network)
{
    std::vector<uint32_t> hosts;
    for (const emu::Interface &f : network.interfaces) {
        if (f.subnet.length == 24) {
            hosts.push_back(f.subnet.address + 10);
        }
    }
    return hosts;
}

emu::Flow random_flow(const std::vector<uint32_t> &hosts, std::mt19937 &random, uint32_t destination)
{
    std::uniform_int_distribution<size_t> pick(0, hosts.size() - 1);
    std::uniform_int_distribution<int> port(1024, 65535);
    emu::Flow flow;
    do {
        flow.source = hosts[pick(random)];
    } while (flow.source == destination && hosts.size() > 1);
    flow.destination = destination;
    flow.source_port = static_cast<uint16_t>(port(random));
    flow.destination_port = 443;
    flow.protocol = 6;
    return flow;
}

// A load in a child process of its own: its peak resident size and how long it took.
struct FreshLoad {
    double peak_mb = 0;
    double ms = 0;
    double fastest_ms = 0, slowest_ms = 0;  // of the median's loads
};

FreshLoad fresh_load(const std::string &path)
{
    int times[2];
    if (pipe(times) != 0) {
        die("no pipe");
    }
    const pid_t child = fork();
    if (child == 0) {
        close(times[0]);
        try {
            const auto start = std::chrono::steady_clock::now();
            auto loaded = emu::load_topology_file(path);
            benchmark::DoNotOptimize(loaded);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (write(times[1], &ms, sizeof ms) != static_cast<ssize_t>(sizeof ms)) {
                _exit(1);
            }
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    close(times[1]);
    FreshLoad load;
    const bool timed =
        child > 0 && read(times[0], &load.ms, sizeof load.ms) == static_cast<ssize_t>(sizeof load.ms);
    close(times[0]);
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || !timed) {
        die("the load in a fresh process failed");
    }
    load.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB
    return load;
}

// The median of three fresh loads, in time and in peak memory each.
FreshLoad median_fresh_load(const std::string &path)
{
    std::vector<FreshLoad> loads;
    for (int i = 0; i < 3; ++i) {
        loads.push_back(fresh_load(path));
    }
    auto median = [&](double FreshLoad::*field) {
        std::vector<double> values;
        for (const FreshLoad &l : loads) {
            values.push_back(l.*field);
        }
        std::sort(values.begin(), values.end());
        return values[1];
    };
    const auto [fastest, slowest] = std::minmax_element(
        loads.begin(), loads.end(), [](const FreshLoad &a, const FreshLoad &b) { return a.ms < b.ms; });
    return FreshLoad{median(&FreshLoad::peak_mb), median(&FreshLoad::ms), fastest->ms, slowest->ms};
}

void bench_load(benchmark::State &state, const Network *network, bool json)
{
    for (auto _ : state) {
        auto loaded = emu::load_topology_file(json ? network->json : network->path);
        benchmark::DoNotOptimize(loaded);
        state.PauseTiming();
        loaded.reset();
        state.ResumeTiming();
    }
    state.counters["routers"] = static_cast<double>(network->loaded->nodes.size());
    state.counters["MB"] = static_cast<double>(network->file_bytes) / 1e6;
}

// Counts the hops of the paths traced, and how many reached their destination.
struct PathTally {
    double hops = 0;
    double reached = 0;
    double paths = 0;
    void add(const emu::Path &path)
    {
        hops += static_cast<double>(path.hops.size());
        reached += path.outcome == emu::Outcome::reached ? 1 : 0;
        paths += 1;
    }
    void report(benchmark::State &state) const
    {
        state.counters["hops"] = paths > 0 ? hops / paths : 0;
        state.counters["reached"] = paths > 0 ? reached / paths : 0;
    }
};

void bench_path_warm(benchmark::State &state, const Network *network)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> pick(0, network->hosts.size() - 1);
    std::vector<emu::Flow> flows;
    for (int i = 0; i < 256; ++i) {
        flows.push_back(random_flow(network->hosts, random, network->hosts[pick(random)]));
    }
    for (const emu::Flow &flow : flows) {
        benchmark::DoNotOptimize(emu::trace(*network->loaded, flow));
    }
    PathTally tally;
    size_t i = 0;
    for (auto _ : state) {
        const emu::Path path = emu::trace(*network->loaded, flows[i++ % flows.size()]);
        tally.add(path);
    }
    tally.report(state);
}

void bench_path_cold(benchmark::State &state, const Network *network)
{
    // Destinations in random order; each is new to the network until the list wraps, when
    // the network is loaded afresh (untimed).
    std::mt19937 random(11);
    std::vector<uint32_t> destinations = network->hosts;
    std::shuffle(destinations.begin(), destinations.end(), random);
    std::vector<emu::Flow> flows;
    for (const uint32_t destination : destinations) {
        flows.push_back(random_flow(network->hosts, random, destination));
    }
    auto fresh = emu::load_topology_file(network->path);
    PathTally tally;
    size_t next = 0;
    for (auto _ : state) {
        if (next == flows.size()) {
            state.PauseTiming();
            fresh = emu::load_topology_file(network->path);
            next = 0;
            state.ResumeTiming();
        }
        tally.add(emu::trace(*fresh, flows[next++]));
    }
    tally.report(state);
}

}  // namespace

int main(int argc, char **argv)
{
    Program program("emulator at scale", &argc, argv);

    char dir[] = "/tmp/kavu-bench-networks-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        die("no temporary folder");
    }
    std::vector<std::unique_ptr<Network>> networks;
    const struct {
        const char *family, *size, *args;
    } plans[] = {
        {"grid", "100", "grid 10 10"},      {"grid", "1000", "grid 25 40"},
        {"grid", "4096", "grid 64 64"},     {"grid", "10000", "grid 100 100"},
        {"grid", "32768", "grid 128 256"},  {"fat-tree", "80", "fat-tree 8"},
        {"fat-tree", "980", "fat-tree 28"}, {"fat-tree", "10125", "fat-tree 90"},
    };
    for (const auto &plan : plans) {
        auto network = std::make_unique<Network>();
        network->family = plan.family;
        network->size = plan.size;
        network->args = plan.args;
        network->path = generate(plan.args, std::string(dir) + "/" + plan.family + "-" + plan.size + ".yaml");
        network->json = generate(std::string("--json ") + plan.args,
                                 std::string(dir) + "/" + plan.family + "-" + plan.size + ".json");
        network->file_bytes =
            static_cast<size_t>(std::ifstream(network->path, std::ios::ate | std::ios::binary).tellg());
        networks.push_back(std::move(network));
    }
    // Measured before this process holds any network, so that the child's resident size is
    // the load's own.
    FreshLoad fresh_yaml, fresh_json;
    for (const auto &network : networks) {
        if (network->family == "fat-tree" && network->size == "10125") {
            fresh_yaml = median_fresh_load(network->path);
            fresh_json = median_fresh_load(network->json);
        }
    }
    for (const auto &network : networks) {
        try {
            network->loaded = emu::load_topology_file(network->path);
        } catch (const emu::TopologyError &e) {
            die(std::string("the generated network does not load: ") + e.what());
        }
        network->hosts = hosts_of(*network->loaded);
        if (network->hosts.empty()) {
            die("a generated network without host subnets");
        }
        const Network *n = network.get();
        median_of(benchmark::RegisterBenchmark(n->name("load").c_str(), bench_load, n, false), 3, 0.5)
            ->Unit(benchmark::kMillisecond);
        median_of(benchmark::RegisterBenchmark(n->name("load_json").c_str(), bench_load, n, true), 3, 0.5)
            ->Unit(benchmark::kMillisecond);
        median_of(benchmark::RegisterBenchmark(n->name("path_warm").c_str(), bench_path_warm, n), 3, 0.3);
        median_of(benchmark::RegisterBenchmark(n->name("path_cold").c_str(), bench_path_cold, n), 3, 0.3);
    }
    const int status = program.run([&](const Results &results, Summary &summary) {
        for (const auto &network : networks) {
            summary.section(network->family + ", " + network->size + " routers (" + network->args + ", " +
                            number(static_cast<double>(network->file_bytes) / 1e6, 1) + " MB)");
            const double load_ms = results.real_ns(network->name("load")) / 1e6;
            const double json_ms = results.real_ns(network->name("load_json")) / 1e6;
            if (network->family == "fat-tree" && network->loaded->nodes.size() >= 10000) {
                summary.against_goal("load from YAML", load_ms, "ms", 1, 1500, true);
                summary.against_goal("load from JSON", json_ms, "ms", 1, 300, true);
                summary.against_goal("peak memory of a process that loads it", fresh_yaml.peak_mb, "MB", 0,
                                     464, true);
                summary.figure("peak memory of a process that loads its JSON form", fresh_json.peak_mb, "MB",
                               0);
                summary.figure("load from YAML, the first in a fresh process (median of 3)", fresh_yaml.ms,
                               "ms", 1);
                summary.against_goal("load from JSON, the first in a fresh process (median of 3) [runs " +
                                         number(fresh_json.fastest_ms, 1) + " to " +
                                         number(fresh_json.slowest_ms, 1) + " ms]",
                                     fresh_json.ms, "ms", 1, 200, true);
            } else if (network->size == "10000") {  // the grid of 100 x 100
                summary.against_goal("load from YAML", load_ms, "ms", 1, 200, true);
                summary.figure("load from JSON", json_ms, "ms", 1);
            } else {
                summary.figure("load from YAML", load_ms, "ms", 1);
                summary.figure("load from JSON", json_ms, "ms", 1);
            }
            summary.against_goal("path, warm", results.real_ns(network->name("path_warm")) / 1e3, "us", 2, 10,
                                 true);
            summary.against_goal("path, warm, slowest repetition",
                                 results.real_max_ns(network->name("path_warm")) / 1e3, "us", 2, 10, true);
            summary.line("  hops per path " + number(results.counter(network->name("path_warm"), "hops"), 1) +
                         ", reached " +
                         number(100 * results.counter(network->name("path_warm"), "reached"), 0) + "%");
            summary.figure("path, cold (shortest paths toward a new destination computed)",
                           results.real_ns(network->name("path_cold")) / 1e3, "us", 1);
        }
        // How the load grows with the routers: the grids, 100 to 32,768 routers.
        summary.section("growth: load time against routers (grids; median of 3 [fastest to slowest])");
        summary.line("  routers        from YAML                    from JSON            JSON per router");
        for (const auto &network : networks) {
            if (network->family != "grid") {
                continue;
            }
            const auto cell = [&](const std::string &name) {
                if (results.find(name) == nullptr) {
                    return std::string("n/a");
                }
                return number(results.real_ns(name) / 1e6, 1) + " ms [" +
                       number(results.real_min_ns(name) / 1e6, 1) + " to " +
                       number(results.real_max_ns(name) / 1e6, 1) + "]";
            };
            const double json_ns = results.real_ns(network->name("load_json"));
            const double routers = static_cast<double>(network->loaded->nodes.size());
            char row[160];
            std::snprintf(row, sizeof row, "  %7s  %-27s  %-27s  %s us", network->size.c_str(),
                          cell(network->name("load")).c_str(), cell(network->name("load_json")).c_str(),
                          number(json_ns > 0 ? json_ns / 1e3 / routers : -1, 2).c_str());
            summary.line(row);
        }
    });
    for (const auto &network : networks) {
        unlink(network->path.c_str());
        unlink(network->json.c_str());
    }
    rmdir(dir);
    return status;
}
