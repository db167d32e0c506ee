// The typed model of one trace, as the renderers read it.
//
// Every record of the answer (route, hop, echo, the requested profile) is read once through
// the library's getters into a Record: its fields' descriptors (fields.cpp) and one typed
// Value per field. A getter that fails leaves its Value absent. Renderers walk the
// descriptors for generic output (JSON, CSV) and name the few fields they reason about.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavu_common/ip_address.hpp"
#include "kavu_pathtrace_constants.h"
#include "kavu_topology.h"
#include "kavu_types.h"
#include "pathtrace_flow.h"

namespace kavu::tool {

// What a field's number means: how renderers show it.
enum class Kind {
    Number,     // a count or measurement
    Timestamp,  // seconds since the epoch
    Flag,       // yes or no
    Text,       // a text of the element's (an interface name, a forwarding status)
    Address,    // address text: dotted-decimal IPv4, or IPv6 as inet_ntop writes it
    Name,       // a value of a status enumeration: FieldSpec::name gives its name
    RoundTrip,  // a round trip held in microseconds, shown in milliseconds ("0.058")
};

// An absent value (the getter failed, or the hop has no such data), a flag, a signed or an
// unsigned number, or a text.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, std::string>;

inline bool absent(const Value &v)
{
    return std::holds_alternative<std::monostate>(v);
}
// The value as a signed number, if it is a number that fits.
std::optional<int64_t> number(const Value &v);
// The value as a table cell: "-" when absent or empty, "yes"/"no" for a flag.
std::string cell_text(const Value &v);
// A round trip of microseconds in milliseconds, exactly, with three decimals: 58 is "0.058";
// "" when absent.
std::string milliseconds_text(const Value &microseconds);

struct FieldSpec {
    const char *key;                           // name in JSON and CSV
    Kind kind;                                 // how the value reads
    Value (*read)(void *record);               // one getter of the library; null: set by the reader
    const char *(*name)(int value) = nullptr;  // Kind::Name: the enumeration's names
    bool beyond_library_text = false;          // the library's renderer does not show it
};

struct Record {
    std::span<const FieldSpec> specs;
    std::vector<Value> values;  // one per field descriptor, in the same order

    // The value of the field with this key; an absent value for a key the record lacks.
    const Value &operator[](std::string_view key) const;
    // The name of an enumeration field's value: "value N" for a value without a name,
    // "value -1" when absent.
    std::string name(std::string_view key) const;
};

Record read_record(std::span<const FieldSpec> specs, void *handle);

// A value as the machine-readable outputs (JSON, CSV) give it: absent also for an empty text
// and for a timestamp of 0, which stand for no value in the element's records.
Value shown(const FieldSpec &spec, const Value &v);
// The name of a Kind::Name value ("unknown" for a value outside its enumeration), or null
// when absent.
const char *enumeration_name(const FieldSpec &spec, const Value &v);

// A table column of a profile: header, alignment and the cell of a hop with data.
struct Column {
    const char *header;
    bool right_aligned;
    std::function<std::string(const Record &profile)> cell;
};

// One profile family: everything that differs between the measurement profiles.
struct ProfileFamily {
    pathtrace_profile_type_e type;
    const char *name;                   // command-line and output name
    std::span<const FieldSpec> fields;  // empty for the echo profile (read on every hop)
    void *(*handle)(pathtrace_node_t *node);
    int (*to_string)(void *handle, char **text);  // the library's renderer (kavu_status_t)
    std::vector<Column> columns;
};

// Every profile family, in the order of their type values.
std::span<const ProfileFamily> profile_families();
// The family of a type value, or null.
const ProfileFamily *profile_family(int type);
// The family named so on the command line, or null.
const ProfileFamily *profile_family(std::string_view name);

// The descriptors of the route, hop and echo records.
std::span<const FieldSpec> route_fields();
std::span<const FieldSpec> node_fields();
std::span<const FieldSpec> echo_fields();

// The port of a flow's source when the command line leaves it out: a fixed one, so that a
// flow left without a port takes the same branch of an equal-cost split every run.
constexpr uint16_t kDefaultSourcePort = 40000;
// The port of a flow's destination when the command line leaves it out: traceroute's, 80
// for TCP (its -T probes) and 33434 for UDP (its first probe port).
constexpr uint16_t default_destination_port(int protocol)
{
    return protocol == PT_PROT_TYPE_UDP ? 33434 : 80;
}

// One end of a flow: an address of either family and a port (host byte order).
struct Endpoint {
    common::IpAddress address;
    uint16_t port = 0;
};

// The flow as asked for; both ends are of one family.
struct Flow {
    Endpoint source, destination;
    bool source_port_defaulted = false, destination_port_defaulted = false;  // the port was left out
    int protocol = PT_PROT_TYPE_TCP;
    const ProfileFamily *profile = nullptr;  // never null once parsed
    uint16_t timeout = PT_1MIN_TIMEOUT;

