// kavu-pathtrace: traces one flow through a network element and prints the hops.
//
//   kavu-pathtrace [options] SOURCE[:PORT] DESTINATION[:PORT]
//
// Without --element it starts the emulator inside itself, on the built-in network (or
// --topology FILE), on a private unix socket. Exit status: 0 the route is complete, 1 a route
// came back but not OK, 2 usage error, 3 connection or call failure.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_emulator.hpp"
#include "kavu_ipc.h"
#include "kavu_pathtrace_constants.h"
#include "kavu_topology.h"
#include "pathtrace.h"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_intf_profile.h"
#include "pathtrace_memory_profile.h"
#include "pathtrace_node.h"
#include "pathtrace_perfmon_profile.h"
#include "pathtrace_route.h"

using json = nlohmann::ordered_json;

namespace {

// run() returns the first two itself when a route came back; usage errors and failures found on
// the way travel in an Exit thrown by die().
constexpr int kExitComplete = 0, kExitNotOk = 1, kExitUsage = 2, kExitFailure = 3;
constexpr int kJsonVersion = 1;

// Ends the run with an exit status and a one-line message; main() catches it, so that every
// resource is released on the way out.
struct Exit {
    int code;
    std::string message;
};

// Throwing instead of calling exit() unwinds run(), so its guards release the graph, the request
// and the connection and the inside emulator is destroyed. The message should say what to do next
// and needs no program name, as main() puts that in front.
[[noreturn]] void die(int code, const std::string &message) { throw Exit{code, message}; }

// Null, which stands for a getter that failed, is not an integer and gives the fallback. Callers
// pass -1, which is outside every name table, so name_of() prints it as "value -1".
long number_or(const json &v, long fallback) { return v.is_number_integer() ? v.get<long>() : fallback; }

// ---------------------------------------------------------------------------------------
// Names of the values the element reports

const char *const kRouteStatus[] = {
    "PENDING", "OK", "NO_MEM", "NO_OPER_COMP", "CONNECTING_TIMEOUT", "ESESCREATE1", "ESESCREATE2", "ESESCOMM",
    "ETIMEOUT", "NO_SUCH_PROFILE", "TOO_MANY_PROFILE", "EROUTECHG", "EABORT_ROUTECHG", "EINCOMPLETEHOP", "ENOROUTE",
    "ESESDOWN", "RESP_NULL_PTR", "RESP_SNMP_FAILURE", "QVTV9_DECODE_FAILED", "TELX_REGISTRATION_FAILED",
    "TELX_MON_OBJ_BUILD_FAILED", "TELX_MONITOR_START_FAILED", "TELX_MONITOR_STOP_FAILED",
    "TELX_DATA_COLLECTION_FAILED", "TELX_DATA_NO_RECORD", "PROF_PROT_MISMATCH", "PROF_NOT_ATTACHED", "FAIL",
    "UNKNOWN"};
// The position in these tables is the number the element reports, so a new name has to go in at
// its own number; inserting one elsewhere shifts the names after it.
const char *const kTracerouteStatus[] = {"UNKNOWN", "IN_PROGRESS", "COMPLETE", "ERROR", "TIMEOUT", "NO_MATCH",
                                         "DISASBLED"};
const char *const kNodeStatus[] = {
    "FAIL", "OK", "SYSTEM_NO_MEM", "SYSTEM_RESP_NULL_PTR", "SYSTEM_RESP_SNMP_FAILURE", "PERFMON_CLIENT_INVALID",
    "PERFMON_CLIENT_EXIST", "PERFMON_MOBJ_ACTIVE", "PERFMON_MOBJ_INVALID", "PERFMON_PATH_INVALID",
    "PERFMON_IF_INVALID", "PERFMON_FSPEC_INVALID", "PERFMON_FSPEC_FAIL", "PERFMON_ROBJ_INVALID",
    "PERFMON_ROBJ_EXIST", "PERFMON_ROBJ_CREATE_FAIL", "PERFMON_QVT_DECODE_FAIL", "PERFMON_QVT_NOMSG",
    "PERFMON_QVT_ENCODE_FAIL", "PERFMON_QVT_ENCODE_OPT_FAIL", "PERFMON_XML_NOMSG", "PERFMON_XML_FAIL",
    "PERFMON_XML_KEY_UNKNOWN", "PERFMON_RPT_NO_RECORD", "PERFMON_RPT_BUF_SHORT", "PERFMON_RPT_XFORM_FAIL",
    "PERFMON_PARAM_INVALID", "PERFMON_RESOURCE_EXHAUSTED", "PERFMON_MULTI_MON_EXCEEDED", "PERFMON_FLOW_OVERLAP",
    "PERFMON_INTERNAL_ERROR"};
// Indexed by PT_PROF_TYPE_ value. run() walks this table up to PT_PROF_TYPE_MAX to turn the
// --profile word into its number, so it needs an entry for each value below that, spelled as in
// the option's list of allowed words.
const char *const kProfileNames[] = {"echo", "cpu", "interface", "memory", "perfmon"};

// N is deduced from the array, so the range check follows the table when names are added. With
// kTracerouteStatus, 2 gives "COMPLETE" and 99 gives "value 99", so a number without a name still
// reaches the user.
template <size_t N> std::string name_of(const char *const (&names)[N], long value)
{
    return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "value " + std::to_string(value);
}

std::string profile_name(long p) { return name_of(kProfileNames, p); }

std::string local_time(time_t t)
{
    std::tm tm{};
    // The conversion fails when the year does not fit in a tm; the raw seconds are shown then.
    if (localtime_r(&t, &tm) == nullptr) {
        return std::to_string(static_cast<long long>(t));
    }
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return text;
}

// Handles IPv4 and gives an empty string for any other family, which text_of() later shows as "-".
// The bytes are copied into a sockaddr_in rather than read through a cast pointer, which keeps
// clear of the aliasing rules.
std::string address_text(const sockaddr &sa)
{
    if (sa.sa_family != AF_INET) {
        return "";
    }
    sockaddr_in in{};
    std::memcpy(&in, &sa, sizeof in);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
}

// 10000000 kbit/s is "10G".
std::string speed_text(uint32_t kbps)
{
    // Largest unit first, so that the first one dividing the speed exactly wins. 1500000 is no
    // whole number of G and comes out as "1500M", and 1544 as "1544K", so no digits are rounded
    // away.
    const struct {
        uint32_t scale;
        const char *unit;
    } units[] = {{1000000, "G"}, {1000, "M"}, {1, "K"}};
    for (const auto &u : units) {
        // The first test keeps 0 out, since 0 is a multiple of every scale and would otherwise
        // print as "0G"; it falls through to "-" instead.
        if (kbps >= u.scale && kbps % u.scale == 0) {
            return std::to_string(kbps / u.scale) + u.unit;
        }
    }
    return kbps == 0 ? "-" : std::to_string(kbps) + "K";
}

// ---------------------------------------------------------------------------------------
// Reading the graph

// One getter call; a failing getter leaves the field out (null in JSON).
template <class Handle, class Out>
std::optional<Out> get_value(kavu_status_t (*getter)(Handle *, Out *), Handle *handle)
{
    // Handle and Out are both deduced from the getter's signature, so the variable has exactly the
    // type the getter writes. A handle of another profile's type does not compile.
    Out value{};
    if (getter(handle, &value) != KAVU_OK) {
        return std::nullopt;
    }
    return value;
}

// Gives a getter's result its JSON form: a missing value becomes null, so the key still appears in
// the output.
template <class T> json value_or_null(const std::optional<T> &v)
{
    if (!v) {
        return nullptr;
    }
    if constexpr (std::is_same_v<T, bool>) {
        return *v;
    } else if constexpr (std::is_enum_v<T>) {
        // Enums are stored as plain integers, which is what number_or() and the comparisons with
        // the library's constants expect to find.
        return static_cast<long long>(*v);
    } else {
        return *v;
    }
}

// The field's name is used twice: pasted onto the prefix to name the getter, and as text for the
// JSON key. With prefix kavu_pathtrace_cpu_get_ and field one_min_cpu_util it calls
// kavu_pathtrace_cpu_get_one_min_cpu_util and sets "one_min_cpu_util". Renaming a getter therefore
// changes the output's key, and where the two names differ the line must be written out by hand.
#define KAVU_FIELD(object, prefix, field, handle) object[#field] = value_or_null(get_value(prefix##field, handle))

// One router of the path, held twice: as handles for the library's own text renderers, and as JSON
// for the other outputs. The handles are not released through this struct, and run() keeps the
// graph they were read from until printing is over.
struct Hop {
    std::string host;
    pathtrace_node_t *node = nullptr;
    pathtrace_echo_profile_t *echo = nullptr;
    void *profile = nullptr; // the requested profile's handle, or null
    json fields;             // every field, as in the JSON output
    bool has_data = false;   // a path-trace hop that answered OK
};

json echo_fields(pathtrace_echo_profile_t *echo)
{
    json e;
    sockaddr sa{};
    e["reachability_addr"] =
        kavu_pathtrace_echo_get_reachability_addr(echo, &sa) == KAVU_OK ? json(address_text(sa)) : json(nullptr);
    // One buffer serves both names. That works because json(name) copies the text into a string
    // before the next getter writes over it.
    char name[64] = "";
    e["ingress_intf_name"] = kavu_pathtrace_echo_get_ingress_intf_name(echo, name) == KAVU_OK ? json(name) : json(nullptr);
    e["egress_intf_name"] = kavu_pathtrace_echo_get_egress_intf_name(echo, name) == KAVU_OK ? json(name) : json(nullptr);
    return e;
}

// Reads the requested profile's values into an object. The handle must come from profile_handle()
// with the same profile number, as the casts below cannot check it. Every key is set even when its
// getter fails, because the table's cells look keys up without asking whether they exist. Keys
// keep the order in which they are set, so the order of these lines is the order in the JSON
// output.
json profile_fields(int profile, void *handle)
{
    json p;
    switch (profile) {
    case PT_PROF_TYPE_SYSTEM_CPU: {
        auto *h = static_cast<pathtrace_cpu_profile_t *>(handle);
        KAVU_FIELD(p, kavu_pathtrace_cpu_get_, collection_timestamp, h);
        KAVU_FIELD(p, kavu_pathtrace_cpu_get_, one_min_cpu_util, h);
        KAVU_FIELD(p, kavu_pathtrace_cpu_get_, five_min_cpu_util, h);
        break;
    }
    case PT_PROF_TYPE_SYSTEM_MEMORY: {
        auto *h = static_cast<pathtrace_memory_profile_t *>(handle);
        KAVU_FIELD(p, kavu_pathtrace_memory_get_, collection_timestamp, h);
        // The getter's name has an extra "prof_" that the key leaves out, so KAVU_FIELD does not
        // fit here.
        p["proc_mem_util"] = value_or_null(get_value(kavu_pathtrace_memory_get_prof_proc_mem_util, h));
        break;
    }
    case PT_PROF_TYPE_SYSTEM_INTF: {
        auto *h = static_cast<pathtrace_intf_profile_t *>(handle);
        KAVU_FIELD(p, kavu_pathtrace_intf_get_, collection_timestamp, h);
        KAVU_FIELD(p, kavu_pathtrace_intf_get_, octet_input_ingress, h);
        KAVU_FIELD(p, kavu_pathtrace_intf_get_, octet_output_egress, h);
        KAVU_FIELD(p, kavu_pathtrace_intf_get_, pkts_errored_ingress, h);
        KAVU_FIELD(p, kavu_pathtrace_intf_get_, pkts_errored_egress, h);
        KAVU_FIELD(p, kavu_pathtrace_intf_get_, pkts_discarded_ingress, h);
        KAVU_FIELD(p, kavu_pathtrace_intf_get_, pkts_discarded_egress, h);
        KAVU_FIELD(p, kavu_pathtrace_intf_get_, ingress_intf_speed, h);
        KAVU_FIELD(p, kavu_pathtrace_intf_get_, egress_intf_speed, h);
        break;
    }
    case PT_PROF_TYPE_PERFMON: {
        auto *h = static_cast<pathtrace_perfmon_profile_t *>(handle);
        // The record's collection time has no getter; the record itself is public.
        p["collection_timestamp"] = static_cast<long long>(h->collection_timestamp);
        sockaddr sa{};
        // The family is tested here because address_text() would give an empty string for an
        // address that is not IPv4; this way the field is null, like any other value that is not
        // there.
        p["source_addr"] = kavu_pathtrace_perfmon_get_source_addr(h, &sa) == KAVU_OK && sa.sa_family == AF_INET
                               ? json(address_text(sa)) : json(nullptr);
        p["dest_addr"] = kavu_pathtrace_perfmon_get_dest_addr(h, &sa) == KAVU_OK && sa.sa_family == AF_INET
                             ? json(address_text(sa)) : json(nullptr);
        KAVU_FIELD(p, kavu_pathtrace_perfmon_get_, ip_protocol, h);
        KAVU_FIELD(p, kavu_pathtrace_perfmon_get_, loss_of_measurement_confidence, h);
        KAVU_FIELD(p, kavu_pathtrace_perfmon_get_, media_stop_event_occured, h);
        KAVU_FIELD(p, kavu_pathtrace_perfmon_get_, ip_dscp, h);
        KAVU_FIELD(p, kavu_pathtrace_perfmon_get_, ip_ttl, h);
        KAVU_FIELD(p, kavu_pathtrace_perfmon_get_, ip_byte_rate, h);
        KAVU_FIELD(p, kavu_pathtrace_perfmon_get_, ip_byte_count, h);
        KAVU_FIELD(p, kavu_pathtrace_perfmon_get_, ip_packet_count, h);
        char *status = nullptr;
        // Set to null first, so the key exists and keeps its place whatever the getter does.
        p["route_fwd_status"] = nullptr;
        if (kavu_pathtrace_perfmon_get_route_fwd_status(h, &status) == KAVU_OK && status != nullptr) {
            p["route_fwd_status"] = status;
        }
        // The getter hands over a heap string that is released here. The assignment above has
        // already copied it into the JSON, and free() accepts the null left by a failed call.
        std::free(status);
        KAVU_FIELD(p, kavu_pathtrace_perfmon_get_, flow_count, h);
        KAVU_FIELD(p, kavu_pathtrace_perfmon_get_, flow_dirn, h);
        break;
    }
    default:
        break;
    }
    return p;
}

// Fetches the handle of the one profile that was asked for, untyped so that Hop can hold any of
// them. The getter differs per profile, and profile_fields() and print_text() cast back by the
// same number.
void *profile_handle(pathtrace_node_t *node, int profile)
{
    void *handle = nullptr;
    // Starting with an error makes a profile without a case, echo among them, end in a null
    // handle.
    kavu_status_t status = KAVU_ERR_BAD_ARGUMENT;
    switch (profile) {
    case PT_PROF_TYPE_SYSTEM_CPU:
        status = kavu_pathtrace_node_get_cpu_profile(node, reinterpret_cast<pathtrace_cpu_profile_t **>(&handle));
        break;
    case PT_PROF_TYPE_SYSTEM_INTF:
        status = kavu_pathtrace_node_get_intf_profile(node, reinterpret_cast<pathtrace_intf_profile_t **>(&handle));
        break;
    case PT_PROF_TYPE_SYSTEM_MEMORY:
        status = kavu_pathtrace_node_get_memory_profile(node, reinterpret_cast<pathtrace_memory_profile_t **>(&handle));
        break;
    case PT_PROF_TYPE_PERFMON:
        status = kavu_pathtrace_node_get_perfmon_profile(node, reinterpret_cast<pathtrace_perfmon_profile_t **>(&handle));
        break;
    default:
        break;
    }
    return status == KAVU_OK ? handle : nullptr;
}

// The route handle is kept beside its JSON fields because print_text() passes it to the library's
// renderer, while the table, JSON and dot outputs work from the fields.
struct Trace {
    pathtrace_route_t *route = nullptr;
    json route_fields;
    std::vector<Hop> hops;
};

// Turns the library's graph into a Trace. A missing route summary ends the run, since no output
// makes sense without it; anything smaller that cannot be read becomes null or is left out, so
// that a partial answer is still shown.
Trace read_graph(kavu_topology_graph_t *graph, int profile)
{
    Trace t;
    if (kavu_pathtrace_route_get(graph, &t.route) != KAVU_OK || t.route == nullptr) {
        die(kExitFailure, "the element's answer has no route summary; check the element");
    }
    json &r = t.route_fields;
    KAVU_FIELD(r, kavu_pathtrace_route_get_, route_index, t.route);
    KAVU_FIELD(r, kavu_pathtrace_route_get_, profile_type, t.route);
    KAVU_FIELD(r, kavu_pathtrace_route_get_, route_status, t.route);
    KAVU_FIELD(r, kavu_pathtrace_route_get_, traceroute_status, t.route);
    KAVU_FIELD(r, kavu_pathtrace_route_get_, nodes_successful, t.route);
    KAVU_FIELD(r, kavu_pathtrace_route_get_, nodes_errored, t.route);
    KAVU_FIELD(r, kavu_pathtrace_route_get_, nodes_no_data, t.route);
    KAVU_FIELD(r, kavu_pathtrace_route_get_, non_pt_nodes, t.route);
    // These two getters use shorter names than the JSON keys, so they are called without the
    // macro.
    r["collection_timestamp"] = value_or_null(get_value(kavu_pathtrace_route_get_collection_ts, t.route));
    r["last_route_change_timestamp"] = value_or_null(get_value(kavu_pathtrace_route_get_last_rc_ts, t.route));
    uint32_t size = 0;
    kavu_collection_t *list = graph->node_list;
    // A size that cannot be read counts as no hops. A null list leaves size at 0 as well, so the
    // loop below does not touch it.
    if (list != nullptr && list->get_size(list, &size) != KAVU_OK) {
        size = 0;
    }
    for (uint32_t i = 0; i < size; ++i) {
        void *element = nullptr;
        // An entry that cannot be read is skipped, so the hops shown can be fewer than the list's
        // size.
        if (list->get_by_index(list, i, &element) != KAVU_OK || element == nullptr) {
            continue;
        }
        auto *tnode = static_cast<kavu_topology_node_t *>(element);
        Hop hop;
        // A node without a name gets an empty string, not null: the JSON shows "" and the table
        // "-".
        hop.host = tnode->hostname != nullptr ? tnode->hostname : "";
        hop.node = tnode->pt_node_info;
        json &n = hop.fields;
        n["hostname"] = hop.host;
        KAVU_FIELD(n, kavu_pathtrace_node_get_, node_index, hop.node);
        KAVU_FIELD(n, kavu_pathtrace_node_get_, node_type, hop.node);
        KAVU_FIELD(n, kavu_pathtrace_node_get_, ip_ttl, hop.node);
        n["rtt"] = value_or_null(get_value(kavu_pathtrace_node_get_tr_rtt, hop.node));
        KAVU_FIELD(n, kavu_pathtrace_node_get_, node_status, hop.node);
        if (kavu_pathtrace_node_get_echo_profile(hop.node, &hop.echo) == KAVU_OK) {
            n["echo"] = echo_fields(hop.echo);
        } else {
            // print_table() and print_dot() test for this null before they look up an address or
            // interface name.
            n["echo"] = nullptr;
        }
        // For echo the "profile" key is absent altogether; for the others it is there, and null
        // when the hop has no such record.
        if (profile != PT_PROF_TYPE_ECHO) {
            hop.profile = profile_handle(hop.node, profile);
            n["profile"] = hop.profile != nullptr ? profile_fields(profile, hop.profile) : json(nullptr);
        }
        // A field that could not be read is null and equals neither constant, so the hop counts as
        // having no data. The table then shows "-" in the profile's columns.
        hop.has_data = n["node_type"] == PT_NODE_TYPE_PT && n["node_status"] == KAVU_PT_NODE_RC_OK;
        // This must stay last in the loop: n refers to the fields inside hop, and they are moved
        // away here.
        t.hops.push_back(std::move(hop));
    }
    return t;
}

// ---------------------------------------------------------------------------------------
// Output formats

struct Flow {
    // Addresses and ports are held in network byte order, ready for the library; whoever prints a
    // port converts it with ntohs(). The members' defaults match those of the command line
    // options.
    sockaddr_in source{}, destination{};
    int protocol = PT_PROT_TYPE_TCP;
    int profile = PT_PROF_TYPE_ECHO;
    uint16_t timeout = PT_1MIN_TIMEOUT;
};

std::string endpoint_text(const sockaddr_in &a)
{
    sockaddr sa{};
    std::memcpy(&sa, &a, sizeof a);
    return address_text(sa) + ":" + std::to_string(ntohs(a.sin_port));
}

// Makes a table cell or label from any JSON value. Strings are taken out by hand because dump()
// would put quotes around them; numbers go through dump(). Null and the empty string both become
// "-", so a cell is not left blank.
std::string text_of(const json &v)
{
    if (v.is_null()) {
        return "-";
    }
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        return s.empty() ? "-" : s;
    }
    if (v.is_boolean()) {
        return v.get<bool>() ? "yes" : "no";
    }
    return v.dump();
}

