/**
 * @file kavu_core.h
 * kavu core runtime services: handle validation, the per-thread error string, logging and
 * status texts.
 *
 * Contract
 * - Handles are addresses of records that begin with a 32-bit class tag (kavu_class_id.h).
 *   kavu_util_pl_api_init() returns KAVU_OK only for a non-null record carrying the expected
 *   tag; anything else gets KAVU_ERR_BAD_ARGUMENT, and the caller returns that status
 *   unchanged without touching the record.
 * - The error string is per thread. A failing function may record a fixed text right before
 *   it returns; kavu_pl_get_dynamic_errstr() reads the last one recorded on the calling
 *   thread (NULL when none was recorded since the last clear). Reading it does not clear it.
 *   A failed remote call does not set it: its cause is the remote-call layer's text
 *   (kavu_util_pl_ipc_last_error(), kavu_ipc.h); pathtrace.h says which to read when.
 * - Logging: one line per call of kavu_log_pl_func(). The threshold (default
 *   KAVU_LOG_LEVEL_WARNING) is tested before anything is formatted, so a filtered line costs a
 *   comparison. Lines go to standard error unless a handler is installed. Safe from any thread.
 * - kavu_strerror() never returns NULL; a code outside the list yields "unknown status code".
 * Nothing in this header allocates memory that the caller must release.
 */
#ifndef KAVU_CORE_H
#define KAVU_CORE_H

#include <stdint.h>

#include "kavu_class_id.h"
#include "kavu_constants.h"
#include "kavu_export.h"

KAVU_BEGIN_DECLS

/** Validates a record handle: KAVU_OK when obj is non-null and its first 32-bit field equals
 * class_id; KAVU_ERR_BAD_ARGUMENT otherwise. Reads nothing but that first field.
 * @param obj the record.
 * @param class_id the tag it must carry.
 * @return KAVU_OK or KAVU_ERR_BAD_ARGUMENT.
 */
KAVU_API kavu_status_t kavu_util_pl_api_init(const void *obj, int32_t class_id);

/** Validates a handle before its record is destroyed: handle_addr is the address of the
 * caller's handle (for example a pathtrace_route_t **). KAVU_OK when the address and the
 * handle are non-null and the record carries class_id; KAVU_ERR_BAD_ARGUMENT otherwise.
 * @param handle_addr address of the caller's handle.
 * @param class_id the tag the record must carry.
 * @return KAVU_OK or KAVU_ERR_BAD_ARGUMENT.
 */
KAVU_API kavu_status_t kavu_util_pl_api_destroy_valid(const void *handle_addr, int32_t class_id);

/** Records text as the calling thread's error string, explaining code. The text is copied
 * (at most 511 bytes, never cut inside a UTF-8 character). A NULL text clears it.
 * @param code the status the text explains.
 * @param text the text, or NULL to clear.
 * @return KAVU_OK.
 */
KAVU_API kavu_status_t kavu_pl_set_dynamic_errstr(kavu_status_t code, const char *text);
/** The calling thread's last error string, or NULL when none was set since the last clear.
 * The text stays valid until the next set or clear on the same thread.
 * @return the text, or NULL.
 */
KAVU_API const char *kavu_pl_get_dynamic_errstr(void);
/** The code recorded with the calling thread's error string, or KAVU_OK when there is none.
 * @return the code, or KAVU_OK.
 */
KAVU_API kavu_status_t kavu_pl_get_dynamic_errcode(void);
/**
 * Clears the calling thread's error string and its code.
 */
KAVU_API void kavu_pl_clear_dynamic_errstr(void);

/** Description text of a status code (kavu_error_codes-gen.h); never NULL.
 * @param code a status code, in the list or not.
 * @return the text; "unknown status code" outside the list.
 */
KAVU_API const char *kavu_strerror(kavu_status_t code);

/** Receives every log line that passes the threshold, instead of standard error. line is the
 * message exactly as formatted (at most 1023 bytes, never cut inside a UTF-8 character); it
 * lives only for the call. obj is the record the line concerns, or NULL. Called on the
 * logging thread; it must not call back into the log. The standard-error sink instead writes
 * "kavu[LEVEL] func: message" as one line: newlines and other control characters of the
 * message are folded into spaces, and the function name is not repeated when the message
 * already begins with it. */
typedef void (*kavu_log_handler_t)(void *context, const void *obj, kavu_log_level_e level,
                                   const char *level_name, const char *func, const char *line);

/** Writes one log line for obj at level (level_name is the level's name, func the calling
 * function). Lines above the threshold are dropped before formatting. Always returns KAVU_OK.
 * @param obj the record the line concerns, or NULL.
 * @param level the line's level.
 * @param level_name the level's name.
 * @param func the calling function's name.
 * @param fmt printf format of the message, then its arguments.
 * @return KAVU_OK.
 */
KAVU_API kavu_status_t kavu_log_pl_func(const void *obj, kavu_log_level_e level, const char *level_name,
                                        const char *func, const char *fmt, ...) KAVU_PRINTF_LIKE(5, 6);
/** Sets the threshold: lines whose level is greater are dropped. KAVU_LOG_LEVEL_NONE silences
 * the log. A value outside NONE..TRACE gets KAVU_ERR_BAD_ARGUMENT and changes nothing.
 * @param level the new threshold.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a level outside NONE..TRACE.
 */
KAVU_API kavu_status_t kavu_log_set_level(kavu_log_level_e level);
/**
 * The log threshold.
 * @return the level above which lines are dropped.
 */
KAVU_API kavu_log_level_e kavu_log_get_level(void);
/** Installs handler (NULL restores standard error). Lines in flight on other threads finish
 * with the handler they started with.
 * @param handler the handler, or NULL for standard error.
 * @param context passed to every call of handler.
 */
KAVU_API void kavu_log_set_handler(kavu_log_handler_t handler, void *context);

KAVU_END_DECLS

#endif /* KAVU_CORE_H */
