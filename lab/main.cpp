// kavu-lab: turns a topology file of the emulator into a network of Linux namespaces.
//
//   kavu-lab up FILE [--name NAME] [--no-elements] [--element PROGRAM] [--probes-per-second N]
//               [--max-traces N] [--dry-run]
//   kavu-lab down [NAME]
//   kavu-lab status [NAME]
//   kavu-lab exec NODE [--name NAME] -- COMMAND...
//   kavu-lab target SOURCE [--name NAME]
//
// NAME defaults to "kavu". A file the emulator refuses is refused with the emulator's
// message, before anything is made. NODE is a node's name, a host's label
// ("host-10.10.1.0/24") or an address inside a host's subnet. Exit status: 0 done, 1 failed,
// 2 usage.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "lab.hpp"

namespace {

namespace em = kavu::emulator;
namespace lab = kavu::lab;

// The element program: beside this one in a build tree (../element/) or an install (same
// folder), else kavu-element from PATH.
std::string default_element_program()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        const auto dir = std::filesystem::path(self).parent_path();
        for (const auto &candidate : {dir / ".." / "element" / "kavu-element", dir / "kavu-element"}) {
            if (access(candidate.c_str(), X_OK) == 0) {
                return std::filesystem::weakly_canonical(candidate).string();
            }
        }
    }
    return "kavu-element";
}