// Each side is converted on its own, so a missing second counter gives "3/-".
std::string pair_text(const json &a, const json &b) { return text_of(a) + "/" + text_of(b); }

// The table columns of each profile: header and cell.
struct Column {
    // A bare pointer that is not copied, so it has to be a string literal or live as long as the
    // column.
    const char *header;
    // Expects a profile object, not null; print_table() checks that before the call.
    std::function<std::string(const json &profile)> cell;
};

// The columns that follow the eight fixed ones. The three helpers build a cell function from field
// names: percent turns 12 into "12%" and null into "-", and both joins two counters. Every name
// used must be a key that profile_fields() sets for this profile, because looking up an absent key
// in a const object is undefined. Echo has no columns of its own.
std::vector<Column> profile_columns(int profile)
{
    auto percent = [](const char *f) { return [f](const json &p) { return text_of(p[f]) + (p[f].is_null() ? "" : "%"); }; };
    auto plain = [](const char *f) { return [f](const json &p) { return text_of(p[f]); }; };
    auto both = [](const char *a, const char *b) { return [a, b](const json &p) { return pair_text(p[a], p[b]); }; };
    switch (profile) {
    case PT_PROF_TYPE_SYSTEM_CPU:
        return {{"CPU 1MIN", percent("one_min_cpu_util")}, {"CPU 5MIN", percent("five_min_cpu_util")}};
    case PT_PROF_TYPE_SYSTEM_MEMORY:
        return {{"MEMORY", percent("proc_mem_util")}};
    case PT_PROF_TYPE_SYSTEM_INTF:
        return {{"IN OCTETS", plain("octet_input_ingress")},
                {"OUT OCTETS", plain("octet_output_egress")},
                {"ERRORS IN/OUT", both("pkts_errored_ingress", "pkts_errored_egress")},
                {"DISCARDS IN/OUT", both("pkts_discarded_ingress", "pkts_discarded_egress")},
                {"SPEED IN/OUT", [](const json &p) {
                     // Null is tested first because get<uint32_t>() throws on it. 10000000 and
                     // 1000000 come out as "10G/1G".
                     auto s = [](const json &v) { return v.is_null() ? std::string("-") : speed_text(v.get<uint32_t>()); };
                     return s(p["ingress_intf_speed"]) + "/" + s(p["egress_intf_speed"]);
                 }}};
    case PT_PROF_TYPE_PERFMON:
        return {{"BYTES", plain("ip_byte_count")},
                {"PACKETS", plain("ip_packet_count")},
                {"RATE B/S", plain("ip_byte_rate")},
                {"DSCP", plain("ip_dscp")},
                {"TTL", plain("ip_ttl")},
                {"PROTO", plain("ip_protocol")},
                {"DIR", [](const json &p) {
                     // A direction that is neither of the two known values is shown as its number,
                     // and a missing one as "-".
                     return p["flow_dirn"] == PT_PERFMON_FLOW_DIRN_INPUT    ? std::string("in")
                            : p["flow_dirn"] == PT_PERFMON_FLOW_DIRN_OUTPUT ? std::string("out")
                                                                            : text_of(p["flow_dirn"]);
                 }},
                {"FORWARDING", plain("route_fwd_status")}};
    default:
        return {};
    }
}

