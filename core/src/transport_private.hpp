// Private to libkavu_core: the C++ side of an element session (the object behind
// network_element_t.apifd.impl_) and the conversions between the remote-call records of
// InBoundToNeIdl.h and their protobuf messages.
#ifndef KAVU_CORE_TRANSPORT_PRIVATE_HPP
#define KAVU_CORE_TRANSPORT_PRIVATE_HPP

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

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
inline constexpr const char *kMetadataAuthorization = "authorization"; // "Bearer <token>"

// The live part of a session: channel, stub, the credentials' call metadata, the call
// margin, and the watcher thread that keeps network_element_t.state in step with the
// channel. An in-process session has a handler instead of channel and stub, and no watcher.
class ElementChannel {
public:
    using Metadata = std::vector<std::pair<std::string, std::string>>;

    // Both take over target, a kavu_strdup copy of the target text the session was opened with.
    ElementChannel(network_element_t *element, std::shared_ptr<grpc::Channel> channel,
                   Metadata metadata, uint32_t call_margin_ms, char *target);
    ElementChannel(network_element_t *element, kavu_inproc_handler_t handler, void *handler_context,
                   char *target);
    ~ElementChannel();
    ElementChannel(const ElementChannel &) = delete;
    ElementChannel &operator=(const ElementChannel &) = delete;

    // Starts the watcher (none for an in-process session); channel_was_up tells whether the
    // channel has already been ready.
    void start_watcher(bool channel_was_up);
    // Stops the watcher, cancels calls in flight, refuses later calls and lets the channel
    // go. Idempotent.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // A call in flight: begin_call() registers context (so that close() can cancel it) and
    // hands out the stub; false when the session is closed. end_call() unregisters it.
    bool begin_call(grpc::ClientContext *context, std::shared_ptr<pb::PathTrace::Stub> *stub);
    void end_call(grpc::ClientContext *context);

    const Metadata &metadata() const { return metadata_; }
    uint32_t call_margin_ms() const { return call_margin_ms_; }
    const char *target() const { return target_; }
    // The handler of an in-process session, null for a channel.
    kavu_inproc_handler_t inproc_handler() const { return handler_; }
    void *inproc_context() const { return handler_context_; }

private:
    void watch(bool channel_was_up);

    network_element_t *element_;
    std::shared_ptr<grpc::Channel> channel_;
    std::shared_ptr<pb::PathTrace::Stub> stub_;
    const Metadata metadata_;
    const uint32_t call_margin_ms_;
    char *target_;
    const kavu_inproc_handler_t handler_ = nullptr;
    void *const handler_context_ = nullptr;

    std::mutex close_mutex_; // close() may be called from several threads
    std::atomic<bool> closed_{false};
    std::atomic<bool> stop_watcher_{false};
    std::thread watcher_;
    std::mutex calls_mutex_;
    std::unordered_set<grpc::ClientContext *> calls_;
};

// The session of an element handle, or null when it has none (destroyed, never connected).
inline ElementChannel *element_channel(const kavu_api_channel_t *apifd)
{
    return apifd == nullptr ? nullptr : static_cast<ElementChannel *>(apifd->impl_);
}

// Conversions between records and messages. Records -> message sends every field the
// records hold (null handles and texts are left absent) and sets the records' presence
// flags for what it sent. Message -> records makes the records with their *_new functions,
// sets each presence flag from the wire, and refuses (KAVU_ERR_INCONSISTENCY) a number that
// does not fit its record's width or a text with a zero byte inside; KAVU_ERR_MEM_FAIL when
// a record cannot be allocated. On failure nothing is handed out and *error names the
// field, as "<root>.<field path>: <what is wrong>".
struct ConvertError {
    kavu_status_t status = KAVU_OK;
    std::string text;
};

void request_to_wire(PathTraceRequestIDL request, pb::PathTraceRequestIDL *message);
kavu_status_t request_from_wire(const pb::PathTraceRequestIDL &message, PathTraceRequestIDL *request,
                                ConvertError *error);
void graph_to_wire(PathTraceGraphIDL graph, pb::PathTraceGraphIDL *message);
kavu_status_t graph_from_wire(const pb::PathTraceGraphIDL &message, PathTraceGraphIDL *graph,
                              ConvertError *error);

// Checks that an answer holds every piece that execution relies on for a request of
// requested_profile: the graph, its node list (an empty list is fine), and in every hop the
// host name, the profiles record, the echo profile and the requested profile's record
// (1 CPU, 2 interface, 3 memory, 4 performance monitor; no further record for others).
// False with *error naming the first missing piece.
bool answer_complete(const pb::ExecuteRequestReply &reply, int requested_profile, ConvertError *error);

} // namespace kavu::core

#endif // KAVU_CORE_TRANSPORT_PRIVATE_HPP
