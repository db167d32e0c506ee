// Private to libkavu_core: the C++ side of an element session (the object behind
// network_element_t.apifd.impl_) and the conversions between the remote-call records of
// InBoundToNeIdl.h and their protobuf messages.
#ifndef KAVU_CORE_TRANSPORT_PRIVATE_HPP
#define KAVU_CORE_TRANSPORT_PRIVATE_HPP

#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "InBoundToNeIdl.h"
#include "kavu_constants.h"
#include "kavu_element.h"
#include "kavu_ipc.h"
#include "pathtrace.grpc.pb.h"
#include "pathtrace.pb.h"

namespace kavu::core {

namespace pb = kavu::pathtrace::v1;

// True when v is representable in T: the checked narrowing used for every number that
// arrives from the wire. A value that does not fit is refused, never cut.
template <typename T, typename V>
constexpr bool fits(V v) noexcept
{
    static_assert(std::numeric_limits<T>::is_integer && std::numeric_limits<V>::is_integer);
    if constexpr (std::numeric_limits<V>::is_signed == std::numeric_limits<T>::is_signed) {
        return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    } else if constexpr (std::numeric_limits<V>::is_signed) {
        return v >= 0 && static_cast<std::make_unsigned_t<V>>(v) <= std::numeric_limits<T>::max();
    } else {
        return v <= static_cast<std::make_unsigned_t<T>>(std::numeric_limits<T>::max());
    }
}

// Call metadata that carries a session's credentials; the element checks these keys.
inline constexpr const char *kMetadataUser = "x-kavu-user";
inline constexpr const char *kMetadataPassword = "x-kavu-password";
inline constexpr const char *kMetadataAuthorization = "authorization";  // "Bearer <token>"

// How a session makes the channel of another lane: the same target, credentials and
// arguments as its first one.
struct LaneRecipe {
    std::string grpc_target;
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    grpc::ChannelArguments arguments;
    bool tls = false;
};

// The live part of a session: its lanes (a channel each), the credentials' call metadata,
// the call margin, and the watcher thread that keeps network_element_t.state in step with
// the lanes. An in-process session has a handler instead of lanes, and no watcher.
//
// Lanes: calls are spread over up to kMaxLanes connections. The first lane is the channel
// that connect opened (and waited for); a calling thread is given a lane the first time it
// calls through the session (threads take lanes in turn, wrapping after the last), and a
// lane's channel is opened when its first thread calls. A thread that finds its lane busy
// with another call moves for good to an open lane with no call in flight, if there is one:
// threads that ended leave their lanes idle, which new threads sharing a lane take over.
// Every lane has the session's TLS settings, credentials and limits. The session's state
// combines them: CONNECTING until a lane is first up, then CONNECTED while every lane that
// has been up is up, RECONNECTING while one of them is down.
class ElementChannel {
  public:
    using Metadata = std::vector<std::pair<std::string, std::string>>;
    static constexpr size_t kMaxLanes = 8;

    // Both take over target, a kavu_strdup copy of the target text the session was opened with.
    ElementChannel(network_element_t *element, LaneRecipe recipe, std::shared_ptr<grpc::Channel> channel,
                   Metadata metadata, uint32_t call_margin_ms, char *target);
    ElementChannel(network_element_t *element, kavu_inproc_handler_t handler, void *handler_context,
                   char *target);
    ~ElementChannel();
    ElementChannel(const ElementChannel &) = delete;
    ElementChannel &operator=(const ElementChannel &) = delete;

    // Starts the watcher (none for an in-process session); channel_was_up tells whether the
    // first lane's channel has already been ready.
    void start_watcher(bool channel_was_up);
    // Cancels calls in flight, refuses later calls, lets every lane's channel go and stops
    // the watcher, which is woken by the channels' shutdown (nothing waits in fixed steps).
    // Returns once the watcher has stopped; idempotent.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // A call in flight: begin_call() registers context on the calling thread's lane (so that
    // close() can cancel it), hands out the lane's channel and tells the lane; false when the
    // session is closed. end_call() unregisters it from that lane.
    bool begin_call(grpc::ClientContext *context, std::shared_ptr<grpc::Channel> *channel, size_t *lane);
    void end_call(grpc::ClientContext *context, size_t lane);

    // The probe options that every trace of the session carries (traceroute's options), set
    // from any thread; apply_probe_options() writes them into a request about to be sent.
    void set_probe_options(const pb::TraceRequest &options);
    void apply_probe_options(pb::TraceRequest *call) const;

    const Metadata &metadata() const { return metadata_; }
    uint32_t call_margin_ms() const { return call_margin_ms_; }
    const char *target() const { return target_; }
    bool tls() const { return recipe_.tls; }
    // Lanes whose channel is open (0 for an in-process session).
    size_t open_lanes() const;
    // The handler of an in-process session, null for a channel.
    kavu_inproc_handler_t inproc_handler() const { return handler_; }
    void *inproc_context() const { return handler_context_; }

