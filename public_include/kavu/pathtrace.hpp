/**
 * @file pathtrace.hpp
 * @brief kavu path trace for C++: owning handles and value records over the C library.
 *
 * Header-only; it calls nothing but the C functions of libkavu_pathtrace and libkavu_core,
 * so a program links kavu::kavu_pathtrace exactly as a C program does.
 *
 * Contract
 * - kavu::Element owns one element session (network_element_t) and kavu::Trace owns one
 *   path-trace graph; both are move-only and release what they own in their destructors.
 * - Every failure of a C call is thrown as kavu::Error, carrying the call's status and the
 *   calling thread's error string of that call (empty when the call set none). Nothing else
 *   is thrown but std::bad_alloc.
 * - A Trace reads its graph once, when it is made: route() and hops() are plain values
 *   (std::chrono time points and durations, std::optional for what a hop did not report).
 *   The graph stays available through native_handle() for the C renderers.
 * - An Element may trace from several threads at once; it must outlive every call on it.
 * - Element::trace_stream() gives a kavu::HopStream, a range of the hops as the element sends
 *   them, read while the trace runs on a thread of the stream's own; leaving it early stops
 *   the trace.
 *
 * @code
 * auto element = kavu::Element::connect("127.0.0.1:50051");
 * auto flow = kavu::Flow{*kavu::Endpoint::parse("10.10.1.10:40000"),
 * *kavu::Endpoint::parse("10.20.10.20:443")}; kavu::Trace trace = element.trace(flow, kavu::Profile::cpu,
 * std::chrono::seconds(10)); for (const kavu::Hop &hop : trace.hops()) { std::printf("%s %lld ms\n",
 * hop.hostname.c_str(), static_cast<long long>(hop.rtt.count()));
 * // hop.round_trip: the same to the microsecond (std::chrono::microseconds), nullopt when
 * // the hop gave no reply.
 * }
 * @endcode
 */
#ifndef KAVU_PATHTRACE_HPP
#define KAVU_PATHTRACE_HPP

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_topology.h"
#include "pathtrace.h"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_flow.h"
#include "pathtrace_intf_profile.h"
#include "pathtrace_memory_profile.h"
#include "pathtrace_multipath.h"
#include "pathtrace_node.h"
#include "pathtrace_perfmon_profile.h"
#include "pathtrace_route.h"
#include "pathtrace_stream.h"

/** @brief The C++ face of kavu path trace. */
namespace kavu {

/** @brief A point in time as the element reports it: whole seconds since the epoch, UTC. */
using TimePoint = std::chrono::sys_seconds;

/** @brief A failed C call: its status and the error string it recorded. */
class Error : public std::runtime_error {
  public:
    /**
     * @brief An error of status with the error string errstr (may be empty).
     * @param status the C call's status (never KAVU_OK).
     * @param errstr the calling thread's error string of that call, or empty.
     * @param call name of the C function or step that failed, for the message.
     */
    Error(kavu_status_t status, std::string errstr, const std::string &call)
        : std::runtime_error(message(status, errstr, call)), status_(status), errstr_(std::move(errstr))
    {
    }
    /** @return the C call's status. */
    kavu_status_t status() const noexcept { return status_; }
    /** @return the error string the call recorded, or an empty text when it recorded none. */
    const std::string &error_string() const noexcept { return errstr_; }
    /** @return the fixed description text of the status (kavu_strerror()). */
    const char *status_text() const noexcept { return kavu_strerror(status_); }

  private:
    static std::string message(kavu_status_t status, const std::string &errstr, const std::string &call)
    {
        std::string text = call + ": " + kavu_strerror(status);
        if (!errstr.empty()) {
            text += " (" + errstr + ")";
        }
        return text;
    }
    kavu_status_t status_;
    std::string errstr_{};
};

namespace detail {

/** @brief Clears the calling thread's error string, so that a failure's own text is read. */
inline void begin_call() noexcept
{
    kavu_pl_clear_dynamic_errstr();
}

/**
 * @brief Throws kavu::Error for a failed status.
 * @param status the status a C call returned.
 * @param call name of the call, for the message.
 */
inline void check(kavu_status_t status, const char *call)
{
    if (status == KAVU_OK) {
        return;
    }
    const char *errstr = kavu_pl_get_dynamic_errstr();
    throw Error(status, errstr != nullptr ? errstr : "", call);
}

/**
 * @brief One C getter call: the field's value, or kavu::Error when the getter refuses.
 * @param getter a getter of the C library (handle, out-parameter).
 * @param handle the record handle.
 * @param call name of the getter, for the message.
 * @return the value the getter delivered.
 */
template <class Handle, class Out>
Out get(kavu_status_t (*getter)(Handle *, Out *), Handle *handle, const char *call)
{
    Out value{};
    begin_call();
    check(getter(handle, &value), call);
    return value;
}

/**
 * @brief A profile handle of a node, or null when the hop reported another profile.
 * @param getter a profile handle getter of pathtrace_node.h.
 * @param node the node record.
 * @return the handle, or null.
 */
template <class Profile>
Profile *profile_of(kavu_status_t (*getter)(pathtrace_node_t *, Profile **), pathtrace_node_t *node) noexcept
{
    Profile *profile = nullptr;
    return getter(node, &profile) == KAVU_OK ? profile : nullptr;
}

/** @brief Deletes a path-trace graph through the core's topology services. */
struct GraphDelete {
    /** @param graph the graph to release (null: nothing). */
    void operator()(kavu_topology_graph_t *graph) const noexcept
    {
        if (graph != nullptr) {
            kavu_topology_graph_destroy(&graph);
        }
    }
};

/** @brief Releases a text handed out by the C library. */
struct FreeText {
    /** @param text the text (null: nothing). */
    void operator()(char *text) const noexcept { std::free(text); }
};

/**
 * @brief The time point of a time_t.
 * @param seconds seconds since the epoch.
 * @return the same instant.
 */
inline TimePoint time_point(time_t seconds) noexcept
{
    return TimePoint(std::chrono::seconds(seconds));
}

}  // namespace detail

/** @brief The measurement that every hop reports besides its echo (pathtrace_profile_type_e). */
enum class Profile : int32_t {
    echo = PT_PROF_TYPE_ECHO,              ///< the echo profile alone
    cpu = PT_PROF_TYPE_SYSTEM_CPU,         ///< CPU utilisation
    interface = PT_PROF_TYPE_SYSTEM_INTF,  ///< ingress and egress interface counters
    memory = PT_PROF_TYPE_SYSTEM_MEMORY,   ///< memory utilisation
    perfmon = PT_PROF_TYPE_PERFMON,        ///< performance monitor of the flow
};

/** @brief IP protocol of the traced flow (pathtrace_protocol_type_e). */
enum class Protocol : int32_t {
    tcp = PT_PROT_TYPE_TCP,  ///< TCP (6)
    udp = PT_PROT_TYPE_UDP,  ///< UDP (17)
};

/** @brief The route's outcome: the C enumeration, holding whatever value the element sent. */
using RouteStatus = pathtrace_route_status_e;
/** @brief The traceroute run's state: the C enumeration. */
using TracerouteStatus = pathtrace_traceroute_status_e;
/** @brief Kind of hop: the C enumeration. */
using NodeType = pathtrace_node_type_e;
/** @brief A hop's result code: the C enumeration. */
using NodeStatus = pathtrace_node_rc_e;
/** @brief Flow direction of a performance-monitor record: the C enumeration. */
using FlowDirection = pathtrace_perfmon_flow_dirn_type_e;
/** @brief Whether the destination's port listens (open, closed, unknown): the C enumeration. */
using PortState = pathtrace_port_state_e;
/** @brief State of an element session: the C enumeration. */
using SessionState = kavu_session_state_e;

/** @brief An IPv4 address, in host byte order (10.0.0.1 is 0x0a000001). */
struct Ipv4Address {
    uint32_t value = 0;  ///< the address, host byte order

    /**
     * @brief Parses dotted-decimal text.
     * @param text such as "10.0.0.1".
     * @return the address, or nullopt for anything else.
     */
    static std::optional<Ipv4Address> parse(std::string_view text)
    {
        char buffer[INET_ADDRSTRLEN] = {};
        in_addr address{};
        if (text.size() >= sizeof buffer) {
            return std::nullopt;
        }
        text.copy(buffer, text.size());
        if (inet_pton(AF_INET, buffer, &address) != 1) {
            return std::nullopt;
        }
        return Ipv4Address{ntohl(address.s_addr)};
    }
    /** @return the dotted-decimal text. */
    std::string to_string() const
    {
        char buffer[INET_ADDRSTRLEN] = {};
        in_addr address{htonl(value)};
        inet_ntop(AF_INET, &address, buffer, sizeof buffer);
        return buffer;
    }
    /**
     * @brief Addresses compare by value.
     * @return the order of the two addresses.
     */
    auto operator<=>(const Ipv4Address &) const = default;
};

/** @brief An IPv4 address and port of one end of a flow. */
struct Endpoint {
    Ipv4Address address{};  ///< the address
    uint16_t port = 0;      ///< the port, host byte order

