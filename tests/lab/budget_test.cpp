// The live elements' probe budget in the campus lab, as users meet it: at the elements'
// default settings a quick series of single traces from one client is answered in full, hop
// for hop as traceroute sees the same flows; and four callers far over a small budget are
// each answered, none refused and none starved.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab.hpp"
#include "lab_support.hpp"

namespace {

namespace lab = kavu::lab;
using json = nlohmann::json;
using lab::test::LabGuard;
using lab::test::run;

const std::string kSource = "10.10.1.10", kDestination = "10.20.10.20:443";
using Hops = std::vector<std::string>;

std::string text_of(const Hops &hops)
{
    std::string text;
    for (const auto &h : hops) {
        text += (text.empty() ? "" : " ") + h;
    }
    return "[" + text + "]";
}

// The campus lab with a live element in each router that runs path trace, and the tool as a
// user on the users' subnet runs it (the lab's target options, its token in KAVU_TOKEN).
class CampusLab {
  public:
    CampusLab(const std::string &tag, const std::vector<std::string> &up_options)
        : name_(lab::test::unique_lab_name(tag)), guard_(KAVU_LAB_BIN, name_)
    {
        std::vector<std::string> argv = {KAVU_LAB_BIN,    "up",  KAVU_EXAMPLES_DIR "/campus.yaml",
                                         "--name",        name_, "--element",
                                         KAVU_ELEMENT_BIN};
        argv.insert(argv.end(), up_options.begin(), up_options.end());
        const auto up = run(argv);
        note_ = up.out;
        up_ = up.status == 0 && lab::read_state(name_).live_elements;
        if (!up_) {
            return;
        }
        std::ifstream token(lab::lab_run_dir(name_) + "/token");
        std::string line;
        std::getline(token, line);
        setenv("KAVU_TOKEN", line.c_str(), 1);  // inherited by the tool, never on its command line
        const auto target = run({KAVU_LAB_BIN, "target", kSource, "--name", name_, "--tool-options"});
        std::istringstream words(target.out);
        for (std::string w; words >> w;) {
            tool_options_.push_back(w);
        }
        up_ = target.status == 0 && !tool_options_.empty();
    }
    bool up() const { return up_; }
    const std::string &note() const { return note_; }

    // The hops the tool reports for the TCP flow from kSource's port to kDestination (each
    // hop's address), or why there are none as one entry.
    Hops trace(int source_port)
    {
        std::vector<std::string> argv = {KAVU_LAB_BIN, "exec", kSource,           "--name",
                                         name_,        "--",   KAVU_PATHTRACE_BIN};
        argv.insert(argv.end(), tool_options_.begin(), tool_options_.end());
        argv.insert(argv.end(), {"--format", "json", "--timeout", "30", "--protocol", "tcp",
                                 kSource + ":" + std::to_string(source_port), kDestination});
        const auto out = run(argv);
        const json doc = json::parse(out.out, nullptr, false);
        if (out.status != 0 || doc.is_discarded() || !doc.contains("nodes")) {
            return {"(status " + std::to_string(out.status) + ": " + out.out + ")"};
        }
        Hops hops;
        for (const auto &n : doc["nodes"]) {
            const json address = n.value("echo", json::object()).value("reachability_addr", json());
            hops.push_back(address.is_string() ? address.get<std::string>() : "*");
        }
        return hops;
    }

    // What Debian's traceroute sees of the same flow: each hop's address, the destination last.
    Hops traceroute(int source_port)
    {
        const auto out = run(lab::test::traceroute_command(
            name_, kSource,
            {"-n", "-q", "1", "-w", "5", "-T", "-p", "443", "--sport=" + std::to_string(source_port), "-s",
             kSource, kDestination.substr(0, kDestination.find(':'))}));
        Hops hops;
        std::istringstream lines(out.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            int ttl = 0;
            std::string address;
            if (words >> ttl >> address) {
                hops.push_back(address);
            }
        }
        return hops;
    }

  private:
    std::string name_;
    LabGuard guard_;
    bool up_ = false;
    std::string note_;
    std::vector<std::string> tool_options_;
};

// The routers a flow crosses as traceroute saw them (its last line, the destination, left
// out) head the tool's hops; the tool may list the destination's own hop or not.
bool same_path(const Hops &reported, const Hops &traced)
{
    if (traced.empty()) {
        return false;
    }
    const Hops transit(traced.begin(), traced.end() - 1);
    return (reported.size() == transit.size() || reported.size() == transit.size() + 1) &&
           std::equal(transit.begin(), transit.end(), reported.begin());
}

template <class Work>
void on_threads(size_t count, Work work)
{
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([&work, i] { work(i); });
    }
    for (auto &t : threads) {
        t.join();
    }
}

// Sixty traces from one client host, as quickly as four loops of single traces make them, at
// the elements' default budget (each flow crosses the campus's equal-cost split on the branch
// its source port hashes to).
TEST(LabBudget, AQuickSeriesOfTracesIsAnsweredHopForHopAsTraceroute)
{
    CampusLab lab("bseries", {});
    ASSERT_TRUE(lab.up()) << lab.note();
    constexpr int kTraces = 60, kFirstPort = 40000;
    std::vector<Hops> reported(kTraces), traced(kTraces);
    std::atomic<int> next{0};
    on_threads(4, [&](size_t) {
        for (int i; (i = next++) < kTraces;) {
            reported[i] = lab.trace(kFirstPort + i);
        }
    });
    next = 0;
    on_threads(8, [&](size_t) {
        for (int i; (i = next++) < kTraces;) {
            traced[i] = lab.traceroute(kFirstPort + i);
        }
    });
    for (int i = 0; i < kTraces; ++i) {
        EXPECT_TRUE(same_path(reported[i], traced[i]))
            << "source port " << kFirstPort + i << ": kavu-pathtrace " << text_of(reported[i])
            << " traceroute " << text_of(traced[i]);
    }
}

// Four callers, each tracing as fast as its answers come, against elements of twenty probes
// a second (a trace here sends eight): far over the budget together, and each is answered
// every time.
TEST(LabBudget, FourCallersOverTheRateAreEachAnswered)
{
    CampusLab lab("bfour", {"--probes-per-second", "20"});
    ASSERT_TRUE(lab.up()) << lab.note();
    constexpr int kCallers = 4, kEach = 5;
    std::vector<std::vector<Hops>> answers(kCallers, std::vector<Hops>(kEach));
    on_threads(kCallers, [&](size_t c) {
        for (int k = 0; k < kEach; ++k) {
            answers[c][k] = lab.trace(41000 + static_cast<int>(c) * 100 + k);
        }
    });
    for (size_t c = 0; c < kCallers; ++c) {
        for (int k = 0; k < kEach; ++k) {
            const Hops &h = answers[c][k];
            EXPECT_TRUE(h.size() >= 6 && h[0] == "10.10.1.1")
                << "caller " << c << " trace " << k << ": " << text_of(h);
        }
    }
}

}  // namespace