int status_of(const std::string &name)
{
    const auto namespaces = lab::lab_namespaces(name);
    std::printf("lab %s: %zu namespaces\n", name.c_str(), namespaces.size());
    try {
        const lab::State state = lab::read_state(name);
        std::printf("  topology %s\n  %s\n", state.topology.c_str(),
                    state.live_elements ? "live elements running" : state.note.c_str());
        for (const auto &e : state.entries) {
            const bool present = std::find(namespaces.begin(), namespaces.end(), e.netns) != namespaces.end();
            std::printf("  %-28s %-40s %s", e.label.c_str(), e.netns.c_str(), present ? "up" : "MISSING");
            if (e.host) {
                std::printf("  via %s", e.router.c_str());
            } else if (!e.element.empty()) {
                std::printf("  element %s (pid %d%s)", e.element.c_str(), e.pid,
                            kill(e.pid, 0) == 0 ? "" : ", gone");
            }
            std::printf("\n");
        }
    } catch (const lab::LabError &e) {
        std::printf("  %s\n", e.what());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"kavu-lab: turns a topology file into a network of Linux namespaces"};
    app.require_subcommand(1);
    std::string name = "kavu", file, element = default_element_program(), node, source;
    bool no_elements = false, dry_run = false;
    std::vector<std::string> command;

    auto *up = app.add_subcommand("up", "builds the lab of a topology file");
    up->add_option("FILE", file, "topology file")->required();
    up->add_option("--name", name, "the lab's name (letters, digits, '_')")->capture_default_str();
    up->add_option("--element", element, "kavu-element program started in each router that runs path trace")
        ->capture_default_str();
    up->add_flag("--no-elements", no_elements, "start no live elements");
    double probes_per_second = 0;
    int max_traces = 0;
    up->add_option("--probes-per-second", probes_per_second,
                   "the live elements' probe budget each (default: the element's own)")
        ->check(CLI::Range(1.0, 10000.0));
    up->add_option("--max-traces", max_traces,
                   "traces each live element serves at once (default: the element's own)")
        ->check(CLI::Range(1, 1024));
    bool no_delays = false;
    up->add_flag("--no-delays", no_delays,
                 "build every link as a plain wire, without its delay, jitter or loss");
    up->add_flag("--dry-run", dry_run, "print what would be made, make nothing");

    auto *down = app.add_subcommand("down", "removes a lab and everything it made");
    down->add_option("NAME", name, "the lab's name")->capture_default_str();

    auto *status = app.add_subcommand("status", "lists the labs that are up, or one lab");
    std::string status_name;
    status->add_option("NAME", status_name, "the lab's name");

    auto *exec = app.add_subcommand("exec", "runs a command in a node's namespace");
    exec->add_option("NODE", node, "node name, host label, or an address of a host's subnet")->required();
    exec->add_option("--name", name, "the lab's name")->capture_default_str();
    exec->add_option("COMMAND", command, "the command (after --)")->required();

    auto *target = app.add_subcommand("target", "prints the element target for a flow from SOURCE");
    target->add_option("SOURCE", source, "the flow's source address, or a node name")->required();
    target->add_option("--name", name, "the lab's name")->capture_default_str();
    bool tool_options = false;
    target->add_flag(
        "--tool-options", tool_options,
        "print kavu-pathtrace's options for it (the token is in the lab's folder, for KAVU_TOKEN)");

    CLI11_PARSE(app, argc, argv);

    try {
        if (up->parsed()) {
            std::shared_ptr<const em::Network> network;
            try {
                network = em::load_topology_file(file);
            } catch (const em::TopologyError &e) {
                std::fprintf(stderr, "kavu-lab: %s\n", e.what());
                return 1;
            }
            lab::PlanOptions plan_options;
            plan_options.link_faults = !no_delays;
            const lab::Plan plan = lab::make_plan(*network, file, name, plan_options);
            if (dry_run) {
                std::printf("# outside the lab\n");
                for (const auto &l : plan.links) {
                    std::printf("%s\n", l.c_str());
                }
                for (const auto &w : plan.wires) {
                    std::printf("# wire %s %s - %s %s: delay %d ms, jitter %d ms, loss %g %%\n",
                                w.a_netns.c_str(), w.a_interface.c_str(), w.b_netns.c_str(),
                                w.b_interface.c_str(), w.delay_ms, w.jitter_ms, 100 * w.loss);
                }
                for (const auto &ns : plan.namespaces) {
                    std::printf("# %s (%s)\n", ns.name.c_str(), ns.label.c_str());
                    for (const auto &s : ns.sysctls) {
                        std::printf("sysctl %s\n", s.c_str());
                    }
                    for (const auto &c : ns.commands) {
                        std::printf("%s\n", c.c_str());
                    }
                }
                return 0;
            }
            lab::UpOptions options;
            options.element_program = no_elements ? "" : element;
            options.probes_per_second = probes_per_second;
            options.max_traces = max_traces;
            const auto result = lab::up(plan, options);
            std::printf("lab %s up: %zu namespaces, %zu links with delay or loss; %s\n", name.c_str(),
                        plan.namespaces.size(), plan.wires.size(),
                        result.live_elements ? "live elements running" : result.note.c_str());
            if (!plan.note.empty()) {
                std::printf("note: %s\n", plan.note.c_str());
            }
            return 0;
        }
        if (down->parsed()) {
            const int removed = lab::down(name);
            std::printf("lab %s down: %d namespaces removed\n", name.c_str(), removed);
            return 0;
        }
        if (status->parsed()) {
            if (!status_name.empty()) {
                return status_of(status_name);
            }
            const auto labs = lab::labs_up();
            if (labs.empty()) {
                std::printf("no lab is up\n");
            }
            for (const auto &l : labs) {
                status_of(l);
            }
            return 0;
        }
        const lab::State state = lab::read_state(name);
        if (exec->parsed()) {
            const auto *entry = lab::find_entry(state, node);
            if (entry == nullptr) {
                std::fprintf(stderr, "kavu-lab: lab %s has no node, host or host subnet '%s'\n", name.c_str(),
                             node.c_str());
                return 1;
            }
            return lab::run_in(entry->netns, command);
        }
        if (target->parsed()) {
            const auto *entry = lab::find_entry(state, source);
            std::string gateway;
            if (entry != nullptr && entry->host) {
                gateway = entry->gateway;
                entry = lab::find_entry(state, entry->router);
            }
            if (entry == nullptr) {
                std::fprintf(stderr, "kavu-lab: lab %s has no node or host subnet for '%s'\n", name.c_str(),
                             source.c_str());
                return 1;
            }
            if (entry->element.empty()) {
                std::fprintf(stderr, "kavu-lab: %s runs no live element (%s)\n", entry->label.c_str(),
                             state.live_elements ? "it does not run path trace" : state.note.c_str());
                return 1;
            }
            // A host asks the router on its subnet by that router's address there.
            const std::string asked =
                gateway.empty() ? entry->element : gateway + ":" + std::to_string(lab::kElementPort);
            if (tool_options) {
                std::printf("--element %s --tls-ca %s/ca.pem --tls-server-name kavu-element\n", asked.c_str(),
                            lab::lab_run_dir(name).c_str());
            } else {
                std::printf("%s\n", asked.c_str());
            }
            return 0;
        }
    } catch (const lab::LabError &e) {
        std::fprintf(stderr, "kavu-lab: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kavu-lab: %s\n", e.what());
        return 1;
    }
    return 2;
}
