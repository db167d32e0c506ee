// The descriptors of every record the tool reads: one line per field, one entry per profile
// family. Adding a field to a profile is one line here (after its record field and getter):
// JSON and CSV pick it up; a table column is one more line in the family's columns.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "named.hpp"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_intf_profile.h"
#include "pathtrace_memory_profile.h"
#include "pathtrace_names.h"
#include "pathtrace_node.h"
#include "pathtrace_perfmon_profile.h"
#include "pathtrace_route.h"
#include "text.hpp"
#include "trace.hpp"

namespace kavu::tool {
namespace {

// Turns what a getter delivers into a Value, with the branch chosen at compile time. The order
// matters: bool and enumerations do not count as signed types, so without their own branches first
// they would end in the unsigned one, and a negative status would turn into a huge number.
template <class T>
Value to_value(const T &value)
{
    if constexpr (std::is_same_v<T, bool>) {
        return value;
    } else if constexpr (std::is_enum_v<T>) {
        // An enumeration field holds the 32 bits the element sent, member or not.
        static_assert(sizeof(T) == sizeof(int32_t));
        // The bits are copied because the element may send a number that is no member of the
        // enumeration. Read as a signed 32-bit number, -56 stays -56.
        int32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return static_cast<int64_t>(bits);
    } else if constexpr (std::is_same_v<T, sockaddr>) {
        // Only an IPv4 address has a text here; a socket address of another family, or one left
        // zeroed, gives an absent value.
        if (value.sa_family != AF_INET) {
            return {};
        }
        return address_text(value);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<int64_t>(value);
    } else {
        return static_cast<uint64_t>(value);
    }
}

// Takes a getter's type apart into the handle it expects and the value it writes. Only the shape
// below is defined, so a function with other parameters does not compile as a field reader.
template <class F>
struct getter_of;
template <class H, class T>
struct getter_of<kavu_status_t (*)(H *, T *)> {
    using handle = H;
    using out = T;
};

// One getter of the library as a field reader: absent when the getter fails.
template <auto Getter>
Value get(void *record)
{
    using G = getter_of<decltype(Getter)>;
    // The cast trusts the caller: record must be the handle type this getter takes, and the void
    // pointer hides a mismatch from the compiler. A reader therefore belongs only in the table of
    // its own record.
    typename G::out value{};
    if (Getter(static_cast<typename G::handle *>(record), &value) != KAVU_OK) {
        return {};
    }
    return to_value(value);
}

// A getter of a 0-or-1 byte as a flag.
template <auto Getter>
Value get_flag(void *record)
{
    // A number becomes true for anything but 0, so 2 counts as set. An absent value is passed on
    // unchanged, which keeps "not known" apart from false.
    const Value v = get<Getter>(record);
    const auto n = number(v);
    return n ? Value(*n != 0) : v;
}

// The echo profile's interface names fill a caller's buffer of the record's size.
template <kavu_status_t (*Getter)(pathtrace_echo_profile_t *, char *)>
Value get_name(void *record)
{
    // The getter's second parameter is a plain char pointer, so get would give it room for a
    // single character. The buffer takes its size from the record's own field.
    char name[sizeof pathtrace_echo_profile_t::ingress_intf_name] = "";
    if (Getter(static_cast<pathtrace_echo_profile_t *>(record), name) != KAVU_OK) {
        return {};
    }
    // strnlen stops at the end of the buffer, so a name that fills it without a zero byte is still
    // read within bounds.
    return std::string(name, strnlen(name, sizeof name));
}

// The port of one of the monitored flow's socket addresses.
template <kavu_status_t (*Getter)(pathtrace_perfmon_profile_t *, sockaddr *)>
Value get_port(void *record)
{
    // The family is checked before the bytes are read as an IPv4 address, since only there does
    // the port lie where sockaddr_in has it. The port is in network order: the bytes 01 BB give
    // 443.
    sockaddr sa{};
    if (Getter(static_cast<pathtrace_perfmon_profile_t *>(record), &sa) != KAVU_OK ||
        sa.sa_family != AF_INET) {
        return {};
    }
    sockaddr_in in{};
    std::memcpy(&in, &sa, sizeof in);
    return static_cast<uint64_t>(ntohs(in.sin_port));
}

Value perfmon_fwd_status(void *record)
{
    // The getter hands over a string that is released here with free, so the text is copied first.
    // A call that succeeds but leaves the pointer null counts as absent.
    char *status = nullptr;
    if (kavu_pathtrace_perfmon_get_route_fwd_status(static_cast<pathtrace_perfmon_profile_t *>(record),
                                                    &status) != KAVU_OK ||
        status == nullptr) {
        return {};
    }
    std::string text = status;
    std::free(status);
    return text;
}

// The record's collection time has no getter; the record itself is public.
Value perfmon_collected(void *record)
{
    return to_value(static_cast<pathtrace_perfmon_profile_t *>(record)->collection_timestamp);
}

// A row gives the key, the kind, the reader and, for a Name, the function that turns the number
// into its name. The last row has no reader, so code that walks the table must test for null
// before calling it.
const FieldSpec kRoute[] = {
    {"route_index", Kind::Number, get<kavu_pathtrace_route_get_route_index>},
    {"profile_type", Kind::Name, get<kavu_pathtrace_route_get_profile_type>,
     kavu_pathtrace_profile_type_name},
    {"route_status", Kind::Name, get<kavu_pathtrace_route_get_route_status>,
     kavu_pathtrace_route_status_name},
    {"traceroute_status", Kind::Name, get<kavu_pathtrace_route_get_traceroute_status>,
     kavu_pathtrace_traceroute_status_name},
    {"nodes_successful", Kind::Number, get<kavu_pathtrace_route_get_nodes_successful>},
    {"nodes_errored", Kind::Number, get<kavu_pathtrace_route_get_nodes_errored>},
    {"nodes_no_data", Kind::Number, get<kavu_pathtrace_route_get_nodes_no_data>},
    {"non_pt_nodes", Kind::Number, get<kavu_pathtrace_route_get_non_pt_nodes>},
    {"collection_timestamp", Kind::Timestamp, get<kavu_pathtrace_route_get_collection_ts>},
    {"last_route_change_timestamp", Kind::Timestamp, get<kavu_pathtrace_route_get_last_rc_ts>},
    // Held beside the route record, not in it: read_trace() reads it from the graph or the
    // flow result.
    {"destination_port_state", Kind::Name, nullptr, kavu_pathtrace_port_state_name, true},
};

// These readers take the node handle. The measurements of a hop are not listed here; they are
// reached through profile_of in the family list.
const FieldSpec kNode[] = {
    {"node_index", Kind::Number, get<kavu_pathtrace_node_get_node_index>},
    {"node_type", Kind::Name, get<kavu_pathtrace_node_get_node_type>, kavu_pathtrace_node_type_name},
    {"ip_ttl", Kind::Number, get<kavu_pathtrace_node_get_ip_ttl>},
    // The precise round trip (the library's tr_rtt is whole milliseconds); absent for a hop
    // without reply.
    {"rtt", Kind::RoundTrip, get<kavu_pathtrace_node_get_rtt_us>},
    {"node_status", Kind::Name, get<kavu_pathtrace_node_get_node_status>, kavu_pathtrace_node_status_name},
    {"probes_from_element", Kind::Flag, get_flag<kavu_pathtrace_node_get_probes_from_element>, nullptr, true},
};

// Reached through echo_fields() alone, because the echo entry in the family list has no fields of
// its own.
const FieldSpec kEcho[] = {
    {"reachability_addr", Kind::Address, get<kavu_pathtrace_echo_get_reachability_addr>},
    {"ingress_intf_name", Kind::Text, get_name<kavu_pathtrace_echo_get_ingress_intf_name>},
    {"egress_intf_name", Kind::Text, get_name<kavu_pathtrace_echo_get_egress_intf_name>},
};

// The table columns in families() look values up by these keys as text, so a key renamed here must
// be renamed there too; the compiler does not notice a mismatch.
const FieldSpec kCpu[] = {
    {"collection_timestamp", Kind::Timestamp, get<kavu_pathtrace_cpu_get_collection_timestamp>},
    {"one_min_cpu_util", Kind::Number, get<kavu_pathtrace_cpu_get_one_min_cpu_util>},
    {"five_min_cpu_util", Kind::Number, get<kavu_pathtrace_cpu_get_five_min_cpu_util>},
};

const FieldSpec kMemory[] = {
    {"collection_timestamp", Kind::Timestamp, get<kavu_pathtrace_memory_get_collection_timestamp>},
    {"proc_mem_util", Kind::Number, get<kavu_pathtrace_memory_get_prof_proc_mem_util>},
};

// The ingress and egress rows are separate fields here, while the table joins errors, discards and
// speeds into one column for each pair.
const FieldSpec kInterface[] = {
    {"collection_timestamp", Kind::Timestamp, get<kavu_pathtrace_intf_get_collection_timestamp>},
    {"octet_input_ingress", Kind::Number, get<kavu_pathtrace_intf_get_octet_input_ingress>},
    {"octet_output_egress", Kind::Number, get<kavu_pathtrace_intf_get_octet_output_egress>},
    {"pkts_errored_ingress", Kind::Number, get<kavu_pathtrace_intf_get_pkts_errored_ingress>},
    {"pkts_errored_egress", Kind::Number, get<kavu_pathtrace_intf_get_pkts_errored_egress>},
    {"pkts_discarded_ingress", Kind::Number, get<kavu_pathtrace_intf_get_pkts_discarded_ingress>},
    {"pkts_discarded_egress", Kind::Number, get<kavu_pathtrace_intf_get_pkts_discarded_egress>},
    {"ingress_intf_speed", Kind::Number, get<kavu_pathtrace_intf_get_ingress_intf_speed>},
    {"egress_intf_speed", Kind::Number, get<kavu_pathtrace_intf_get_egress_intf_speed>},
};

// Each address getter serves two rows: get turns the socket address into text and get_port takes
// the port out of the same result.
const FieldSpec kPerfmon[] = {
    {"collection_timestamp", Kind::Timestamp, perfmon_collected},
    {"source_addr", Kind::Address, get<kavu_pathtrace_perfmon_get_source_addr>, nullptr, true},
    {"source_port", Kind::Number, get_port<kavu_pathtrace_perfmon_get_source_addr>, nullptr, true},
    {"dest_addr", Kind::Address, get<kavu_pathtrace_perfmon_get_dest_addr>, nullptr, true},
    {"dest_port", Kind::Number, get_port<kavu_pathtrace_perfmon_get_dest_addr>, nullptr, true},
    {"ip_protocol", Kind::Number, get<kavu_pathtrace_perfmon_get_ip_protocol>},
    {"loss_of_measurement_confidence", Kind::Number,
     get<kavu_pathtrace_perfmon_get_loss_of_measurement_confidence>},
    {"media_stop_event_occured", Kind::Flag, get<kavu_pathtrace_perfmon_get_media_stop_event_occured>},
    {"ip_dscp", Kind::Number, get<kavu_pathtrace_perfmon_get_ip_dscp>},
    {"ip_ttl", Kind::Number, get<kavu_pathtrace_perfmon_get_ip_ttl>},
    {"ip_byte_rate", Kind::Number, get<kavu_pathtrace_perfmon_get_ip_byte_rate>},
    {"ip_byte_count", Kind::Number, get<kavu_pathtrace_perfmon_get_ip_byte_count>},
    {"ip_packet_count", Kind::Number, get<kavu_pathtrace_perfmon_get_ip_packet_count>},
    {"ip_packet_drop_count", Kind::Number, get<kavu_pathtrace_perfmon_get_ip_packet_drop_count>, nullptr,
     true},
    {"route_fwd_status", Kind::Text, perfmon_fwd_status},
    {"flow_count", Kind::Number, get<kavu_pathtrace_perfmon_get_flow_count>},
    {"flow_dirn", Kind::Name, get<kavu_pathtrace_perfmon_get_flow_dirn>,
     kavu_pathtrace_perfmon_flow_dirn_name},
};

// The requested profile's handle inside a hop's node record, or null.
template <class P, kavu_status_t (*Getter)(pathtrace_node_t *, P **)>
void *profile_of(pathtrace_node_t *node)
{
    // The type is dropped so that all families fit one function signature. Both a failed getter
    // and a handle left null come back as null, so a caller has one case to test.
    P *profile = nullptr;
    return Getter(node, &profile) == KAVU_OK ? profile : nullptr;
}

template <class P, kavu_status_t (*Render)(P *, char **)>
int render_of(void *profile, char **text)
{
    // The counterpart of profile_of: it restores the type, so it may only be given a handle from
    // the same family's entry. The library status is returned as a plain int.
    return Render(static_cast<P *>(profile), text);
}

Column plain(const char *header, const char *key)
{
    // The lambda keeps the pointer and not a copy of the text, so key has to outlive the column;
    // the string literals passed in families() do.
    return {header, true, [key](const Record &p) { return cell_text(p[key]); }};
}

Column percent(const char *header, const char *key)
{
    // The sign is added only to a value that is there, so an absent one does not show a stray "%".
    return {header, true, [key](const Record &p) { return cell_text(p[key]) + (absent(p[key]) ? "" : "%"); }};
}

Column in_out(const char *header, const char *in, const char *out,
              std::string (*show)(const Value &) = cell_text)
{
    // Each side is rendered by itself, so one missing value does not hide the other. With speed as
    // the renderer, two absent values give "-/-".
    return {header, true, [in, out, show](const Record &p) { return show(p[in]) + "/" + show(p[out]); }};
}

std::string speed(const Value &v)
{
    // An absent speed is tested before it is read, and the number is narrowed to the 32 bits that
    // speed_text takes.
    const auto kbps = number(v);
    return kbps ? speed_text(static_cast<uint32_t>(*kbps)) : "-";
}

// The list is built at the first call and lives until the program ends. It is const, so the spans
// and pointers handed out below stay valid.
const std::vector<ProfileFamily> &families()
{
    // The echo entry has only its type and name: no fields, no columns and null functions, so a
    // caller must test both functions before using them. In the other entries the profile and
    // render functions must name the same record type, since only a void pointer passes between
    // them.
    static const std::vector<ProfileFamily> list = {
        {PT_PROF_TYPE_ECHO, "echo", {}, nullptr, nullptr, {}},
        {PT_PROF_TYPE_SYSTEM_CPU,
         "cpu",
         kCpu,
         profile_of<pathtrace_cpu_profile_t, kavu_pathtrace_node_get_cpu_profile>,
         render_of<pathtrace_cpu_profile_t, kavu_pathtrace_cpu_profile_to_string>,
         {percent("CPU 1MIN", "one_min_cpu_util"), percent("CPU 5MIN", "five_min_cpu_util")}},
        {PT_PROF_TYPE_SYSTEM_INTF,
         "interface",
         kInterface,
         profile_of<pathtrace_intf_profile_t, kavu_pathtrace_node_get_intf_profile>,
         render_of<pathtrace_intf_profile_t, kavu_pathtrace_intf_profile_to_string>,
         {plain("IN OCTETS", "octet_input_ingress"), plain("OUT OCTETS", "octet_output_egress"),
          in_out("ERRORS IN/OUT", "pkts_errored_ingress", "pkts_errored_egress"),
          in_out("DISCARDS IN/OUT", "pkts_discarded_ingress", "pkts_discarded_egress"),
          in_out("SPEED IN/OUT", "ingress_intf_speed", "egress_intf_speed", speed)}},
        {PT_PROF_TYPE_SYSTEM_MEMORY,
         "memory",
         kMemory,
         profile_of<pathtrace_memory_profile_t, kavu_pathtrace_node_get_memory_profile>,
         render_of<pathtrace_memory_profile_t, kavu_pathtrace_memory_profile_to_string>,
         {percent("MEMORY", "proc_mem_util")}},
        {PT_PROF_TYPE_PERFMON,
         "perfmon",
         kPerfmon,
         profile_of<pathtrace_perfmon_profile_t, kavu_pathtrace_node_get_perfmon_profile>,
         render_of<pathtrace_perfmon_profile_t, kavu_pathtrace_perfmon_profile_to_string>,
         {plain("BYTES", "ip_byte_count"),
          plain("PACKETS", "ip_packet_count"),
          plain("DROPS", "ip_packet_drop_count"),
          plain("RATE B/S", "ip_byte_rate"),
          plain("DSCP", "ip_dscp"),
          plain("TTL", "ip_ttl"),
          plain("PROTO", "ip_protocol"),
          // The direction by the name JSON gives it (INPUT, OUTPUT), a value outside the
          // enumeration as "value N".
          {"DIR", false,
           [](const Record &p) { return absent(p["flow_dirn"]) ? std::string("-") : p.name("flow_dirn"); }},
          {"FORWARDING", false, [](const Record &p) { return cell_text(p["route_fwd_status"]); }}}},
    };
    return list;
}

}  // namespace

// The span refers to a table with static storage, so callers may keep it.
std::span<const FieldSpec> route_fields()
{
    return kRoute;
}
std::span<const FieldSpec> node_fields()
{
    return kNode;
}
std::span<const FieldSpec> echo_fields()
{
    return kEcho;
}
std::span<const ProfileFamily> profile_families()
{
    return families();
}

// Compares the type with each entry in turn. A number that belongs to no family gives null, which
// callers must expect.
const ProfileFamily *profile_family(int type)
{
    for (const auto &f : families()) {
        if (f.type == type) {
            return &f;
        }
    }
    return nullptr;
}

// The same list searched by the short name, such as "cpu" or "interface"; the argument's type
// selects between the two overloads.
const ProfileFamily *profile_family(std::string_view name)
{
    return find_named(profile_families(), name);
}

}  // namespace kavu::tool
