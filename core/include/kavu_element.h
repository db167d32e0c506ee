/**
 * @file kavu_element.h
 * Network-element sessions: a connection to one element over its API channel (gRPC).
 *
 * Contract
 * - kavu_network_element_connect() opens a session to target: "HOST:PORT", "[V6ADDR]:PORT"
 *   or "unix:PATH". With options->connect_timeout_ms nonzero it waits that long for the
 *   channel to come up and fails with KAVU_ERR_CONNECT_FAIL (no element made) when it does
 *   not; with 0 it returns at once, the session in KAVU_STATE_CONNECTING.
 * - state follows the channel from a thread that the core owns: CONNECTING until the channel
 *   is first up, CONNECTED while it is up, RECONNECTING after it was up and went down,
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
    kavu_common_base_t base; /**< classId NETWORK_ELEMENT_CLASS, sessionId of the session */
    kavu_session_state_e state; /**< written by the core with atomic stores */
    kavu_api_channel_t apifd; /**< the session's API channel */
} network_element_t;

/** True when the element's session is closed. */
#define NE_IS_DISCONNECTED(ne) \
    (__atomic_load_n(&(ne)->state, __ATOMIC_ACQUIRE) == KAVU_STATE_DISCONNECTED)

/** Options of kavu_network_element_connect(); kavu_element_options_init() fills the defaults. */
typedef struct kavu_element_options_ {
    uint32_t struct_size;  /**< sizeof(kavu_element_options_t), set by kavu_element_options_init */
    int tls;               /**< nonzero: TLS (implied by any of the tls_* files below) */
    const char *tls_ca_file;      /**< PEM roots to verify the element; NULL: system roots */
    const char *tls_server_name;  /**< name to verify instead of the target's host */
    const char *tls_cert_file;    /**< client certificate (PEM) for mutual TLS */
    const char *tls_key_file;     /**< its private key (PEM) */
    int tls_insecure_skip_verify; /**< nonzero: do not verify the element's certificate */
    const char *user;             /**< user name, sent with password */
    const char *password; /**< the user's password; never logged */
    const char *token; /**< bearer token, instead of user and password */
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
KAVU_API kavu_status_t kavu_network_element_connect(const char *target,
                                                    const kavu_element_options_t *options,
                                                    network_element_t **element);
/** Closes the session's channel; the state becomes KAVU_STATE_DISCONNECTED and calls made
 * afterwards fail. The element stays valid until destroyed.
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

KAVU_END_DECLS

#endif /* KAVU_ELEMENT_H */