// Prints a summary line and then the hops. All cells are made into text first, because a column's
// width is known only when its longest cell is.
void print_table(const Trace &t, const Flow &flow)
{
    const json &r = t.route_fields;
    // A missing time has to be caught here, since get<time_t>() throws on null.
    auto ts = [](const json &v) { return v.is_null() ? std::string("-") : local_time(v.get<time_t>()); };
    std::printf("route %s: %s, traceroute %s, %zu %s (%s ok, %s errored, %s no data, %s traceroute only), "
                "profile %s, collected %s, route changed %s\n",
                text_of(r["route_index"]).c_str(), name_of(kRouteStatus, number_or(r["route_status"], -1)).c_str(),
                name_of(kTracerouteStatus, number_or(r["traceroute_status"], -1)).c_str(), t.hops.size(),
                t.hops.size() == 1 ? "hop" : "hops",
                text_of(r["nodes_successful"]).c_str(), text_of(r["nodes_errored"]).c_str(),
                text_of(r["nodes_no_data"]).c_str(), text_of(r["non_pt_nodes"]).c_str(),
                profile_name(flow.profile).c_str(), ts(r["collection_timestamp"]).c_str(),
                ts(r["last_route_change_timestamp"]).c_str());
    // right() below picks columns by their position in this list, so adding or moving a header
    // means changing its numbers, and the order of the cells in row, as well.
    std::vector<std::string> headers = {"HOP", "HOST", "ADDRESS", "INGRESS", "EGRESS", "TTL", "RTT", "STATUS"};
    const auto columns = profile_columns(flow.profile);
    for (const auto &c : columns) {
        headers.push_back(c.header);
    }
    std::vector<std::vector<std::string>> rows;
    for (const Hop &h : t.hops) {
        const json &n = h.fields;
        // A hop without echo data gets an empty object, because value() throws on null but returns
        // its default for a key that is absent.
        const json &echo = n["echo"].is_null() ? json::object() : n["echo"];
        // A hop seen by traceroute alone is named as such, whatever its node status says.
        std::string status = n["node_type"] == PT_NODE_TYPE_TR ? std::string("traceroute")
                             : n["node_status"].is_null()      ? std::string("-")
                                                               : name_of(kNodeStatus, number_or(n["node_status"], -1));
        std::vector<std::string> row = {text_of(n["node_index"]),
                                        h.host.empty() ? "-" : h.host,
                                        text_of(echo.value("reachability_addr", json())),
                                        text_of(echo.value("ingress_intf_name", json())),
                                        text_of(echo.value("egress_intf_name", json())),
                                        text_of(n["ip_ttl"]),
                                        text_of(n["rtt"]) + (n["rtt"].is_null() ? "" : " ms"),
                                        status};
        for (const auto &c : columns) {
            // contains() comes before the lookup, which on a const object needs the key to exist.
            // A hop that did not answer OK gets "-" in these columns even if it carries a record.
            row.push_back(h.has_data && n.contains("profile") && !n["profile"].is_null() ? c.cell(n["profile"]) : "-");
        }
        rows.push_back(std::move(row));
    }
    std::vector<size_t> width(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        width[i] = headers[i].size();
        for (const auto &row : rows) {
            // Relies on every row having as many cells as there are headers: eight fixed ones and
            // one per profile column.
            width[i] = std::max(width[i], row[i].size());
        }
    }
    // Numbers right-aligned (hop, TTL, RTT and the profile's counters), texts left-aligned.
    auto right = [&](size_t i) {
        // 0, 5 and 6 are HOP, TTL and RTT, and the profile's columns begin at 8. For perfmon, 8 to
        // 13 are numbers from BYTES to PROTO, while 14 and 15, DIR and FORWARDING, are words and
        // stay on the left.
        return i == 0 || i == 5 || i == 6 || (i >= 8 && (flow.profile != PT_PROF_TYPE_PERFMON || i < 14));
    };
    auto print_row = [&](const std::vector<std::string> &row) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            // The width is the longest cell of the column, so this difference cannot go below
            // zero.
            const std::string pad(width[i] - row[i].size(), ' ');
            const bool last = i + 1 == row.size();
            // A left-aligned last cell gets no padding, which keeps blanks off the end of the
            // line.
            line += right(i) ? pad + row[i] : row[i] + (last ? "" : pad);
            if (!last) {
                line += "  ";
            }
        }
        std::printf("%s\n", line.c_str());
    };
    print_row(headers);
    for (const auto &row : rows) {
        print_row(row);
    }
}

