// kavu-lab: up and down, from the plan, the network, the elements and the state.
#include "lab.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace kavu::lab {

// Brings a lab up in a fixed order and takes it down by name. up() first runs the checks that make
// nothing, then creates the run directory, the namespaces, the wires between them and the elements
// inside them, and writes the state last, when the elements' pids are known. A failure from
// build_network() onwards is undone through down().
int default_jobs()
{
    // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 4,
    // and 64 processors into 16.
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4U, 16U));
}

int down(const std::string &lab)
{
    // The name selects the folder that is deleted recursively below, so it is checked before
    // anything is removed.
    if (!valid_lab_name(lab)) {
        fail("lab name '" + lab + "' must be 1 to 24 letters, digits or '_'");
    }
    const int removed = remove_network(lab);
    std::error_code ignored;
    // The error_code overload does not throw on a filesystem error, so the count of removed
    // namespaces is still returned.
    std::filesystem::remove_all(lab_run_dir(lab), ignored);
    return removed;
}

UpResult up(const Plan &plan, const UpOptions &options)
{
    if (geteuid() != 0) {
        fail("kavu-lab needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) to make namespaces");
    }
    // Either trace is enough: a leftover folder without namespaces also blocks up() until down()
    // has cleared it.
    if (!lab_namespaces(plan.lab).empty() || access(plan.run_dir.c_str(), F_OK) == 0) {
        fail("lab '" + plan.lab + "' is up already (kavu-lab down " + plan.lab + " removes it)");
    }
    check_namespace_room(plan);
    if (const auto missing = missing_wire_programs(plan); !missing.empty()) {
        std::string list;
        for (const auto &m : missing) {
            list += (list.empty() ? "" : ", ") + m;
        }
        fail("the links' delays and loss need " + list + " (kavu-lab up --no-delays builds plain links)");
    }
    std::error_code ec;
    std::filesystem::create_directories(plan.run_dir, ec);
    if (!ec) {
        // The lab's keys and token are root's alone.
        std::filesystem::permissions(plan.run_dir, std::filesystem::perms::owner_all, ec);
    }
    if (ec) {
        fail("cannot make " + plan.run_dir + ": " + ec.message());
    }
    UpResult result;
    // The checks above stay outside this block: if the "is up already" refusal reached the
    // handler, down() would remove the running lab of that name.
    try {
        build_network(plan, options.jobs);
        build_wires(plan);

        // Live elements in the routers that run path trace.
        std::map<size_t, pid_t> elements;
        if (options.element_program.empty()) {
            result.note = "no live elements: not asked for";
        } else if (!has_live_backend(options.element_program)) {
            result.note = "no live elements: " + options.element_program + " has no live backend (--linux)";
        } else {
            result.live_elements = true;
            make_lab_credentials(plan, options.element_program);
            elements = start_elements(
                plan, {options.element_program, options.probes_per_second, options.max_traces});
        }
        write_state(plan, result.live_elements, result.note, elements);
    } catch (...) {
        try {
            down(plan.lab);
        } catch (const LabError &) {
            // The first failure is the one to report; down can be run again.
        }
        throw;
    }
    return result;
}

}  // namespace kavu::lab
