// The remote-call client of the path-trace service: address conversion, the stub that makes
// the call over an element session, its failure check, and the per-thread records it holds.
#include <arpa/inet.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "answer_decoder.hpp"
#include "kavu_alloc.h"
#include "kavu_core.h"
#include "kavu_ipc.h"
#include "transport_private.hpp"

namespace kavu::core {
namespace {

// How each gRPC status code maps to a kavu status, indexed by the code. The table covers
// codes 0 to 16; any other code yields KAVU_ERR_IPC_FAILED.
constexpr std::array<kavu_status_t, 17> kGrpcCodeToStatus = {
    // OK: the call succeeded.
    KAVU_OK,
    // CANCELLED: the call was cancelled on this side or by the element; the transport did not
    // complete it, nothing about the request is known.
    KAVU_ERR_IPC_FAILED,
    // UNKNOWN: the element failed in a way it did not classify.
    KAVU_FAIL,
    // INVALID_ARGUMENT: the element refused the request as malformed.
    KAVU_ERR_BAD_REQUEST,
    // DEADLINE_EXCEEDED: no answer within the request's timeout plus the call margin; the
    // request may be sent again.
    KAVU_ERR_EAGAIN,
    // NOT_FOUND: the element found nothing to trace (no such route or flow).
    KAVU_ERR_NO_DATA,
    // ALREADY_EXISTS: the element holds the same trace already.
    KAVU_ERR_DUPLICATE,
    // PERMISSION_DENIED: the caller is known but not allowed to trace.
    KAVU_ERR_AAA_NO_AUTHOR_DATA,
    // RESOURCE_EXHAUSTED: the element is out of trace capacity, or the answer exceeds the
    // session's max_receive_bytes.
    KAVU_ERR_RESOURCE_BUSY,
    // FAILED_PRECONDITION: the element is not in a state to trace (service switched off).
    KAVU_ERR_SERVICE_DISABLED,
    // ABORTED: the element gave up on the trace because of a conflict; it may be sent again.
    KAVU_ERR_EAGAIN,
    // OUT_OF_RANGE: a value of the request lies outside what the element accepts.
    KAVU_ERR_EXCEEDS_RANGE,
    // UNIMPLEMENTED: the element does not offer the path-trace service.
    KAVU_ERR_NOT_SUPPORTED,
    // INTERNAL: the element (or the transport) broke an invariant of its own.
    KAVU_ERR_SYSTEM,
    // UNAVAILABLE: the element cannot be reached over the channel.
    KAVU_ERR_CONNECT_FAIL,
    // DATA_LOSS: the element lost or corrupted data of the trace.
    KAVU_ERR_INCONSISTENCY,
    // UNAUTHENTICATED: the element did not accept the session's credentials.
    KAVU_ERR_AUTHEN_FAIL,
};
static_assert(kGrpcCodeToStatus.size() == grpc::StatusCode::UNAUTHENTICATED + 1);

// Exception code of a failure found on this side rather than reported by the channel.
constexpr int32_t kLocalFailure = -1;

// Records the layer holds for one thread: the last few address records that
// kavu_util_pl_sockaddr_to_addridl made, and the answer and exception of the last call.
class ThreadRecords {
  public:
    static constexpr size_t kAddressSlots = 8;

    ThreadRecords() = default;
    ThreadRecords(const ThreadRecords &) = delete;
    ThreadRecords &operator=(const ThreadRecords &) = delete;
    ~ThreadRecords() { release_all(); }

    // Keeps address; the oldest address beyond kAddressSlots is released.
    void keep_address(NetworkAddressIDL address)
    {
        NetworkAddressIDL_free(addresses_[next_]);
        addresses_[next_] = address;
        next_ = (next_ + 1) % kAddressSlots;
    }
    // Releases every address record of the thread. A path record that still points at one of
    // them gets a null handle there, so that nothing is left dangling.
    void release_addresses(PathSpecIDL pathspec)
    {
        for (NetworkAddressIDL &address : addresses_) {
            if (address == nullptr) {
                continue;
            }
            if (pathspec != nullptr && pathspec->src_ip == address) {
                pathspec->src_ip = nullptr;
            }
            if (pathspec != nullptr && pathspec->dst_ip == address) {
                pathspec->dst_ip = nullptr;
            }
            NetworkAddressIDL_free(address);
            address = nullptr;
        }
        next_ = 0;
    }
    void release_call()
    {
        answer_arena_.reset();  // the answer's records, all carved from it
        answer_ = nullptr;
        ExceptionIDL_free(exception_);
        exception_ = nullptr;
        error_ = "";
    }