// Puts what was asked beside what came back. Route and hop fields go in as read_graph() collected
// them, so statuses and types appear as numbers here, not by the names the table shows.
json json_document(const Trace &t, const Flow &flow)
{
    json doc;
    doc["version"] = kJsonVersion;
    json req;
    sockaddr sa{};
    // address_text() takes the general sockaddr, so the IPv4 address is copied into one; sa is
    // used again for the destination once the source's text has been made.
    std::memcpy(&sa, &flow.source, sizeof flow.source);
    req["source"] = address_text(sa);
    req["source_port"] = ntohs(flow.source.sin_port);
    std::memcpy(&sa, &flow.destination, sizeof flow.destination);
    req["destination"] = address_text(sa);
    req["destination_port"] = ntohs(flow.destination.sin_port);
    req["protocol"] = flow.protocol == PT_PROT_TYPE_TCP ? "tcp" : "udp";
    req["profile"] = profile_name(flow.profile);
    req["timeout"] = flow.timeout;
    doc["request"] = req;
    doc["route"] = t.route_fields;
    doc["nodes"] = json::array();
    for (const Hop &h : t.hops) {
        doc["nodes"].push_back(h.fields);
    }
    return doc;
}

// Runs one renderer and prints the text it hands over, then releases it.
template <class Render> void print_rendered(Render render)
{
    // Null to begin with, so that a renderer which fails without setting it leaves nothing to
    // print and free() nothing to do.
    char *text = nullptr;
    const kavu_status_t status = render(&text);
    if (status == KAVU_OK && text != nullptr) {
        std::fputs(text, stdout);
    } else {
        // Covers an error status as well as an OK without any text. The run goes on, so one record
        // that cannot be rendered does not hide the rest.
        std::printf("  (not rendered: %s)\n", status != KAVU_OK ? kavu_strerror(status) : "no memory for the text");
    }
    std::free(text);
}