    /**
     * @brief Parses "A.B.C.D:PORT".
     * @param text the endpoint text.
     * @return the endpoint, or nullopt for malformed text or a port outside 0..65535.
     */
    static std::optional<Endpoint> parse(std::string_view text)
    {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || colon + 1 == text.size() || text.size() - colon > 6) {
            return std::nullopt;
        }
        auto address = Ipv4Address::parse(text.substr(0, colon));
        uint32_t port = 0;
        for (char c : text.substr(colon + 1)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (!address || port > 65535) {
            return std::nullopt;
        }
        return Endpoint{*address, static_cast<uint16_t>(port)};
    }
    /**
     * @brief The endpoint of an IPv4 socket address.
     * @param address a socket address as the library stores it.
     * @return the endpoint, or nullopt when the family is not AF_INET.
     */
    static std::optional<Endpoint> from_sockaddr(const sockaddr &address)
    {
        if (address.sa_family != AF_INET) {
            return std::nullopt;
        }
        sockaddr_in in{};
        std::memcpy(&in, &address, sizeof in);
        return Endpoint{Ipv4Address{ntohl(in.sin_addr.s_addr)}, ntohs(in.sin_port)};
    }
    /** @return the socket address the library takes: sockaddr_in, network byte order. */
    sockaddr to_sockaddr() const
    {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(address.value);
        sockaddr out{};
        std::memcpy(&out, &in, sizeof in);
        return out;
    }
    /** @return "A.B.C.D:PORT". */
    std::string to_string() const { return address.to_string() + ":" + std::to_string(port); }
    /**
     * @brief Endpoints compare by address, then port.
     * @return the order of the two endpoints.
     */
    auto operator<=>(const Endpoint &) const = default;
};

/** @brief The flow to trace. */
struct Flow {
    Endpoint source{};                  ///< where the flow comes from
    Endpoint destination{};             ///< where it goes
    Protocol protocol = Protocol::tcp;  ///< its IP protocol
};

/** @brief An IP address of either family, IPv4 or IPv6, as a flow's ends and its hops hold them. */
struct IpAddress {
    int family = AF_INET;                ///< AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes = {};  ///< the address in network byte order; IPv4 in the first 4

    /**
     * @brief Parses dotted-decimal IPv4 text or IPv6 text.
     * @param text such as "10.0.0.1" or "2001:db8::1" (without brackets).
     * @return the address, or nullopt for anything else.
     */
    static std::optional<IpAddress> parse(std::string_view text)
    {
        char buffer[INET6_ADDRSTRLEN] = {};
        if (text.size() >= sizeof buffer) {
            return std::nullopt;
        }
        text.copy(buffer, text.size());
        IpAddress address;
        if (inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
            return address;
        }
        address.family = AF_INET6;
        if (inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) {
            return address;
        }
        return std::nullopt;
    }
    /**
     * @brief The address of an IPv4 address.
     * @param v4 the IPv4 address.
     * @return the same address.
     */
    static IpAddress of(Ipv4Address v4) noexcept
    {
        IpAddress address;
        const uint32_t network = htonl(v4.value);
        std::memcpy(address.bytes.data(), &network, sizeof network);
        return address;
    }
    /**
     * @brief The address of a socket address of either family.
     * @param address sockaddr_in or sockaddr_in6 in a sockaddr_storage.
     * @return the address, or nullopt for another family (AF_UNSPEC: none sent).
     */
    static std::optional<IpAddress> from_sockaddr(const sockaddr_storage &address) noexcept
    {
        IpAddress out;
        out.family = address.ss_family;
        if (address.ss_family == AF_INET) {
            std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in &>(address).sin_addr, 4);
            return out;
        }
        if (address.ss_family == AF_INET6) {
            std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, 16);
            return out;
        }
        return std::nullopt;
    }
    /** @return whether it is an IPv4 address. */
    bool is_v4() const noexcept { return family == AF_INET; }
    /** @return whether it is an IPv6 address. */
    bool is_v6() const noexcept { return family == AF_INET6; }
    /** @return the IPv4 address, or nullopt for an IPv6 one. */
    std::optional<Ipv4Address> v4() const noexcept
    {
        if (!is_v4()) {
            return std::nullopt;
        }
        uint32_t network = 0;
        std::memcpy(&network, bytes.data(), sizeof network);
        return Ipv4Address{ntohl(network)};
    }
    /** @return the address's text: dotted decimal, or IPv6 text as inet_ntop() writes it. */
    std::string to_string() const
    {
        char buffer[INET6_ADDRSTRLEN] = {};
        inet_ntop(family, bytes.data(), buffer, sizeof buffer);
        return buffer;
    }
    /**
     * @brief Addresses compare by family, then bytes.
     * @return the order of the two addresses.
     */
    auto operator<=>(const IpAddress &) const = default;
};

/** @brief An address of either family and a port: one end of a flow. */
struct IpEndpoint {
    IpAddress address{};  ///< the address
    uint16_t port = 0;    ///< the port, host byte order

