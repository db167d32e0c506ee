// kavu._kavu: the native part of the Python module, over the C++ face (kavu/pathtrace.hpp).
//
// It hands plain Python values (dicts with the records' field names, ints, strings) to the
// pure-Python layer in kavu/__init__.py, which makes the typed records. The GIL is released
// for every call that may block: connecting, tracing, starting and stopping the emulator.
// A closed Element never frees a session that a call on another thread still uses: each call
// holds a shared reference, and close() disconnects (so that calls in flight end) and drops
// its own.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <kavu/pathtrace.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kavu_emulator.h"

namespace py = pybind11;

namespace {

// The macro turns each entry of KAVU_ERRNO_ENTRIES into its name as a string literal and drops the
// description. status_name() uses the code itself as the index, so the table is right only while
// the entries stand in the order of their numeric values, from 0 and without gaps.
#define KAVU_STATUS_NAME(name, desc) #name,
constexpr const char *kStatusNames[] = {KAVU_ERRNO_ENTRIES(KAVU_STATUS_NAME)};
#undef KAVU_STATUS_NAME

// A code outside the table still gets a usable text instead of an out-of-bounds read: -1 gives
// KAVU_STATUS_-1. The table's size comes from the entry list, so a status added there needs no
// change here.
std::string status_name(int code)
{
    if (code < 0 || static_cast<size_t>(code) >= std::size(kStatusNames)) {
        return "KAVU_STATUS_" + std::to_string(code);
    }
    return kStatusNames[code];
}

// Gives the tick count of the time point unconverted, so the result is in seconds only as long as
// kavu::TimePoint itself counts in seconds. An epoch value of 0 comes out as 0, not as None.
int64_t seconds_of(kavu::TimePoint t)
{
    return t.time_since_epoch().count();
}

// An endpoint becomes the pair (address text, port), and an absent one becomes None, so the Python
// side must test for None before it unpacks.
py::object endpoint_or_none(const std::optional<kavu::IpEndpoint> &e)
{
    if (!e) {
        return py::none();
    }
    return py::make_tuple(e->address.to_string(), e->port);
}

// The enumerations are cast to integers because no enumeration is registered with pybind11 in this
// module: storing one directly would compile but raise at run time. A value outside the
// enumeration also passes through as its number. The keys are a contract with the Python layer and
// must change together with it.
py::dict route_dict(const kavu::Route &r)
{
    py::dict d;
    d["route_index"] = r.route_index;
    d["profile_type"] = static_cast<int32_t>(r.profile_type);
    d["route_status"] = static_cast<int32_t>(r.route_status);
    d["traceroute_status"] = static_cast<int32_t>(r.traceroute_status);
    d["nodes_successful"] = r.nodes_successful;
    d["nodes_errored"] = r.nodes_errored;
    d["nodes_no_data"] = r.nodes_no_data;
    d["non_pt_nodes"] = r.non_pt_nodes;
    d["collection_timestamp"] = seconds_of(r.collection_timestamp);
    d["last_route_change_timestamp"] = seconds_of(r.last_route_change_timestamp);
    d["destination_port_state"] = static_cast<int32_t>(r.destination_port_state);
    return d;
}

// Converts the first record found in the order cpu, interface, memory, perfmon, so a hop that held
// two would show only the earlier one. The "kind" entry tells the reader which other keys to
// expect, as the four dicts have different ones. A hop with none of them gives None, not an empty
// dict.
py::object profile_dict(const kavu::Hop &h)
{
    py::dict d;
    if (h.cpu) {
        d["kind"] = "cpu";
        d["collection_timestamp"] = seconds_of(h.cpu->collection_timestamp);
        d["one_min_cpu_util"] = h.cpu->one_min_cpu_util;
        d["five_min_cpu_util"] = h.cpu->five_min_cpu_util;
    } else if (h.interface) {
        const auto &i = *h.interface;
        d["kind"] = "interface";
        d["collection_timestamp"] = seconds_of(i.collection_timestamp);
        d["octet_input_ingress"] = i.octet_input_ingress;
        d["octet_output_egress"] = i.octet_output_egress;
        d["pkts_errored_ingress"] = i.pkts_errored_ingress;
        d["pkts_errored_egress"] = i.pkts_errored_egress;
        d["pkts_discarded_ingress"] = i.pkts_discarded_ingress;
        d["pkts_discarded_egress"] = i.pkts_discarded_egress;
        d["ingress_intf_speed"] = i.ingress_intf_speed;
        d["egress_intf_speed"] = i.egress_intf_speed;
    } else if (h.memory) {
        d["kind"] = "memory";
        d["collection_timestamp"] = seconds_of(h.memory->collection_timestamp);
        d["proc_mem_util"] = h.memory->proc_mem_util;
    } else if (h.perfmon) {
        const auto &p = *h.perfmon;
        d["kind"] = "perfmon";
        d["collection_timestamp"] = seconds_of(p.collection_timestamp);
        // The ends of either family: for an IPv4 trace the IPv4 fields' own values.
        d["source_addr"] = endpoint_or_none(p.source);
        d["dest_addr"] = endpoint_or_none(p.destination);
        d["ip_protocol"] = p.ip_protocol;
        d["loss_of_measurement_confidence"] = p.loss_of_measurement_confidence;
        d["media_stop_event_occured"] = p.media_stop_event_occured;
        d["ip_packet_drop_count"] = p.ip_packet_drop_count;
        d["ip_byte_count"] = p.ip_byte_count;
        d["ip_packet_count"] = p.ip_packet_count;
        d["ip_byte_rate"] = p.ip_byte_rate;
        // Both arms are wrapped in py::object because a conditional expression needs a single
        // type, and a Python string and None are different C++ types here. A missing text thus
        // stays distinct from an empty one.
        d["route_fwd_status"] =
            p.route_fwd_status ? py::object(py::str(*p.route_fwd_status)) : py::object(py::none());
        d["ip_dscp"] = p.ip_dscp;
        d["ip_ttl"] = p.ip_ttl;
        d["flow_count"] = p.flow_count;
        d["flow_dirn"] = static_cast<int32_t>(p.flow_dirn);
    } else {
        return py::none();
    }
    return d;
}

// Builds Python objects throughout, so the caller must hold the GIL; next(), traced() and
// enumerate_paths() call it only after their unlocked blocks have ended.
py::dict hop_dict(const kavu::Hop &h)
{
    py::dict d;
    d["hostname"] = h.hostname;
    d["node_index"] = h.node_index;
    d["node_type"] = static_cast<int32_t>(h.node_type);
    d["ip_ttl"] = h.ip_ttl;
    d["rtt"] = h.rtt.count();
    // None means that the hop carries no such measurement, which keeps it apart from a measured 0.
    // The rtt entry above has no such distinction, as it is a plain number.
    d["round_trip_us"] = h.round_trip ? py::object(py::int_(h.round_trip->count())) : py::object(py::none());
    d["node_status"] = static_cast<int32_t>(h.node_status);
    d["probes_from_element"] = h.probes_from_element;
    // The echo record decides whether there is an echo dict at all, while the address inside it
    // comes from the hop itself. A hop can therefore have an echo dict whose reachability_addr is
    // None.
    if (h.echo) {
        py::dict e;
        // The address of either family: for an IPv4 trace the echo's own.
        e["reachability_addr"] =
            h.address ? py::object(py::str(h.address->to_string())) : py::object(py::none());
        e["ingress_intf_name"] = h.echo->ingress_intf_name;
        e["egress_intf_name"] = h.echo->egress_intf_name;
        d["echo"] = e;
    } else {
        d["echo"] = py::none();
    }
    d["profile"] = profile_dict(h);
    return d;
}

// The hops of one streamed trace, for a Python iterator: each next() waits for the next hop
// without the GIL, in steps short enough that Ctrl-C (KeyboardInterrupt) is seen while it
// waits. The stream keeps the session alive until it is closed.
class NativeHopStream {
  public:
    // stream: a kavu::HopStream or a kavu::FlowHopStream.
    template <class Stream>
    NativeHopStream(std::shared_ptr<kavu::Element> element, std::unique_ptr<Stream> stream)
        : element_(std::move(element))
    {
        // The plain pointer is taken while its type is still known and must be read before
        // release() empties the unique_ptr. The lambda only borrows the stream; stream_ owns it,
        // which is why next() tests stream_ before each use of wait_.
        Stream *raw = stream.get();
        wait_ = [raw](std::chrono::milliseconds wait, std::optional<kavu::Hop> *hop) {
            return raw->wait_next(wait, hop);
        };
        // shared_ptr<void> hides which kind of stream is held, and the deleter remembers the real
        // type, so the right destructor runs. If the shared_ptr cannot allocate its control block,
        // the standard has it call the deleter, so the released pointer is not leaked.
        stream_ = std::shared_ptr<void>(stream.release(), [](void *p) { delete static_cast<Stream *>(p); });
    }
    // Returns the next hop or ends the iteration, waiting in slices of 100 ms. A hop that arrives
    // after 250 ms takes three waits, with a look at pending signals after the first and the
    // second. An exception from the wait leaves through the translator registered at module load.
    py::dict next()
    {
        for (;;) {
            // A closed or exhausted stream keeps raising StopIteration, as Python's iterator
            // protocol asks, and wait_ is not called with a pointer to a destroyed stream.
            if (!stream_) {
                throw py::stop_iteration();
            }
            std::optional<kavu::Hop> hop;
            bool ready = false;
            {
                // The inner block bounds the time without the GIL: the lock is taken again at its
                // end, before the signal check and the making of the dict, both of which need it.
                py::gil_scoped_release unlocked;
                ready = wait_(std::chrono::milliseconds(100), &hop);
            }
            // Two outcomes are told apart here: ready without a hop is the end of the trace, while
            // not ready means only that the slice ran out and the loop goes on.
            if (ready) {
                if (!hop) {
                    close();
                    throw py::stop_iteration();
                }
                return hop_dict(*hop);
            }
            // A nonzero result means that a Python signal handler raised, and error_already_set
            // carries that pending exception out. The stream is left open, so the caller can still
            // call next() again or close it.
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
    }
    // Stops the trace if it still runs.
    void close()
    {
        // Moving the pointer out empties stream_ while the GIL is still held, so later calls see a
        // closed stream at once and a second close() has nothing left to do. The destruction
        // itself may wait for the trace to stop, so it runs without the GIL.
        std::shared_ptr<void> stream = std::move(stream_);
        py::gil_scoped_release unlocked;
        // The stream goes before the session reference, since it works on that session; the other
        // order could destroy the session while the stream still uses it.
        stream.reset();
        element_.reset();
    }

  private:
    // Declared before stream_ on purpose of order: members are destroyed in reverse, so an
    // iterator dropped without close() also releases its stream before the session.
    std::shared_ptr<kavu::Element> element_;
    std::shared_ptr<void> stream_;  // the stream, of either kind
    // Calls into the object that stream_ owns without keeping it alive, so it may be called only
    // while stream_ is set.
    std::function<bool(std::chrono::milliseconds, std::optional<kavu::Hop> *)> wait_;
};

// One element session shared by the calls that use it; see the top of the file.
class NativeElement {
  public:
    explicit NativeElement(kavu::Element element)
        : element_(std::make_shared<kavu::Element>(std::move(element)))
    {
    }

