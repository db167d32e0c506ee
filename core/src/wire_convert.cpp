// Conversions between the remote-call records (InBoundToNeIdl.h) and their protobuf messages.
//
// Each record type has one table of field descriptors, in the record's declaration order, so
// the position of a descriptor is the record's presence-flag bit of that field. One generic
// reader and one generic writer walk the tables; the kinds of field are numbers (checked
// against the record's width), texts, address byte lists, sub-records and the hop list.
#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kavu_alloc.h"
#include "transport_private.hpp"
#include "wire_codecs.hpp"

namespace kavu::core {
namespace {

using namespace codec;

// Where a field lies inside the message being read, for error texts: a chain of names
// ("answer", "node_list", "[2]", "Profiles", ...) built on the stack as the reader descends.
struct FieldPath {
    // Points at an entry in a stack frame further up, so a path is good only while those reads are
    // still running; an error text has to be built from it before they return. Null at the root.
    const FieldPath *parent;
    const char *name;  // null for a list position
    // Printed only when name is null; named entries carry -1 here, which is not looked at.
    long index;
};

// Recurses to the root before adding its own part, so the names come out outermost first. The
// chain "answer", "hops", position 2, "echo" gives "answer.hops[2].echo": a position follows its
// list without a dot, and the root gets none because it has no parent.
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

// Returns false so that a caller can report and give up in one statement. The text is the path
// followed by what, with nothing put between them, so what brings its own ": " or space. The
// error's old text is cleared before what is added, so what must not point into it.
bool fail(ConvertError *error, kavu_status_t status, const FieldPath *at, const char *what)
{
    error->status = status;
    error->text.clear();
    append_path(error->text, at);
    error->text += what;
    return false;
}

// Sets one bit in the record's flag bytes, lowest bit first: field 9 of a table is bit 1 of
// flags[1], an OR with 0x02. N is deduced from the record's own array, so a table with more
// flagged rows than the record has bits stops the build instead of writing past the array.
template <size_t Bit, size_t N>
void mark_present(uint8_t (&flags)[N])
{
    static_assert(Bit < 8 * N, "presence flag beyond the record's flag bytes");
    flags[Bit / 8] = static_cast<uint8_t>(flags[Bit / 8] | (1u << (Bit % 8)));
}

// What reading one field came to. Only present sets the field's presence bit; failed means that
// *error is already filled in, so callers pass it up without adding anything.
enum class Read { absent, present, failed };

// The general template has no body: using a record type that has no KAVU_WIRE_RECORD table is a
// compile error.
template <typename S>
struct Wire;  // the descriptor table of record S (the record struct, not its handle)

// Declared ahead of the descriptors because the two call each other: these functions walk a
// record's descriptors, and the descriptors of nested records come back here for the record one
// level down.
template <typename S>
bool read_record(const typename Wire<S>::Message &message, S **out, const FieldPath *at, ConvertError *error);
template <typename S>
void write_record(S *record, typename Wire<S>::Message *message);

// An optional number of the record's type T, carried as W with codec C.
template <typename C, typename R, typename M, typename T, typename W>
struct Number {
    const char *name;
    T R::*field;
    bool (M::*has)() const;
    W (M::*get)() const;
    void (M::*set)(W);

    Read read(const M &message, R *record, const FieldPath *at, ConvertError *error) const
    {
        // Presence is asked for, not derived from the value, so a 0 that was sent is read as a
        // present 0, while an absent number leaves the field as the allocator made it.
        if (!(message.*has)()) {
            return Read::absent;
        }
        const W value = (message.*get)();
        // decode stores into the record only when the value fits, so a refused number leaves the
        // field alone. For an 8-bit field and a wire value of 300 the text ends in ": 300 does not
        // fit in 8 bits"; the temporary string lives until fail has copied it.
        if (!C::template decode<T, W>(value, &(record->*field))) {
            fail(error, KAVU_ERR_INCONSISTENCY, at, does_not_fit<T>(value).c_str());
            return Read::failed;
        }
        return Read::present;
    }
    bool write(const R *record, M *message) const
    {
        (message->*set)(C::template encode<T, W>(record->*field));
        // A number in a record has no state that means absent, so it is sent and flagged whatever
        // it holds, zero included; the record's earlier presence bit is not consulted.
        return true;
    }
};

// An enumeration of type E on the wire (0 meaning absent), a number of type T in the record.
template <typename C, typename R, typename M, typename T, typename E>
struct Enum {
    const char *name;
    T R::*field;
    // There is no has accessor here, unlike in Number: the value 0 itself is what tells that the
    // field is absent.
    E (M::*get)() const;
    void (M::*set)(E);