    /**
     * @brief Parses "A.B.C.D:PORT" or "[V6ADDR]:PORT".
     * @param text the endpoint text.
     * @return the endpoint, or nullopt for malformed text or a port outside 0..65535.
     */
    static std::optional<IpEndpoint> parse(std::string_view text)
    {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || colon + 1 == text.size() || text.size() - colon > 6) {
            return std::nullopt;
        }
        std::string_view host = text.substr(0, colon);
        const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
        if (bracketed) {
            host = host.substr(1, host.size() - 2);
        }
        uint32_t port = 0;
        for (char c : text.substr(colon + 1)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        auto address = IpAddress::parse(host);
        if (!address || port > 65535 || bracketed != address->is_v6()) {
            return std::nullopt;
        }
        return IpEndpoint{*address, static_cast<uint16_t>(port)};
    }
    /**
     * @brief The endpoint of a socket address of either family.
     * @param address sockaddr_in or sockaddr_in6 in a sockaddr_storage.
     * @return the endpoint, or nullopt for another family.
     */
    static std::optional<IpEndpoint> from_sockaddr(const sockaddr_storage &address) noexcept
    {
        const auto ip = IpAddress::from_sockaddr(address);
        if (!ip) {
            return std::nullopt;
        }
        const uint16_t port = ip->is_v4() ? reinterpret_cast<const sockaddr_in &>(address).sin_port
                                          : reinterpret_cast<const sockaddr_in6 &>(address).sin6_port;
        return IpEndpoint{*ip, ntohs(port)};
    }
    /** @return the IPv4 endpoint, or nullopt for an IPv6 one. */
    std::optional<Endpoint> v4() const noexcept
    {
        const auto ip = address.v4();
        return ip ? std::optional<Endpoint>(Endpoint{*ip, port}) : std::nullopt;
    }
    /**
     * @brief The socket address the library takes.
     * @param length receives the length of the family's record.
     * @return sockaddr_in or sockaddr_in6 (network byte order) in a sockaddr_storage.
     */
    sockaddr_storage to_sockaddr(socklen_t *length) const noexcept
    {
        sockaddr_storage out{};
        if (address.is_v6()) {
            auto &in6 = reinterpret_cast<sockaddr_in6 &>(out);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
            *length = sizeof in6;
        } else {
            auto &in = reinterpret_cast<sockaddr_in &>(out);
            in.sin_family = static_cast<sa_family_t>(address.family);
            in.sin_port = htons(port);
            std::memcpy(&in.sin_addr, address.bytes.data(), 4);
            *length = sizeof in;
        }
        return out;
    }
    /** @return "A.B.C.D:PORT" or "[V6ADDR]:PORT". */
    std::string to_string() const
    {
        const std::string host = address.to_string();
        return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
    /**
     * @brief Endpoints compare by address, then port.
     * @return the order of the two endpoints.
     */
    auto operator<=>(const IpEndpoint &) const = default;
};

/** @brief The flow to trace: two ends of one family (Element::trace() of an IpFlow). */
struct IpFlow {
    IpEndpoint source{};                ///< where the flow comes from
    IpEndpoint destination{};           ///< where it goes, of the same family
    Protocol protocol = Protocol::tcp;  ///< its IP protocol
};

/** @brief Options of Element::connect(); the defaults are those of kavu_element_options_init(). */
struct ConnectOptions {
    bool tls = false;                   ///< TLS (implied by any file below)
    std::string ca_file{};              ///< PEM roots to verify the element; empty: system roots
    std::string server_name{};          ///< name to verify instead of the target's host
    std::string cert_file{};            ///< client certificate (PEM) for mutual TLS
    std::string key_file{};             ///< its private key (PEM)
    bool insecure_skip_verify = false;  ///< do not verify the element's certificate
    std::string user{};                 ///< user name, sent with password
    std::string password{};             ///< the user's password
    std::string token{};                ///< bearer token, instead of user and password
    std::chrono::milliseconds connect_timeout{5000};  ///< 0: do not wait for the channel
    std::chrono::milliseconds call_margin{5000};      ///< added to each trace's timeout
    uint32_t max_receive_bytes = 4U << 20U;           ///< largest answer accepted, in bytes
};

/** @brief The route summary of a trace (pathtrace_route_t). */
struct Route {
    uint16_t route_index = 0;                 ///< index of the route
    Profile profile_type = Profile::echo;     ///< profile the element reports for the route
    RouteStatus route_status{};               ///< outcome of the trace
    TracerouteStatus traceroute_status{};     ///< state of its traceroute run
    uint8_t nodes_successful = 0;             ///< hops that answered
    uint8_t nodes_errored = 0;                ///< hops that failed
    uint8_t nodes_no_data = 0;                ///< hops without data
    uint8_t non_pt_nodes = 0;                 ///< plain traceroute hops
    TimePoint collection_timestamp{};         ///< when the element collected the route
    TimePoint last_route_change_timestamp{};  ///< when the route last changed
    /// Whether the destination's port listens, as it answered the element's probes; unknown
    /// when no probe reached it or the element sends none (a modelled network).
    PortState destination_port_state = PT_PORT_STATE_UNKNOWN;
};

/** @brief Echo profile of a hop. */
struct EchoProfile {
    std::optional<Ipv4Address> reachability_addr;  ///< the hop's address (nullopt: not IPv4)
    std::string ingress_intf_name{};               ///< interface the flow entered by
    std::string egress_intf_name{};                ///< interface the flow left by
};

/** @brief CPU profile of a hop. */
struct CpuProfile {
    TimePoint collection_timestamp{};  ///< when the element measured
    uint8_t one_min_cpu_util = 0;      ///< CPU utilisation over one minute, percent
    uint8_t five_min_cpu_util = 0;     ///< CPU utilisation over five minutes, percent
};

/** @brief Memory profile of a hop. */
struct MemoryProfile {
    TimePoint collection_timestamp{};  ///< when the element measured
    uint8_t proc_mem_util = 0;         ///< processor memory in use, percent
};

/** @brief Interface profile of a hop: 32-bit counters that wrap, speeds in kbit/s. */
struct InterfaceProfile {
    TimePoint collection_timestamp{};     ///< when the element read the counters
    uint32_t octet_input_ingress = 0;     ///< octets received on the ingress interface
    uint32_t octet_output_egress = 0;     ///< octets sent on the egress interface
    uint32_t pkts_errored_ingress = 0;    ///< errored packets on the ingress interface
    uint32_t pkts_errored_egress = 0;     ///< errored packets on the egress interface
    uint32_t pkts_discarded_ingress = 0;  ///< discarded packets on the ingress interface
    uint32_t pkts_discarded_egress = 0;   ///< discarded packets on the egress interface
    uint32_t ingress_intf_speed = 0;      ///< speed of the ingress interface, kbit/s
    uint32_t egress_intf_speed = 0;       ///< speed of the egress interface, kbit/s
};

/** @brief Performance-monitor profile of a hop. */
struct PerfmonProfile {
    TimePoint collection_timestamp{};               ///< when the element measured
    std::optional<Endpoint> source_addr{};          ///< monitored flow's source (nullopt: not reported)
    std::optional<Endpoint> dest_addr{};            ///< monitored flow's destination (nullopt: not reported)
    uint16_t ip_protocol = 0;                       ///< monitored flow's IP protocol
    uint8_t loss_of_measurement_confidence = 0;     ///< loss of measurement confidence
    bool media_stop_event_occured = false;          ///< whether a media stop event occurred
    uint64_t ip_packet_drop_count = 0;              ///< packets dropped
    uint64_t ip_byte_count = 0;                     ///< bytes seen
    uint64_t ip_packet_count = 0;                   ///< packets seen
    uint32_t ip_byte_rate = 0;                      ///< byte rate, bytes per second
    std::optional<std::string> route_fwd_status{};  ///< route forwarding status text (nullopt: none)
    uint8_t ip_dscp = 0;                            ///< DSCP of the flow
    uint8_t ip_ttl = 0;                             ///< TTL of the flow at the hop
    uint32_t flow_count = 0;                        ///< flows monitored
    FlowDirection flow_dirn{};                      ///< direction of the monitored flow
    std::optional<IpEndpoint> source{};  ///< monitored flow's source of either family (nullopt: not reported)
    std::optional<IpEndpoint> destination{};  ///< its destination, likewise
};

/** @brief One hop of a trace: the node record and the profiles it reported. */
struct Hop {
    std::string hostname{};            ///< the hop's host name
    uint16_t node_index = 0;           ///< position the element gave the hop
    NodeType node_type{};              ///< path-trace or plain traceroute hop
    uint8_t ip_ttl = 0;                ///< TTL at which the hop answered
    std::chrono::milliseconds rtt{0};  ///< round-trip time to the hop, whole milliseconds
    /// The round trip to the microsecond (0.058 ms is 58 us); nullopt for a hop that gave no reply.
    std::optional<std::chrono::microseconds> round_trip{};
    /// True when the hop's probes left from the element's own address, not the flow's source:
    /// past an equal-cost split they may have taken another branch than the flow.
    bool probes_from_element = false;
    NodeStatus node_status{};           ///< the hop's result code
    std::optional<EchoProfile> echo{};  ///< echo profile (nullopt: none)
    std::optional<CpuProfile> cpu{};    ///< CPU profile, when asked for and reported
    std::optional<InterfaceProfile> interface {
    };                                        ///< interface profile, when asked for and reported
    std::optional<MemoryProfile> memory{};    ///< memory profile, when asked for and reported
    std::optional<PerfmonProfile> perfmon{};  ///< performance-monitor profile, when asked for and reported
    /// The address the hop answered from, of either family (the echo's, for a Trace); nullopt
    /// when the element sent none.
    std::optional<IpAddress> address{};
};

namespace detail {
/**
 * @brief The endpoint of either family of an IPv4 socket address as the seed's records hold it.
 * @param address sockaddr_in.
 * @return the endpoint, or nullopt when the family is not AF_INET.
 */
inline std::optional<IpEndpoint> ip_endpoint_of(const sockaddr &address)
{
    const auto v4 = Endpoint::from_sockaddr(address);
    return v4 ? std::optional<IpEndpoint>(IpEndpoint{IpAddress::of(v4->address), v4->port}) : std::nullopt;
}

/**
 * @brief Reads one hop's node record into a value.
 * @param hostname the hop's host name (may be null).
 * @param node the node record.
 * @param profile the profile that was asked for: which measurement to read.
 * @return the hop.
 */
inline Hop read_hop(const char *hostname, pathtrace_node_t *node, Profile profile)
{
    Hop hop;
    hop.hostname = hostname != nullptr ? hostname : "";
    hop.node_index =
        detail::get(kavu_pathtrace_node_get_node_index, node, "kavu_pathtrace_node_get_node_index");
    hop.node_type = detail::get(kavu_pathtrace_node_get_node_type, node, "kavu_pathtrace_node_get_node_type");
    hop.ip_ttl = detail::get(kavu_pathtrace_node_get_ip_ttl, node, "kavu_pathtrace_node_get_ip_ttl");
    hop.rtt = std::chrono::milliseconds(
        detail::get(kavu_pathtrace_node_get_tr_rtt, node, "kavu_pathtrace_node_get_tr_rtt"));
    hop.node_status =
        detail::get(kavu_pathtrace_node_get_node_status, node, "kavu_pathtrace_node_get_node_status");
    hop.probes_from_element = detail::get(kavu_pathtrace_node_get_probes_from_element, node,
                                          "kavu_pathtrace_node_get_probes_from_element") != 0;
    uint32_t rtt_us = 0;
    detail::begin_call();
    const kavu_status_t precise = kavu_pathtrace_node_get_rtt_us(node, &rtt_us);
    if (precise == KAVU_OK) {
        hop.round_trip = std::chrono::microseconds(rtt_us);
    } else if (precise != KAVU_ERR_NO_DATA) {  // KAVU_ERR_NO_DATA: no reply
        detail::check(precise, "kavu_pathtrace_node_get_rtt_us");
    }
    if (auto *e = detail::profile_of(kavu_pathtrace_node_get_echo_profile, node)) {
        const auto reachable = Endpoint::from_sockaddr(e->reachability_addr);
        hop.echo = EchoProfile{
            reachable ? std::optional<Ipv4Address>(reachable->address) : std::nullopt,
            std::string(e->ingress_intf_name, strnlen(e->ingress_intf_name, sizeof e->ingress_intf_name)),
            std::string(e->egress_intf_name, strnlen(e->egress_intf_name, sizeof e->egress_intf_name))};
        if (reachable) {
            hop.address = IpAddress::of(reachable->address);
        }
    }
    switch (profile) {
        case Profile::cpu:
            if (auto *c = detail::profile_of(kavu_pathtrace_node_get_cpu_profile, node)) {
                hop.cpu = CpuProfile{detail::time_point(c->collection_timestamp), c->one_min_cpu_util,
                                     c->five_min_cpu_util};
            }
            break;
        case Profile::memory:
            if (auto *m = detail::profile_of(kavu_pathtrace_node_get_memory_profile, node)) {
                hop.memory = MemoryProfile{detail::time_point(m->collection_timestamp), m->proc_mem_util};
            }
            break;
        case Profile::interface:
            if (auto *i = detail::profile_of(kavu_pathtrace_node_get_intf_profile, node)) {
                hop.interface = InterfaceProfile{detail::time_point(i->collection_timestamp),
                                                 i->octet_input_ingress,
                                                 i->octet_output_egress,
                                                 i->pkts_errored_ingress,
                                                 i->pkts_errored_egress,
                                                 i->pkts_discarded_ingress,
                                                 i->pkts_discarded_egress,
                                                 i->ingress_intf_speed,
                                                 i->egress_intf_speed};
            }
            break;
        case Profile::perfmon:
            if (auto *p = detail::profile_of(kavu_pathtrace_node_get_perfmon_profile, node)) {
                hop.perfmon = PerfmonProfile{detail::time_point(p->collection_timestamp),
                                             Endpoint::from_sockaddr(p->source_addr),
                                             Endpoint::from_sockaddr(p->dest_addr),
                                             p->protocol,
                                             p->loss_of_measurement_confidence,
                                             p->media_stop_event_occured,
                                             p->ip_packet_drop_count,
                                             p->ip_byte_count,
                                             p->ip_packet_count,
                                             p->ip_byte_rate,
                                             p->route_fwd_status != nullptr
                                                 ? std::optional<std::string>(p->route_fwd_status)
                                                 : std::nullopt,
                                             p->ip_dscp,
                                             p->ip_ttl,
                                             p->flow_count,
                                             p->flow_dirn,
                                             ip_endpoint_of(p->source_addr),
                                             ip_endpoint_of(p->dest_addr)};
            }
            break;
        case Profile::echo:
            break;
    }
    return hop;
}

/**
 * @brief Reads a route record into a value.
 * @param route the route record.
 * @return the route.
 */
inline Route read_route(const pathtrace_route_t &route)
{
    return Route{route.route_index,
                 static_cast<Profile>(route.profile),
                 route.route_status,
                 route.traceroute_status,
                 route.nodes_successful,
                 route.nodes_errored,
                 route.nodes_no_data,
                 route.non_pt_nodes,
                 detail::time_point(route.collection_timestamp),
                 detail::time_point(route.last_route_change_timestamp)};
}

/**
 * @brief Reads one hop of a flow result: its node record, and its addresses of either family.
 * @param hop the hop.
 * @param profile the profile that was asked for.
 * @return the hop.
 */
inline Hop read_flow_hop(const pathtrace_flow_hop_t &hop, Profile profile)
{
    Hop out = read_hop(hop.hostname, hop.node, profile);
    out.address = IpAddress::from_sockaddr(hop.reachability_addr);
    if (out.perfmon) {
        out.perfmon->source = IpEndpoint::from_sockaddr(hop.perfmon_source_addr);
        out.perfmon->destination = IpEndpoint::from_sockaddr(hop.perfmon_dest_addr);
    }
    return out;
}

/** @brief Releases a flow result. */
struct FlowResultDelete {
    /** @param result the result to release. */
    void operator()(pathtrace_flow_result_t *result) const noexcept
    {
        kavu_pathtrace_flow_result_destroy(&result);
    }
};
}  // namespace detail

/** @brief The result of one trace: owns its graph, gives the route and the hops as values. */
class Trace {
  public:
    /**
     * @brief Takes ownership of a path-trace graph and reads it.
     * @param graph a graph from kavu_pathtrace_execute_request() (released by the Trace, also
     *              when reading it throws).
     * @param flow the flow that was traced.
     * @param profile the profile that was asked for.
     * @param timeout the timeout that was sent.
     */
    Trace(kavu_topology_graph_t *graph, const Flow &flow, Profile profile, std::chrono::seconds timeout)
        : graph_(graph), flow_(flow), profile_(profile), timeout_(timeout)
    {
        read();
    }
    Trace(Trace &&) noexcept = default;             ///< moves the graph
    Trace &operator=(Trace &&) noexcept = default;  ///< @return this, owning the other's graph
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    /** @return the route summary. */
    const Route &route() const noexcept { return route_; }
    /** @return the hops, in the element's order. */
    std::span<const Hop> hops() const noexcept { return hops_; }
    /** @return the traced flow. */
    const Flow &flow() const noexcept { return flow_; }
    /** @return the profile that was asked for. */
    Profile profile() const noexcept { return profile_; }
    /** @return the timeout that was sent. */
    std::chrono::seconds timeout() const noexcept { return timeout_; }
    /** @return the graph, owned by this Trace, for the C functions (null after a move). */
    kavu_topology_graph_t *native_handle() const noexcept { return graph_.get(); }