    // Releases the call's records and every block the thread keeps for the next call.
    void release_all()
    {
        release_call();
        answer_arena_.release();
        release_addresses(nullptr);
    }

    void keep_answer(PathTraceGraphIDL answer) { answer_ = answer; }
    PathTraceGraphIDL answer() const { return answer_; }
    AnswerArena *answer_arena() { return &answer_arena_; }
    void keep_exception(ExceptionIDL exception) { exception_ = exception; }
    // Text of the last failure when no exception record could hold it.
    void set_error(const char *constant_text) { error_ = constant_text; }
    const char *last_error() const
    {
        if (exception_ != nullptr && exception_->text != nullptr) {
            return exception_->text;
        }
        return error_;
    }

  private:
    std::array<NetworkAddressIDL, kAddressSlots> addresses_{};
    size_t next_ = 0;
    AnswerArena answer_arena_;
    PathTraceGraphIDL answer_ = nullptr;
    ExceptionIDL exception_ = nullptr;
    const char *error_ = "";
};

thread_local ThreadRecords t_records;

// Ends a call with a failure: an exception record {code, text, context = status} handed to
// the caller and kept by the thread. Returns status.
int32_t fail_call(ExceptionIDL *exception, int32_t code, kavu_status_t status, const std::string &text)
{
    ExceptionIDL record = ExceptionIDL_new();
    if (record == nullptr) {
        t_records.set_error("out of memory recording the call failure");
        return status;
    }
    record->code = code;
    record->context = status;
    record->isset__[0] = 0x5;  // code and context
    record->text = kavu_strndup(text.c_str(), text.size());
    if (record->text != nullptr) {
        record->isset__[0] |= 0x2;
    } else {
        t_records.set_error("out of memory recording the call failure");
    }
    t_records.keep_exception(record);
    *exception = record;
    return status;
}

const char *grpc_code_name(int32_t code)
{
    static constexpr const char *kNames[] = {
        "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
        "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
        "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
        "DATA_LOSS", "UNAUTHENTICATED"};
    return code >= 0 && code < static_cast<int32_t>(std::size(kNames)) ? kNames[code] : "unknown gRPC code";
}

// Unregisters a call from its session when it goes out of scope.
class CallScope {
  public:
    CallScope(ElementChannel *session, grpc::ClientContext *context, size_t lane)
        : session_(session), context_(context), lane_(lane)
    {
    }
    ~CallScope() { session_->end_call(context_, lane_); }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;

  private:
    ElementChannel *session_;
    grpc::ClientContext *context_;
    size_t lane_;
};

// Ends a call with the failure an element reported as a gRPC status code.
int32_t fail_with_code(ExceptionIDL *exception, int32_t code, const std::string &message)
{
    const std::string text = message.empty() ? grpc_code_name(code) : message;
    return fail_call(exception, code, kavu_util_pl_grpc_code_to_status(code), text);
}

// The answer's bytes as they arrived: the reply buffer's one piece, or its pieces joined
// into one by gRPC.
struct ReplyBytes {
    grpc::ByteBuffer buffer;
    grpc::Slice slice;
    const uint8_t *data = nullptr;
    size_t size = 0;

    // False when the buffer cannot be read.
    bool take_buffer()
    {
        if (!buffer.TrySingleSlice(&slice).ok() && !buffer.DumpToSingleSlice(&slice).ok()) {
            return false;
        }
        data = slice.begin();
        size = slice.size();
        return true;
    }
};

// The Trace method, called with the request serialised by protobuf and the answer kept as
// its bytes, so that the answer's decoder reads them directly.
const grpc::internal::RpcMethod &trace_method()
{
    static const grpc::internal::RpcMethod method("/kavu.pathtrace.v1.PathTraceService/Trace",
                                                  grpc::internal::RpcMethod::NORMAL_RPC);
    return method;
}

// The call over the session's channel: KAVU_OK with *reply filled, or the failure's result.
// Readies a call of the session: its deadline (the request's timeout plus the session's
// margin) and credentials, and its channel and lane. False when the session is not connected.
bool begin_channel_call(ElementChannel *session, uint16_t timeout_s, grpc::ClientContext *context,
                        std::shared_ptr<grpc::Channel> *channel, size_t *lane)
{
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_s) +
                          std::chrono::milliseconds(session->call_margin_ms()));
    for (const auto &[key, value] : session->metadata()) {
        context->AddMetadata(key, value);
    }
    return session->begin_call(context, channel, lane);
}