    // An IPv6 flow is traced through the flow API (pathtrace_flow.h); an IPv4 flow through
    // the path specifier and request of pathtrace.h, as it always was.
    bool ipv6() const { return source.address.is_v6(); }
};

struct Hop {
    std::string host;  // "" when the element named none
    pathtrace_node_t *node = nullptr;
    // A hop of a flow's trace (pathtrace_flow.h): that hop, lent as node is; null otherwise.
    const pathtrace_flow_hop_t *flow_hop = nullptr;
    pathtrace_echo_profile_t *echo_handle = nullptr;  // null when the hop has no echo profile
    void *profile_handle = nullptr;                   // the requested profile's, or null
    Record fields;                                    // node_fields()
    std::optional<Record> echo;                       // echo_fields()
    std::optional<Record> profile;                    // the requested profile's fields

    std::optional<pathtrace_node_type_e> type;
    std::optional<pathtrace_node_rc_e> status;
    // What a reader must be told about this hop: "no data" for a path-trace hop that did not
    // answer OK, and on the last hop why the route ends there; "" when nothing.
    std::string note;
    bool traceroute_only() const { return type == PT_NODE_TYPE_TR; }
    // The probes that found the hop or timed its round trip left from the element's own
    // address, not the flow's source: past an equal-cost split they may lie on another branch.
    bool probes_from_element() const { return fields["probes_from_element"] == Value(true); }
    // The hop replied: it has a round trip. A hop without reply shows no address, round trip
    // or measurement.
    bool replied() const { return !absent(fields["rtt"]); }
    // The round trip as the table shows it: "0.058 ms", "*" for a hop without reply.
    std::string rtt_cell() const;
    // A path-trace hop that answered OK: its profile holds measurements.
    bool has_data() const { return type == PT_NODE_TYPE_PT && status == KAVU_PT_NODE_RC_OK; }
};

struct Trace {
    Flow flow;
    std::string network;                 // names the emulated network when no element was asked; "" otherwise
    pathtrace_route_t *route = nullptr;  // lent by the graph
    Record route_fields;                 // route_fields()
    std::optional<pathtrace_route_status_e> route_status;
    std::vector<Hop> hops;
    // Why the route is not complete, in words: "loop at HOST", "no route after HOST", "no reply
    // after HOST" (the last hops gave no reply), "TTL ran out after HOST"; "" for a complete
    // route or a status without a known reason.
    std::string failure;

    bool complete() const { return route_status == PT_ROUTE_RC_OK; }
};

// The flow in one line: "tcp 10.10.1.10:40000 -> 10.20.10.20:80", a port that the command
// line left out followed by " (default)".
std::string flow_text(const Flow &flow);

// What became of the flow at its destination, in words: "reached" (", port open" or ", port
// closed" after it when the destination's answer told), "unreachable (no route
// after HOST)", "unreachable (loop at HOST)", "no reply after HOST" (the last hops gave no
// reply), "no reply (TTL ran out after HOST)", or "not reached (route STATUS)".
std::string destination_fate(const Trace &trace);

// Clears what a hop without reply cannot have: its address and its measurement.
void forget_reply(Hop &hop);

// The note of a hop whose probes left from the element's address.
inline constexpr const char *kProbesFromElementNote = "probes from the element, not the source";
// What a reader must be told about a hop of its own: "no data", the note above, or both.
std::string hop_note(const Hop &h);

// Fills the hops' notes and the trace's failure from what was read.
void annotate(Trace &trace);

// Reads one hop's node record (lent: it must outlive the Hop) and its name.
Hop read_hop(const char *host, pathtrace_node_t *node, const ProfileFamily &family);
// Reads one hop of a flow's trace (lent likewise): its node record, with the addresses of
// either family that the hop holds beside it in the place of the record's IPv4 ones.
Hop read_hop(const pathtrace_flow_hop_t &hop, const ProfileFamily &family);
// Puts addresses of either family in the place of the IPv4 ones of a hop's node record: its
// reachability address and the monitored flow's ends with their ports (AF_UNSPEC: none).
void set_addresses(Hop &hop, const sockaddr_storage &reachability, const sockaddr_storage &perfmon_source,
                   const sockaddr_storage &perfmon_dest);

// Names each plain traceroute hop that the element left without a name by a reverse lookup
// of its address (the resolver's, DNS included); a hop whose address has no name keeps none.
// Asked for by --resolve only: a lookup may reach the network's name servers.
void resolve_names(Trace &trace);
// The name of address by reverse lookup (the resolver's, DNS included); "" when it has none.
std::string reverse_name(const common::IpAddress &address);

// Reads a graph that a trace of an IPv4 flow returned; it must outlive the Trace. Ends the
// run when the answer has no route summary.
Trace read_trace(kavu_topology_graph_t *graph, const Flow &flow);
// Reads the result of a flow's trace (pathtrace_flow.h) likewise.
Trace read_trace(pathtrace_flow_result_t *result, const Flow &flow);

}  // namespace kavu::tool
