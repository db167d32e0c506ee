// The lab's links with delay, jitter or loss: vde_switch and wirefilter, or nftables.
#include "wires.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "process.hpp"

namespace kavu::lab {

namespace {

struct Program {
    const char *name, *package;
};
constexpr Program kSwitch{"vde_switch", "vde-switch"};
constexpr Program kWirefilter{"wirefilter", "vde-wirefilter"};
constexpr Program kNft{"nft", "nftables"};

std::string wire_dir(const Plan &plan, size_t index)
{
    return plan.run_dir + "/wire-" + std::to_string(index);
}

std::string wire_log(const Plan &plan, size_t index, const char *what)
{
    return wire_dir(plan, index) + "." + what + ".log";
}

// A share as wirefilter's and nftables' percentage text, to a millionth of the packets.
std::string percent(double share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", 100 * share);
    return text;
}

// Starts every argv (namespace, argv, log) at once and waits for each; a program that
// daemonises returns once it runs. The first failure is thrown with its log.
void run_all(const std::vector<std::pair<std::string, std::vector<std::string>>> &runs,
             const std::vector<std::string> &logs, const std::string &what)
{
    std::vector<pid_t> pids;
    for (size_t i = 0; i < runs.size(); ++i) {
        pids.push_back(spawn(runs[i].first, {}, runs[i].second, logs[i], false));
    }
    std::string failed;
    for (size_t i = 0; i < pids.size(); ++i) {
        if ((pids[i] < 0 || wait_status(pids[i]) != 0) && failed.empty()) {
            failed = what + " failed in " + runs[i].first + ": " + read_text(logs[i]);
        }
    }
    if (!failed.empty()) {
        fail(failed);
    }
}

// Whether an interface of a namespace has its carrier (a tap: a program holds it).
bool running(int socket, const std::string &interface)
{
    ifreq request{};
    std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    return ioctl(socket, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
}

// The switches and wirefilters time each packet's delay with their timers: a timer slack of
// a nanosecond for them (inherited from the thread that starts them) keeps the kernel from
// letting each wait run 50 us long, which adds up over the links of a path.
class TightTimers {
  public:
    TightTimers() : saved_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) { prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0); }
    ~TightTimers()
    {
        if (saved_ > 0) {
            prctl(PR_SET_TIMERSLACK, saved_, 0, 0, 0);
        }
    }
    TightTimers(const TightTimers &) = delete;
    TightTimers &operator=(const TightTimers &) = delete;

  private:
    long saved_;
};

}  // namespace

std::vector<std::string> missing_wire_programs(const Plan &plan)
{
    bool switched = false;
    for (const Wire &w : plan.wires) {
        switched = switched || w.switched();
    }
    const bool nft = !plan.wires.empty();  // loss alone, and the quiet of delayed links
    std::vector<std::string> missing;
    for (const auto &[needed, program] :
         {std::pair{switched, kSwitch}, std::pair{switched, kWirefilter}, std::pair{nft, kNft}}) {
        if (needed && system_program(program.name).empty()) {
            missing.push_back(std::string(program.name) + " (Debian's " + program.package + ")");
        }
    }
    return missing;
}

void build_wires(const Plan &plan)
{
    // Loss alone: at each end, a rule that drops that share of what comes in by the link,
    // before anything else sees it (conntrack included). A delayed link: at each end, a rule
    // that keeps the kernel's multicast listener reports off it (see wires.hpp).
    std::map<std::string, std::string> loss, quiet;  // namespace -> its rules of each chain
    for (const Wire &w : plan.wires) {
        for (const auto *end : {&w.a_netns, &w.b_netns}) {
            const std::string &interface = end == &w.a_netns ? w.a_interface : w.b_interface;
            if (w.switched()) {
                quiet[*end] += "    oifname \"" + interface +
                               "\" icmpv6 type { mld-listener-report, mld-listener-done, "
                               "mld2-listener-report } drop\n";
                continue;
            }
            const auto threshold = static_cast<unsigned long>(w.loss * 1e6 + 0.5);
            loss[*end] += "    iifname \"" + interface + "\" numgen random mod 1000000 < " +
                          std::to_string(threshold) + " drop\n";
        }
    }
    std::set<std::string> ends;
    for (const auto *chains : {&loss, &quiet}) {
        for (const auto &[netns, lines] : *chains) {
            ends.insert(netns);
        }
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    std::vector<std::string> logs;
    for (const std::string &netns : ends) {
        const std::string file = plan.run_dir + "/" + netns + ".nft";
        std::string table = "table inet kavulab {\n";
        if (loss.count(netns) != 0) {
            table +=
                "  chain loss {\n    type filter hook prerouting priority -400;\n" + loss[netns] + "  }\n";
        }
        if (quiet.count(netns) != 0) {
            table += "  chain quiet {\n    type filter hook output priority 0;\n" + quiet[netns] + "  }\n";
        }
        write_file(file, table + "}\n");
        runs.push_back({netns, {system_program(kNft.name), "-f", file}});
        logs.push_back(plan.run_dir + "/" + netns + ".nft.log");
    }
    run_all(runs, logs, "nftables");

    // Delays: a hub on the tap of end a, then a wirefilter from the hub to the tap of end b.
    const TightTimers timers;
    runs.clear();
    logs.clear();
    std::vector<size_t> switched;
    for (size_t i = 0; i < plan.wires.size(); ++i) {
        const Wire &w = plan.wires[i];
        if (!w.switched()) {
            continue;
        }
        switched.push_back(i);
        runs.push_back({w.a_netns,
                        {system_program(kSwitch.name), "--daemon", "--hub", "--tap", w.a_interface, "--sock",
                         wire_dir(plan, i)}});
        logs.push_back(wire_log(plan, i, "switch"));
    }
    run_all(runs, logs, "vde_switch");
    runs.clear();
    logs.clear();
    for (size_t i : switched) {
        const Wire &w = plan.wires[i];
        std::vector<std::string> argv = {system_program(kWirefilter.name),
                                         "--daemon",
                                         "-v",
                                         wire_dir(plan, i) + ":tap://" + w.b_interface,
                                         "-d",
                                         std::to_string(w.delay_ms)};
        if (w.jitter_ms > 0) {
            argv.back() += "+" + std::to_string(w.jitter_ms) + "U";  // evenly within delay +- jitter
        }
        if (w.loss > 0) {
            argv.insert(argv.end(), {"-l", percent(w.loss)});
        }
        runs.push_back({w.b_netns, argv});
        logs.push_back(wire_log(plan, i, "wirefilter"));
    }
    run_all(runs, logs, "wirefilter");

    // Ready once every tap has its carrier: the hub holds a's, the wirefilter b's.
    std::map<std::string, int> sockets;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string late;
    for (size_t i : switched) {
        const Wire &w = plan.wires[i];
        for (const auto &[netns, interface] :
             {std::pair{w.a_netns, w.a_interface}, std::pair{w.b_netns, w.b_interface}}) {
            auto found = sockets.find(netns);
            if (found == sockets.end()) {
                found = sockets.emplace(netns, socket_in(netns, AF_INET, SOCK_DGRAM)).first;
            }
            const int fd = found->second;
            while (fd >= 0 && !running(fd, interface) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (late.empty() && (fd < 0 || !running(fd, interface))) {
                late = "the wire of " + netns + " " + interface +
                       " did not start: " + read_text(wire_log(plan, i, "switch")) +
                       read_text(wire_log(plan, i, "wirefilter"));
            }
        }
    }
    for (const auto &[netns, fd] : sockets) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!late.empty()) {
        fail(late);
    }
}

}  // namespace kavu::lab