// Ends a call whose channel reported a failure.
int32_t fail_with_status(const ElementChannel &session, const grpc::Status &status, ExceptionIDL *exception)
{
    if (status.error_code() == grpc::StatusCode::CANCELLED && session.closed()) {
        return fail_call(exception, status.error_code(), KAVU_ERR_NOT_CONNECTED,
                         "session disconnected during the call");
    }
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        // The channel's own words for a lost connection become the session's ("connection
        // refused", a TLS cause, a peer that is not gRPC).
        return fail_with_code(exception, status.error_code(),
                              connection_failure_text(status.error_message(), session.tls()));
    }
    return fail_with_code(exception, status.error_code(), status.error_message());
}

int32_t call_channel(ElementChannel *session, const pb::TraceRequest &call, uint16_t timeout_s,
                     ReplyBytes *reply, ExceptionIDL *exception)
{
    grpc::ClientContext context;
    size_t lane = 0;
    std::shared_ptr<grpc::Channel> channel;
    if (!begin_channel_call(session, timeout_s, &context, &channel, &lane)) {
        return fail_call(exception, kLocalFailure, KAVU_ERR_NOT_CONNECTED, "session is not connected");
    }
    grpc::Status status;
    {
        CallScope scope(session, &context, lane);
        status = grpc::internal::BlockingUnaryCall<pb::TraceRequest, grpc::ByteBuffer>(
            channel.get(), trace_method(), &context, call, &reply->buffer);
    }
    if (!status.ok()) {
        return fail_with_status(*session, status, exception);
    }
    if (!reply->take_buffer()) {
        return fail_call(exception, kLocalFailure, KAVU_ERR_INCONSISTENCY,
                         "the element's reply does not parse");
    }
    return KAVU_OK;
}

// The call through an in-process session's handler: the same bytes as on the wire, both ways.
int32_t call_inproc(const ElementChannel &session, const pb::TraceRequest &call, ReplyBytes *reply,
                    ExceptionIDL *exception)
{
    const std::string request = call.SerializeAsString();
    const void *bytes = nullptr;
    size_t length = 0;
    const char *message = nullptr;
    const int32_t code = session.inproc_handler()(session.inproc_context(), request.data(), request.size(),
                                                  &bytes, &length, &message);
    if (code != 0) {
        return fail_with_code(exception, code, message != nullptr ? message : "");
    }
    if ((bytes == nullptr && length != 0) || length > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return fail_call(exception, kLocalFailure, KAVU_ERR_INCONSISTENCY,
                         "the in-process element's reply does not parse");
    }
    reply->data = static_cast<const uint8_t *>(bytes);
    reply->size = length;
    return KAVU_OK;
}

