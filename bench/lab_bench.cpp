// kavu-lab at scale: the time to bring a lab up and to take it down, by node count, on grids
// written by kavu-gen-network (2 x 5, 5 x 10 and 10 x 20 routers). Every router of a grid
// holds a /24 of hosts, so a lab has a host namespace per router too: 20, 100 and 400
// namespaces. Up includes the namespaces, veth pairs, sysctls, addresses and the routes of
// the model's equal-cost shortest paths; no live elements are started. Needs root.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kavu_emulator.hpp"
#include "lab.hpp"

namespace {

using namespace kavu::bench;
namespace emu = kavu::emulator;
namespace lab = kavu::lab;

struct Grid {
    int rows = 0, cols = 0;
    std::string path;
    std::shared_ptr<const emu::Network> network;
    std::string name(const char *what) const { return std::string(what) + "/" + std::to_string(rows * cols); }
};

void bench_up_down(benchmark::State &state, const Grid *grid)
{
    if (geteuid() != 0) {
        state.SkipWithError("kavu-lab needs root");
        return;
    }
    const std::string name = "bench" + std::to_string(getpid());
    const lab::Plan plan = lab::make_plan(*grid->network, grid->path, name);
    double up_s = 0, down_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        lab::up(plan, {});
        const auto t1 = std::chrono::steady_clock::now();
        lab::down(name);
        const auto t2 = std::chrono::steady_clock::now();
        up_s += std::chrono::duration<double>(t1 - t0).count();
        down_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["up_ms"] = 1e3 * up_s / n;
    state.counters["down_ms"] = 1e3 * down_s / n;
    state.counters["namespaces"] = static_cast<double>(plan.namespaces.size());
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
    std::vector<std::unique_ptr<Grid>> grids;
    for (const auto &[rows, cols] : {std::pair{2, 5}, std::pair{5, 10}, std::pair{10, 20}}) {
        auto g = std::make_unique<Grid>();
        g->rows = rows;
        g->cols = cols;
        g->path = std::string(dir) + "/grid-" + std::to_string(rows * cols) + ".yaml";
        const std::string command = std::string(KAVU_GEN_NETWORK) + " grid " + std::to_string(rows) + " " +
                                    std::to_string(cols) + " > " + g->path;
        if (std::system(command.c_str()) != 0) {
            die("the generator failed: " + command);
        }
        g->network = emu::load_topology_file(g->path);
        benchmark::RegisterBenchmark(g->name("up_down").c_str(), bench_up_down, g.get())
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        grids.push_back(std::move(g));
    }
    const int status = program.run([&](const Results &results, Summary &summary) {
        for (const auto &g : grids) {
            const std::string n = g->name("up_down");
            summary.section(std::to_string(g->rows * g->cols) + " routers (grid " + std::to_string(g->rows) +
                            " x " + std::to_string(g->cols) + ", " +
                            number(results.counter(n, "namespaces"), 0) + " namespaces)");
            summary.figure("up", results.counter(n, "up_ms"), "ms", 0);
            summary.figure("down", results.counter(n, "down_ms"), "ms", 0);
        }
        if (const auto *twenty = results.find(grids.front()->name("up_down")); twenty != nullptr) {
            summary.against_goal("10 routers (20 namespaces) up and down", twenty->real_ns / 1e9, "s", 2, 3,
                                 true);
        }
    });
    for (const auto &g : grids) {
        unlink(g->path.c_str());
    }
    rmdir(dir);
    return status;
}