// Shows the library's own rendering of each record: the route first, then for each hop its node,
// its echo data and the requested profile. It works from the handles, so the graph must still be
// held.
void print_text(const Trace &t, int profile)
{
    std::printf("route:\n");
    print_rendered([&](char **text) { return kavu_pathtrace_route_to_string(t.route, text); });
    for (const Hop &h : t.hops) {
        std::printf("node %s:\n", h.host.c_str());
        print_rendered([&](char **text) { return kavu_pathtrace_node_to_string(h.node, text); });
        char address[INET_ADDRSTRLEN] = "";
        print_rendered([&](char **text) {
            return kavu_pathtrace_echo_profile_to_string(h.echo, text, address, sizeof address);
        });
        // The echo data has just been printed, and there is no second record for this profile.
        if (profile == PT_PROF_TYPE_ECHO) {
            continue;
        }
        print_rendered([&](char **text) {
            // The cast must match the getter that profile_handle() used for the same number, as
            // the handle itself carries no type.
            switch (profile) {
            case PT_PROF_TYPE_SYSTEM_CPU:
                return kavu_pathtrace_cpu_profile_to_string(static_cast<pathtrace_cpu_profile_t *>(h.profile), text);
            case PT_PROF_TYPE_SYSTEM_MEMORY:
                return kavu_pathtrace_memory_profile_to_string(static_cast<pathtrace_memory_profile_t *>(h.profile),
                                                               text);
            case PT_PROF_TYPE_SYSTEM_INTF:
                return kavu_pathtrace_intf_profile_to_string(static_cast<pathtrace_intf_profile_t *>(h.profile), text);
            case PT_PROF_TYPE_PERFMON:
                return kavu_pathtrace_perfmon_profile_to_string(static_cast<pathtrace_perfmon_profile_t *>(h.profile),
                                                                text);
            default:
                return KAVU_ERR_BAD_ARGUMENT;
            }
        });
    }
}