  private:
    void read()
    {
        pathtrace_route_t *route = nullptr;
        detail::begin_call();
        detail::check(kavu_pathtrace_route_get(graph_.get(), &route), "kavu_pathtrace_route_get");
        route_ = detail::read_route(*route);
        route_.destination_port_state =
            detail::get(kavu_pathtrace_graph_get_destination_port_state, graph_.get(),
                        "kavu_pathtrace_graph_get_destination_port_state");
        kavu_collection_t *list = graph_->node_list;
        uint32_t size = 0;
        if (list == nullptr) {
            return;
        }
        detail::check(list->get_size(list, &size), "node list get_size");
        hops_.reserve(size);
        for (uint32_t i = 0; i < size; ++i) {
            void *element = nullptr;
            detail::check(list->get_by_index(list, i, &element), "node list get_by_index");
            const auto *topology_node = static_cast<kavu_topology_node_t *>(element);
            hops_.push_back(detail::read_hop(topology_node->hostname, topology_node->pt_node_info, profile_));
        }
    }

    std::unique_ptr<kavu_topology_graph_t, detail::GraphDelete> graph_;
    Flow flow_;
    Profile profile_;
    std::chrono::seconds timeout_;
    Route route_;
    std::vector<Hop> hops_;
};

/**
 * @brief The result of one trace of an IpFlow (a flow of either family): owns its flow
 *        result, gives the route and the hops as values. Each hop's address (Hop::address)
 *        and a performance monitor's ends (PerfmonProfile::source, PerfmonProfile::destination) are of
 *        either family; the echo's and the perfmon's IPv4 fields hold only IPv4 addresses.
 */
class FlowTrace {
  public:
    /**
     * @brief Takes ownership of a flow result and reads it.
     * @param result a result from kavu_pathtrace_execute_flow_request() (released by the
     *               FlowTrace, also when reading it throws).
     * @param flow the flow that was traced.
     * @param profile the profile that was asked for.
     * @param timeout the timeout that was sent.
     */
    FlowTrace(pathtrace_flow_result_t *result, const IpFlow &flow, Profile profile,
              std::chrono::seconds timeout)
        : result_(result), flow_(flow), profile_(profile), timeout_(timeout)
    {
        pathtrace_route_t *route = nullptr;
        detail::begin_call();
        detail::check(kavu_pathtrace_flow_result_get_route(result, &route),
                      "kavu_pathtrace_flow_result_get_route");
        route_ = detail::read_route(*route);
        route_.destination_port_state =
            detail::get(kavu_pathtrace_flow_result_get_destination_port_state, result,
                        "kavu_pathtrace_flow_result_get_destination_port_state");
        uint32_t count = 0;
        detail::check(kavu_pathtrace_flow_result_get_hop_count(result, &count),
                      "kavu_pathtrace_flow_result_get_hop_count");
        hops_.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const pathtrace_flow_hop_t *hop = nullptr;
            detail::check(kavu_pathtrace_flow_result_get_hop(result, i, &hop),
                          "kavu_pathtrace_flow_result_get_hop");
            hops_.push_back(detail::read_flow_hop(*hop, profile));
        }
    }

