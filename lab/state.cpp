// A lab's state file: written by up, read by everything else.
#include "state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "elements.hpp"
#include "process.hpp"

namespace kavu::lab {

// Turns a plan into state.json in the plan's run folder, and reads such a file back into a State
// that can be searched by name or address. write_state puts down one entry per namespace, in plan
// order, and leaves out the keys that do not apply; read_state fills those gaps with empty
// defaults. find_entry works only on the State in memory. Writing and reading share nothing but
// the key names, so a key renamed in one must be renamed in the other.
void write_state(const Plan &plan, bool live_elements, const std::string &note,
                 const std::map<size_t, pid_t> &elements)
{
    nlohmann::ordered_json j;
    j["lab"] = plan.lab;
    j["topology"] = plan.topology;
    j["live_elements"] = live_elements;
    j["note"] = note;
    // list refers into j, and ordered_json keeps its members in a vector: a key added to j after
    // this line could move the array and leave list dangling.
    auto &list = j["namespaces"] = nlohmann::ordered_json::array();
    for (size_t i = 0; i < plan.namespaces.size(); ++i) {
        const Namespace &ns = plan.namespaces[i];
        nlohmann::ordered_json e;
        e["label"] = ns.label;
        e["netns"] = ns.name;
        e["host"] = ns.host;
        if (ns.host) {
            if (ns.on4) {
                e["subnet"] = em::format_prefix(ns.subnet);
            }
            e["router"] = ns.router;
            if (ns.on4) {
                e["gateway"] = em::format_ipv4(ns.gateway);
            }
            if (ns.gateway6.is_v6()) {
                e["subnet6"] = ns.subnet6.to_string();
                e["gateway6"] = ns.gateway6.to_string();
            }
        }
        if (!ns.host) {
            auto &addresses = e["addresses"] = nlohmann::ordered_json::array();
            for (const uint32_t a : ns.addresses) {
                addresses.push_back(em::format_ipv4(a));
            }
            auto &addresses6 = e["addresses6"] = nlohmann::ordered_json::array();
            for (const common::IpAddress &a : ns.addresses6) {
                addresses6.push_back(a.to_string());
            }
        }
        // The map's keys are positions in plan.namespaces. An IPv6 address gets brackets to keep
        // its colons apart from the port's: fd00::1 becomes [fd00::1] before the colon and port.
        if (const auto found = elements.find(i); found != elements.end()) {
            // Its router's first address: IPv4, or IPv6 for a router without IPv4.
            e["element"] = (!ns.addresses.empty()    ? em::format_ipv4(ns.addresses.front())
                            : !ns.addresses6.empty() ? "[" + ns.addresses6.front().to_string() + "]"
                                                     : std::string("0.0.0.0")) +
                           ":" + std::to_string(kElementPort);
            e["pid"] = found->second;
        }
        list.push_back(e);
    }
    write_file(plan.run_dir + "/state.json", j.dump(2) + "\n");
}

State read_state(const std::string &lab)
{
    State state;
    state.lab = lab;
    std::ifstream in(lab_run_dir(lab) + "/state.json");
    // access comes last but one so that errno is its own: EACCES tells a folder closed to this
    // user from a lab that is not there, which falls through to the next message.
    if (!in && geteuid() != 0 && access(lab_run_dir(lab).c_str(), X_OK) != 0 && errno == EACCES) {
        fail("the state of lab '" + lab + "' is root's (" + lab_run_dir(lab) + "): run kavu-lab as root");
    }
    if (!in) {
        fail("lab '" + lab + "' is not up (no " + lab_run_dir(lab) + "/state.json)");
    }
    // A missing optional key gives its default, but broken JSON, a value of the wrong type, or an
    // entry without label or netns throws, and ends as a LabError below.
    try {
        const auto j = nlohmann::json::parse(in);
        state.topology = j.value("topology", "");
        state.live_elements = j.value("live_elements", false);
        state.note = j.value("note", "");
        for (const auto &e : j.at("namespaces")) {
            State::Entry entry;
            entry.label = e.at("label").get<std::string>();
            entry.netns = e.at("netns").get<std::string>();
            entry.host = e.value("host", false);
            entry.subnet = e.value("subnet", "");
            entry.router = e.value("router", "");
            entry.gateway = e.value("gateway", "");
            entry.element = e.value("element", "");
            entry.pid = e.value("pid", 0);
            entry.addresses = e.value("addresses", std::vector<std::string>{});
            entry.subnet6 = e.value("subnet6", "");
            entry.gateway6 = e.value("gateway6", "");
            entry.addresses6 = e.value("addresses6", std::vector<std::string>{});
            state.entries.push_back(std::move(entry));
        }
    } catch (const nlohmann::json::exception &e) {
        fail("the state of lab '" + lab + "' cannot be read: " + e.what());
    }
    return state;
}

// Names are tried before addresses, and the first match in file order wins. The pointer returned
// points into state.entries, so it lasts only as long as they stay unchanged; null when nothing
// matches.
const State::Entry *find_entry(const State &state, const std::string &what)
{
    for (const auto &e : state.entries) {
        if (e.label == what || e.netns == what) {
            return &e;
        }
    }
    // An address: a router's own, or one inside a host's subnet, of either family.
    const auto address = common::IpAddress::parse(what);
    if (!address) {
        return nullptr;
    }
    // Formatting the parsed address again lets another spelling of an IPv6 address match the text
    // that write_state stored.
    const std::string text = address->to_string();
    for (const auto &e : state.entries) {
        const auto &own = address->is_v6() ? e.addresses6 : e.addresses;
        if (std::find(own.begin(), own.end(), text) != own.end()) {
            return &e;
        }
    }
    for (const auto &e : state.entries) {
        if (const auto p = common::IpPrefix::parse(address->is_v6() ? e.subnet6 : e.subnet);
            e.host && p && p->contains(*address)) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace kavu::lab