// Makes a quoted dot string. Quotes and backslashes get a backslash in front, and a real newline
// becomes \n, which Graphviz draws as a line break. Callers must pass a real newline: one already
// written as \n would have its backslash doubled and show up as text.
std::string dot_quote(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
}

// Prints the path as a Graphviz chain from the source through the hops, carrying the last node and
// its egress interface from one round of the loop to the next.
void print_dot(const Trace &t, const Flow &flow)
{
    std::printf("digraph path {\n  rankdir=LR;\n  node [shape=box];\n");
    std::printf("  source [shape=ellipse, label=%s];\n", dot_quote(endpoint_text(flow.source)).c_str());
    std::string previous = "source";
    // Empty just before the first hop, since text_of() gives "-" for a missing name. The source
    // has no egress to show, so the first arrow's label starts with the ingress interface.
    std::string via;
    for (const Hop &h : t.hops) {
        const json &n = h.fields;
        const json &echo = n["echo"].is_null() ? json::object() : n["echo"];
        const std::string id = "hop" + text_of(n["node_index"]);
        std::string style;
        if (n["node_type"] == PT_NODE_TYPE_TR) {
            // Dashed marks a hop seen by traceroute alone. Any other hop whose status is not OK is
            // red, and a missing status counts as not OK because null differs from the constant.
            style = ", style=dashed";
        } else if (n["node_status"] != KAVU_PT_NODE_RC_OK) {
            style = ", color=red";
        }
        std::printf("  %s [label=%s%s];\n", id.c_str(),
                    dot_quote(text_of(n["node_index"]) + " " + h.host + "\n" +
                              text_of(echo.value("reachability_addr", json())))
                        .c_str(),
                    style.c_str());
        const std::string in = text_of(echo.value("ingress_intf_name", json()));
        // The label holds both ends of the link and the round trip: egress Gi0/1, ingress Gi0/2
        // and 3 ms give "Gi0/1 > Gi0/2" with "3 ms" below it.
        std::printf("  %s -> %s [label=%s];\n", previous.c_str(), id.c_str(),
                    dot_quote((via.empty() ? "" : via + " > ") + in + "\n" + text_of(n["rtt"]) + " ms").c_str());
        // Moved on after the arrow is printed, which still needed the previous hop's values.
        previous = id;
        via = text_of(echo.value("egress_intf_name", json()));
    }
    // The destination is drawn when the route is OK; otherwise the chain stops at the last hop,
    // which shows how far the trace came.
    if (t.route_fields["route_status"] == PT_ROUTE_RC_OK) {
        std::printf("  destination [shape=ellipse, label=%s];\n", dot_quote(endpoint_text(flow.destination)).c_str());
        std::printf("  %s -> destination [label=%s];\n", previous.c_str(), dot_quote(via).c_str());
    }
    std::printf("}\n");
}

// ---------------------------------------------------------------------------------------
// Command line, credentials, the call