    // A trace of an IPv4 flow goes through the IPv4 requests, any other through the flows of
    // either family (whose C call refuses ends of two families).
    py::tuple trace(const std::string &source, uint16_t source_port, const std::string &destination,
                    uint16_t destination_port, int protocol, int profile, int timeout)
    {
        const auto src = kavu::IpAddress::parse(source);
        const auto dst = kavu::IpAddress::parse(destination);
        // The addresses are checked before the session is fetched, so a malformed address is
        // reported as a bad argument even when the element is already closed. The check also has
        // to precede the dereferences below, because parse() gives an empty optional for text it
        // refuses.
        if (!src || !dst) {
            throw kavu::Error(KAVU_ERR_BAD_ARGUMENT, "addresses are IPv4 or IPv6 text", "trace");
        }
        if (src->is_v4() && dst->is_v4()) {
            const kavu::Flow flow{{*src->v4(), source_port},
                                  {*dst->v4(), destination_port},
                                  static_cast<kavu::Protocol>(protocol)};
            return traced<kavu::Trace>(flow, profile, timeout);
        }
        const kavu::IpFlow flow{
            {*src, source_port}, {*dst, destination_port}, static_cast<kavu::Protocol>(protocol)};
        return traced<kavu::FlowTrace>(flow, profile, timeout);
    }

