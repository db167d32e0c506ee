/**
 * @file kavu_error_codes-gen.h
 * The status codes of the kavu SDK, as one list.
 *
 * KAVU_ERRNO_ENTRIES(m) applies the macro m to every (name, description) pair in the
 * order of the codes: 0, 1, 2, ... The enumeration kavu_status_t and the table of texts
 * behind kavu_strerror() are both generated from this list, so a code and its text can
 * never drift apart. New codes go last, just before KAVU_ERR_MAX; none is ever removed.
 */
#ifndef KAVU_ERROR_CODES_GEN_H
#define KAVU_ERROR_CODES_GEN_H
/* The lists below are laid out as tables, and tools read them: no reformatting. */
/* clang-format off */

/** Applies list_macro(name, description) to every status code, in the order of the codes. */
#define KAVU_ERRNO_ENTRIES(list_macro)                                                              \
    list_macro(KAVU_OK, "no error")                                                                 \
    list_macro(KAVU_FAIL, "operation failed")                                                       \
    list_macro(KAVU_ERR_INCOMPATIBLE_VERSION, "incompatible version")                               \
    list_macro(KAVU_ERR_MEM_FAIL, "insufficient memory in system")                                  \
    list_macro(KAVU_ERR_BAD_REQUEST, "invalid request")                                             \
    list_macro(KAVU_ERR_BAD_ARGUMENT, "bad argument in kavu api")                                   \
    list_macro(KAVU_ERR_SYSTEM, "internal system error")                                            \
    list_macro(KAVU_ERR_CONNECT_FAIL, "connection to network element failed")                       \
    list_macro(KAVU_ERR_AUTHEN_FAIL, "authentication failed")                                       \
    list_macro(KAVU_ERR_EVENT_CHANNEL, "failed to set up event channel")                            \
    list_macro(KAVU_ERR_NO_DATA, "no matching data found")                                          \
    list_macro(KAVU_ERR_DUPLICATE, "already exists")                                                \
    list_macro(KAVU_ERR_NOT_SUPPORTED, "api not supported on system")                               \
    list_macro(KAVU_ERR_INCONSISTENCY, "failed due to data inconsistency")                          \
    list_macro(KAVU_ERR_IPC_FAILED, "local ipc failed")                                             \
    list_macro(KAVU_ERR_NOT_CONNECTED, "connection to network element closed")                      \
    list_macro(KAVU_ERR_AAA_NO_SERVICE_PROVIDER, "no aaa server configured on network element")     \
    list_macro(KAVU_ERR_AAA_SERVER_UNREACHABLE, "configured aaa server is unreachable")             \
    list_macro(KAVU_ERR_AAA_NO_AUTHOR_DATA, "no authorization data available")                      \
    list_macro(KAVU_ERR_SERVICE_DISABLED, "Service not enabled on network element")                 \
    list_macro(KAVU_ERR_SERVICE_UNAVAILABLE, "Service not available on network element")            \
    list_macro(KAVU_ERR_SERVICE_INVALID, "Service ID is invalid on network element")                \
    list_macro(KAVU_ERR_RESOURCE_BUSY, "resource busy")                                             \
    list_macro(KAVU_ERR_SESSION_MAX, "Configured session maximum exceeded")                         \
    list_macro(KAVU_ERR_VTY_ALREADY_OPENED, "vty connection to network element already open")       \
    list_macro(KAVU_ERR_VTY_ALREADY_CLOSED, "vty connection to network element already closed")     \
    list_macro(KAVU_ERR_START_KAVU, "Failed to start Quillnet")                                     \
    list_macro(KAVU_ERR_API_NOT_IMPLEMENTED, "This API is not implemented in this version")         \
    list_macro(KAVU_PARTIAL_SUCCESS, "API is partially successful")                                 \
    list_macro(KAVU_ERR_NO_SPACE, "No space available to complete this operation")                  \
    list_macro(KAVU_EOK_EVENTQ_FULL, "Async message Queue is full")                                 \
    list_macro(KAVU_ERR_EAGAIN, "Send the request again")                                           \
    list_macro(KAVU_ERR_NOT_ACCESSIBLE, "Datastore does not support requested level of access")     \
    list_macro(KAVU_ERR_UNRESOLVED_VALUE, "Datastore does not support required level of access")    \
    list_macro(KAVU_ERR_ROLLBACK_FAILED, "Rollback failed following an unsuccessful commit.")       \
    list_macro(KAVU_ERR_CLEANUP_FAILED, "Clean-up failed following a commit/rollback.")             \
    list_macro(KAVU_ERR_EXCEEDS_RANGE, "Parameter is out of range.")                                \
    list_macro(KAVU_ERR_MAX, "")

/** Yields the enumerator of one entry. */
#define KAVU_ERRNO_MAP_ENUMS(name, desc) name,
/** Yields the description text of one entry. */
#define KAVU_ERRNO_MAP_TABLE(name, desc) desc,

/* clang-format on */
#endif /* KAVU_ERROR_CODES_GEN_H */
