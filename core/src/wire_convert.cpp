// Conversions between the remote-call records (InBoundToNeIdl.h) and their protobuf messages.
//
// Each record type has one table of field descriptors, in the record's declaration order, so
// the position of a descriptor is the record's presence-flag bit of that field. One generic
// reader and one generic writer walk the tables; the kinds of field are numbers (checked
// against the record's width), texts, address byte lists, sub-records and the hop list.
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "kavu_alloc.h"
#include "transport_private.hpp"

namespace kavu::core {
namespace {

// Where a field lies inside the message being read, for error texts: a chain of names
// ("answer", "node_list", "[2]", "Profiles", ...) built on the stack as the reader descends.
struct FieldPath {
    const FieldPath *parent;
    const char *name; // null for a list position
    long index;
};

void append_path(std::string &out, const FieldPath *at)
{
    if (at == nullptr) {
        return;
    }
    append_path(out, at->parent);
    if (at->name == nullptr) {
        out += '[';
        out += std::to_string(at->index);
        out += ']';
    } else {
        if (at->parent != nullptr) {
            out += '.';
        }
        out += at->name;
    }
}

bool fail(ConvertError *error, kavu_status_t status, const FieldPath *at, const char *what)
{
    error->status = status;
    error->text.clear();
    append_path(error->text, at);
    error->text += what;
    return false;
}

template <size_t Bit, size_t N>
void mark_present(uint8_t (&flags)[N])
{
    static_assert(Bit < 8 * N, "presence flag beyond the record's flag bytes");
    flags[Bit / 8] = static_cast<uint8_t>(flags[Bit / 8] | (1u << (Bit % 8)));
}

enum class Read { absent, present, failed };

template <typename S>
struct Wire; // the descriptor table of record S (the record struct, not its handle)

template <typename S>
bool read_record(const typename Wire<S>::Message &message, S **out, const FieldPath *at,
                 ConvertError *error);
template <typename S>
void write_record(S *record, typename Wire<S>::Message *message);

// A signed number of the record's width T, carried as W (sint32 or sint64) on the wire.
template <typename R, typename M, typename T, typename W>
struct Number {
    const char *name;
    T R::*field;
    bool (M::*has)() const;
    W (M::*get)() const;
    void (M::*set)(W);

    Read read(const M &message, R *record, const FieldPath *at, ConvertError *error) const
    {
        if (!(message.*has)()) {
            return Read::absent;
        }
        const W value = (message.*get)();
        if (!fits<T>(value)) {
            const std::string what = ": " + std::to_string(value) + " does not fit in " +
                                     std::to_string(8 * sizeof(T)) + " bits";
            fail(error, KAVU_ERR_INCONSISTENCY, at, what.c_str());
            return Read::failed;
        }
        record->*field = static_cast<T>(value);
        return Read::present;
    }
    bool write(const R *record, M *message) const
    {
        (message->*set)(static_cast<W>(record->*field));
        return true;
    }
};

// Copies wire text into a fresh zero-terminated heap block; refuses a zero byte inside.
Read copy_text(const std::string &text, char **out, const FieldPath *at, ConvertError *error)
{
    if (text.find('\0') != std::string::npos) {
        fail(error, KAVU_ERR_INCONSISTENCY, at, ": text holds a zero byte");
        return Read::failed;
    }
    char *copy = kavu_strndup(text.c_str(), text.size());
    if (copy == nullptr) {
        fail(error, KAVU_ERR_MEM_FAIL, at, ": out of memory");
        return Read::failed;
    }
    *out = copy;
    return Read::present;
}

// A text field: a terminated heap text in the record, a string on the wire.
template <typename R, typename M>
struct Text {
    const char *name;
    char *R::*field;
    bool (M::*has)() const;
    const std::string &(M::*get)() const;
    std::string *(M::*mutate)();

    Read read(const M &message, R *record, const FieldPath *at, ConvertError *error) const
    {
        return (message.*has)() ? copy_text((message.*get)(), &(record->*field), at, error) : Read::absent;
    }
    bool write(const R *record, M *message) const
    {
        if (record->*field == nullptr) {
            return false;
        }
        (message->*mutate)()->assign(record->*field);
        return true;
    }
};

// An address's byte list: the text with its zero byte in the record (len__ counts it), the
// text alone on the wire.
template <typename R, typename M>
struct ByteText {
    const char *name;
    list_byte_ R::*field;
    bool (M::*has)() const;
    const std::string &(M::*get)() const;
    std::string *(M::*mutate)();