    // The hops of a flow as they come: an IPv4 flow through the IPv4 requests, any other
    // through the flows of either family.
    std::unique_ptr<NativeHopStream> trace_stream(const std::string &source, uint16_t source_port,
                                                  const std::string &destination, uint16_t destination_port,
                                                  int protocol, int profile, int timeout)
    {
        const auto src = kavu::IpAddress::parse(source);
        const auto dst = kavu::IpAddress::parse(destination);
        if (!src || !dst) {
            throw kavu::Error(KAVU_ERR_BAD_ARGUMENT, "addresses are IPv4 or IPv6 text", "trace_stream");
        }
        // The local reference keeps the session alive during the setup, and is then moved into the
        // iterator, which holds it for as long as the stream is open.
        std::shared_ptr<kavu::Element> element = current();
        const auto kind = static_cast<kavu::Protocol>(protocol);
        const auto asked = static_cast<kavu::Profile>(profile);
        const std::chrono::seconds budget(timeout);
        if (src->is_v4() && dst->is_v4()) {
            const kavu::Flow flow{{*src->v4(), source_port}, {*dst->v4(), destination_port}, kind};
            // A stream cannot move: it is made in place.
            std::unique_ptr<kavu::HopStream> stream(
                new kavu::HopStream(element->trace_stream(flow, asked, budget)));
            // The session reference may be moved only now, after element->trace_stream() has
            // returned; the stream passed along with it depends on that session.
            return std::make_unique<NativeHopStream>(std::move(element), std::move(stream));
        }
        const kavu::IpFlow flow{{*src, source_port}, {*dst, destination_port}, kind};
        std::unique_ptr<kavu::FlowHopStream> stream(
            new kavu::FlowHopStream(element->trace_stream(flow, asked, budget)));
        return std::make_unique<NativeHopStream>(std::move(element), std::move(stream));
    }

