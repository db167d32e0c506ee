/**
 * @file kavu_ipc.h
 * The remote-call layer of the path-trace service: address conversion, the stub that makes
 * the call, and its failure check.
 *
 * Ownership: records that this layer makes for a call (the address records of
 * kavu_util_pl_sockaddr_to_addridl, the answer and the exception of
 * PathTrace_executeRequestIDL) belong to the layer, never to the caller. They stay valid on
 * the calling thread until that thread's next remote call (address records: until the call
 * that sends them has returned) or until kavu_util_pl_ipc_release_thread_records(); the
 * layer releases them then, and at thread exit, so the memory it holds stays bounded however
 * many calls a thread makes.
 */
#ifndef KAVU_IPC_H
#define KAVU_IPC_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "InBoundToNeIdl.h"
#include "kavu_constants.h"
#include "kavu_element.h"
#include "kavu_export.h"

KAVU_BEGIN_DECLS

/** Converts an IPv4 socket address (family AF_INET, or AF_UNSPEC read as AF_INET) into a new
 * address record whose byte list holds the dotted-decimal text with its zero byte.
 * KAVU_ERR_BAD_ARGUMENT for a null argument or another family, KAVU_ERR_MEM_FAIL.
 * @param addr the socket address.
 * @param addr_idl receives the record, owned by this layer.
 * @return KAVU_OK or the failure's status.
 */
KAVU_API kavu_status_t kavu_util_pl_sockaddr_to_addridl(const struct sockaddr *addr,
                                                        NetworkAddressIDL *addr_idl);

/** Makes the path-trace call over apifd for session session_id. *answer and *exception must
 * be NULL on entry. Returns 0 with *answer set when the element answered with a complete
 * answer (every piece that kavu_util_pl_ipc_failed promises is there, every number fits its
 * record width); otherwise a nonzero kavu_status_t with *exception describing the failure
 * (code: the gRPC status code, or -1 for a failure found on this side; text: what happened;
 * context: the kavu_status_t). Blocks until the element answers, the call's deadline passes
 * or the channel fails.
 * @param apifd the element's API channel.
 * @param session_id the element's session id.
 * @param request the request record.
 * @param answer receives the answer, owned by this layer.
 * @param exception receives the failure's record, owned by this layer.
 * @return 0, or the failure's kavu_status_t.
 */
KAVU_API int32_t PathTrace_executeRequestIDL(kavu_api_channel_t *apifd, uint32_t session_id,
                                             PathTraceRequestIDL request, PathTraceGraphIDL *answer,
                                             ExceptionIDL *exception);

/** Receives the events of a streamed trace on the calling thread, in the element's order:
 * every hop (summary NULL; hop NULL for a hop that did not answer at all), then the route
 * summary once (hop NULL; its node list empty). The records belong to this layer and are
 * valid until the function returns; they are complete as PathTrace_executeRequestIDL()
 * promises for an answer (every piece there, every number within its record width). Returns
 * 0 to go on, nonzero to end the call at once. */
typedef int (*PathTrace_streamEventIDL)(void *context, PathTraceNodeIDL hop, PathTraceGraphIDL summary);

/** Makes the streamed path-trace call over apifd for session session_id, with the deadline,
 * credentials and failures of PathTrace_executeRequestIDL(): on_event gets each hop as soon as
 * the element sends it, and the summary last. *exception must be NULL on entry. The layer
 * holds one event's records at a time, however long the path.
 * stop, when not NULL, is looked at while the call waits (at least every 20 ms): once it is
 * nonzero the call ends (a signal handler may set it).
 * On a session that has no channel (kavu_network_element_connect_inproc()) the handler's one
 * answer is given as its hops and its summary.
 * @param apifd the element's API channel.
 * @param session_id the element's session id.
 * @param request the request record.
 * @param on_event receives the events.
 * @param context passed to on_event.
 * @param stop NULL, or a flag that ends the call once it is nonzero.
 * @param exception receives the failure's record, owned by this layer.
 * @return 0 once the summary was given, or when on_event or *stop ended the call; otherwise
 *     the failure's kavu_status_t with *exception describing it, also when hops were given
 *     before (a stream that ends without its summary is KAVU_ERR_INCONSISTENCY).
 */