int32_t execute(kavu_api_channel_t *apifd, uint32_t session_id, PathTraceRequestIDL request,
                PathTraceGraphIDL *answer, ExceptionIDL *exception)
{
    ElementChannel *session = element_channel(apifd);
    if (session == nullptr || session->closed()) {
        return fail_call(exception, kLocalFailure, KAVU_ERR_NOT_CONNECTED, "session is not connected");
    }
    if (request == nullptr) {
        return fail_call(exception, kLocalFailure, KAVU_ERR_BAD_ARGUMENT, "null request record");
    }
    const int requested_profile = request->profile;
    const auto timeout_s = static_cast<uint16_t>(request->timeout);  // its 16 bits, unsigned

    pb::TraceRequest call;
    call.set_session_id(session_id);
    request_to_wire(request, &call);
    session->apply_probe_options(&call);
    // The address records have served their purpose once the request is serialised.
    t_records.release_addresses(request->pathspec);

    ReplyBytes reply;
    const bool inproc = session->inproc_handler() != nullptr;
    const int32_t result = inproc ? call_inproc(*session, call, &reply, exception)
                                  : call_channel(session, call, timeout_s, &reply, exception);
    if (result != KAVU_OK) {
        return result;
    }

    // The records go onto the thread's answer arena, released at its next call.
    ConvertError error;
    PathTraceGraphIDL graph = nullptr;
    switch (
        decode_answer(reply.data, reply.size, requested_profile, t_records.answer_arena(), &graph, &error)) {
        case Decoded::ok:
            break;
        case Decoded::malformed:
            return fail_call(exception, kLocalFailure, KAVU_ERR_INCONSISTENCY,
                             inproc ? "the in-process element's reply does not parse"
                                    : "the element's reply does not parse");
        case Decoded::refused:
            return fail_call(exception, kLocalFailure, error.status, error.text);
    }
    t_records.keep_answer(graph);
    *answer = graph;
    return KAVU_OK;
}

// ---- The streamed call ----

const grpc::internal::RpcMethod &trace_stream_method()
{
    static const grpc::internal::RpcMethod method("/kavu.pathtrace.v1.PathTraceService/TraceStream",
                                                  grpc::internal::RpcMethod::SERVER_STREAMING);
    return method;
}

// How often a streamed call that waits looks at its stop flag.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

// Hands the events of one streamed call to its callback: each TraceEvent's hop is decoded as
// the one hop of an answer, its summary as an answer, with the same checks as the unary
// call's answer; the records of one event live on the thread's arena until the next.
class EventDelivery {
  public:
    enum class Step { go_on, stopped, failed };

    EventDelivery(int requested_profile, PathTrace_streamEventIDL on_event, void *context,
                  ExceptionIDL *exception, bool inproc)
        : requested_profile_(requested_profile),
          on_event_(on_event),
          context_(context),
          exception_(exception),
          inproc_(inproc)
    {
    }
    bool summary_given() const { return summary_given_; }
    int32_t failure() const { return failure_; }

    // One TraceEvent as it came from the wire.
    Step take_event(const uint8_t *data, size_t size)
    {
        const uint8_t *piece = nullptr;
        size_t piece_size = 0;
        uint32_t field = 0;
        if (!split_event(data, size, &field, &piece, &piece_size)) {
            return malformed();
        }
        if (summary_given_) {
            return fail(KAVU_ERR_INCONSISTENCY, "the element sent an event after the route summary");
        }
        if (field == 0) {
            return fail(KAVU_ERR_INCONSISTENCY, "the element sent an event without a hop or a summary");
        }
        if (field == 2) {
            return take_answer(piece, piece_size, /*summary=*/true);
        }
        // The hop as the one hop of an answer: field 11 (hops) of a TraceResponse.
        wrapped_.clear();
        wrapped_.push_back(static_cast<char>(11 << 3 | 2));
        for (uint64_t n = piece_size;; n >>= 7) {
            wrapped_.push_back(static_cast<char>(n < 0x80 ? n : (n & 0x7f) | 0x80));
            if (n < 0x80) {
                break;
            }
        }
        wrapped_.append(reinterpret_cast<const char *>(piece), piece_size);
        return take_answer(reinterpret_cast<const uint8_t *>(wrapped_.data()), wrapped_.size(), false);
    }

    // A whole answer (of an in-process session): its hops one by one, then its summary.
    Step take_whole_answer(const uint8_t *data, size_t size)
    {
        PathTraceGraphIDL graph = nullptr;
        if (const Step s = decode(data, size, &graph); s != Step::go_on) {
            return s;
        }
        for (uint32_t i = 0; i < graph->node_list->len__; ++i) {
            if (on_event_(context_, graph->node_list->list__[i], nullptr) != 0) {
                return Step::stopped;
            }
        }
        return give_summary(graph);
    }

    Step fail(kavu_status_t status, const char *text)
    {
        failure_ = fail_call(exception_, kLocalFailure, status, text);
        return Step::failed;
    }
    void fail_with(int32_t failure) { failure_ = failure; }

  private:
    Step malformed()
    {
        return fail(KAVU_ERR_INCONSISTENCY, inproc_ ? "the in-process element's reply does not parse"
                                                    : "the element's reply does not parse");
    }