    // Every equal-cost path of a flow: a dict of routers, edges, paths and flows (indexes into
    // the routers and paths; None for the source and for a failed flow's path).
    py::dict enumerate_paths(const std::string &source, uint16_t source_port, const std::string &destination,
                             uint16_t destination_port, int protocol, int profile, int timeout,
                             double confidence, uint32_t max_flows, uint32_t concurrency,
                             bool vary_destination_port)
    {
        const auto src = kavu::IpAddress::parse(source);
        const auto dst = kavu::IpAddress::parse(destination);
        if (!src || !dst) {
            throw kavu::Error(KAVU_ERR_BAD_ARGUMENT, "addresses are IPv4 or IPv6 text", "enumerate_paths");
        }
        const auto kind = static_cast<kavu::Protocol>(protocol);
        kavu::PathsOptions options;
        // These four options are handed on as they come, with no range check at this level.
        options.confidence = confidence;
        options.max_flows = max_flows;
        options.concurrency = concurrency;
        options.vary_destination_port = vary_destination_port;
        std::shared_ptr<kavu::Element> element = current();
        // The result is made inside the unlocked block but read after it. An optional allows that
        // without needing a default-constructed kavu::Paths.
        std::optional<kavu::Paths> paths;
        {
            py::gil_scoped_release unlocked;
            // An IPv4 flow through the IPv4 requests, any other through the flows of either family.
            if (src->is_v4() && dst->is_v4()) {
                const kavu::Flow flow{{*src->v4(), source_port}, {*dst->v4(), destination_port}, kind};
                paths.emplace(element->enumerate_paths(flow, static_cast<kavu::Profile>(profile),
                                                       std::chrono::seconds(timeout), options));
            } else {
                const kavu::IpFlow flow{{*src, source_port}, {*dst, destination_port}, kind};
                paths.emplace(element->enumerate_paths(flow, static_cast<kavu::Profile>(profile),
                                                       std::chrono::seconds(timeout), options));
            }
            // Dropped while the GIL is still released: if close() ran in the meantime, this is the
            // last reference and destroying the session here does not hold up other Python
            // threads.
            element.reset();
        }
        const auto index_or_none = [](const std::optional<size_t> &i) {
            return i ? py::object(py::int_(*i)) : py::object(py::none());
        };
        py::list routers, edges, path_list, flows;
        // The order of the list is kept because edges, paths and next_routers refer to routers by
        // position. Skipping or sorting entries here would make those indexes point at the wrong
        // router.
        for (const kavu::Router &r : paths->routers) {
            py::dict d;
            d["hostname"] = r.hostname;
            d["address"] =
                r.ip_address ? py::object(py::str(r.ip_address->to_string())) : py::object(py::none());
            d["depth"] = r.depth;
            d["flows"] = r.flows;
            d["next_routers"] = r.next_routers;
            d["hop"] = hop_dict(r.hop);
            routers.append(d);
        }
        for (const kavu::PathEdge &e : paths->edges) {
            // An edge is (from, to, flows). One that starts at the source has None as from, so it
            // cannot be mistaken for an edge from router 0.
            edges.append(py::make_tuple(index_or_none(e.from), e.to, e.flows));
        }
        for (const kavu::Path &p : paths->paths) {
            // py::cast() makes a list of the router indexes, and py::tuple() turns it into an
            // immutable sequence. The entry is read by position as (routers, flows, first port,
            // route status, port state), so a new field belongs at a place the Python layer agrees
            // on.
            path_list.append(py::make_tuple(py::tuple(py::cast(p.routers)), p.flows, p.first_port,
                                            static_cast<int32_t>(p.route_status),
                                            static_cast<int32_t>(p.destination_port_state)));
        }
        for (const kavu::PathFlow &f : paths->flows) {
            // A flow that failed has None for its path, and its status says why. Flows point into
            // the path list by position, just as paths point into the router list.
            flows.append(py::make_tuple(f.source_port, f.destination_port, index_or_none(f.path),
                                        static_cast<int>(f.status)));
        }
        py::dict out;
        out["routers"] = routers;
        out["edges"] = edges;
        out["paths"] = path_list;
        out["flows"] = flows;
        return out;
    }

