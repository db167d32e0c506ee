// --all-paths at scale: the flows an enumeration traces and its time, against the number of
// equal-cost branches, beside what the stopping rule needs. The emulator in this program serves
// a network whose source router splits over K next routers (K = 2 to 32) that meet again
// before the destination, and one of 25 paths (5 branches, then 5 more); the library
// enumerates with the tool's defaults (confidence 0.95, 8 calls at once, the tool's most
// flows), from a different first source port in each repetition. The rule's expectation is the
// mean and the 99th percentile of the flows it takes over 20,000 draws in which each flow
// takes each next router with an even chance (what a good hash gives). The goal: with the
// tool's defaults, the 25 paths are all found, the rule (not the bound on flows) ending the
// enumeration every time; and the bound is at least the rule's 99.9th percentile there.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kavu_emulator.hpp"
#include "options.hpp"
#include "pathtrace.h"
#include "pathtrace_multipath.h"

namespace {

using namespace kavu::bench;
namespace emu = kavu::emulator;

constexpr int kRepetitions = 20;
constexpr int kDraws = 20000;

// source LAN - a - (b1..bK) - z - destination LAN, on /31 links; with M > 0 each b_i splits
// again over M routers of its own (c_i_1..c_i_M) before z, as the aggregation routers of a
// fat tree split over their own cores: K x M paths, one a middle router. Routes computed: each
// split is an equal-cost one.
std::string split_network(int k, int m)
{
    std::map<std::string, std::vector<std::string>> interfaces;
    std::vector<std::string> links;
    int link = 0;
    auto connect = [&](const std::string &left, const std::string &right) {
        const int base = 2 * link++;
        const std::string net = "10.0." + std::to_string(base / 256) + ".";
        const std::string li = "p" + std::to_string(interfaces[left].size());
        const std::string ri = "p" + std::to_string(interfaces[right].size());
        interfaces[left].push_back(li + " " + net + std::to_string(base % 256) + "/31");
        interfaces[right].push_back(ri + " " + net + std::to_string(base % 256 + 1) + "/31");
        links.push_back(left + ":" + li + " " + right + ":" + ri);
    };
    interfaces["a"].push_back("lan 10.1.0.1/24");
    for (int i = 1; i <= k; ++i) {
        const std::string b = "b" + std::to_string(i);
        connect("a", b);
        if (m == 0) {
            connect(b, "z");
        }
        for (int j = 1; j <= m; ++j) {
            const std::string c = "c" + std::to_string(i) + "_" + std::to_string(j);
            connect(b, c);
            connect(c, "z");
        }
    }
    interfaces["z"].push_back("lan 10.2.0.1/24");
    std::string text = "name: split\nnodes:\n";
    for (const auto &[node, list] : interfaces) {
        text += "  - name: " + node + "\n    interfaces: [";
        for (size_t i = 0; i < list.size(); ++i) {
            text += (i == 0 ? "" : ", ") + list[i];
        }
        text += "]\n";
    }
    text += "links:\n";
    for (const auto &l : links) {
        text += "  - " + l + "\n";
    }
    return text;
}

uint32_t flows_needed(uint32_t k)
{
    uint32_t n = 0;
    if (kavu_pathtrace_multipath_flows_needed(k, 0.95, &n) != KAVU_OK) {
        die("flows_needed refused k = " + std::to_string(k));
    }
    return n;
}

// The flows the stopping rule takes on a split of k (each then of m) branches when each flow
// picks each branch with an even chance: its mean, 99th and 99.9th percentiles, and the share
// of the draws in which it ends with every path found.
struct Expectation {
    double mean = 0, p99 = 0, p999 = 0, all_found = 0;
};

Expectation rule_expectation(int k, int m)
{
    std::mt19937_64 random(12345);
    std::vector<uint32_t> needed(64);
    for (uint32_t i = 1; i < needed.size(); ++i) {
        needed[i] = flows_needed(i);
    }
    const size_t ks = static_cast<size_t>(k), ms = static_cast<size_t>(std::max(m, 1));
    std::vector<uint32_t> taken;
    int all = 0;
    for (int draw = 0; draw < kDraws; ++draw) {
        std::vector<uint32_t> first(ks), seen_below(ks), second(ks * ms);
        size_t seen_first = 0, paths = 0;
        for (uint32_t n = 1;; ++n) {
            const size_t b = random() % ks, c = b * ms + random() % ms;
            seen_first += first[b]++ == 0;
            if (second[c]++ == 0) {
                ++paths;
                seen_below[b] += 1;
            }
            // a sees every flow; b_i has its c's next (or z alone); each c has z alone.
            bool holds = n >= needed[seen_first];
            for (size_t i = 0; i < ks && holds; ++i) {
                holds = first[i] == 0 || first[i] >= needed[m > 0 ? seen_below[i] : 1];
            }
            for (size_t i = 0; i < second.size() && holds && m > 0; ++i) {
                holds = second[i] == 0 || second[i] >= needed[1];
            }
            if (holds) {
                taken.push_back(n);
                all += paths == ks * ms;
                break;
            }
        }
    }
    std::sort(taken.begin(), taken.end());
    Expectation e;
    for (uint32_t t : taken) {
        e.mean += t;
    }
    e.mean /= static_cast<double>(taken.size());
    e.p99 = taken[taken.size() * 99 / 100];
    e.p999 = taken[taken.size() * 999 / 1000];
    e.all_found = static_cast<double>(all) / kDraws;
    return e;
}

struct Split {
    std::string label;
    int k = 0, m = 0;
    std::string name() const { return "all_paths/" + label; }
};

void bench_enumerate(benchmark::State &state, const Split *split, uint32_t max_flows)
{
    emu::EmulatorOptions options;
    options.topology_text = split_network(split->k, split->m);
    options.fixed_clock = 1700000000;
    std::string error;
    auto emulator = emu::Emulator::start(options, &error);
    if (!emulator) {
        state.SkipWithError(error.c_str());
        return;
    }
    network_element_t *element = connect_element(emulator->target());
    pathtrace_multipath_options_t enumerate{};
    kavu_pathtrace_multipath_options_init(&enumerate);
    enumerate.max_flows = max_flows;
    double flows = 0, paths = 0, stopped_by_bound = 0, worst = 0, all_found = 0;
    uint16_t port = 20000;
    for (auto _ : state) {
        // Each repetition from another first source port: other flows, another draw of the rule.
        port = static_cast<uint16_t>(port + 4099);
        const sockaddr_in src = ipv4("10.1.0.10", port), dst = ipv4("10.2.0.20", 443);
        pathtrace_path_specifier_t *spec = nullptr;
        pathtrace_request_t *request = nullptr;
        if (kavu_pathtrace_new_path_spec(reinterpret_cast<const sockaddr *>(&src),
                                         reinterpret_cast<const sockaddr *>(&dst), PT_PROT_TYPE_TCP,
                                         &spec) != KAVU_OK ||
            kavu_pathtrace_new_request(PT_PROF_TYPE_ECHO, spec, 10, &request) != KAVU_OK) {
            die("cannot make the request");
        }
        pathtrace_multipath_t *result = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const kavu_status_t status = kavu_pathtrace_enumerate_paths(element, request, &enumerate, &result);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (status != KAVU_OK) {
            die("the enumeration failed: " + std::to_string(status));
        }
        uint32_t n_paths = 0, n_flows = 0;
        kavu_pathtrace_multipath_get_counts(result, nullptr, nullptr, &n_paths, &n_flows);
        flows += n_flows;
        paths += n_paths;
        worst = std::max(worst, static_cast<double>(n_flows));
        stopped_by_bound += n_flows >= max_flows ? 1 : 0;
        all_found += n_paths == static_cast<uint32_t>(split->k * std::max(split->m, 1)) ? 1 : 0;
        kavu_pathtrace_multipath_destroy(&result);
        kavu_pathtrace_destroy_request(&request);
        kavu_pathtrace_destroy_path_spec(&spec);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["flows"] = flows / n;
    state.counters["flows_max"] = worst;
    state.counters["paths"] = paths / n;
    state.counters["bound_ended"] = stopped_by_bound;
    state.counters["all_found"] = all_found / n;
    kavu_network_element_destroy(&element);
}

}  // namespace

int main(int argc, char **argv)
{
    Program program("--all-paths against equal-cost branches", &argc, argv);
    const uint32_t tool_bound = kavu::tool::Options{}.max_flows;
    std::vector<std::unique_ptr<Split>> splits;
    for (const int k : {2, 4, 8, 16, 32}) {
        splits.push_back(std::make_unique<Split>(Split{"k" + std::to_string(k), k, 0}));
    }
    splits.push_back(std::make_unique<Split>(Split{"k5x5", 5, 5}));
    for (const auto &s : splits) {
        benchmark::RegisterBenchmark(s->name().c_str(), bench_enumerate, s.get(), tool_bound)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kRepetitions);
    }
    // The same 25 paths under the bound the tool had before (256 flows).
    const Split *five_by_five = splits.back().get();
    benchmark::RegisterBenchmark("all_paths/k5x5-bound256", bench_enumerate, five_by_five, 256U)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(kRepetitions);