    Read read(const M &message, R *record, const FieldPath *at, ConvertError *error) const
    {
        // Taken as a plain int so that numbers outside the enumeration's members reach the codec
        // too. With Shifted, wire 3 is stored as 2 and wire -2 as -2.
        const int value = static_cast<int>((message.*get)());
        if (value == 0) {
            return Read::absent;
        }
        if (!C::decode(value, &(record->*field))) {
            fail(error, KAVU_ERR_INCONSISTENCY, at, does_not_fit<T>(value).c_str());
            return Read::failed;
        }
        return Read::present;
    }
    bool write(const R *record, M *message) const
    {
        const int value = C::encode(record->*field);
        (message->*set)(static_cast<E>(value));
        // Tells whether the other side will see the field. Shifted turns 0 into 1 and leaves
        // negative values alone, so it does not produce 0 and its fields count as sent; a Numbered
        // field holding 0 goes out as absent and gets no presence bit.
        return value != 0;
    }
};

// A flag that has no presence bit in its record (absent and false mean the same): 1 or 0 in
// the record, sent only when set.
template <typename R, typename M>
struct BareFlag {
    // flagged_v looks only for the existence of this member, not at its value. The row still takes
    // up a position in its table, so one placed before flagged rows would shift their presence
    // bits; the hop table has its bare flag last.
    static constexpr bool unflagged = true;
    const char *name;
    int8_t R::*field;
    bool (M::*has)() const;
    bool (M::*get)() const;
    void (M::*set)(bool);

    Read read(const M &message, R *record, const FieldPath *, ConvertError *) const
    {
        // Stored in every case, so that an absent flag gives a definite 0. The result is absent
        // even when the flag was set, as there is no presence bit to report.
        record->*field = (message.*has)() && (message.*get)() ? 1 : 0;
        return Read::absent;
    }
    bool write(const R *record, M *message) const
    {
        // False is left out of the message instead of being sent as false, since the reader turns
        // both into 0.
        if (record->*field != 0) {
            (message->*set)(true);
        }
        return false;
    }
};

// Whether descriptor F's field has a presence bit (its position in the table).
template <typename F>
constexpr bool flagged_v = !requires
{
    F::unflagged;
};

// Copies wire text into a fresh zero-terminated heap block; refuses a zero byte inside.
Read copy_text(const std::string &text, char **out, const FieldPath *at, ConvertError *error)
{
    // The record's text ends at its first zero byte, so a text with one inside would arrive
    // shortened without notice; it is refused instead.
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
        // Absent and empty stay apart: an absent text leaves the handle as it was, while a present
        // empty text becomes a block holding just the terminator.
        return (message.*has)() ? copy_text((message.*get)(), &(record->*field), at, error) : Read::absent;
    }
    bool write(const R *record, M *message) const
    {
        // Only a null handle counts as absent. An empty text is still sent, because taking the
        // mutable string marks the field as present in the message.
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
        // Checked before the length is narrowed for the allocator. With a 64-bit size_t, a text of
        // 4294967295 bytes plus its terminator would narrow to 0, and the copy below would run
        // past the list.
        if (!fits<uint32_t>(text.size() + 1)) {
            fail(error, KAVU_ERR_INCONSISTENCY, at, ": address text too long");
            return Read::failed;
        }
        // One byte more than the wire text, for the terminator the record's list counts: a text of
        // 8 characters makes a list of 9.
        list_byte_ list = list_byte__new(static_cast<uint32_t>(text.size() + 1));
        if (list == nullptr) {
            fail(error, KAVU_ERR_MEM_FAIL, at, ": out of memory");
            return Read::failed;
        }
        std::memcpy(list->list__, text.data(), text.size());  // the last byte stays zero
        record->*field = list;
        return Read::present;
    }
    bool write(const R *record, M *message) const
    {
        const list_byte_ list = record->*field;
        if (list == nullptr || list->list__ == nullptr) {
            return false;
        }
        // strnlen drops the terminator from what is sent and also bounds the search by len__, so a
        // list without a zero byte is sent whole and nothing behind it is read. A len__ of 9 over
        // 8 characters sends 8 bytes.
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
        // The handle is stored only once the whole sub-record has been read. When it fails,
        // read_record has already released the inner record, and the enclosing read_record
        // releases the outer one, so each level cleans up just what it made.
        return read_record<S>((message.*get)(), &(record->*field), at, error) ? Read::present : Read::failed;
    }
    bool write(const R *record, M *message) const
    {
        if (record->*field == nullptr) {
            return false;
        }
        // Taking the mutable sub-message makes it present by itself, so a held sub-record arrives
        // as one even if none of its own fields is sent.
        write_record<S>(record->*field, (message->*mutate)());
        return true;
    }
};

// One of the measurement profiles of a hop (a oneof on the wire). A profiles record that holds
// several sends the one of its profile type, or else the first it holds.
template <typename S, typename SM>
struct Measurement {
    const char *name;
    S *PathTraceProfilesIDL_::*field;
    bool (pb::Hop::*has)() const;
    const SM &(pb::Hop::*get)() const;
    SM *(pb::Hop::*mutate)();