    void close()
    {
        // The reference is taken out under the mutex, but the mutex is let go before the GIL is
        // released. Holding it across disconnect() could deadlock: another thread could hold the
        // GIL while waiting for the mutex in closed(), and this one could not get the GIL back.
        std::shared_ptr<kavu::Element> element;
        {
            std::lock_guard lock(mutex_);
            element = std::move(element_);
        }
        if (element) {
            py::gil_scoped_release unlocked;
            // Disconnecting explicitly matters because dropping the reference alone would not end
            // calls that still hold their own. A second close() finds no element and does not come
            // here.
            element->disconnect();
            element.reset();
        }
    }

    // Tells whether close() was called, not whether the connection is up; a session whose
    // connection broke still counts as open here, and state() is the one to ask.
    bool closed() const
    {
        std::lock_guard lock(mutex_);
        return element_ == nullptr;
    }
    // Works on its own reference, so a concurrent close() cannot free the session in the middle of
    // the call. After close() the answer is the disconnected state, not an error; target()
    // likewise gives an empty text.
    int state() const
    {
        auto element = current_or_null();
        return element ? static_cast<int>(element->state()) : static_cast<int>(KAVU_STATE_DISCONNECTED);
    }
    std::string target() const
    {
        auto element = current_or_null();
        return element ? element->target() : "";
    }

  private:
    // One trace of flow without the GIL: its route and hops as dicts.
    template <class Result, class Flow>
    py::tuple traced(const Flow &flow, int profile, int timeout)
    {
        std::shared_ptr<kavu::Element> element = current();
        // Filled without the GIL and read with it, like the result in enumerate_paths(). Result
        // must match the type that element->trace() returns for this kind of flow, which is why
        // trace() names it at each call.
        std::optional<Result> trace;
        {
            py::gil_scoped_release unlocked;
            trace.emplace(
                element->trace(flow, static_cast<kavu::Profile>(profile), std::chrono::seconds(timeout)));
            element.reset();  // a close() meanwhile leaves this call the last owner
        }
        // From here on the trace is read from its own object; the session reference has already
        // been given up.
        py::list hops;
        for (const kavu::Hop &hop : trace->hops()) {
            hops.append(hop_dict(hop));
        }
        return py::make_tuple(route_dict(trace->route()), hops);
    }

