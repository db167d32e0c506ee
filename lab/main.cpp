// kavu-lab: turns a topology file of the emulator into a network of Linux namespaces.
//
//   kavu-lab up FILE [--name NAME] [--no-elements] [--element PROGRAM] [--probes-per-second N]
//               [--max-traces N] [--dry-run]
//   kavu-lab down [NAME]
//   kavu-lab status [NAME]
//   kavu-lab exec NODE [--name NAME] -- COMMAND...
//   kavu-lab target SOURCE [--name NAME]
//   kavu-lab trace NAME SOURCE DEST [kavu-pathtrace options]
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

// A program of the project: beside this one in a build tree (../FOLDER/) or an install (same
// folder), else NAME from PATH.
std::string default_program(const char *folder, const char *name)
{
    char self[PATH_MAX];
    // readlink() does not terminate what it writes, hence the byte held back for the zero that is
    // added below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        const auto dir = std::filesystem::path(self).parent_path();
        // The build tree is tried first: for /b/lab/kavu-lab and folder "element" the candidates
        // are /b/lab/../element/kavu-element, then /b/lab/kavu-element. The first executable one
        // wins, and weakly_canonical() removes the "..".
        for (const auto &candidate : {dir / ".." / folder / name, dir / name}) {
            if (access(candidate.c_str(), X_OK) == 0) {
                return std::filesystem::weakly_canonical(candidate).string();
            }
        }
    }
    return name;
}

// Ends the "is not up" messages with what could have been meant: no labs give "no lab is up", two
// give "labs up: a, b".
std::string labs_list(const std::vector<std::string> &labs)
{
    std::string text;
    for (const auto &l : labs) {
        text += (text.empty() ? "" : ", ") + l;
    }
    return labs.empty() ? "no lab is up" : "labs up: " + text;
}

// kavu-pathtrace in the source's namespace (a host's, or a router's for one of its own
// addresses), asking the lab's element on the router of the source's subnet (or that router's
// own), with the lab's CA, server name and token (in KAVU_TOKEN, never on a command line).
int trace_in_lab(const std::string &name, const std::string &source, const std::string &destination,
                 const std::vector<std::string> &tool_options, const std::string &program)
{
    const lab::State state = lab::read_state(name);
    // A.B.C.D:PORT, or [IPV6]:PORT.
    std::string address = source.substr(0, source.rfind(':'));
    // "[fd00::1]:5000" was cut at its last colon to "[fd00::1]", and the brackets go next, leaving
    // "fd00::1". Without brackets an IPv6 address is parsed as IPv4 and refused, since its last
    // group cannot be told from a port.
    const bool v6 = address.size() > 2 && address.front() == '[' && address.back() == ']';
    address = v6 ? address.substr(1, address.size() - 2) : address;
    const auto parsed =
        kavu::common::IpAddress::parse(address, v6 ? kavu::common::IpFamily::v6 : kavu::common::IpFamily::v4);
    // find_entry() is also used with node names elsewhere, so the text must parse as an address
    // first; a source such as "r1:80" is refused here.
    const auto *entry = parsed ? lab::find_entry(state, address) : nullptr;
    if (entry == nullptr) {
        std::fprintf(stderr, "kavu-lab: no host subnet or router of lab %s holds the source address '%s'\n",
                     name.c_str(), address.c_str());
        return 1;
    }
    // A host's entry leads to the router that serves its subnet; a router's entry stands for
    // itself. From here on, entry says where the tool runs and router says whose element it asks.
    const auto *router = entry->host ? lab::find_entry(state, entry->router) : entry;
    if (router == nullptr || router->element.empty()) {
        std::fprintf(stderr, "kavu-lab: %s runs no live element (%s)\n",
                     entry->host ? entry->router.c_str() : entry->label.c_str(),
                     state.live_elements ? "it does not run path trace" : state.note.c_str());
        return 1;
    }
    // The live elements listen on every address of their router: asked at the source's
    // gateway, at the router's own source address, else at the router's first address (IPv4
    // first, as the lab always asked).
    const std::string at = entry->host && !entry->gateway.empty()    ? entry->gateway
                           : entry->host && !entry->gateway6.empty() ? "[" + entry->gateway6 + "]"
                           : !entry->host                            ? (v6 ? "[" + address + "]" : address)
                           : !router->addresses.empty()              ? router->addresses.front()
                           : !router->addresses6.empty()             ? "[" + router->addresses6.front() + "]"
                                                                     : "";
    if (at.empty()) {
        std::fprintf(stderr, "kavu-lab: %s has no address to ask its live element at\n",
                     router->label.c_str());
        return 1;
    }
    // IPv6 addresses already carry their brackets in every branch above, so appending the port is
    // unambiguous: "[fd00::1]:50051".
    const std::string asked = at + ":" + std::to_string(lab::kElementPort);
    const std::string token = lab::read_text(lab::lab_run_dir(name) + "/token");
    // An empty text is treated as an unreadable token, and the trace stops before the tool is
    // started without one.
    if (token.empty()) {
        std::fprintf(stderr, "kavu-lab: cannot read the token of lab %s\n", name.c_str());
        return 1;
    }
    // The token file ends with a newline, which must not become part of the token; without a
    // newline, find() returns npos and the whole text is used.
    setenv("KAVU_TOKEN", token.substr(0, token.find('\n')).c_str(), 1);
    // The element is reached by address, but its certificate carries only the DNS name
    // kElementName, so the name to verify has to be given separately.
    std::vector<std::string> argv = {program,
                                     "--element",
                                     asked,
                                     "--tls-ca",
                                     lab::lab_run_dir(name) + "/ca.pem",
                                     "--tls-server-name",
                                     lab::kElementName};
    argv.insert(argv.end(), tool_options.begin(), tool_options.end());
    // The addresses are passed on as typed, with port and brackets, not in the stripped form used
    // for the lookup.
    argv.insert(argv.end(), {source, destination});
    // The tool runs in the source's own namespace, even when the element it asks lives on the
    // host's router.
    return lab::run_in(entry->netns, argv);
}