    /** @return the route summary. */
    const Route &route() const noexcept { return route_; }
    /** @return the hops, in the element's order. */
    std::span<const Hop> hops() const noexcept { return hops_; }
    /** @return the traced flow. */
    const IpFlow &flow() const noexcept { return flow_; }
    /** @return the profile that was asked for. */
    Profile profile() const noexcept { return profile_; }
    /** @return the timeout that was sent. */
    std::chrono::seconds timeout() const noexcept { return timeout_; }
    /** @return the result, owned by this FlowTrace, for the C functions (null after a move). */
    pathtrace_flow_result_t *native_handle() const noexcept { return result_.get(); }

  private:
    std::unique_ptr<pathtrace_flow_result_t, detail::FlowResultDelete> result_;
    IpFlow flow_;
    Profile profile_;
    std::chrono::seconds timeout_;
    Route route_;
    std::vector<Hop> hops_;
};

namespace detail {
/** @brief What a HopStream of the IPv4 requests calls and gives (kavu_pathtrace_stream_request()). */
struct GraphStreamKind {
    using Request = pathtrace_request_t;                                  ///< the request record
    using Native = kavu_topology_graph_t;                                 ///< what the C call hands over
    using Given = kavu_topology_node_t;                                   ///< what its callback is given
    using FlowType = Flow;                                                ///< the traced flow
    using TraceType = Trace;                                              ///< the whole trace
    static constexpr const char *call = "kavu_pathtrace_stream_request";  ///< the C call's name
    /** @param request the request to release. */
    static void destroy_request(Request *request) noexcept { kavu_pathtrace_destroy_request(&request); }
    /** @param native the result to release. */
    static void destroy(Native *native) noexcept { kavu_topology_graph_destroy(&native); }
    /**
     * @param given the hop as the callback is given it.
     * @param profile the profile asked for.
     * @return the hop.
     */
    static Hop read(const Given *given, Profile profile)
    {
        return read_hop(given->hostname, given->pt_node_info, profile);
    }
    /**
     * @brief The C call.
     * @return its status.
     */
    static kavu_status_t stream(network_element_t *element, Request *request,
                                int (*on_hop)(void *, const Given *), void *context,
                                const volatile sig_atomic_t *stop, Native **native)
    {
        return kavu_pathtrace_stream_request(element, request, on_hop, context, stop, native);
    }
};

/** @brief What a HopStream of the flows of either family calls and gives
 *         (kavu_pathtrace_stream_flow_request()). */
struct FlowStreamKind {
    using Request = pathtrace_flow_request_t;                                  ///< the request record
    using Native = pathtrace_flow_result_t;                                    ///< what the C call hands over
    using Given = pathtrace_flow_hop_t;                                        ///< what its callback is given
    using FlowType = IpFlow;                                                   ///< the traced flow
    using TraceType = FlowTrace;                                               ///< the whole trace
    static constexpr const char *call = "kavu_pathtrace_stream_flow_request";  ///< the C call's name
    /** @param request the request to release. */
    static void destroy_request(Request *request) noexcept { kavu_pathtrace_destroy_flow_request(&request); }
    /** @param native the result to release. */
    static void destroy(Native *native) noexcept { kavu_pathtrace_flow_result_destroy(&native); }
    /**
     * @param given the hop as the callback is given it.
     * @param profile the profile asked for.
     * @return the hop.
     */
    static Hop read(const Given *given, Profile profile) { return read_flow_hop(*given, profile); }
    /**
     * @brief The C call.
     * @return its status.
     */
    static kavu_status_t stream(network_element_t *element, Request *request,
                                int (*on_hop)(void *, const Given *), void *context,
                                const volatile sig_atomic_t *stop, Native **native)
    {
        return kavu_pathtrace_stream_flow_request(element, request, on_hop, context, stop, native);
    }
};
}  // namespace detail

/**
 * @brief The hops of one trace as the element sends them (Element::trace_stream()): an input
 *        range, each hop a value as soon as it arrives.
 *
 * The trace runs on a thread of the stream's own (kavu_pathtrace_stream_request()), which
 * hands over one hop at a time and waits until it is taken, so a stream holds at most one hop
 * that was not read. Iterating to the end, or finish(), gives the trace's failure as
 * kavu::Error; finish() also gives the whole Trace. A stream left before its end (a break out
 * of the loop, the stream destroyed) stops the trace at once.
 *
 * @code
 * for (const kavu::Hop &hop : element.trace_stream(flow)) {
 *     std::printf("%u %s\n", hop.node_index, hop.hostname.c_str());
 * }
 * @endcode
 *
 * @tparam Kind what the stream calls and gives: HopStream traces a Flow, FlowHopStream an IpFlow.
 */
template <class Kind>
class BasicHopStream {
  public:
    /** @brief The end of the range. */
    using sentinel = std::default_sentinel_t;

    /** @brief Reads the stream: each step waits for the next hop or the end. */
    class iterator {
      public:
        using value_type = Hop;                  ///< a hop
        using difference_type = std::ptrdiff_t;  ///< unused, for the iterator concepts
        iterator() = default;                    ///< an iterator at the end
        /** @param stream the stream to read. */
        explicit iterator(BasicHopStream *stream) : stream_(stream) { ++*this; }
        /** @return the current hop. */
        const Hop &operator*() const { return *hop_; }
        /** @return the current hop. */
        const Hop *operator->() const { return &*hop_; }
        /** @return this iterator, at the next hop or the end; throws the trace's failure. */
        iterator &operator++()
        {
            hop_ = stream_ != nullptr ? stream_->next() : std::nullopt;
            if (!hop_) {
                stream_ = nullptr;
            }
            return *this;
        }
        /** @brief Steps on (an input iterator's copy is not kept). */
        void operator++(int) { ++*this; }
        /** @return whether the iterator reached the end. */
        friend bool operator==(const iterator &i, sentinel) noexcept { return i.stream_ == nullptr; }

      private:
        BasicHopStream *stream_ = nullptr;
        std::optional<Hop> hop_{};
    };

    BasicHopStream(const BasicHopStream &) = delete;
    BasicHopStream &operator=(const BasicHopStream &) = delete;
    /** @brief Stops the trace if it still runs, and waits for its thread. */
    ~BasicHopStream()
    {
        {
            std::lock_guard lock(state_->mutex);
            state_->leaving = true;
            __atomic_store_n(&state_->stop, 1, __ATOMIC_RELEASE);  // read by the stream's thread
        }
        state_->wake.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        if (state_->native != nullptr) {
            Kind::destroy(state_->native);
        }
    }

    /** @return an iterator at the first hop (it waits for it). */
    iterator begin() { return iterator(this); }
    /** @return the end of the range. */
    sentinel end() const noexcept { return {}; }

    /**
     * @brief The next hop: waits until it arrives.
     * @return the hop, or nullopt at the end of the trace.
     * @throws kavu::Error with the trace's status, error string and call text when it failed.
     */
    std::optional<Hop> next()
    {
        std::optional<Hop> hop;
        (void)wait_next(std::nullopt, &hop);
        return hop;
    }

    /**
     * @brief Like next(), but waits at most wait: false when neither a hop nor the end came
     *        within it (so that a caller can look at other things, a signal, between waits).
     * @param wait the longest wait, or nullopt for no bound.
     * @param hop receives the next hop, or nullopt at the end.
     * @return true when *hop tells the next hop or the end.
     */
    bool wait_next(std::optional<std::chrono::milliseconds> wait, std::optional<Hop> *hop)
    {
        std::unique_lock lock(state_->mutex);
        auto ready = [this] { return state_->hop.has_value() || state_->done; };
        if (!wait) {
            state_->wake.wait(lock, ready);
        } else if (!state_->wake.wait_for(lock, *wait, ready)) {
            return false;
        }
        if (state_->hop) {
            *hop = std::move(state_->hop);
            state_->hop.reset();
            lock.unlock();
            state_->wake.notify_all();
            return true;
        }
        *hop = std::nullopt;
        rethrow_failure();
        return true;
    }