    // Returns a copy of the pointer, not a reference to the member. The copy raises the owner
    // count under the mutex, so close() can empty the member right afterwards without taking the
    // session from the caller.
    std::shared_ptr<kavu::Element> current_or_null() const
    {
        std::lock_guard lock(mutex_);
        return element_;
    }
    // The throwing form, for calls that cannot do anything without a session; state() and target()
    // use current_or_null() because they have an answer for a closed element.
    std::shared_ptr<kavu::Element> current() const
    {
        auto element = current_or_null();
        if (!element) {
            throw kavu::Error(KAVU_ERR_NOT_CONNECTED, "the element is closed", "trace");
        }
        return element;
    }

    // Guards the pointer only, not the calls made on the session; it is mutable so that the const
    // getters can lock it.
    mutable std::mutex mutex_;
    std::shared_ptr<kavu::Element> element_;
};

// The arguments are C++ copies that pybind11 made of the Python values, so they may be read
// without the GIL. The two times are in milliseconds, unlike the timeout of a trace, which is in
// seconds.
std::unique_ptr<NativeElement> connect_element(const std::string &target, bool tls, const std::string &ca,
                                               const std::string &cert, const std::string &key,
                                               const std::string &server_name, bool insecure_skip_verify,
                                               const std::string &user, const std::string &password,
                                               const std::string &token, int64_t connect_timeout_ms,
                                               int64_t call_margin_ms, uint32_t max_receive_bytes)
{
    kavu::ConnectOptions options;
    options.tls = tls;
    options.ca_file = ca;
    options.cert_file = cert;
    options.key_file = key;
    options.server_name = server_name;
    options.insecure_skip_verify = insecure_skip_verify;
    options.user = user;
    options.password = password;
    options.token = token;
    options.connect_timeout = std::chrono::milliseconds(connect_timeout_ms);
    options.call_margin = std::chrono::milliseconds(call_margin_ms);
    options.max_receive_bytes = max_receive_bytes;
    // Covers the connecting and the wrapping in NativeElement, neither of which touches a Python
    // object. The GIL is back before pybind11 turns the returned pointer into one, or before an
    // exception is translated.
    py::gil_scoped_release unlocked;
    return std::make_unique<NativeElement>(kavu::Element::connect(target, options));
}

// The embedded emulator; stop() is idempotent.
class NativeEmulator {
  public:
    explicit NativeEmulator(std::optional<std::string> topology)
    {
        // Starts as an empty text, so the exception below has a terminated string to read even if
        // the failing start wrote nothing into it.
        char error[512] = "";
        kavu_emulator_t *started = nullptr;
        int rc = 0;
        {
            py::gil_scoped_release unlocked;
            // A missing topology is passed as a null pointer, which is different from an empty
            // string given by the caller. The text of a given one stays valid because the optional
            // lives until the constructor returns.
            rc = kavu_emulator_start(topology ? topology->c_str() : nullptr, &started, error, sizeof error);
        }
        if (rc != 0) {
            throw kavu::Error(KAVU_ERR_BAD_ARGUMENT, error, "kavu_emulator_start");
        }
        emulator_ = started;
        // The text is copied into a std::string, so target() keeps working after stop() has
        // released the emulator that supplied it.
        target_ = kavu_emulator_target(started);
    }
    // The object is the single owner of its handle; a copy would stop the same emulator a second
    // time.
    NativeEmulator(const NativeEmulator &) = delete;
    NativeEmulator &operator=(const NativeEmulator &) = delete;
    // After stop() the handle passed here is null, and so is the one in a repeated stop(), so both
    // rely on kavu_emulator_stop() accepting the address of a null handle.
    ~NativeEmulator() { kavu_emulator_stop(&emulator_); }

    void stop()
    {
        kavu_emulator_t *emulator = nullptr;
        {
            std::lock_guard lock(mutex_);
            // The exchange under the mutex lets just one of several concurrent callers get the
            // handle; the others get null. As in NativeElement::close(), the mutex is free again
            // before the GIL is released, which avoids a deadlock with stopped().
            emulator = std::exchange(emulator_, nullptr);
        }
        py::gil_scoped_release unlocked;
        kavu_emulator_stop(&emulator);
    }
    bool stopped() const
    {
        std::lock_guard lock(mutex_);
        return emulator_ == nullptr;
    }
    // Needs no lock: the text is set in the constructor and not changed afterwards, not even by
    // stop().
    const std::string &target() const { return target_; }