sockaddr_in parse_endpoint(const std::string &text, const char *what)
{
    // Without a colon find() gives npos, and substr() then takes the whole text as the address,
    // leaving the port at 0.
    const auto colon = text.find(':');
    const auto address = kavu::emulator::parse_ipv4(text.substr(0, colon));
    long port = 0;
    if (colon != std::string::npos) {
        const std::string p = text.substr(colon + 1);
        char *end = nullptr;
        port = p.empty() || p.size() > 5 ? -1 : std::strtol(p.c_str(), &end, 10);
        // "80x" stops at the x and "70000" is too large, so both become -1. "-5" gets through this
        // test and is caught by the sign check below.
        if (end == nullptr || *end != '\0' || port > 65535) {
            port = -1;
        }
    }
    if (!address || port < 0) {
        die(kExitUsage, std::string(what) + " '" + text +
                            "' is not IPV4-ADDRESS[:PORT]; give it like 10.10.1.10:40000 (see --help)");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The parsed address is a number in host byte order, so it is swapped for the socket
    // structure, as the port is above.
    a.sin_addr.s_addr = htonl(*address);
    return a;
}

// Reads a password from the terminal without echo.
std::string prompt_password(const std::string &user)
{
    // The terminal is opened directly, so the prompt works when standard input or output is
    // redirected. O_NOCTTY keeps the open from making it the controlling terminal.
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        die(kExitUsage, "no terminal to ask the password of " + user + " on; set KAVU_PASSWORD");
    }
    termios saved{};
    const bool tty = tcgetattr(fd, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        // TCSAFLUSH also drops what was typed before the prompt, so stray keys do not end up in
        // the password.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    const std::string question = "password for " + user + ": ";
    ssize_t ignored = write(fd, question.data(), question.size());
    std::string password;
    char c = 0;
    // Reads byte by byte up to the end of the line. End of input or a read error ends it too, and
    // what was typed so far is the result.
    while (read(fd, &c, 1) == 1 && c != '\n' && c != '\r') {
        password += c;
    }
    if (tty) {
        // Puts the old settings back; without this the user's shell would stay without echo after
        // the program ends.
        tcsetattr(fd, TCSAFLUSH, &saved);
    }
    // The user's Enter was not echoed, so the cursor is still on the prompt's line.
    ignored = write(fd, "\n", 1);
    (void)ignored;
    close(fd);
    return password;
}

// "tracing ... 1.2 s" on standard error while the call is in flight, when that is a terminal.
class Progress {
public:
    explicit Progress(std::string what)
    {
        if (isatty(STDERR_FILENO) == 0) {
            // No thread is started then, and the destructor finds nothing to join.
            return;
        }
        // The thread uses this object's mutex, condition and flag. It is started in the
        // constructor's body, when all of them exist although they are declared after thread_, and
        // it holds a pointer to the object, which is why copying is deleted.
        thread_ = std::thread([this, what = std::move(what)] {
            const auto start = std::chrono::steady_clock::now();
            std::unique_lock lock(mutex_);
            bool shown = false;
            while (!done_) {
                // The first wait is 250 ms, so a quick call draws nothing at all; after that the
                // time is redrawn every 100 ms. The lock is given up while waiting, which lets the
                // destructor set done_.
                changed_.wait_for(lock, std::chrono::milliseconds(shown ? 100 : 250));
                if (done_) {
                    break;
                }
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::fprintf(stderr, "\r%s %.1f s", what.c_str(), s);
                shown = true;
            }
            if (shown) {
                // Wipes the line, so that a message or the result that follows does not start
                // behind leftover text.
                std::fprintf(stderr, "\r\033[K");
            }
        });
    }
    ~Progress()
    {
        if (thread_.joinable()) {
            {
                // Setting the flag under the mutex means the thread cannot miss it between testing
                // done_ and starting to wait.
                std::lock_guard lock(mutex_);
                done_ = true;
            }
            changed_.notify_all();
            // The thread must be finished before the members it uses are destroyed.
            thread_.join();
        }
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

// Turns a status into advice for the user, appended to the error message both when connecting and
// when tracing fails.
std::string hint_for(kavu_status_t status)
{
    switch (status) {
    case KAVU_ERR_AUTHEN_FAIL:
        return "check --user and the password (KAVU_PASSWORD or the prompt), or KAVU_TOKEN";
    case KAVU_ERR_AAA_NO_AUTHOR_DATA:
        return "ask the element's administrator for the right to trace";
    case KAVU_ERR_BAD_REQUEST:
    case KAVU_ERR_EXCEEDS_RANGE:
        return "check the addresses, ports, --protocol and --profile";
    case KAVU_ERR_EAGAIN:
        return "try again, or raise --timeout";
    case KAVU_ERR_NOT_SUPPORTED:
        return "the element does not offer path trace; check --element";
    default:
        return "check --element, the TLS options and that the element is running";
    }
}

// Adapts a library release function, which takes the address of a pointer, to unique_ptr.
// unique_ptr does not call it for null, so a guard around the result of a failed call that left
// null does nothing.
template <class T, kavu_status_t (*Release)(T **)> struct Releaser {
    void operator()(T *p) const { Release(&p); }
};
using ElementGuard = std::unique_ptr<network_element_t, Releaser<network_element_t, kavu_network_element_destroy>>;
using SpecGuard = std::unique_ptr<pathtrace_path_specifier_t, Releaser<pathtrace_path_specifier_t, kavu_pathtrace_destroy_path_spec>>;
using RequestGuard = std::unique_ptr<pathtrace_request_t, Releaser<pathtrace_request_t, kavu_pathtrace_destroy_request>>;
using GraphGuard = std::unique_ptr<kavu_topology_graph_t, Releaser<kavu_topology_graph_t, kavu_topology_graph_destroy>>;

// Does the whole job: options, emulator or given element, connection, request, call, output.
// Errors leave through die(). Locals are destroyed in reverse order, so the graph, request, path
// and connection go before the inside emulator that may be serving them.
int run(int argc, char **argv)
{
    CLI::App app{"kavu-pathtrace: traces one flow through a network element, hop by hop"};
    std::string source_text, destination_text, element_target, topology, clock, protocol = "tcp",
                                                                                profile = "echo", format = "table";
    unsigned timeout = PT_1MIN_TIMEOUT;
    double connect_timeout = 5;
    int verbose = 0;
    bool tls = false, tls_insecure = false;
    std::string tls_ca, tls_cert, tls_key, tls_server_name, user;
    app.add_option("SOURCE", source_text, "source IPV4-ADDRESS[:PORT] of the flow")->required();
    app.add_option("DESTINATION", destination_text, "destination IPV4-ADDRESS[:PORT] of the flow")->required();
    app.add_option("--element", element_target,
                   "element to ask: HOST:PORT or unix:PATH (default: the emulator, started inside this program)");
    app.add_option("--topology", topology, "network of the inside emulator (default: the built-in campus)");
    app.add_option("--clock", clock, "clock of the inside emulator: fixed:SECONDS for reproducible answers");
    app.add_option("--protocol", protocol, "IP protocol of the flow")->check(CLI::IsMember({"tcp", "udp"}))->capture_default_str();
    app.add_option("--profile", profile, "what every hop measures")
        ->check(CLI::IsMember({"echo", "cpu", "memory", "interface", "perfmon"}))
        ->capture_default_str();
    app.add_option("--timeout", timeout, "seconds the element may take")->check(CLI::Range(0U, 65535U))->capture_default_str();
    app.add_option("--connect-timeout", connect_timeout, "seconds to wait for the channel")
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
    app.add_option("--format", format, "output")->check(CLI::IsMember({"table", "json", "text", "dot"}))->capture_default_str();
    app.add_flag("--tls", tls, "use TLS (implied by the other --tls options)");
    app.add_option("--tls-ca", tls_ca, "PEM roots that the element's certificate must chain to (default: system roots)");
    app.add_option("--tls-cert", tls_cert, "client certificate (PEM), for mutual TLS");
    app.add_option("--tls-key", tls_key, "its private key (PEM)");
    app.add_option("--tls-server-name", tls_server_name, "name to verify in the element's certificate");
    app.add_flag("--tls-insecure-skip-verify", tls_insecure, "do not verify the element's certificate (unsafe)");
    app.add_option("--user", user, "user name; the password comes from KAVU_PASSWORD or a prompt");
    app.add_flag("-v,--verbose", verbose, "the library's debug log on standard error (-vv: its trace log too)");
    app.footer("A bearer token may be given in KAVU_TOKEN instead of a user and password.\n"
               "Exit status: 0 route complete, 1 route not OK, 2 usage error, 3 connection or call failure.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help by throwing as well, with exit code 0; exit() prints the help text.
        // Every other parse error becomes status 2 instead of the library's own code.
        if (e.get_exit_code() == 0) {
            return app.exit(e); // --help
        }
        die(kExitUsage, std::string(e.what()) + "; see --help");
    }
    if (verbose > 0) {
        // Done before the emulator and the connection are started, so that their messages follow
        // the chosen level too.
        kavu_log_set_level(verbose > 1 ? KAVU_LOG_LEVEL_TRACE : KAVU_LOG_LEVEL_DEBUG);
    }
    Flow flow;
    flow.source = parse_endpoint(source_text, "SOURCE");
    flow.destination = parse_endpoint(destination_text, "DESTINATION");
    flow.protocol = protocol == "udp" ? PT_PROT_TYPE_UDP : PT_PROT_TYPE_TCP;
    for (int p = 0; p < PT_PROF_TYPE_MAX; ++p) {
        // The option's check let through nothing but known words, so one of the names matches and
        // the default is replaced.
        if (profile == kProfileNames[p]) {
            flow.profile = p;
        }
    }
    // The option's range ends at 65535, so the cast loses nothing.
    flow.timeout = static_cast<uint16_t>(timeout);

    // The element: given, or the emulator started inside this program.
    std::unique_ptr<kavu::emulator::Emulator> inside;
    if (element_target.empty()) {
        kavu::emulator::EmulatorOptions options;
        options.topology_path = topology;
        if (!clock.empty()) {
            char *end = nullptr;
            // rfind() at position 0 is a test for the prefix, and 6 is its length. Without the
            // prefix the value is -1 and end stays null.
            const long long seconds = clock.rfind("fixed:", 0) == 0 ? std::strtoll(clock.c_str() + 6, &end, 10) : -1;
            // The size test is for "fixed:" with nothing behind it, which strtoll() would read as
            // 0 with nothing left over.
            if (seconds < 0 || end == nullptr || *end != '\0' || clock.size() == 6) {
                die(kExitUsage, "--clock takes fixed:SECONDS, not '" + clock + "'");
            }
            options.fixed_clock = seconds;
        }
        std::string error;
        inside = kavu::emulator::Emulator::start(options, &error);
        if (!inside) {
            die(kExitUsage, "cannot start the emulator: " + error + "; check --topology");
        }
        // From here on the inside emulator is reached like any other element, through the same
        // connect call.
        element_target = inside->target();
    } else if (!topology.empty() || !clock.empty()) {
        die(kExitUsage, "--topology and --clock are for the inside emulator; leave them out with --element");
    }

    kavu_element_options_t options;
    // Must come before the assignments: the struct starts out unset, and the fields not assigned
    // below keep what this call gives them.
    kavu_element_options_init(&options);
    // Any TLS option switches TLS on, so giving just --tls-ca does not end in a plain connection.
    options.tls = tls || !tls_ca.empty() || !tls_cert.empty() || !tls_key.empty() || !tls_server_name.empty() ||
                  tls_insecure;
    // Null stands for an option that was not given. The pointers lead into the local strings,
    // which must stay unchanged until the connect call is done.
    options.tls_ca_file = tls_ca.empty() ? nullptr : tls_ca.c_str();
    options.tls_cert_file = tls_cert.empty() ? nullptr : tls_cert.c_str();
    options.tls_key_file = tls_key.empty() ? nullptr : tls_key.c_str();
    options.tls_server_name = tls_server_name.empty() ? nullptr : tls_server_name.c_str();
    options.tls_insecure_skip_verify = tls_insecure ? 1 : 0;
    // The option takes fractions: 0.5 becomes 500. Its upper limit of 3600 seconds gives 3600000,
    // which fits in 32 bits.
    options.connect_timeout_ms = static_cast<uint32_t>(connect_timeout * 1000);
    // Declared outside the branches because options points into them during the connect call.
    std::string password;
    std::string token;
    if (!user.empty()) {
        const char *env = std::getenv("KAVU_PASSWORD");
        // A KAVU_PASSWORD that is set but empty is used as it is, without a prompt. With --user
        // given, KAVU_TOKEN is not looked at.
        password = env != nullptr ? env : prompt_password(user);
        options.user = user.c_str();
        options.password = password.c_str();
    } else if (const char *env = std::getenv("KAVU_TOKEN"); env != nullptr && *env != '\0') {
        token = env;
        options.token = token.c_str();
    }

    network_element_t *connected = nullptr;
    kavu_status_t status = kavu_network_element_connect(element_target.c_str(), &options, &connected);
    if (!password.empty()) {
        // Wiped as soon as the connect call returns, on failure too. Unlike memset(),
        // explicit_bzero() is not dropped by the optimizer when the memory is not read again.
        explicit_bzero(password.data(), password.size());
    }
    // The guard takes over before the status is checked, so that die() releases whatever was
    // created.
    ElementGuard element(connected);
    if (status != KAVU_OK) {
        const char *why = kavu_pl_get_dynamic_errstr();
        // An argument the library refuses, such as a malformed target, counts as a usage error;
        // other statuses count as a connection failure.
        die(status == KAVU_ERR_BAD_ARGUMENT ? kExitUsage : kExitFailure,
            "cannot connect to " + element_target + ": " + (why != nullptr ? why : kavu_strerror(status)) + "; " +
                hint_for(status));
    }

    pathtrace_path_specifier_t *new_spec = nullptr;
    pathtrace_request_t *new_request = nullptr;
    kavu_topology_graph_t *new_graph = nullptr;
    status = kavu_pathtrace_new_path_spec(reinterpret_cast<const sockaddr *>(&flow.source),
                                          reinterpret_cast<const sockaddr *>(&flow.destination),
                                          static_cast<pathtrace_protocol_type_e>(flow.protocol), &new_spec);
    SpecGuard spec(new_spec);
    // Each step runs only if the one before it succeeded, so status keeps the first error and the
    // single check after the call covers all three steps.
    if (status == KAVU_OK) {
        status = kavu_pathtrace_new_request(static_cast<pathtrace_profile_type_e>(flow.profile), spec.get(),
                                            flow.timeout, &new_request);
    }
    // Declared after the path's guard, so the request is released before the path it was made
    // from.
    RequestGuard request(new_request);
    if (status == KAVU_OK) {
        // Lives just for this block: its destructor clears the progress line before any error or
        // result is printed.
        Progress progress("tracing " + endpoint_text(flow.source) + " -> " + endpoint_text(flow.destination));
        status = kavu_pathtrace_execute_request(element.get(), request.get(), &new_graph);
    }
    GraphGuard graph(new_graph);
    if (status != KAVU_OK) {
        // The call's own error text is added in brackets when there is one, as the status name
        // alone says little about the cause.
        const std::string call_error = kavu_util_pl_ipc_last_error();
        die(kExitFailure, "the trace failed: " + std::string(kavu_strerror(status)) +
                              (call_error.empty() ? "" : " (" + call_error + ")") + "; " + hint_for(status));
    }

    // The trace keeps pointers that were read from the graph, so the guard must hold the graph
    // until the output is written.
    const Trace trace = read_graph(graph.get(), flow.profile);
    if (format == "json") {
        std::printf("%s\n", json_document(trace, flow).dump(2).c_str());
    } else if (format == "text") {
        print_text(trace, flow.profile);
    } else if (format == "dot") {
        print_dot(trace, flow);
    } else {
        print_table(trace, flow);
    }
    std::fflush(stdout);
    // A status that could not be read is null, does not equal OK and so gives exit status 1.
    return trace.route_fields["route_status"] == PT_ROUTE_RC_OK ? kExitComplete : kExitNotOk;
}

} // namespace

// Turns every outcome into an exit status. Exit is not derived from std::exception and needs a
// handler of its own; any standard exception that gets this far is reported as an internal failure
// with status 3.
int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const Exit &e) {
        std::fprintf(stderr, "kavu-pathtrace: %s\n", e.message.c_str());
        return e.code;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kavu-pathtrace: internal failure: %s\n", e.what());
        return kExitFailure;
    }
}