    /**
     * @brief Reads the rest of the stream and gives the whole trace (its route and every hop).
     * @return the trace.
     * @throws kavu::Error with the trace's failure.
     */
    typename Kind::TraceType finish()
    {
        while (next()) {
        }
        std::lock_guard lock(state_->mutex);
        typename Kind::Native *native = std::exchange(state_->native, nullptr);
        if (native == nullptr) {
            throw Error(KAVU_ERR_BAD_ARGUMENT, "the trace was finished before", "kavu::HopStream::finish");
        }
        return typename Kind::TraceType(native, flow_, profile_, timeout_);
    }

  private:
    friend class Element;
    /** @brief What the stream's thread and its reader share. */
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::optional<Hop> hop{};
        bool done = false;
        bool leaving = false;
        volatile sig_atomic_t stop = 0;
        kavu_status_t status = KAVU_OK;
        std::string error{};
        std::string call_text{};
        std::exception_ptr thrown{};
        typename Kind::Native *native = nullptr;
        Profile profile = Profile::echo;
    };
    using Request = typename Kind::Request;

    BasicHopStream(network_element_t *element, Request *request, const typename Kind::FlowType &flow,
                   Profile profile, std::chrono::seconds timeout)
        : state_(std::make_shared<State>()),
          flow_(flow),
          profile_(profile),
          timeout_(timeout),
          request_(request, Kind::destroy_request)
    {
        state_->profile = profile;
        thread_ = std::thread([state = state_, element, request] { run(*state, element, request); });
    }

    static int take_hop(void *context, const typename Kind::Given *given)
    {
        auto &s = *static_cast<State *>(context);
        std::optional<Hop> hop;
        try {
            hop = Kind::read(given, s.profile);
        } catch (...) {
            std::lock_guard lock(s.mutex);
            s.thrown = std::current_exception();
            return 1;
        }
        std::unique_lock lock(s.mutex);
        s.hop = std::move(hop);
        s.wake.notify_all();
        s.wake.wait(lock, [&s] { return !s.hop || s.leaving; });
        return s.leaving ? 1 : 0;
    }

    static void run(State &s, network_element_t *element, Request *request)
    {
        typename Kind::Native *native = nullptr;
        detail::begin_call();
        const kavu_status_t status = Kind::stream(element, request, take_hop, &s, &s.stop, &native);
        const char *error = kavu_pl_get_dynamic_errstr();
        std::lock_guard lock(s.mutex);
        s.status = status;
        s.error = error != nullptr ? error : "";
        s.native = status == KAVU_OK ? native : nullptr;
        s.done = true;
        s.wake.notify_all();
    }

    // Under the mutex: the failure of a trace that ended, as the thread saw it.
    void rethrow_failure()
    {
        if (state_->thrown) {
            std::rethrow_exception(state_->thrown);
        }
        if (state_->status != KAVU_OK) {
            throw Error(state_->status, state_->error, Kind::call);
        }
    }

    std::shared_ptr<State> state_;
    typename Kind::FlowType flow_;
    Profile profile_;
    std::chrono::seconds timeout_;
    std::unique_ptr<Request, void (*)(Request *)> request_;
    std::thread thread_{};
};

/** @brief The hops of a Flow's trace as they come (Element::trace_stream() of a Flow). */
using HopStream = BasicHopStream<detail::GraphStreamKind>;
/** @brief The hops of an IpFlow's trace as they come (Element::trace_stream() of an IpFlow). */
using FlowHopStream = BasicHopStream<detail::FlowStreamKind>;

/** @brief Options of Element::enumerate_paths(); the defaults are the library's. */
struct PathsOptions {
    double confidence = 0.95;            ///< chance of finding every next router, 0.5 to 0.999
    uint32_t max_flows = 256;            ///< most flows traced, 1 to 4096
    uint32_t concurrency = 8;            ///< most calls in flight at once, 1 to 64
    bool vary_destination_port = false;  ///< vary the destination port instead of the source port
};

/** @brief A router of the merged graph of an enumeration. */
struct Router {
    std::string hostname{};                 ///< its host name, empty for none
    std::optional<Ipv4Address> address{};   ///< its reachability address, nullopt for none (or IPv6)
    std::optional<IpAddress> ip_address{};  ///< its reachability address of either family, nullopt for none
    uint32_t depth = 0;                     ///< hop number where it was first seen (1: first hop)
    uint32_t flows = 0;                     ///< flows that crossed it
    uint32_t next_routers = 0;              ///< distinct next routers seen from it
    Hop hop{};                              ///< the hop as the first flow that crossed it reported it
};

/** @brief An edge of the merged graph: flows from one router to the next. */
struct PathEdge {
    std::optional<size_t> from{};  ///< index of the router in Paths::routers, nullopt for the source
    size_t to = 0;                 ///< index of the next router
    uint32_t flows = 0;            ///< flows that took it
};

/** @brief One distinct path and the flows that took it. */
struct Path {
    std::vector<size_t> routers{};  ///< indexes in Paths::routers, hop 1 first
    uint32_t flows = 0;             ///< flows that took it
    uint16_t first_port = 0;        ///< the varied port of its first flow
    RouteStatus route_status{};     ///< the route status of its first flow
    /// The destination port's state that its first flow met.
    PortState destination_port_state = PT_PORT_STATE_UNKNOWN;
};

/** @brief One flow of an enumeration. */
struct PathFlow {
    uint16_t source_port = 0;        ///< host byte order
    uint16_t destination_port = 0;   ///< host byte order
    std::optional<size_t> path{};    ///< index in Paths::paths, nullopt when its call failed
    kavu_status_t status = KAVU_OK;  ///< the status of its call
};

/** @brief Every path of a flow: the merged graph of routers, its edges, paths and flows. */
struct Paths {
    std::vector<Router> routers{};  ///< the routers
    std::vector<PathEdge> edges{};  ///< the edges, by source router then next router
    std::vector<Path> paths{};      ///< the distinct paths, in the order their first flows were sent
    std::vector<PathFlow> flows{};  ///< the flows, in the order they were sent
};

/** @brief An owning handle of one element session (network_element_t). */
class Element {
  public:
    /**
     * @brief Opens a session to an element.
     * @param target "HOST:PORT", "[V6ADDR]:PORT" or "unix:PATH" (address literals).
     * @param options TLS, credentials and timeouts.
     * @return the connected element.
     * @throws kavu::Error with the status and error string of kavu_network_element_connect():
     *         KAVU_ERR_BAD_ARGUMENT for a malformed target or unusable options,
     *         KAVU_ERR_CONNECT_FAIL when the channel does not come up in time.
     */
    static Element connect(const std::string &target, const ConnectOptions &options = {})
    {
        kavu_element_options_t c{};
        kavu_element_options_init(&c);
        auto text = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
        c.tls = options.tls ? 1 : 0;
        c.tls_ca_file = text(options.ca_file);
        c.tls_server_name = text(options.server_name);
        c.tls_cert_file = text(options.cert_file);
        c.tls_key_file = text(options.key_file);
        c.tls_insecure_skip_verify = options.insecure_skip_verify ? 1 : 0;
        c.user = text(options.user);
        c.password = text(options.password);
        c.token = text(options.token);
        c.connect_timeout_ms = milliseconds_of(options.connect_timeout, "connect_timeout");
        c.call_margin_ms = milliseconds_of(options.call_margin, "call_margin");
        c.max_receive_bytes = options.max_receive_bytes;
        network_element_t *element = nullptr;
        detail::begin_call();
        detail::check(kavu_network_element_connect(target.c_str(), &c, &element),
                      "kavu_network_element_connect");
        return Element(element);
    }

    /**
     * @brief Takes ownership of a session made by kavu_network_element_connect().
     * @param element the session (released by this Element).
     */
    explicit Element(network_element_t *element) noexcept : element_(element) {}
    /**
     * @brief Moves the session; the moved-from Element holds none.
     * @param other the Element to move from.
     */
    Element(Element &&other) noexcept : element_(std::exchange(other.element_, nullptr)) {}
    /**
     * @brief Releases this Element's session, then takes the other's.
     * @param other the Element to move from.
     * @return this Element.
     */
    Element &operator=(Element &&other) noexcept
    {
        if (this != &other) {
            release();
            element_ = std::exchange(other.element_, nullptr);
        }
        return *this;
    }
    Element(const Element &) = delete;
    Element &operator=(const Element &) = delete;
    /** @brief Releases the session (kavu_network_element_destroy()). */
    ~Element() { release(); }