  private:
    mutable std::mutex mutex_;
    kavu_emulator_t *emulator_ = nullptr;
    std::string target_;
};

}  // namespace

PYBIND11_MODULE(_kavu, m)
{
    m.doc() = "Native part of the kavu module; use the kavu package, not this module.";

    // Only kavu::Error is caught. Any other exception is rethrown out of this function, and
    // pybind11 passes it on to its next translator, which is how the standard exceptions and
    // StopIteration keep their usual mapping.
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) {
                std::rethrow_exception(raised);
            }
        } catch (const kavu::Error &e) {
            // from_status() returns a finished exception instance, so the Python side picks the
            // class for a status. The module is looked up when an error occurs, so loading this
            // one does not require it.
            py::object error =
                py::module_::import("kavu._errors")
                    .attr("from_status")(static_cast<int>(e.status()), e.error_string(), e.what());
            // The type is taken from the instance itself, so that the raised class and the object
            // agree whatever from_status() chose. PyErr_SetObject() takes its own references, so
            // the local one may go at the end of the block.
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        }
    });

    m.def("status_name", &status_name, py::arg("code"), "The C name of a status code.");
    m.def(
        "strerror", [](int code) { return std::string(kavu_strerror(static_cast<kavu_status_t>(code))); },
        py::arg("code"), "The description text of a status code.");
    // No argument has a default, so the caller must pass all thirteen; defaults belong to the
    // Python layer.
    m.def("connect", &connect_element, py::arg("target"), py::arg("tls"), py::arg("ca"), py::arg("cert"),
          py::arg("key"), py::arg("server_name"), py::arg("insecure_skip_verify"), py::arg("user"),
          py::arg("password"), py::arg("token"), py::arg("connect_timeout_ms"), py::arg("call_margin_ms"),
          py::arg("max_receive_bytes"), "Opens an element session.");

    // There is no constructor for Python: an instance comes only from connect(), so it starts out
    // with a session.
    py::class_<NativeElement>(m, "NativeElement")
        .def("trace", &NativeElement::trace, py::arg("source"), py::arg("source_port"),
             py::arg("destination"), py::arg("destination_port"), py::arg("protocol"), py::arg("profile"),
             py::arg("timeout"), "Traces a flow: (route dict, list of hop dicts).")
        .def("trace_stream", &NativeElement::trace_stream, py::arg("source"), py::arg("source_port"),
             py::arg("destination"), py::arg("destination_port"), py::arg("protocol"), py::arg("profile"),
             py::arg("timeout"), "Traces a flow with its hops as they come: an iterator of hop dicts.")
        .def("enumerate_paths", &NativeElement::enumerate_paths, py::arg("source"), py::arg("source_port"),
             py::arg("destination"), py::arg("destination_port"), py::arg("protocol"), py::arg("profile"),
             py::arg("timeout"), py::arg("confidence"), py::arg("max_flows"), py::arg("concurrency"),
             py::arg("vary_destination_port"), "Every equal-cost path of a flow, as a dict of plain values.")
        .def("close", &NativeElement::close, "Disconnects and releases the session.")
        .def_property_readonly("closed", &NativeElement::closed)
        .def_property_readonly("state", &NativeElement::state)
        .def_property_readonly("target", &NativeElement::target);

    // Instances come only from trace_stream(). __iter__ gives back the same object, so a second
    // loop over it goes on where the first stopped instead of starting the trace again.
    py::class_<NativeHopStream>(m, "NativeHopStream")
        .def("__iter__", [](NativeHopStream &s) -> NativeHopStream & { return s; })
        .def("__next__", &NativeHopStream::next)
        .def("close", &NativeHopStream::close, "Stops the trace if it still runs.");

    // Unlike the other two classes, this one can be made from Python directly. The topology has no
    // default, so None has to be passed explicitly to start without one.
    py::class_<NativeEmulator>(m, "NativeEmulator")
        .def(py::init<std::optional<std::string>>(), py::arg("topology"))
        .def("stop", &NativeEmulator::stop, "Stops serving and releases the emulator.")
        .def_property_readonly("stopped", &NativeEmulator::stopped)
        .def_property_readonly("target", &NativeEmulator::target);
}
