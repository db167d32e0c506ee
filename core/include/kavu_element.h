/**
 * @file kavu_element.h
 * Network-element sessions: a connection to one element over its API channel (gRPC).
 *
 * Contract
 * - kavu_network_element_connect() opens a session to target: "HOST:PORT", "[V6ADDR]:PORT"
 *   or "unix:PATH" (a path that fits sun_path with its zero byte, without control
 *   characters). With options->connect_timeout_ms nonzero it waits up to that long for the
 *   channel to come up and fails with KAVU_ERR_CONNECT_FAIL (no element made) when it does
 *   not; with 0 it returns at once, the session in KAVU_STATE_CONNECTING. A failed attempt
 *   ends the wait at once, its cause in the error string: "connection refused", a TLS
 *   failure ("TLS: unknown authority: ...", "TLS: name mismatch: ...", "TLS: the element is
 *   not TLS: ...", the element closing the connection during the handshake), an element
 *   that is not a gRPC server, or else gRPC's own words ("cannot connect: ..."). Only an
 *   element that says nothing lets the whole timeout pass ("the element did not answer
 *   within the connect timeout"). Unreadable TLS files are refused before any connection.
 * - A call that finds the connection lost fails with KAVU_ERR_CONNECT_FAIL; the remote-call
 *   layer's text of the failure (kavu_util_pl_ipc_last_error()) names the cause the same way.
 * - Lanes: calls from different threads are spread over up to 8 connections to the element
 *   (a thread is given one the first time it calls; the first is the one connect opened).
 *   TLS, credentials and limits hold on every lane.
 * - state follows the lanes from a thread that the core owns: CONNECTING until a lane is
 *   first up, CONNECTED while every lane that has been up is up, RECONNECTING while one of
 *   them is down after having been up,
 *   DISCONNECTED after kavu_network_element_disconnect(). Read it with
 *   kavu_network_element_get_state(), or directly with an atomic load.
 * - Credentials (user and password, or token) travel as call metadata on every call. They
 *   are never logged, and never sent in clear text: a session with credentials and without
 *   TLS is refused unless the target is a loopback address or a unix socket.
 * - TLS verifies the element's certificate against ca_file (or the system roots) unless
 *   tls_insecure_skip_verify is set by name. A failed handshake never falls back to clear
 *   text.
 * - Every call made through the session carries a deadline: the request's own timeout plus
 *   call_margin_ms, so a silent element never blocks a caller forever.
 * - The session may be used from several threads at once. The caller keeps it alive while
 *   any call on it runs; destroy it only after every call has returned.
 */
#ifndef KAVU_ELEMENT_H
#define KAVU_ELEMENT_H

#include <stddef.h>
#include <stdint.h>

#include "kavu_base.h"
#include "kavu_constants.h"
#include "kavu_export.h"

KAVU_BEGIN_DECLS

/** The element's API channel, held by value in the element; private to the core. */
typedef struct kavu_api_channel_ {
    void *impl_; /**< private to the core */
} kavu_api_channel_t;

/** A session with one network element; made by kavu_network_element_connect(). */
typedef struct network_element_ {
    kavu_common_base_t base;    /**< classId NETWORK_ELEMENT_CLASS, sessionId of the session */
    kavu_session_state_e state; /**< written by the core with atomic stores */
    kavu_api_channel_t apifd;   /**< the session's API channel */
} network_element_t;

/** True when the element's session is closed. */
#define NE_IS_DISCONNECTED(ne) (__atomic_load_n(&(ne)->state, __ATOMIC_ACQUIRE) == KAVU_STATE_DISCONNECTED)

/** Options of kavu_network_element_connect(); kavu_element_options_init() fills the defaults. */
typedef struct kavu_element_options_ {
    uint32_t struct_size;         /**< sizeof(kavu_element_options_t), set by kavu_element_options_init */
    int tls;                      /**< nonzero: TLS (implied by any of the tls_* files below) */
    const char *tls_ca_file;      /**< PEM roots to verify the element; NULL: system roots */
    const char *tls_server_name;  /**< name to verify instead of the target's host */
    const char *tls_cert_file;    /**< client certificate (PEM) for mutual TLS */
    const char *tls_key_file;     /**< its private key (PEM) */
    int tls_insecure_skip_verify; /**< nonzero: do not verify the element's certificate */
    const char *user;             /**< user name, sent with password */
    const char *password;         /**< the user's password; never logged */
    const char *token;            /**< bearer token, instead of user and password */
    uint32_t connect_timeout_ms;  /**< 0: do not wait for the channel; default 5000 */
    uint32_t call_margin_ms;      /**< added to each request's timeout; default 5000 */
    uint32_t max_receive_bytes;   /**< largest answer accepted; default 4 MiB */
} kavu_element_options_t;

/** Fills options with the defaults.
 * @param options the options to fill.
 */