KAVU_API int32_t PathTrace_streamRequestIDL(kavu_api_channel_t *apifd, uint32_t session_id,
                                            PathTraceRequestIDL request, PathTrace_streamEventIDL on_event,
                                            void *context, const volatile sig_atomic_t *stop,
                                            ExceptionIDL *exception);

/** The status of a call: KAVU_OK when result is 0 and there is no exception, which means the
 * answer is complete; otherwise the status the exception carries (or result itself when it
 * is a status code, KAVU_ERR_IPC_FAILED when it is not). Logs the failure at debug level
 * under func; sets no error string.
 * @param result what PathTrace_executeRequestIDL() returned.
 * @param exception the exception it delivered, or NULL.
 * @param func the caller's name, for the log line.
 * @return KAVU_OK or the failure's status.
 */
KAVU_API kavu_status_t kavu_util_pl_ipc_failed(int32_t result, ExceptionIDL exception, const char *func);

/** The text of the calling thread's last call failure ("" when its last call succeeded or it
 * made none); valid until the thread's next call. Only a remote call sets it: a function
 * that fails before its call leaves it as the previous call left it, and explains its own
 * failures in the error string instead (kavu_pl_get_dynamic_errstr(); the rule of which to
 * read when is in pathtrace.h).
 * @return the text, owned by this layer.
 */
KAVU_API const char *kavu_util_pl_ipc_last_error(void);

/** The byte list of an address record in an answer that this layer decoded: the list record
 * (the address text and its zero byte), then the text's IPv4 address read once, as
 * inet_pton(AF_INET) reads it, so that execution need not read the text again. */
typedef struct kavu_answer_address_ {
    struct list_byte__ list; /**< the record's byte list: the text and its zero byte */
    uint8_t ipv4[4];         /**< the address, first part first (network byte order), when is_ipv4 */
    uint8_t is_ipv4;         /**< 1 when the text is a dotted IPv4 address, else 0 */
} kavu_answer_address_t;

/** Whether answer is the answer that the calling thread's last PathTrace_executeRequestIDL()
 * returned and this layer still holds: the byte list of each of its address records is then
 * the list of a kavu_answer_address_t.
 * @param answer an answer record, or NULL.
 * @return 1 or 0.
 */
KAVU_API int kavu_util_pl_ipc_answer_addresses_read(PathTraceGraphIDL answer);

/** Releases the records this layer holds for the calling thread, and the memory it keeps for
 * the thread's next answer. */
KAVU_API void kavu_util_pl_ipc_release_thread_records(void);

/** The status a gRPC status code maps to (see the table in the core's remote-call source).
 * @param grpc_code a gRPC status code (0 to 16).
 * @return the status; KAVU_ERR_IPC_FAILED for a code outside the table.
 */
KAVU_API kavu_status_t kavu_util_pl_grpc_code_to_status(int32_t grpc_code);

/** An in-process element, for tests, fuzzing and benchmarks: each call of a session opened with
 * kavu_network_element_connect_inproc() hands handler the call's serialized request (wire message
 * ExecuteRequestCall of pathtrace.proto) instead of sending it on a channel. The handler answers
 * with 0 and a serialized ExecuteRequestReply in *reply / *reply_len (its own memory, valid until
 * the handler's next call on the same thread), or with a nonzero gRPC status code and an optional
 * message (*message, NULL or a terminated text of the handler's). The reply then goes through the
 * same decoding and checks as a reply from the wire; one that does not parse fails with
 * KAVU_ERR_INCONSISTENCY. The handler may be called from several threads at once. */
typedef int32_t (*kavu_inproc_handler_t)(void *context, const void *request, size_t request_len,
                                         const void **reply, size_t *reply_len, const char **message);

/** Opens a session whose calls go to handler (with context). The session is KAVU_STATE_CONNECTED
 * at once, its target is "inproc"; disconnect and destroy work as for any session.
 * KAVU_ERR_BAD_ARGUMENT for a null handler or element, KAVU_ERR_MEM_FAIL; the error string tells
 * which. *element is written only on KAVU_OK.
 * @param handler receives every call of the session.
 * @param context passed to every call of handler.
 * @param element receives the session; release it with kavu_network_element_destroy().
 * @return KAVU_OK or the failure's status (above).
 */
KAVU_API kavu_status_t kavu_network_element_connect_inproc(kavu_inproc_handler_t handler, void *context,
                                                           network_element_t **element);

KAVU_END_DECLS

#endif /* KAVU_IPC_H */