    // The field (1 hop, 2 summary, 0 neither) and the bytes of a TraceEvent's oneof; the last
    // member wins, as protobuf reads a oneof. False when the bytes are no message.
    static bool split_event(const uint8_t *data, size_t size, uint32_t *field, const uint8_t **piece,
                            size_t *piece_size)
    {
        using google::protobuf::internal::WireFormatLite;
        if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
            return false;
        }
        google::protobuf::io::CodedInputStream in(data, static_cast<int>(size));
        for (;;) {
            const uint32_t tag = in.ReadTag();
            if (tag == 0) {
                return static_cast<size_t>(in.CurrentPosition()) == size;
            }
            const uint32_t number = WireFormatLite::GetTagFieldNumber(tag);
            if ((number == 1 || number == 2) &&
                WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                uint32_t length = 0;
                if (!in.ReadVarint32(&length)) {
                    return false;
                }
                *piece = data + in.CurrentPosition();
                *piece_size = length;
                *field = number;
                if (!in.Skip(static_cast<int>(length))) {
                    return false;
                }
            } else if (!WireFormatLite::SkipField(&in, tag)) {
                return false;
            }
        }
    }

    Step decode(const uint8_t *data, size_t size, PathTraceGraphIDL *graph)
    {
        t_records.answer_arena()->reset();  // the previous event's records
        ConvertError error;
        switch (decode_answer(data, size, requested_profile_, t_records.answer_arena(), graph, &error)) {
            case Decoded::ok:
                return Step::go_on;
            case Decoded::malformed:
                return malformed();
            case Decoded::refused:
                break;
        }
        failure_ = fail_call(exception_, kLocalFailure, error.status, error.text);
        return Step::failed;
    }

    Step take_answer(const uint8_t *data, size_t size, bool summary)
    {
        PathTraceGraphIDL graph = nullptr;
        if (const Step s = decode(data, size, &graph); s != Step::go_on) {
            return s;
        }
        if (summary) {
            if (graph->node_list->len__ != 0) {
                return fail(KAVU_ERR_INCONSISTENCY, "the element's route summary lists hops");
            }
            return give_summary(graph);
        }
        return on_event_(context_, graph->node_list->list__[0], nullptr) != 0 ? Step::stopped : Step::go_on;
    }

    Step give_summary(PathTraceGraphIDL graph)
    {
        summary_given_ = true;
        // Its hops came as events of their own: the summary's list is empty.
        PathTraceGraphIDL_ summary = *graph;
        list_PathTraceNodeIDL__ none{};
        summary.node_list = &none;
        return on_event_(context_, nullptr, &summary) != 0 ? Step::stopped : Step::go_on;
    }

    const int requested_profile_;
    const PathTrace_streamEventIDL on_event_;
    void *const context_;
    ExceptionIDL *const exception_;
    const bool inproc_;
    bool summary_given_ = false;
    int32_t failure_ = KAVU_OK;
    std::string wrapped_;
};

// The caller's stop flag, set by another thread or a signal handler: read atomically.
bool stopped(const volatile sig_atomic_t *stop)
{
    return stop != nullptr && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0;
}