    Read read(const M &message, R *record, const FieldPath *at, ConvertError *error) const
    {
        if (!(message.*has)()) {
            return Read::absent;
        }
        const std::string &text = (message.*get)();
        if (text.find('\0') != std::string::npos) {
            fail(error, KAVU_ERR_INCONSISTENCY, at, ": address text holds a zero byte");
            return Read::failed;
        }
        if (!fits<uint32_t>(text.size() + 1)) {
            fail(error, KAVU_ERR_INCONSISTENCY, at, ": address text too long");
            return Read::failed;
        }
        list_byte_ list = list_byte__new(static_cast<uint32_t>(text.size() + 1));
        if (list == nullptr) {
            fail(error, KAVU_ERR_MEM_FAIL, at, ": out of memory");
            return Read::failed;
        }
        std::memcpy(list->list__, text.data(), text.size()); // the last byte stays zero
        record->*field = list;
        return Read::present;
    }
    bool write(const R *record, M *message) const
    {
        const list_byte_ list = record->*field;
        if (list == nullptr || list->list__ == nullptr) {
            return false;
        }
        const char *bytes = reinterpret_cast<const char *>(list->list__);
        (message->*mutate)()->assign(bytes, strnlen(bytes, list->len__));
        return true;
    }
};

// A handle to a sub-record, a sub-message on the wire.
template <typename R, typename M, typename S, typename SM>
struct Sub {
    const char *name;
    S *R::*field;
    bool (M::*has)() const;
    const SM &(M::*get)() const;
    SM *(M::*mutate)();

    Read read(const M &message, R *record, const FieldPath *at, ConvertError *error) const
    {
        if (!(message.*has)()) {
            return Read::absent;
        }
        return read_record<S>((message.*get)(), &(record->*field), at, error) ? Read::present : Read::failed;
    }
    bool write(const R *record, M *message) const
    {
        if (record->*field == nullptr) {
            return false;
        }
        write_record<S>(record->*field, (message->*mutate)());
        return true;
    }
};

// The answer's hop list: entries whose hop is unset stand for null elements of the list.
// Defined after the tables, since it reads and writes hop records.
struct HopList {
    const char *name;