    Read read(const pb::Hop &message, PathTraceProfilesIDL_ *record, const FieldPath *at,
              ConvertError *error) const
    {
        // The measurements form a oneof, so at most one of the table's measurement rows finds its
        // message here and the other handles stay as they were.
        if (!(message.*has)()) {
            return Read::absent;
        }
        return read_record<S>((message.*get)(), &(record->*field), at, error) ? Read::present : Read::failed;
    }
    bool write(const PathTraceProfilesIDL_ *record, pb::Hop *message) const;
};

// The profiles record of a hop: its fields lie in the hop's own message. Present when the
// hop carries any of them.
struct HopProfiles {
    // Does not show up in error texts, since read hands on the hop's path and not its own.
    const char *name;

    Read read(const pb::Hop &message, PathTraceNodeIDL_ *record, const FieldPath *at,
              ConvertError *error) const;
    bool write(const PathTraceNodeIDL_ *record, pb::Hop *message) const;
};

// The answer's hop list. A null element of the record list travels as a hop with no field set
// (a hop that did not answer), and such a hop arrives as a null element.
struct HopList {
    const char *name;

    Read read(const pb::TraceResponse &message, PathTraceGraphIDL_ *record, const FieldPath *at,
              ConvertError *error) const;
    bool write(const PathTraceGraphIDL_ *record, pb::TraceResponse *message) const;
};

// Descriptor makers: deduce the types from the member pointers.
template <typename C, typename R, typename M, typename T, typename W>
constexpr Number<C, R, M, T, W> number(const char *name, T R::*field, bool (M::*has)() const,
                                       W (M::*get)() const, void (M::*set)(W))
{
    return {name, field, has, get, set};
}
template <typename C, typename R, typename M, typename T, typename E>
constexpr Enum<C, R, M, T, E> enumeration(const char *name, T R::*field, E (M::*get)() const,
                                          void (M::*set)(E))
{
    return {name, field, get, set};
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
constexpr Sub<R, M, S, SM> sub(const char *name, S *R::*field, bool (M::*has)() const,
                               const SM &(M::*get)() const, SM *(M::*mutate)())
{
    return {name, field, has, get, mutate};
}
template <typename R, typename M>
constexpr BareFlag<R, M> bare_flag(const char *name, int8_t R::*field, bool (M::*has)() const,
                                   bool (M::*get)() const, void (M::*set)(bool))
{
    return {name, field, has, get, set};
}
template <typename S, typename SM>
constexpr Measurement<S, SM> measurement(const char *name, S *PathTraceProfilesIDL_::*field,
                                         bool (pb::Hop::*has)() const, const SM &(pb::Hop::*get)() const,
                                         SM *(pb::Hop::*mutate)())
{
    return {name, field, has, get, mutate};
}

// Table rows: the record's field, the wire field (its name is the one error texts give).
#define KAVU_NUMBER(codec, f, w) number<codec>(#w, &R::f, &M::has_##w, &M::w, &M::set_##w)
// R and M are not parameters: a row takes them from the aliases of the Wire specialization it is
// expanded in, so these macros work only inside KAVU_WIRE_RECORD. The wire name is both quoted for
// error texts and pasted into the accessor names, so a misspelt one does not compile.
#define KAVU_ENUM(codec, f, w) enumeration<codec>(#w, &R::f, &M::w, &M::set_##w)
#define KAVU_TEXT(f, w) text(#w, &R::f, &M::has_##w, &M::w, &M::mutable_##w)
#define KAVU_BYTE_TEXT(f, w) byte_text(#w, &R::f, &M::has_##w, &M::w, &M::mutable_##w)
#define KAVU_SUB(f, w) sub(#w, &R::f, &M::has_##w, &M::w, &M::mutable_##w)
#define KAVU_MEASUREMENT(f, w) measurement(#w, &R::f, &M::has_##w, &M::w, &M::mutable_##w)
#define KAVU_BARE_FLAG(f, w) bare_flag(#w, &R::f, &M::has_##w, &M::w, &M::set_##w)

// The table of one record type: its message, its allocator and release, its fields in
// declaration order.
#define KAVU_WIRE_RECORD(Name, Msg, ...)                                        \
    template <>                                                                 \
    struct Wire<Name##_> {                                                      \
        using R = Name##_;                                                      \
        using M = pb::Msg;                                                      \
        using Message = M;                                                      \
        static R *make() { return Name##_new(); }                               \
        static void release(R *record) { Name##_free(record); }                 \
        static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
    };

// Rows are bound to presence bits by position alone: here family is bit 0 and addr is bit 1. A row
// added, removed or moved shifts the bits of the rows after it without any compile error as long
// as the flag bytes suffice, so the rows must follow the record's declaration.
KAVU_WIRE_RECORD(NetworkAddressIDL, IpAddress, KAVU_ENUM(Numbered, family, family),
                 KAVU_BYTE_TEXT(addr, address))
KAVU_WIRE_RECORD(PathSpecIDL, Flow, KAVU_NUMBER(Port, src_port, source_port),
                 KAVU_NUMBER(Port, dst_port, destination_port), KAVU_ENUM(Numbered, protocol, protocol),
                 KAVU_SUB(src_ip, source), KAVU_SUB(dst_ip, destination))
KAVU_WIRE_RECORD(PathTraceRequestIDL, TraceRequest, KAVU_ENUM(Shifted, profile, profile),
                 KAVU_NUMBER(Bits, timeout, timeout_seconds), KAVU_SUB(pathspec, flow))
KAVU_WIRE_RECORD(PathTraceEchoProfileIDL, EchoProfile, KAVU_SUB(reachability_addr, reachability_address),
                 KAVU_TEXT(ingress_intf_name, ingress_interface),
                 KAVU_TEXT(egress_intf_name, egress_interface))
KAVU_WIRE_RECORD(PathTraceIntfProfileIDL, InterfaceProfile,
                 KAVU_NUMBER(Same, collection_timestamp, collection_time),
                 KAVU_NUMBER(Bits, octet_input_ingress, ingress_octets),
                 KAVU_NUMBER(Bits, octet_output_egress, egress_octets),
                 KAVU_NUMBER(Bits, pkts_errored_ingress, ingress_errored_packets),
                 KAVU_NUMBER(Bits, pkts_errored_egress, egress_errored_packets),
                 KAVU_NUMBER(Bits, pkts_discarded_ingress, ingress_discarded_packets),
                 KAVU_NUMBER(Bits, pkts_discarded_egress, egress_discarded_packets),
                 KAVU_NUMBER(Bits, ingress_intf_speed, ingress_speed_kbps),
                 KAVU_NUMBER(Bits, egress_intf_speed, egress_speed_kbps))
KAVU_WIRE_RECORD(PathTraceCPUProfileIDL, CpuProfile, KAVU_NUMBER(Same, collection_timestamp, collection_time),
                 KAVU_NUMBER(Bits, one_min_cpu_util, one_minute_percent),
                 KAVU_NUMBER(Bits, five_min_cpu_util, five_minute_percent))
KAVU_WIRE_RECORD(PathTraceMemProfileIDL, MemoryProfile,
                 KAVU_NUMBER(Same, collection_timestamp, collection_time),
                 KAVU_NUMBER(Bits, proc_mem_util, used_percent))
KAVU_WIRE_RECORD(PathTracePerfMonProfileIDL, PerfMonProfile, KAVU_SUB(src_ip, source),
                 KAVU_SUB(dst_ip, destination), KAVU_NUMBER(Port, src_port, source_port),
                 KAVU_NUMBER(Port, dst_port, destination_port),
                 KAVU_NUMBER(Same, collection_timestamp, collection_time),
                 KAVU_NUMBER(Bits, loss_of_measurement_confidence, loss_of_measurement_confidence),
                 KAVU_NUMBER(Flag, media_stop_event_occured, media_stop_event),
                 KAVU_NUMBER(Bits, ip_packet_drop_count, dropped_packets),
                 KAVU_NUMBER(Bits, ip_byte_count, bytes), KAVU_NUMBER(Bits, ip_packet_count, packets),
                 KAVU_NUMBER(Bits, ip_byte_rate, byte_rate), KAVU_TEXT(route_fwd_status, forwarding_status),
                 KAVU_NUMBER(Bits, ip_dscp, dscp), KAVU_NUMBER(Bits, ip_ttl, ttl),
                 KAVU_NUMBER(Bits, flow_count, flow_count), KAVU_ENUM(Shifted, flow_dirn, direction),
                 KAVU_ENUM(Numbered, protocol, protocol))
KAVU_WIRE_RECORD(PathTraceProfilesIDL, Hop, KAVU_ENUM(Shifted, profile_type, profile_type),
                 KAVU_SUB(EchoProfile, echo), KAVU_MEASUREMENT(IntfProfile, interface),
                 KAVU_MEASUREMENT(CPUProfile, cpu), KAVU_MEASUREMENT(MemProfile, memory),
                 KAVU_MEASUREMENT(PerfMonProfile, perfmon))
KAVU_WIRE_RECORD(PathTraceNodeIDL, Hop, KAVU_TEXT(hostname, hostname),
                 KAVU_ENUM(Shifted, node_type, node_type), KAVU_NUMBER(Bits, node_index, index),
                 KAVU_NUMBER(Bits, ip_ttl, ttl), KAVU_NUMBER(Bits, rtt, rtt_ms),
                 KAVU_ENUM(Shifted, node_status, status), HopProfiles{"profiles"},
                 KAVU_NUMBER(Bits, rtt_us, rtt_us), KAVU_BARE_FLAG(probes_from_element, probes_from_element))
KAVU_WIRE_RECORD(PathTraceGraphIDL, TraceResponse, KAVU_NUMBER(Bits, route_index, route_index),
                 KAVU_ENUM(Shifted, profile, profile), KAVU_ENUM(Shifted, route_status, route_status),
                 KAVU_ENUM(Shifted, traceroute_status, traceroute_status),
                 KAVU_NUMBER(Bits, nodes_successful, nodes_successful),
                 KAVU_NUMBER(Bits, nodes_errored, nodes_errored),
                 KAVU_NUMBER(Bits, nodes_no_data, nodes_no_data),
                 KAVU_NUMBER(Bits, non_pt_nodes, non_pathtrace_nodes),
                 KAVU_NUMBER(Same, collection_timestamp, collection_time),
                 KAVU_NUMBER(Same, last_route_change_timestamp, last_route_change_time), HopList{"hops"},
                 KAVU_ENUM(Numbered, destination_port_state, destination_port_state))

#undef KAVU_WIRE_RECORD
#undef KAVU_MEASUREMENT
#undef KAVU_BARE_FLAG
#undef KAVU_SUB
#undef KAVU_BYTE_TEXT
#undef KAVU_TEXT
#undef KAVU_ENUM
#undef KAVU_NUMBER

template <typename S, size_t... I>
bool read_fields(const typename Wire<S>::Message &message, S *record, const FieldPath *at,
                 ConvertError *error, std::index_sequence<I...>)
{
    static constexpr auto fields = Wire<S>::fields();
    // bit arrives as an integral_constant and not as a number, because mark_present needs the
    // position as a template argument and a function parameter's value would not be a constant
    // there.
    auto read_one = [&](const auto &field, auto bit) {
        const FieldPath here{at, field.name, -1};
        const Read outcome = field.read(message, record, &here, error);
        // The branch has to be decided at compile time: for an unflagged row mark_present must not
        // even be instantiated. The hop's bare flag is row 8, and if the record had a single flag
        // byte, the static_assert would refuse that position.
        if constexpr (flagged_v<std::remove_cvref_t<decltype(field)>>) {
            if (outcome == Read::present) {
                mark_present<decltype(bit)::value>(record->isset__);
            }
        }
        return outcome != Read::failed;
    };
    // The fold runs the rows in table order and stops at the first failure, so the error names the
    // first bad field and no later row overwrites it.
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
    // A failed read leaves a partly filled record, possibly with texts and sub-records already
    // attached; it is released here as a whole, and *out keeps its old value.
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
        if constexpr (flagged_v<std::remove_cvref_t<decltype(field)>>) {
            // Sending also marks the record itself, which is why it is not const here while the
            // descriptors take it as const. Bits are added and not cleared, so the flags
            // afterwards include the ones that were set before.
            if (field.write(record, message)) {
                mark_present<decltype(bit)::value>(record->isset__);
            }
        } else {
            field.write(record, message);
        }
    };
    (write_one(std::get<I>(fields), std::integral_constant<size_t, I>{}), ...);
}

// Puts a record's fields into message, which is not cleared first; a hop relies on this, as its
// node record and its profiles record are written into the same message one after the other.
// record must not be null, so the descriptors of nested records test their handle before they call
// this.
template <typename S>
void write_record(S *record, typename Wire<S>::Message *message)
{
    constexpr size_t count = std::tuple_size_v<decltype(Wire<S>::fields())>;
    write_fields<S>(record, message, std::make_index_sequence<count>{});
}

template <typename S>
kavu_status_t from_wire(const typename Wire<S>::Message &message, const char *root, S **out,
                        ConvertError *error)
{
    // The root of every path in this conversion; it lives here until read_record has returned,
    // which covers all the entries chained to it.
    const FieldPath top{nullptr, root, -1};
    S *record = nullptr;
    if (!read_record<S>(message, &record, &top, error)) {
        // Each way for read_record to return false goes through fail, so the status is set by now
        // and is not KAVU_OK. On success *error is not touched.
        return error->status;
    }
    *out = record;
    return KAVU_OK;
}

// The measurement record that a profiles record sends: the one of its profile type, or else
// the first it holds (null for none).
const void *sent_measurement(const PathTraceProfilesIDL_ *record)
{
    // Indexed by the record's profile type. Entry 0 is null because echo is no rival of the
    // measurements: it has a row of its own and is sent beside them.
    const void *by_type[] = {nullptr, record->CPUProfile, record->IntfProfile, record->MemProfile,
                             record->PerfMonProfile};
    // The type may hold any number its width allows, so it is checked against both ends before it
    // is used as an index. Type 2 with both CPU and interface records held picks the interface
    // one; type 3 with only a CPU record held falls through to the search below.
    if (record->profile_type > 0 && record->profile_type < static_cast<int>(std::size(by_type)) &&
        by_type[record->profile_type] != nullptr) {
        return by_type[record->profile_type];
    }
    // Searched in the order of the table's rows, interface before CPU, and not in the order of the
    // type numbers. Type 0 with CPU and memory records held gives the CPU one.
    for (const void *held :
         {static_cast<const void *>(record->IntfProfile), static_cast<const void *>(record->CPUProfile),
          static_cast<const void *>(record->MemProfile), static_cast<const void *>(record->PerfMonProfile)}) {
        if (held != nullptr) {
            return held;
        }
    }
    return nullptr;
}

template <typename S, typename SM>
bool Measurement<S, SM>::write(const PathTraceProfilesIDL_ *record, pb::Hop *message) const
{
    S *held = record->*field;
    // Each of the measurement rows comes here with its own handle, and comparing pointers lets
    // just the chosen one through. Writing a second would make the oneof drop the first, and the
    // record would have both flagged as sent.
    if (held == nullptr || held != sent_measurement(record)) {
        return false;
    }
    write_record<S>(held, (message->*mutate)());
    return true;
}

Read HopProfiles::read(const pb::Hop &message, PathTraceNodeIDL_ *record, const FieldPath *at,
                       ConvertError *error) const
{
    // A hop with, say, only a host name and a round trip gets no profiles record at all, and its
    // handle stays as the allocator left it; add_unmeasured_profiles passes over such hops.
    if (message.profile_type() == 0 && !message.has_echo() &&
        message.measurement_case() == pb::Hop::MEASUREMENT_NOT_SET) {
        return Read::absent;
    }
    // The profiles' fields are the hop's own: error texts name them from the hop.
    return read_record<PathTraceProfilesIDL_>(message, &record->Profiles, at->parent, error) ? Read::present
                                                                                             : Read::failed;
}

bool HopProfiles::write(const PathTraceNodeIDL_ *record, pb::Hop *message) const
{
    if (record->Profiles == nullptr) {
        return false;
    }
    // Writes into the hop's own message, so nothing there marks the profiles record as such. It
    // still arrives as held: its profile type is a Shifted number, which is not 0 on the wire, and
    // that alone makes the reader create the record.
    write_record<PathTraceProfilesIDL_>(record->Profiles, message);
    return true;
}

// A hop that did not answer: no field set.
bool silent(const pb::Hop &hop)
{
    // A node record that was written cannot look like this: its index and other numbers are sent
    // with presence, which takes up bytes even for zeros. The test therefore tells a null element
    // from a node record full of zeros.
    return hop.ByteSizeLong() == 0;
}

Read HopList::read(const pb::TraceResponse &message, PathTraceGraphIDL_ *record, const FieldPath *at,
                   ConvertError *error) const
{
    const auto &hops = message.hops();
    const auto count = static_cast<uint32_t>(hops.size());
    list_PathTraceNodeIDL_ list = list_PathTraceNodeIDL__new(count);
    // An answer without hops still gets a list. Should the allocator give null for a count of 0, a
    // zeroed list header stands in for it, with len__ 0 and no array; only a null for a non-zero
    // count, or a failure of this second allocation, is reported as out of memory.
    if (list == nullptr && count == 0) {
        list = static_cast<list_PathTraceNodeIDL_>(kavu_calloc(1, sizeof *list));
    }
    if (list == nullptr) {
        fail(error, KAVU_ERR_MEM_FAIL, at, ": out of memory");
        return Read::failed;
    }
    record->node_list = list;  // released with the graph should a hop fail below
    for (uint32_t i = 0; i < count; ++i) {
        const pb::Hop &hop = hops[static_cast<int>(i)];
        // The element is skipped, not removed: with hops 0 and 2 answering and hop 1 silent, the
        // list has three elements and the third hop stays at index 2.
        if (silent(hop)) {
            continue;
        }
        const FieldPath position{at, nullptr, static_cast<long>(i)};
        if (!read_record<PathTraceNodeIDL_>(hop, &list->list__[i], &position, error)) {
            return Read::failed;
        }
    }
    // Present even for no hops, since a repeated field cannot tell an empty list from an absent
    // one.
    return Read::present;
}

bool HopList::write(const PathTraceGraphIDL_ *record, pb::TraceResponse *message) const
{
    const list_PathTraceNodeIDL_ list = record->node_list;
    if (list == nullptr) {
        return false;
    }
    // list__ is tested as well because an empty list may have no array. Such a list sends no hops
    // but is still flagged as sent, unlike a null list.
    for (uint32_t i = 0; list->list__ != nullptr && i < list->len__; ++i) {
        // Added before the element is looked at, so that a null element still takes its place in
        // the message and later hops keep their positions.
        pb::Hop *hop = message->add_hops();
        if (list->list__[i] != nullptr) {
            write_record<PathTraceNodeIDL_>(list->list__[i], hop);
        }
    }
    return true;
}

// The measurement that each requested profile type needs, by type (0 needs none).
struct RequiredProfile {
    const char *name;
    bool (pb::Hop::*has)() const;
};
// The index is the requested profile's number, so the order of the entries matters. The null entry
// 0 only keeps the others in place; answer_complete does not use it.
constexpr RequiredProfile kRequiredProfile[] = {
    {nullptr, nullptr},
    {"cpu", &pb::Hop::has_cpu},
    {"interface", &pb::Hop::has_interface},
    {"memory", &pb::Hop::has_memory},
    {"perfmon", &pb::Hop::has_perfmon},
};

// A hop that measured nothing: a plain traceroute hop, or a hop whose status is not OK.
bool measured_nothing(const pb::Hop &hop)
{
    // A hop that left its status out counts here too, as the unspecified status is not
    // NODE_STATUS_OK.
    return hop.node_type() == pb::NODE_TYPE_TRACEROUTE || (hop.status() != pb::NODE_STATUS_OK);
}

}  // namespace

// request must not be null. Its presence flags are updated on the way, so the caller's record is
// changed by sending it.
void request_to_wire(PathTraceRequestIDL request, pb::TraceRequest *message)
{
    write_record<PathTraceRequestIDL_>(request, message);
}

kavu_status_t request_from_wire(const pb::TraceRequest &message, PathTraceRequestIDL *request,
                                ConvertError *error)
{
    // "request" starts the paths in error texts: a zero byte in the flow's source address is
    // reported at "request.flow.source.address".
    return from_wire<PathTraceRequestIDL_>(message, "request", request, error);
}

void graph_to_wire(PathTraceGraphIDL graph, pb::TraceResponse *message)
{
    write_record<PathTraceGraphIDL_>(graph, message);
}

kavu_status_t graph_from_wire(const pb::TraceResponse &message, PathTraceGraphIDL *graph, ConvertError *error)
{
    return from_wire<PathTraceGraphIDL_>(message, "answer", graph, error);
}

bool answer_complete(const pb::TraceResponse &answer, int requested_profile, ConvertError *error)
{
    const FieldPath top{nullptr, "answer", -1};
    // Only a message without any field is refused here. An answer with a route status and no hops
    // passes, because the loop below then has nothing to check.
    if (answer.ByteSizeLong() == 0) {
        return fail(error, KAVU_ERR_INCONSISTENCY, &top, " is empty");
    }
    const RequiredProfile *required = nullptr;
    // For 0 and for numbers beyond the table required stays null, and the hops are checked for
    // host name and echo only.
    if (requested_profile > 0 && requested_profile < static_cast<int>(std::size(kRequiredProfile))) {
        required = &kRequiredProfile[requested_profile];
    }
    const FieldPath list_at{&top, "hops", -1};
    for (int i = 0; i < answer.hops_size(); ++i) {
        const pb::Hop &hop = answer.hops(i);
        if (silent(hop)) {
            continue;
        }
        const FieldPath hop_at{&list_at, nullptr, i};
        if (!hop.has_hostname()) {
            return fail(error, KAVU_ERR_INCONSISTENCY, &hop_at, " has no hostname");
        }
        if (!hop.has_echo()) {
            return fail(error, KAVU_ERR_INCONSISTENCY, &hop_at, " has no echo");
        }
        // Being excused from the measurement does not excuse a hop from the two checks above: a
        // plain traceroute hop still needs its host name and echo. A missing CPU measurement in
        // the third hop reads "answer.hops[2] has no cpu, the requested profile".
        if (required != nullptr && !(hop.*(required->has))() && !measured_nothing(hop)) {
            const std::string what = std::string(" has no ") + required->name + ", the requested profile";
            return fail(error, KAVU_ERR_INCONSISTENCY, &hop_at, what.c_str());
        }
    }
    return true;
}

namespace {

// A zero record in slot unless it holds one already; false when it cannot be allocated.
template <typename S>
bool zero_record(S *&slot, S *(*make)())
{
    // slot is the handle inside the profiles record, so a new record belongs to the graph at once,
    // and a measurement that did arrive is kept as it is.
    if (slot == nullptr) {
        slot = make();
    }
    return slot != nullptr;
}

// The zero performance-monitor record carries the empty forwarding text, as an element that
// measured nothing reports it.
PathTracePerfMonProfileIDL zero_perfmon()
{
    PathTracePerfMonProfileIDL record = PathTracePerfMonProfileIDL_new();
    // Either both blocks exist or neither does: when the text cannot be allocated the record is
    // released, and zero_record sees the null as a failed allocation.
    if (record != nullptr && (record->route_fwd_status = kavu_strndup("", 0)) == nullptr) {
        PathTracePerfMonProfileIDL_free(record);
        record = nullptr;
    }
    return record;
}

}  // namespace

kavu_status_t add_unmeasured_profiles(PathTraceGraphIDL graph, int requested_profile, ConvertError *error)
{
    const list_PathTraceNodeIDL_ list = graph->node_list;
    for (uint32_t i = 0; list != nullptr && i < list->len__; ++i) {
        const PathTraceNodeIDL hop = list->list__[i];
        // Hops that did not answer and hops without a profiles record are passed over; no profiles
        // record is made for them.
        if (hop == nullptr || hop->Profiles == nullptr) {
            continue;
        }
        PathTraceProfilesIDL_ &p = *hop->Profiles;
        // Numbers outside 1 to 4, echo's 0 among them, need no record and count as done.
        const bool made = requested_profile == 1   ? zero_record(p.CPUProfile, PathTraceCPUProfileIDL_new)
                          : requested_profile == 2 ? zero_record(p.IntfProfile, PathTraceIntfProfileIDL_new)
                          : requested_profile == 3 ? zero_record(p.MemProfile, PathTraceMemProfileIDL_new)
                          : requested_profile == 4 ? zero_record(p.PerfMonProfile, zero_perfmon)
                                                   : true;
        // Hops handled before the failure keep their zero records. These already hang on the
        // graph, so the caller releases the graph as usual and has nothing else to undo.
        if (!made) {
            const FieldPath top{nullptr, "answer", -1};
            fail(error, KAVU_ERR_MEM_FAIL, &top, ": out of memory");
            return error->status;
        }
    }
    return KAVU_OK;
}

}  // namespace kavu::core