    /**
     * @brief Traces a flow: one blocking remote call.
     * @param flow the flow.
     * @param profile the measurement every hop reports besides its echo.
     * @param timeout the trace's timeout, sent to the element (1 to 65535 seconds); the call
     *                ends within it plus the session's call margin.
     * @return the trace.
     * @throws kavu::Error with the status and error string of the C calls, for example
     *         KAVU_ERR_NOT_CONNECTED after disconnect(), KAVU_ERR_EAGAIN when the deadline
     *         passed, KAVU_ERR_AUTHEN_FAIL for refused credentials; KAVU_ERR_BAD_ARGUMENT
     *         (without an error string) for a timeout outside 1..65535 s or a moved-from
     *         Element.
     */
    Trace trace(const Flow &flow, Profile profile = Profile::echo,
                std::chrono::seconds timeout = std::chrono::seconds(PT_1MIN_TIMEOUT)) const
    {
        const RequestGuard request = make_request(flow, profile, timeout, "kavu::Element::trace");
        kavu_topology_graph_t *graph = nullptr;
        detail::check(kavu_pathtrace_execute_request(element_, request.get(), &graph),
                      "kavu_pathtrace_execute_request");
        return Trace(graph, flow, profile, timeout);
    }

    /**
     * @brief Traces a flow of either family (kavu_pathtrace_execute_flow_request()): one
     *        blocking remote call. An IPv4 IpFlow gives the hops that the same Flow gives.
     * @param flow the flow; both ends of one family.
     * @param profile the measurement every hop reports besides its echo.
     * @param timeout the trace's timeout, sent to the element (1 to 65535 seconds).
     * @return the trace.
     * @throws kavu::Error with the status and error string of the C calls, as trace() of a
     *         Flow; KAVU_ERR_BAD_ARGUMENT for ends of two families.
     */
    FlowTrace trace(const IpFlow &flow, Profile profile = Profile::echo,
                    std::chrono::seconds timeout = std::chrono::seconds(PT_1MIN_TIMEOUT)) const
    {
        const FlowRequestGuard request = make_flow_request(flow, profile, timeout, "kavu::Element::trace");
        pathtrace_flow_result_t *result = nullptr;
        detail::check(kavu_pathtrace_execute_flow_request(element_, request.get(), &result),
                      "kavu_pathtrace_execute_flow_request");
        return FlowTrace(result, flow, profile, timeout);
    }

    /**
     * @brief Traces a flow of either family with its hops as they come
     *        (kavu_pathtrace_stream_flow_request()).
     * @param flow the flow; both ends of one family.
     * @param profile the measurement every hop reports besides its echo.
     * @param timeout the trace's timeout, sent to the element (1 to 65535 seconds).
     * @return the stream of hops; the Element must outlive it.
     * @throws kavu::Error for ends of two families, a timeout outside 1..65535 s or a
     *         moved-from Element; the trace's own failures come from reading the stream.
     */
    FlowHopStream trace_stream(const IpFlow &flow, Profile profile = Profile::echo,
                               std::chrono::seconds timeout = std::chrono::seconds(PT_1MIN_TIMEOUT)) const
    {
        FlowRequestGuard request = make_flow_request(flow, profile, timeout, "kavu::Element::trace_stream");
        return FlowHopStream(element_, request.release(), flow, profile, timeout);
    }

    /**
     * @brief Traces a flow with its hops as they come (kavu_pathtrace_stream_request()).
     * @param flow the flow.
     * @param profile the measurement every hop reports besides its echo.
     * @param timeout the trace's timeout, sent to the element (1 to 65535 seconds).
     * @return the stream of hops; the Element must outlive it.
     * @throws kavu::Error for a timeout outside 1..65535 s or a moved-from Element; the trace's
     *         own failures come from reading the stream.
     */
    HopStream trace_stream(const Flow &flow, Profile profile = Profile::echo,
                           std::chrono::seconds timeout = std::chrono::seconds(PT_1MIN_TIMEOUT)) const
    {
        RequestGuard request = make_request(flow, profile, timeout, "kavu::Element::trace_stream");
        return HopStream(element_, request.release(), flow, profile, timeout);
    }

    /**
     * @brief Every equal-cost path of a flow: flows that differ in one port, traced until the
     *        stopping rule holds at every router reached (kavu_pathtrace_enumerate_paths()).
     * @param flow the first flow; the others differ from it in the varied port.
     * @param profile the measurement every hop reports besides its echo.
     * @param timeout each trace's timeout (1 to 65535 seconds).
     * @param options confidence, bound on flows, concurrency, the varied port.
     * @return the merged graph with its paths and flows.
     * @throws kavu::Error with the status and error string of the enumeration (the first
     *         flow's failure), or KAVU_ERR_BAD_ARGUMENT for options out of range.
     */
    Paths enumerate_paths(const Flow &flow, Profile profile = Profile::echo,
                          std::chrono::seconds timeout = std::chrono::seconds(PT_1MIN_TIMEOUT),
                          const PathsOptions &options = {}) const
    {
        const RequestGuard request = make_request(flow, profile, timeout, "kavu::Element::enumerate_paths");
        const pathtrace_multipath_options_t c = multipath_options(options);
        pathtrace_multipath_t *made = nullptr;
        detail::check(kavu_pathtrace_enumerate_paths(element_, request.get(), &c, &made),
                      "kavu_pathtrace_enumerate_paths");
        return read_paths(made, profile);
    }

    /**
     * @brief Every equal-cost path of a flow of either family
     *        (kavu_pathtrace_enumerate_flow_paths()), as enumerate_paths() of a Flow; its
     *        routers' addresses are of the flow's family (Router::ip_address).
     * @param flow the first flow, both ends of one family; the others differ in the varied port.
     * @param profile the measurement every hop reports besides its echo.
     * @param timeout each trace's timeout (1 to 65535 seconds).
     * @param options confidence, bound on flows, concurrency, the varied port.
     * @return the merged graph with its paths and flows.
     * @throws kavu::Error as enumerate_paths() of a Flow; KAVU_ERR_BAD_ARGUMENT for ends of two
     *         families.
     */
    Paths enumerate_paths(const IpFlow &flow, Profile profile = Profile::echo,
                          std::chrono::seconds timeout = std::chrono::seconds(PT_1MIN_TIMEOUT),
                          const PathsOptions &options = {}) const
    {
        const FlowRequestGuard request =
            make_flow_request(flow, profile, timeout, "kavu::Element::enumerate_paths");
        const pathtrace_multipath_options_t c = multipath_options(options);
        pathtrace_multipath_t *made = nullptr;
        detail::check(kavu_pathtrace_enumerate_flow_paths(element_, request.get(), &c, &made),
                      "kavu_pathtrace_enumerate_flow_paths");
        return read_paths(made, profile);
    }

    /**
     * @brief Closes the session's channel; calls made afterwards (and calls in flight) fail.
     * @throws kavu::Error for a moved-from Element.
     */
    void disconnect() const
    {
        detail::begin_call();
        detail::check(kavu_network_element_disconnect(element_), "kavu_network_element_disconnect");
    }
    /** @return the session's state (KAVU_STATE_DISCONNECTED for a moved-from Element). */
    SessionState state() const noexcept { return kavu_network_element_get_state(element_); }
    /** @return the target the session was opened with (empty for a moved-from Element). */
    std::string target() const
    {
        const char *t = kavu_network_element_get_target(element_);
        return t != nullptr ? t : "";
    }
    /** @return the session, owned by this Element, for the C functions. */
    network_element_t *native_handle() const noexcept { return element_; }

  private:
    using RequestGuard = std::unique_ptr<pathtrace_request_t, void (*)(pathtrace_request_t *)>;

    // Refuses a moved-from Element and a timeout outside 1..65535 s.
    void check_call(std::chrono::seconds timeout, const char *call) const
    {
        if (element_ == nullptr || timeout.count() < 1 || timeout.count() > 65535) {
            throw Error(KAVU_ERR_BAD_ARGUMENT,
                        element_ == nullptr ? "no element" : "timeout outside 1..65535 s", call);
        }
    }