    Read read(const pb::PathTraceGraphIDL &message, PathTraceGraphIDL_ *record, const FieldPath *at,
              ConvertError *error) const;
    bool write(const PathTraceGraphIDL_ *record, pb::PathTraceGraphIDL *message) const;
};

// Descriptor makers: deduce the types from the member pointers.
template <typename R, typename M, typename T, typename W>
constexpr Number<R, M, T, W> number(const char *name, T R::*field, bool (M::*has)() const, W (M::*get)() const,
                                    void (M::*set)(W))
{
    return {name, field, has, get, set};
}
template <typename R, typename M>
constexpr Text<R, M> text(const char *name, char *R::*field, bool (M::*has)() const,
                          const std::string &(M::*get)() const, std::string *(M::*mutate)())
{
    return {name, field, has, get, mutate};
}
template <typename R, typename M>
constexpr ByteText<R, M> byte_text(const char *name, list_byte_ R::*field, bool (M::*has)() const,
                                   const std::string &(M::*get)() const, std::string *(M::*mutate)())
{
    return {name, field, has, get, mutate};
}
template <typename R, typename M, typename S, typename SM>
constexpr Sub<R, M, S, SM> sub(const char *name, S *R::*field, bool (M::*has)() const, const SM &(M::*get)() const,
                               SM *(M::*mutate)())
{
    return {name, field, has, get, mutate};
}

// Table rows. A record field and its wire field share their name, except the profiles'
// sub-records, whose generated accessors are in lower case (wire_name).
#define KAVU_NUMBER(f) number(#f, &R::f, &M::has_##f, &M::f, &M::set_##f)
#define KAVU_TEXT(f) text(#f, &R::f, &M::has_##f, &M::f, &M::mutable_##f)
#define KAVU_BYTE_TEXT(f) byte_text(#f, &R::f, &M::has_##f, &M::f, &M::mutable_##f)
#define KAVU_SUB(f, wire_name) sub(#f, &R::f, &M::has_##wire_name, &M::wire_name, &M::mutable_##wire_name)

// The table of one record type: its message, its allocator and release, its fields in
// declaration order.
#define KAVU_WIRE_RECORD(Name, ...)                                   \
    template <>                                                       \
    struct Wire<Name##_> {                                            \
        using R = Name##_;                                            \
        using M = pb::Name;                                           \
        using Message = M;                                            \
        static R *make() { return Name##_new(); }                     \
        static void release(R *record) { Name##_free(record); }       \
        static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
    };

KAVU_WIRE_RECORD(NetworkAddressIDL, KAVU_NUMBER(family), KAVU_BYTE_TEXT(addr))
KAVU_WIRE_RECORD(PathSpecIDL, KAVU_NUMBER(src_port), KAVU_NUMBER(dst_port), KAVU_NUMBER(protocol),
                 KAVU_SUB(src_ip, src_ip), KAVU_SUB(dst_ip, dst_ip))
KAVU_WIRE_RECORD(PathTraceRequestIDL, KAVU_NUMBER(profile), KAVU_NUMBER(timeout), KAVU_SUB(pathspec, pathspec))
KAVU_WIRE_RECORD(PathTraceEchoProfileIDL, KAVU_SUB(reachability_addr, reachability_addr),
                 KAVU_TEXT(ingress_intf_name), KAVU_TEXT(egress_intf_name))
KAVU_WIRE_RECORD(PathTraceIntfProfileIDL, KAVU_NUMBER(collection_timestamp), KAVU_NUMBER(octet_input_ingress),
                 KAVU_NUMBER(octet_output_egress), KAVU_NUMBER(pkts_errored_ingress),
                 KAVU_NUMBER(pkts_errored_egress), KAVU_NUMBER(pkts_discarded_ingress),
                 KAVU_NUMBER(pkts_discarded_egress), KAVU_NUMBER(ingress_intf_speed),
                 KAVU_NUMBER(egress_intf_speed))
KAVU_WIRE_RECORD(PathTraceCPUProfileIDL, KAVU_NUMBER(collection_timestamp), KAVU_NUMBER(one_min_cpu_util),
                 KAVU_NUMBER(five_min_cpu_util))
KAVU_WIRE_RECORD(PathTraceMemProfileIDL, KAVU_NUMBER(collection_timestamp), KAVU_NUMBER(proc_mem_util))
KAVU_WIRE_RECORD(PathTracePerfMonProfileIDL, KAVU_SUB(src_ip, src_ip), KAVU_SUB(dst_ip, dst_ip),
                 KAVU_NUMBER(src_port), KAVU_NUMBER(dst_port), KAVU_NUMBER(collection_timestamp),
                 KAVU_NUMBER(loss_of_measurement_confidence), KAVU_NUMBER(media_stop_event_occured),
                 KAVU_NUMBER(ip_packet_drop_count), KAVU_NUMBER(ip_byte_count), KAVU_NUMBER(ip_packet_count),
                 KAVU_NUMBER(ip_byte_rate), KAVU_TEXT(route_fwd_status), KAVU_NUMBER(ip_dscp),
                 KAVU_NUMBER(ip_ttl), KAVU_NUMBER(flow_count), KAVU_NUMBER(flow_dirn), KAVU_NUMBER(protocol))
KAVU_WIRE_RECORD(PathTraceProfilesIDL, KAVU_NUMBER(profile_type), KAVU_SUB(EchoProfile, echoprofile),
                 KAVU_SUB(IntfProfile, intfprofile), KAVU_SUB(CPUProfile, cpuprofile),
                 KAVU_SUB(MemProfile, memprofile), KAVU_SUB(PerfMonProfile, perfmonprofile))
KAVU_WIRE_RECORD(PathTraceNodeIDL, KAVU_TEXT(hostname), KAVU_NUMBER(node_type), KAVU_NUMBER(node_index),
                 KAVU_NUMBER(ip_ttl), KAVU_NUMBER(rtt), KAVU_NUMBER(node_status), KAVU_SUB(Profiles, profiles))
KAVU_WIRE_RECORD(PathTraceGraphIDL, KAVU_NUMBER(route_index), KAVU_NUMBER(profile), KAVU_NUMBER(route_status),
                 KAVU_NUMBER(traceroute_status), KAVU_NUMBER(nodes_successful), KAVU_NUMBER(nodes_errored),
                 KAVU_NUMBER(nodes_no_data), KAVU_NUMBER(non_pt_nodes), KAVU_NUMBER(collection_timestamp),
                 KAVU_NUMBER(last_route_change_timestamp), HopList{"node_list"})

#undef KAVU_WIRE_RECORD
#undef KAVU_SUB
#undef KAVU_BYTE_TEXT
#undef KAVU_TEXT
#undef KAVU_NUMBER

template <typename S, size_t... I>
bool read_fields(const typename Wire<S>::Message &message, S *record, const FieldPath *at, ConvertError *error,
                 std::index_sequence<I...>)
{
    static constexpr auto fields = Wire<S>::fields();
    auto read_one = [&](const auto &field, auto bit) {
        const FieldPath here{at, field.name, -1};
        const Read outcome = field.read(message, record, &here, error);
        if (outcome == Read::present) {
            mark_present<decltype(bit)::value>(record->isset__);
        }
        return outcome != Read::failed;
    };
    return (read_one(std::get<I>(fields), std::integral_constant<size_t, I>{}) && ...);
}

template <typename S>
bool read_record(const typename Wire<S>::Message &message, S **out, const FieldPath *at, ConvertError *error)
{
    S *record = Wire<S>::make();
    if (record == nullptr) {
        return fail(error, KAVU_ERR_MEM_FAIL, at, ": out of memory");
    }
    constexpr size_t count = std::tuple_size_v<decltype(Wire<S>::fields())>;
    if (!read_fields<S>(message, record, at, error, std::make_index_sequence<count>{})) {
        Wire<S>::release(record);
        return false;
    }
    *out = record;
    return true;
}

template <typename S, size_t... I>
void write_fields(S *record, typename Wire<S>::Message *message, std::index_sequence<I...>)
{
    static constexpr auto fields = Wire<S>::fields();
    auto write_one = [&](const auto &field, auto bit) {
        if (field.write(record, message)) {
            mark_present<decltype(bit)::value>(record->isset__);
        }
    };
    (write_one(std::get<I>(fields), std::integral_constant<size_t, I>{}), ...);
}

template <typename S>
void write_record(S *record, typename Wire<S>::Message *message)
{
    constexpr size_t count = std::tuple_size_v<decltype(Wire<S>::fields())>;
    write_fields<S>(record, message, std::make_index_sequence<count>{});
}

template <typename S>
kavu_status_t from_wire(const typename Wire<S>::Message &message, const char *root, S **out, ConvertError *error)
{
    const FieldPath top{nullptr, root, -1};
    S *record = nullptr;
    if (!read_record<S>(message, &record, &top, error)) {
        return error->status;
    }
    *out = record;
    return KAVU_OK;
}

Read HopList::read(const pb::PathTraceGraphIDL &message, PathTraceGraphIDL_ *record, const FieldPath *at,
                   ConvertError *error) const
{
    if (!message.has_node_list()) {
        return Read::absent;
    }
    const auto &entries = message.node_list().entries();
    const auto count = static_cast<uint32_t>(entries.size());
    list_PathTraceNodeIDL_ list = list_PathTraceNodeIDL__new(count);
    if (list == nullptr && count == 0) {
        list = static_cast<list_PathTraceNodeIDL_>(kavu_calloc(1, sizeof *list));
    }
    if (list == nullptr) {
        fail(error, KAVU_ERR_MEM_FAIL, at, ": out of memory");
        return Read::failed;
    }
    record->node_list = list; // released with the graph should a hop fail below
    for (uint32_t i = 0; i < count; ++i) {
        if (!entries[static_cast<int>(i)].has_hop()) {
            continue;
        }
        const FieldPath position{at, nullptr, static_cast<long>(i)};
        if (!read_record<PathTraceNodeIDL_>(entries[static_cast<int>(i)].hop(), &list->list__[i],
                                            &position, error)) {
            return Read::failed;
        }
    }
    return Read::present;
}

bool HopList::write(const PathTraceGraphIDL_ *record, pb::PathTraceGraphIDL *message) const
{
    const list_PathTraceNodeIDL_ list = record->node_list;
    if (list == nullptr) {
        return false;
    }
    auto *entries = message->mutable_node_list();
    for (uint32_t i = 0; i < list->len__; ++i) {
        auto *entry = entries->add_entries();
        if (list->list__ != nullptr && list->list__[i] != nullptr) {
            write_record<PathTraceNodeIDL_>(list->list__[i], entry->mutable_hop());
        }
    }
    return true;
}

// The profile record that each requested profile type needs, by type (0 needs none).
struct RequiredProfile {
    const char *name;
    bool (pb::PathTraceProfilesIDL::*has)() const;
};
constexpr RequiredProfile kRequiredProfile[] = {
    {nullptr, nullptr},
    {"CPUProfile", &pb::PathTraceProfilesIDL::has_cpuprofile},
    {"IntfProfile", &pb::PathTraceProfilesIDL::has_intfprofile},
    {"MemProfile", &pb::PathTraceProfilesIDL::has_memprofile},
    {"PerfMonProfile", &pb::PathTraceProfilesIDL::has_perfmonprofile},
};

} // namespace

void request_to_wire(PathTraceRequestIDL request, pb::PathTraceRequestIDL *message)
{
    write_record<PathTraceRequestIDL_>(request, message);
}

kavu_status_t request_from_wire(const pb::PathTraceRequestIDL &message, PathTraceRequestIDL *request,
                                ConvertError *error)
{
    return from_wire<PathTraceRequestIDL_>(message, "request", request, error);
}

void graph_to_wire(PathTraceGraphIDL graph, pb::PathTraceGraphIDL *message)
{
    write_record<PathTraceGraphIDL_>(graph, message);
}

kavu_status_t graph_from_wire(const pb::PathTraceGraphIDL &message, PathTraceGraphIDL *graph, ConvertError *error)
{
    return from_wire<PathTraceGraphIDL_>(message, "answer", graph, error);
}

bool answer_complete(const pb::ExecuteRequestReply &reply, int requested_profile, ConvertError *error)
{
    const FieldPath top{nullptr, "answer", -1};
    if (!reply.has_graph()) {
        return fail(error, KAVU_ERR_INCONSISTENCY, &top, " has no graph");
    }
    const FieldPath list_at{&top, "node_list", -1};
    if (!reply.graph().has_node_list()) {
        return fail(error, KAVU_ERR_INCONSISTENCY, &list_at, " is missing");
    }
    const RequiredProfile *required = nullptr;
    if (requested_profile > 0 && requested_profile < static_cast<int>(std::size(kRequiredProfile))) {
        required = &kRequiredProfile[requested_profile];
    }
    const auto &entries = reply.graph().node_list().entries();
    for (int i = 0; i < entries.size(); ++i) {
        if (!entries[i].has_hop()) {
            continue;
        }
        const pb::PathTraceNodeIDL &hop = entries[i].hop();
        const FieldPath hop_at{&list_at, nullptr, i};
        if (!hop.has_hostname()) {
            return fail(error, KAVU_ERR_INCONSISTENCY, &hop_at, " has no hostname");
        }
        if (!hop.has_profiles()) {
            return fail(error, KAVU_ERR_INCONSISTENCY, &hop_at, " has no Profiles");
        }
        const FieldPath profiles_at{&hop_at, "Profiles", -1};
        if (!hop.profiles().has_echoprofile()) {
            return fail(error, KAVU_ERR_INCONSISTENCY, &profiles_at, " has no EchoProfile");
        }
        if (required != nullptr && !(hop.profiles().*(required->has))()) {
            const std::string what = std::string(" has no ") + required->name + ", the requested profile";
            return fail(error, KAVU_ERR_INCONSISTENCY, &profiles_at, what.c_str());
        }
    }
    return true;
}

} // namespace kavu::core