// The streamed call over the session's channel, on a completion queue of the calling thread,
// so that the callback runs here and the stop flag is looked at while the call waits. One
// operation is outstanding at a time (start, each read, finish): the next event is asked for
// only once the callback has taken the last, which bounds what the call holds to one event.
int32_t stream_channel(ElementChannel *session, const pb::TraceRequest &call, uint16_t timeout_s,
                       EventDelivery *delivery, const volatile sig_atomic_t *stop, ExceptionIDL *exception)
{
    grpc::ClientContext context;
    size_t lane = 0;
    std::shared_ptr<grpc::Channel> channel;
    if (!begin_channel_call(session, timeout_s, &context, &channel, &lane)) {
        return fail_call(exception, kLocalFailure, KAVU_ERR_NOT_CONNECTED, "session is not connected");
    }
    CallScope scope(session, &context, lane);
    grpc::CompletionQueue queue;
    enum Op : uintptr_t { kStarted = 1, kRead, kFinished };
    std::unique_ptr<grpc::ClientAsyncReader<grpc::ByteBuffer>> reader(
        grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
            channel.get(), &queue, trace_stream_method(), &context, call, true,
            reinterpret_cast<void *>(kStarted)));
    grpc::ByteBuffer event;
    grpc::Status status;
    bool ended_here = false;  // by the callback or the stop flag
    for (bool done = false; !done;) {
        void *tag = nullptr;
        bool ok = false;
        const auto next = queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kStopPoll);
        if (next == grpc::CompletionQueue::TIMEOUT) {
            if (stopped(stop) && !ended_here) {
                ended_here = true;
                context.TryCancel();
            }
            continue;
        }
        if (next != grpc::CompletionQueue::GOT_EVENT) {
            break;
        }
        switch (reinterpret_cast<uintptr_t>(tag)) {
            case kStarted:
            case kRead: {
                bool go_on = ok && !ended_here && delivery->failure() == KAVU_OK;
                if (reinterpret_cast<uintptr_t>(tag) == kRead && go_on) {
                    ReplyBytes bytes;
                    bytes.buffer = std::move(event);
                    const EventDelivery::Step step =
                        bytes.take_buffer()
                            ? delivery->take_event(bytes.data, bytes.size)
                            : delivery->fail(KAVU_ERR_INCONSISTENCY, "the element's reply does not parse");
                    if (step != EventDelivery::Step::go_on) {
                        ended_here = step == EventDelivery::Step::stopped;
                        context.TryCancel();
                        go_on = false;
                    }
                }
                if (go_on) {
                    event.Clear();
                    reader->Read(&event, reinterpret_cast<void *>(kRead));
                } else {
                    reader->Finish(&status, reinterpret_cast<void *>(kFinished));
                }
                break;
            }
            default:
                done = true;
                break;
        }
    }
    queue.Shutdown();
    void *tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
    if (delivery->failure() != KAVU_OK) {
        return delivery->failure();
    }
    if (ended_here || (stopped(stop) && !status.ok())) {
        return KAVU_OK;
    }
    if (!status.ok()) {
        return fail_with_status(*session, status, exception);
    }
    if (!delivery->summary_given()) {
        return fail_call(exception, kLocalFailure, KAVU_ERR_INCONSISTENCY,
                         "the element's stream ended without the route summary");
    }
    return KAVU_OK;
}

int32_t stream(kavu_api_channel_t *apifd, uint32_t session_id, PathTraceRequestIDL request,
               PathTrace_streamEventIDL on_event, void *context, const volatile sig_atomic_t *stop,
               ExceptionIDL *exception)
{
    ElementChannel *session = element_channel(apifd);
    if (session == nullptr || session->closed()) {
        return fail_call(exception, kLocalFailure, KAVU_ERR_NOT_CONNECTED, "session is not connected");
    }
    if (request == nullptr || on_event == nullptr) {
        return fail_call(exception, kLocalFailure, KAVU_ERR_BAD_ARGUMENT,
                         request == nullptr ? "null request record" : "null event callback");
    }
    const auto timeout_s = static_cast<uint16_t>(request->timeout);  // its 16 bits, unsigned
    pb::TraceRequest call;
    call.set_session_id(session_id);
    request_to_wire(request, &call);
    session->apply_probe_options(&call);
    t_records.release_addresses(request->pathspec);

    const bool inproc = session->inproc_handler() != nullptr;
    EventDelivery delivery(request->profile, on_event, context, exception, inproc);
    if (!inproc) {
        return stream_channel(session, call, timeout_s, &delivery, stop, exception);
    }
    ReplyBytes reply;
    const int32_t result = call_inproc(*session, call, &reply, exception);
    if (result != KAVU_OK) {
        return result;
    }
    delivery.take_whole_answer(reply.data, reply.size);
    return delivery.failure();
}

}  // namespace
}  // namespace kavu::core

using kavu::core::t_records;