    const int status = program.run([&](const Results &results, Summary &summary) {
        summary.section("flows and time against equal-cost branches (mean of " +
                        std::to_string(kRepetitions) + " first ports; the rule's flows over " +
                        std::to_string(kDraws) + " even draws)");
        char row[220];
        std::snprintf(row, sizeof row, "%-9s %6s %7s %6s %6s %7s | %9s %8s %10s %10s", "branches", "paths",
                      "flows", "most", "ms", "all %", "rule mean", "rule p99", "rule p99.9", "rule all %");
        summary.line(row);
        Expectation at_25;
        for (const auto &s : splits) {
            const std::string b = s->name();
            const Expectation e = rule_expectation(s->k, s->m);
            if (s->m > 0) {
                at_25 = e;
            }
            std::snprintf(
                row, sizeof row, "%-9s %6s %7s %6s %6s %7s | %9.0f %8.0f %10.0f %10.1f",
                (s->m > 0 ? std::to_string(s->k) + "x" + std::to_string(s->m) : std::to_string(s->k)).c_str(),
                number(results.counter(b, "paths"), 1).c_str(),
                number(results.counter(b, "flows"), 0).c_str(),
                number(results.counter(b, "flows_max"), 0).c_str(),
                number(results.real_ns(b) / 1e6, 1).c_str(),
                number(100 * results.counter(b, "all_found"), 0).c_str(), e.mean, e.p99, e.p999,
                100 * e.all_found);
            summary.line(row);
        }
        summary.line("5x5 under the former bound of 256 flows: " +
                     number(results.counter("all_paths/k5x5-bound256", "bound_ended"), 0) + " of " +
                     std::to_string(kRepetitions) +
                     " enumerations ended by the bound (with the tool's warning)");
        summary.section("goals (the tool's defaults: at most " + std::to_string(tool_bound) +
                        " flows, confidence 0.95)");
        const std::string b = five_by_five->name();
        summary.against_goal("25 paths: enumerations that found all 25", results.counter(b, "all_found"), "",
                             2, 0.95, false);
        summary.against_goal("25 paths: enumerations ended by the bound, not the rule",
                             results.counter(b, "bound_ended"), "", 0, 0, true);
        summary.against_goal("the tool's bound / the rule's 99.9th percentile at 25 paths",
                             at_25.p999 > 0 ? tool_bound / at_25.p999 : -1, "", 2, 1.0, false);
    });
    return status;
}