KAVU_API void kavu_element_options_init(kavu_element_options_t *options);

/** Opens a session (options may be NULL for the defaults) and stores it in *element.
 * KAVU_ERR_BAD_ARGUMENT: null target or element, a malformed target, unreadable TLS files,
 * credentials without TLS to a non-loopback target; KAVU_ERR_CONNECT_FAIL: the channel did
 * not come up in time; KAVU_ERR_MEM_FAIL. The error string tells which. *element is written
 * only on KAVU_OK.
 * @param target the element's address.
 * @param options TLS, credentials and timeouts; NULL for the defaults.
 * @param element receives the session; release it with kavu_network_element_destroy().
 * @return KAVU_OK or the failure's status (above).
 */
KAVU_API kavu_status_t kavu_network_element_connect(const char *target, const kavu_element_options_t *options,
                                                    network_element_t **element);
/** Closes the session's channels at once (calls in flight are cancelled, nothing waits in
 * steps); the state becomes KAVU_STATE_DISCONNECTED and calls made afterwards fail. The
 * element stays valid until destroyed.
 * @param element the session.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle.
 */
KAVU_API kavu_status_t kavu_network_element_disconnect(network_element_t *element);
/** Disconnects if needed, releases the element and sets *element to NULL.
 * @param element address of the session handle.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a null address or a refused handle.
 */
KAVU_API kavu_status_t kavu_network_element_destroy(network_element_t **element);
/** The session's state, read atomically; KAVU_STATE_DISCONNECTED for a bad handle.
 * @param element the session.
 * @return its state.
 */
KAVU_API kavu_session_state_e kavu_network_element_get_state(const network_element_t *element);
/** The target the session was opened with, or NULL for a bad handle.
 * @param element the session.
 * @return the target text, owned by the session, or NULL.
 */
KAVU_API const char *kavu_network_element_get_target(const network_element_t *element);

/** How an element probes the hops of the session's traces: traceroute's options, each 0 (-1
 * for tos) for the element's own choice. kavu_probe_options_init() fills that. */
typedef struct kavu_probe_options_ {
    uint32_t struct_size;         /**< sizeof(kavu_probe_options_t), set by kavu_probe_options_init */
    uint32_t first_ttl;           /**< TTL of the first hop reported, 1..255 (traceroute -f) */
    uint32_t max_ttl;             /**< largest TTL probed, first_ttl..255 (traceroute -m) */
    uint32_t wait_ms;             /**< wait for each probe's reply, milliseconds 1..60000 (traceroute -w) */
    uint32_t probes_per_hop;      /**< probes per TTL, 1..10 (traceroute -q) */
    int32_t tos;                  /**< the probes' IP TOS byte 0..255 (traceroute -t); -1: the element's */
    const char *source_interface; /**< interface the probes leave by (traceroute -i); NULL: the element's */
} kavu_probe_options_t;

/** Fills options with "the element's own choice" for every option.
 * @param options the options to fill.
 */
KAVU_API void kavu_probe_options_init(kavu_probe_options_t *options);

/** Sets the probe options that every later trace of the session carries (the session keeps a
 * copy; NULL clears them). The element checks them: a value out of range fails the call with
 * KAVU_ERR_BAD_REQUEST, an option the element cannot honour (a modelled network sends no
 * probes to time) with KAVU_ERR_NOT_SUPPORTED, the call's error text naming the field.
 * @param element the session.
 * @param options the options, or NULL for the element's own choice of all.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or options whose struct_size is
 *         not set by kavu_probe_options_init(); KAVU_ERR_MEM_FAIL.
 */
KAVU_API kavu_status_t kavu_network_element_set_probe_options(network_element_t *element,
                                                              const kavu_probe_options_t *options);

/**
 * @brief Lets the transport's (gRPC's) own log lines through, or keeps them off the terminal.
 *
 * By default the lines that gRPC itself writes (a failed TLS handshake, a lost connection)
 * are dropped: what went wrong reaches the application as the status and error string of
 * the failing function instead. With @p enabled nonzero they go to the kavu log, each as one
 * line of function "grpc" (gRPC errors at KAVU_LOG_LEVEL_ERROR, its informational lines at
 * KAVU_LOG_LEVEL_INFO, its debug lines at KAVU_LOG_LEVEL_DEBUG), where the log's threshold
 * and handler apply as to any other line; which lines gRPC writes at all is gRPC's own
 * choice (its GRPC_VERBOSITY environment variable). A tool's most verbose mode is the place
 * to turn it on. Affects the whole process; safe from any thread.
 *
 * @param enabled nonzero to pass gRPC's lines to the kavu log, 0 to drop them.
 */
KAVU_API void kavu_element_set_transport_log(int enabled);

KAVU_END_DECLS

#endif /* KAVU_ELEMENT_H */