extern "C" {

kavu_status_t kavu_util_pl_sockaddr_to_addridl(const struct sockaddr *addr, NetworkAddressIDL *addr_idl)
{
    if (addr == nullptr || addr_idl == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    if (addr->sa_family != AF_INET && addr->sa_family != AF_UNSPEC) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    struct sockaddr_in in4;
    std::memcpy(&in4, addr, sizeof in4);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text) == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    NetworkAddressIDL record = NetworkAddressIDL_from_text(AF_INET, text);
    if (record == nullptr) {
        return KAVU_ERR_MEM_FAIL;
    }
    record->isset__[0] = 0x3;  // family and addr
    t_records.keep_address(record);
    *addr_idl = record;
    return KAVU_OK;
}

int32_t PathTrace_executeRequestIDL(kavu_api_channel_t *apifd, uint32_t session_id,
                                    PathTraceRequestIDL request, PathTraceGraphIDL *answer,
                                    ExceptionIDL *exception)
{
    t_records.release_call();
    if (answer == nullptr || exception == nullptr || *answer != nullptr || *exception != nullptr) {
        t_records.set_error("answer and exception must be addresses of null handles");
        return KAVU_ERR_BAD_ARGUMENT;
    }
    int32_t result;
    try {
        result = kavu::core::execute(apifd, session_id, request, answer, exception);
    } catch (const std::bad_alloc &) {
        t_records.set_error("out of memory during the remote call");
        result = KAVU_ERR_MEM_FAIL;
    } catch (...) {
        t_records.set_error("internal failure during the remote call");
        result = KAVU_ERR_SYSTEM;
    }
    // The address records live until the call that sends them has returned.
    t_records.release_addresses(request != nullptr ? request->pathspec : nullptr);
    return result;
}

int32_t PathTrace_streamRequestIDL(kavu_api_channel_t *apifd, uint32_t session_id,
                                   PathTraceRequestIDL request, PathTrace_streamEventIDL on_event,
                                   void *context, const volatile sig_atomic_t *stop, ExceptionIDL *exception)
{
    t_records.release_call();
    if (exception == nullptr || *exception != nullptr) {
        t_records.set_error("exception must be the address of a null handle");
        return KAVU_ERR_BAD_ARGUMENT;
    }
    int32_t result;
    try {
        result = kavu::core::stream(apifd, session_id, request, on_event, context, stop, exception);
    } catch (const std::bad_alloc &) {
        t_records.set_error("out of memory during the remote call");
        result = KAVU_ERR_MEM_FAIL;
    } catch (...) {
        t_records.set_error("internal failure during the remote call");
        result = KAVU_ERR_SYSTEM;
    }
    // The last event's records, and the address records, end with the call.
    t_records.answer_arena()->reset();
    t_records.release_addresses(request != nullptr ? request->pathspec : nullptr);
    return result;
}

kavu_status_t kavu_util_pl_ipc_failed(int32_t result, ExceptionIDL exception, const char *func)
{
    if (result == 0 && exception == nullptr) {
        return KAVU_OK;
    }
    auto is_failure_status = [](int32_t code) { return code > KAVU_OK && code < KAVU_ERR_MAX; };
    kavu_status_t status = KAVU_ERR_IPC_FAILED;
    if (exception != nullptr && is_failure_status(exception->context)) {
        status = static_cast<kavu_status_t>(exception->context);
    } else if (is_failure_status(result)) {
        status = static_cast<kavu_status_t>(result);
    }
    const char *text =
        exception != nullptr && exception->text != nullptr ? exception->text : t_records.last_error();
    const char *name = func != nullptr ? func : "remote call";
    kavu_log_pl_func(nullptr, KAVU_LOG_LEVEL_DEBUG, "DEBUG", name, "%s: remote call failed: %s (%s)", name,
                     kavu_strerror(status), text);
    return status;
}

const char *kavu_util_pl_ipc_last_error(void)
{
    return t_records.last_error();
}

int kavu_util_pl_ipc_answer_addresses_read(PathTraceGraphIDL answer)
{
    return answer != nullptr && answer == t_records.answer() ? 1 : 0;
}

void kavu_util_pl_ipc_release_thread_records(void)
{
    t_records.release_all();
}

kavu_status_t kavu_util_pl_grpc_code_to_status(int32_t grpc_code)
{
    if (grpc_code < 0 || grpc_code >= static_cast<int32_t>(kavu::core::kGrpcCodeToStatus.size())) {
        return KAVU_ERR_IPC_FAILED;
    }
    return kavu::core::kGrpcCodeToStatus[static_cast<size_t>(grpc_code)];
}

}  // extern "C"