    static pathtrace_multipath_options_t multipath_options(const PathsOptions &options)
    {
        pathtrace_multipath_options_t c{};
        kavu_pathtrace_multipath_options_init(&c);
        c.confidence = options.confidence;
        c.max_flows = options.max_flows;
        c.concurrency = options.concurrency;
        c.vary = options.vary_destination_port ? PT_MULTIPATH_VARY_DST_PORT : PT_MULTIPATH_VARY_SRC_PORT;
        return c;
    }

    // Reads an enumeration's result, and releases it.
    static Paths read_paths(pathtrace_multipath_t *made, Profile profile)
    {
        std::unique_ptr<pathtrace_multipath_t, void (*)(pathtrace_multipath_t *)> result(
            made, [](pathtrace_multipath_t *m) { kavu_pathtrace_multipath_destroy(&m); });
        uint32_t routers = 0, edges = 0, paths = 0, flows = 0;
        detail::check(kavu_pathtrace_multipath_get_counts(made, &routers, &edges, &paths, &flows),
                      "kavu_pathtrace_multipath_get_counts");
        Paths out;
        for (uint32_t i = 0; i < routers; ++i) {
            pathtrace_multipath_node_info_t n{};
            detail::check(kavu_pathtrace_multipath_get_node(made, i, &n),
                          "kavu_pathtrace_multipath_get_node");
            const auto reachable = Endpoint::from_sockaddr(n.address);
            Router r;
            r.hostname = n.hostname != nullptr ? n.hostname : "";
            if (reachable && reachable->address.to_string() != "0.0.0.0") {
                r.address = reachable->address;
            }
            sockaddr_storage address{};
            detail::check(kavu_pathtrace_multipath_get_node_address(made, i, &address),
                          "kavu_pathtrace_multipath_get_node_address");
            const auto ip = IpAddress::from_sockaddr(address);
            if (ip && ip->bytes != std::array<uint8_t, 16>{}) {
                r.ip_address = ip;
            }
            r.depth = n.depth;
            r.flows = n.flows;
            r.next_routers = n.successors;
            if (n.record != nullptr) {
                r.hop = detail::read_hop(n.hostname, n.record, profile);
                if (r.ip_address && r.ip_address->is_v6()) {
                    r.hop.address = r.ip_address;  // the record's own is its IPv4 form
                }
                sockaddr_storage source{}, dest{};
                if (r.hop.perfmon &&
                    kavu_pathtrace_multipath_get_node_flow_ends(made, i, &source, &dest) == KAVU_OK &&
                    source.ss_family == AF_INET6) {
                    r.hop.perfmon->source = IpEndpoint::from_sockaddr(source);
                    r.hop.perfmon->destination = IpEndpoint::from_sockaddr(dest);
                }
            }
            out.routers.push_back(std::move(r));
        }
        for (uint32_t i = 0; i < edges; ++i) {
            pathtrace_multipath_edge_t e{};
            detail::check(kavu_pathtrace_multipath_get_edge(made, i, &e),
                          "kavu_pathtrace_multipath_get_edge");
            out.edges.push_back(PathEdge{
                e.from == PT_MULTIPATH_SOURCE ? std::nullopt : std::optional<size_t>(e.from), e.to, e.flows});
        }
        for (uint32_t i = 0; i < paths; ++i) {
            pathtrace_multipath_path_t p{};
            detail::check(kavu_pathtrace_multipath_get_path(made, i, &p),
                          "kavu_pathtrace_multipath_get_path");
            PortState port = PT_PORT_STATE_UNKNOWN;
            detail::check(kavu_pathtrace_multipath_get_path_port_state(made, i, &port),
                          "kavu_pathtrace_multipath_get_path_port_state");
            out.paths.push_back(Path{std::vector<size_t>(p.nodes, p.nodes + p.length), p.flows, p.first_port,
                                     p.route_status, port});
        }
        for (uint32_t i = 0; i < flows; ++i) {
            pathtrace_multipath_flow_t f{};
            detail::check(kavu_pathtrace_multipath_get_flow(made, i, &f),
                          "kavu_pathtrace_multipath_get_flow");
            out.flows.push_back(PathFlow{
                f.source_port, f.dest_port,
                f.path == PT_MULTIPATH_SOURCE ? std::nullopt : std::optional<size_t>(f.path), f.status});
        }
        return out;
    }

    using FlowRequestGuard = std::unique_ptr<pathtrace_flow_request_t, void (*)(pathtrace_flow_request_t *)>;

    // The request of a flow of either family, as make_request() makes one of a Flow.
    FlowRequestGuard make_flow_request(const IpFlow &flow, Profile profile, std::chrono::seconds timeout,
                                       const char *call) const
    {
        check_call(timeout, call);
        socklen_t source_length = 0, destination_length = 0;
        const sockaddr_storage source = flow.source.to_sockaddr(&source_length);
        const sockaddr_storage destination = flow.destination.to_sockaddr(&destination_length);
        detail::begin_call();
        pathtrace_flow_t *made = nullptr;
        detail::check(
            kavu_pathtrace_new_flow(reinterpret_cast<const sockaddr *>(&source), source_length,
                                    reinterpret_cast<const sockaddr *>(&destination), destination_length,
                                    static_cast<pathtrace_protocol_type_e>(flow.protocol), &made),
            "kavu_pathtrace_new_flow");
        std::unique_ptr<pathtrace_flow_t, void (*)(pathtrace_flow_t *)> flow_guard(
            made, [](pathtrace_flow_t *f) { kavu_pathtrace_destroy_flow(&f); });
        pathtrace_flow_request_t *request = nullptr;
        detail::check(kavu_pathtrace_new_flow_request(static_cast<pathtrace_profile_type_e>(profile), made,
                                                      static_cast<uint16_t>(timeout.count()), &request),
                      "kavu_pathtrace_new_flow_request");
        return FlowRequestGuard(request,
                                [](pathtrace_flow_request_t *r) { kavu_pathtrace_destroy_flow_request(&r); });
    }

    // The request of one flow; refuses a moved-from Element and a timeout outside 1..65535 s.
    RequestGuard make_request(const Flow &flow, Profile profile, std::chrono::seconds timeout,
                              const char *call) const
    {
        check_call(timeout, call);
        const sockaddr source = flow.source.to_sockaddr();
        const sockaddr destination = flow.destination.to_sockaddr();
        pathtrace_path_specifier_t *spec = nullptr;
        detail::begin_call();
        detail::check(
            kavu_pathtrace_new_path_spec(&source, &destination,
                                         static_cast<pathtrace_protocol_type_e>(flow.protocol), &spec),
            "kavu_pathtrace_new_path_spec");
        std::unique_ptr<pathtrace_path_specifier_t, void (*)(pathtrace_path_specifier_t *)> spec_guard(
            spec, [](pathtrace_path_specifier_t *s) { kavu_pathtrace_destroy_path_spec(&s); });
        pathtrace_request_t *request = nullptr;
        detail::check(kavu_pathtrace_new_request(static_cast<pathtrace_profile_type_e>(profile), spec,
                                                 static_cast<uint16_t>(timeout.count()), &request),
                      "kavu_pathtrace_new_request");
        return RequestGuard(request, [](pathtrace_request_t *r) { kavu_pathtrace_destroy_request(&r); });
    }

    static uint32_t milliseconds_of(std::chrono::milliseconds value, const char *name)
    {
        if (value.count() < 0 || value.count() > UINT32_MAX) {
            throw Error(KAVU_ERR_BAD_ARGUMENT, std::string(name) + " out of range", "kavu::Element::connect");
        }
        return static_cast<uint32_t>(value.count());
    }
    void release() noexcept
    {
        if (element_ != nullptr) {
            kavu_network_element_destroy(&element_);
        }
    }
    network_element_t *element_ = nullptr;
};

/**
 * @brief Renders a C record with one of the library's to-string functions.
 * @param render a callable taking the char ** out-parameter of a renderer.
 * @param call name of the renderer, for the message.
 * @return the text.
 * @throws kavu::Error when the renderer fails, or with KAVU_ERR_MEM_FAIL when it had no
 *         memory for the text.
 */
template <class Render>
std::string render(Render render, const char *call)
{
    char *text = nullptr;
    detail::begin_call();
    detail::check(render(&text), call);
    std::unique_ptr<char, detail::FreeText> owned(text);
    if (owned == nullptr) {
        throw Error(KAVU_ERR_MEM_FAIL, "", call);
    }
    return std::string(owned.get());
}

}  // namespace kavu

#endif /* KAVU_PATHTRACE_HPP */