// Compares what the state file promises with the namespaces that exist now. The count comes from
// the namespaces alone, so it is printed even when the state cannot be read.
int status_of(const std::string &name)
{
    const auto namespaces = lab::lab_namespaces(name);
    std::printf("lab %s: %zu namespaces\n", name.c_str(), namespaces.size());
    try {
        const lab::State state = lab::read_state(name);
        std::printf("  topology %s\n  %s\n", state.topology.c_str(),
                    state.live_elements ? "live elements running" : state.note.c_str());
        for (const auto &e : state.entries) {
            // An entry whose namespace has vanished is marked MISSING, but this does not change
            // the return value; only a LabError makes it 1.
            const bool present = std::find(namespaces.begin(), namespaces.end(), e.netns) != namespaces.end();
            std::printf("  %-28s %-40s %s", e.label.c_str(), e.netns.c_str(), present ? "up" : "MISSING");
            if (e.host) {
                std::printf("  via %s", e.router.c_str());
            } else if (!e.element.empty()) {
                // Signal 0 delivers nothing: kill() merely reports whether the pid exists and may
                // be signalled.
                std::printf("  element %s (pid %d%s)", e.element.c_str(), e.pid,
                            kill(e.pid, 0) == 0 ? "" : ", gone");
            }
            std::printf("\n");
        }
        std::printf("  the routers' CPU and memory are this host's: the namespaces share one kernel\n");
    } catch (const lab::LabError &e) {
        std::printf("  %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

// Declares all subcommands and options, parses once, then runs the branch of the subcommand that
// was given. Failures thrown as exceptions inside the branches end in the handlers at the bottom,
// which print the message and return 1.
int main(int argc, char **argv)
{
    CLI::App app{"kavu-lab: turns a topology file into a network of Linux namespaces"};
    // Exactly one subcommand per run, which is why several of them can bind their options to the
    // same variables below.
    app.require_subcommand(1);
    // The element's path is resolved before parsing, so that capture_default_str() shows in --help
    // the program that would really be started.
    std::string name = "kavu", file, element = default_program("element", "kavu-element"), node, source;
    bool no_elements = false, dry_run = false;
    std::vector<std::string> command;

    auto *up = app.add_subcommand("up", "builds the lab of a topology file");
    up->add_option("FILE", file, "topology file")->required();
    up->add_option("--name", name, "the lab's name (letters, digits, '_')")->capture_default_str();
    up->add_option("--element", element, "kavu-element program started in each router that runs path trace")
        ->capture_default_str();
    up->add_flag("--no-elements", no_elements, "start no live elements");
    // 0 stands for "not given" and is passed down unchanged; start_elements() then leaves the
    // option off the element's command line. The ranges below refuse a typed 0, so the two cases
    // cannot be confused.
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
    bool link_local_next_hops = false;
    up->add_flag("--link-local-next-hops", link_local_next_hops,
                 "route IPv6 between routers via the next router's link-local address (fe80::A.B.C.D)");
    up->add_flag("--dry-run", dry_run, "print what would be made, make nothing");

    auto *down = app.add_subcommand("down", "removes a lab and everything it made");
    down->add_option("NAME", name, "the lab's name")->capture_default_str();

    auto *status = app.add_subcommand("status", "lists the labs that are up, or one lab");
    // Separate from name, whose default "kavu" would hide whether a lab was asked for: empty here
    // means all labs.
    std::string status_name;
    status->add_option("NAME", status_name, "the lab's name");

    auto *exec = app.add_subcommand("exec", "runs a command in a node's namespace");
    exec->add_option("NODE", node, "node name, host label, or an address of a host's subnet")->required();
    exec->add_option("--name", name, "the lab's name")->capture_default_str();
    // After "--" the parser takes words as positional, so options meant for the command, such as
    // "-c", land in this list instead of being read as options of kavu-lab.
    exec->add_option("COMMAND", command, "the command (after --)")->required();

    auto *target = app.add_subcommand("target", "prints the element target for a flow from SOURCE");
    target->add_option("SOURCE", source, "the flow's source address, or a node name")->required();
    target->add_option("--name", name, "the lab's name")->capture_default_str();
    bool tool_options = false;
    target->add_flag("--tool-options", tool_options,
                     "print kavu-pathtrace's options for it, which work only inside the lab's namespaces "
                     "(the token is in the lab's folder, for KAVU_TOKEN); kavu-lab trace does it all");

    auto *trace = app.add_subcommand(
        "trace",
        "traces a flow with kavu-pathtrace from its source's namespace, through the lab's live elements");
    // trace takes its lab as a required first word, so the default in name plays no part. It has
    // no option for the tool's path either; that comes from default_program() alone.
    std::string trace_lab, destination, pathtrace = default_program("tools", "kavu-pathtrace");
    trace->add_option("NAME", trace_lab, "the lab's name")->required();
    trace->add_option("SOURCE", source, "the flow's source, ADDRESS:PORT")->required();
    trace->add_option("DEST", destination, "its destination, ADDRESS:PORT")->required();
    trace->prefix_command();  // what follows goes to kavu-pathtrace

    // On --help or a usage error the macro returns from main() with the parser's own exit code;
    // the code below sees only options that passed their checks.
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
            // The flag is negative and the option positive: --no-delays turns link_faults off.
            plan_options.link_faults = !no_delays;
            plan_options.link_local_next_hops = link_local_next_hops;
            const lab::Plan plan = lab::make_plan(*network, file, name, plan_options);
            // Returns before lab::up(), which is where root is demanded and the first thing is
            // made, so a dry run works for an ordinary user. A topology that cannot be loaded or
            // planned still fails, as both steps are done by now.
            if (dry_run) {
                std::printf("# outside the lab\n");
                for (const auto &l : plan.links) {
                    std::printf("%s\n", l.c_str());
                }
                for (const auto &w : plan.wires) {
                    // loss is a fraction in the plan and a percentage in the output: 0.01 is
                    // printed as "1 %".
                    std::printf("# wire %s %s - %s %s: delay %d ms, jitter %d ms, loss %g %%\n",
                                w.a_netns.c_str(), w.a_interface.c_str(), w.b_netns.c_str(),
                                w.b_interface.c_str(), w.delay_ms, w.jitter_ms, 100 * w.loss);
                }
                for (const auto &ns : plan.namespaces) {
                    std::printf("# %s (%s)\n", ns.name.c_str(), ns.label.c_str());
                    for (const auto &s : ns.sysctls) {
                        std::printf("sysctl %s\n", s.c_str());
                    }
                    // The list holds pointers because an initializer list of the vectors
                    // themselves would copy both. Commands come before routes.
                    for (const auto *lines : {&ns.commands, &ns.routes}) {
                        for (const auto &c : *lines) {
                            std::printf("%s\n", c.c_str());
                        }
                    }
                }
                return 0;
            }
            lab::UpOptions options;
            // An empty program is how up() is told to start no elements; it then sets the note
            // that is printed below.
            options.element_program = no_elements ? "" : element;
            options.probes_per_second = probes_per_second;
            options.max_traces = max_traces;
            // Throws when a step fails, so the success line below is reached only with the lab
            // complete.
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
            // lab::down() has no privilege check of its own, unlike lab::up(), so it is made here
            // before anything is touched.
            if (geteuid() != 0) {
                std::fprintf(
                    stderr,
                    "kavu-lab: down needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) to remove namespaces\n");
                return 1;
            }
            const auto labs = lab::labs_up();
            // lab::down() checks only the form of a name, not whether such a lab exists; a
            // mistyped name is caught here and answered with the labs that are up.
            if (std::find(labs.begin(), labs.end(), name) == labs.end()) {
                std::fprintf(stderr, "kavu-lab: lab %s is not up (%s)\n", name.c_str(),
                             labs_list(labs).c_str());
                return 1;
            }
            const int removed = lab::down(name);
            std::printf("lab %s down: %d namespaces removed\n", name.c_str(), removed);
            return 0;
        }
        if (status->parsed()) {
            const auto labs = lab::labs_up();
            // An empty name skips this test. A name that is not up is an error, whereas having no
            // labs at all is a normal answer with exit status 0.
            if (!status_name.empty() && std::find(labs.begin(), labs.end(), status_name) == labs.end()) {
                std::fprintf(stderr, "kavu-lab: lab %s is not up (%s)\n", status_name.c_str(),
                             labs_list(labs).c_str());
                return 1;
            }
            if (labs.empty()) {
                std::printf("no lab is up\n");
            }
            int result = 0;
            for (const auto &l : labs) {
                if (status_name.empty() || l == status_name) {
                    // max() keeps the 1 of a lab whose state could not be read while the remaining
                    // labs are still printed.
                    result = std::max(result, status_of(l));
                }
            }
            // The hint is given only when some state could not be read and the caller is not root;
            // for root the cause must be another one, already printed by status_of().
            if (result != 0 && geteuid() != 0) {
                std::fprintf(stderr,
                             "kavu-lab: status needs root to read the labs' state in /run/kavu-lab\n");
            }
            return result;
        }
        if (trace->parsed()) {
            // remaining() holds the words the parser left over, in their order; trace_in_lab()
            // puts them between the lab's own options and the two addresses.
            return trace_in_lab(trace_lab, source, destination, trace->remaining(), pathtrace);
        }
        // Read once for both exec and target; the other subcommands have returned by now.
        const lab::State state = lab::read_state(name);
        if (exec->parsed()) {
            const auto *entry = lab::find_entry(state, node);
            if (entry == nullptr) {
                std::fprintf(stderr, "kavu-lab: lab %s has no node, host or host subnet '%s'\n", name.c_str(),
                             node.c_str());
                return 1;
            }
            // The result of run_in() becomes the exit status of kavu-lab.
            return lab::run_in(entry->netns, command);
        }
        if (target->parsed()) {
            const auto *entry = lab::find_entry(state, source);
            std::string gateway;
            // The gateway has to be saved before entry is replaced by the router's entry, since it
            // belongs to the host's. For a source that is a router itself, it stays empty.
            if (entry != nullptr && entry->host) {
                gateway = entry->gateway;
                entry = lab::find_entry(state, entry->router);
            }
            // Covers two cases: the source matched nothing, or it matched a host whose router has
            // no entry in the state.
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
                // The server name written out here has to stay equal to kElementName, the name in
                // the elements' certificate.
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
    // Every subcommand's branch returns above, so this usage status is left for a subcommand that
    // is declared without a branch.
    return 2;
}