  private:
    mutable std::mutex probe_mutex_;
    pb::TraceRequest probe_options_;  // only the probe option fields are set
    struct Lane {
        mutable std::mutex mutex;  // channel and calls
        std::shared_ptr<grpc::Channel> channel;
        std::vector<grpc::ClientContext *> calls;  // in flight, in no order
        // Read without the mutex by threads looking for an idle lane.
        std::atomic<bool> open{false};
        std::atomic<uint32_t> in_flight{0};
        // A cache line's worth of space between two lanes' fields, so that the threads of
        // different lanes never write to a common line (the session's storage comes from
        // kavu_malloc, which does not align to a line, so alignas would not hold).
        char padding[64];
    };
    // What the watcher knows of a lane, under watch_mutex_.
    struct Watched {
        grpc::Channel *channel = nullptr;  // null once closed (or before the lane opens)
        bool ready = false;
        bool was_up = false;
    };

    // The lane the calling thread is to use now (see Lanes above).
    size_t lane_of_calling_thread();
    void open_lane(Lane &lane);
    // Looks at lane index's channel, stores the combined state when it moved and asks to be
    // told of its next change. Called with watch_mutex_ held.
    void rewatch(size_t index);
    void watch();

    network_element_t *element_;
    const LaneRecipe recipe_;
    const Metadata metadata_;
    const uint32_t call_margin_ms_;
    char *target_;
    const kavu_inproc_handler_t handler_ = nullptr;
    void *const handler_context_ = nullptr;

    std::array<Lane, kMaxLanes> lanes_;
    std::atomic<uint32_t> next_lane_{0};

    std::mutex close_mutex_;  // close() may be called from several threads
    std::atomic<bool> closed_{false};

    std::mutex watch_mutex_;
    bool stopping_ = false;
    bool watching_ = false;
    int last_state_ = -1;
    std::array<Watched, kMaxLanes> watched_;
    // Made with the watcher: an in-process session never starts gRPC.
    std::unique_ptr<grpc::CompletionQueue> watch_queue_;
    std::thread watcher_;
};

// The text of a connection failure that gRPC describes with message: what happened, in the
// session's words ("connection refused", a TLS cause, a peer that is not gRPC), or gRPC's own
// last error when it names none of those. tls tells whether the session uses TLS.
std::string connection_failure_text(const std::string &message, bool tls);

// The session of an element handle, or null when it has none (destroyed, never connected).
inline ElementChannel *element_channel(const kavu_api_channel_t *apifd)
{
    return apifd == nullptr ? nullptr : static_cast<ElementChannel *>(apifd->impl_);
}

// Conversions between records and messages, by the tables of wire_convert.cpp.
// Records -> message sends every field the records hold (null handles and texts are left out;
// a null element of the hop list is a hop with no field set, and arrives as one) and sets the records'
// presence flags for what it sent. Message -> records makes the records with their *_new functions, sets each
// presence flag from the wire, and refuses (KAVU_ERR_INCONSISTENCY) a number that does not fit its record's
// width or a text with a zero byte inside; KAVU_ERR_MEM_FAIL when a record cannot be allocated. On failure
// nothing is handed out and *error names the field by its wire name, as
// "<root>.<field path>: <what is wrong>".
//
// How the records' numbers travel:
// - the path-trace enumerations (profile types, node type and status, route and traceroute
//   status, flow direction) as wire value = record value + 1 for a record value >= 0, and the
//   record value itself below 0, so that 0 is the wire's UNSPECIFIED (absent) and every value
//   of the record's width travels, members of the C enumeration or not;
// - IP protocol and address family as their own numbers (0, absent, is no value a record sends);
// - ports as the port number (the record holds the network-order bits of a sockaddr_in port);
// - unsigned quantities in signed record fields (TTLs, round trips, counts, counters, speeds,
//   percentages, the timeout) as the unsigned number of the record's bits;
// - timestamps as themselves; the media-stop byte as a bool (true arrives as 1).
// The profiles record of a hop has its fields in the hop's message, which carries one
// measurement at most: that of the record's profile type, else the first the record holds.
struct ConvertError {
    kavu_status_t status = KAVU_OK;
    std::string text;
};

// The request's profile, timeout and flow (the session number is the caller's to set).
void request_to_wire(PathTraceRequestIDL request, pb::TraceRequest *message);
kavu_status_t request_from_wire(const pb::TraceRequest &message, PathTraceRequestIDL *request,
                                ConvertError *error);
void graph_to_wire(PathTraceGraphIDL graph, pb::TraceResponse *message);
kavu_status_t graph_from_wire(const pb::TraceResponse &message, PathTraceGraphIDL *graph,
                              ConvertError *error);

// Checks that an answer holds every piece that execution relies on for a request of
// requested_profile (0 echo, 1 CPU, 2 interface, 3 memory, 4 performance monitor): any field
// at all (an empty answer says nothing), and in every hop that answered (has any field) the host name, the
// echo and the requested profile's measurement. A hop that measured nothing (a plain traceroute hop, or one
// whose status is not OK) may leave the measurement out. False with *error naming the first missing piece.
bool answer_complete(const pb::TraceResponse &answer, int requested_profile, ConvertError *error);

// Gives every hop of a converted answer that carries no record of requested_profile a zero
// record of it (the performance monitor's with the empty forwarding text), as execution reads
// one from every hop. KAVU_ERR_MEM_FAIL when one cannot be allocated; the graph stays whole.
kavu_status_t add_unmeasured_profiles(PathTraceGraphIDL graph, int requested_profile, ConvertError *error);

}  // namespace kavu::core

#endif  // KAVU_CORE_TRANSPORT_PRIVATE_HPP
