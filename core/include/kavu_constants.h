/**
 * @file kavu_constants.h
 * SDK-wide constants of kavu: status codes, session states, topology types, log levels.
 *
 * Every value here is fixed and shared by the core, the path-trace library and any element
 * implementation; values are never renumbered. kavu_strerror() (kavu_core.h) gives the
 * description text of each status code.
 */
#ifndef KAVU_CONSTANTS_H
#define KAVU_CONSTANTS_H

#include "kavu_error_codes-gen.h"

/** Status code returned by (nearly) every kavu function; KAVU_OK (0) is success. */
typedef enum kavu_status_ { KAVU_ERRNO_ENTRIES(KAVU_ERRNO_MAP_ENUMS) } kavu_status_t;

/** Size of the text block that every to-string function allocates and hands out. */
#define KAVU_TOSTRING_BUF 800

/** State of a network element's session; it follows the element's channel. */
typedef enum kavu_session_state_ {
    KAVU_STATE_DISCONNECTED = 0,
    KAVU_STATE_CONNECTING = 1,
    KAVU_STATE_CONNECTED = 2,
    KAVU_STATE_RECONNECTING = 3
} kavu_session_state_e;

/** Kind of a topology graph. */
typedef enum kavu_topology_type_ {
    KAVU_TOPOLOGY_NETWORK = 0, /**< the SDK's general topology; never produced by path trace */
    KAVU_TOPOLOGY_PATHTRACE = 1,
    KAVU_TOPOLOGY_MAX = 2
} kavu_topology_type_t;

/** Log levels: a line is written when its level is at or below the threshold. */
typedef enum kavu_log_level_ {
    KAVU_LOG_LEVEL_NONE = 0,
    KAVU_LOG_LEVEL_FATAL = 1,
    KAVU_LOG_LEVEL_ERROR = 2,
    KAVU_LOG_LEVEL_WARNING = 3,
    KAVU_LOG_LEVEL_INFO = 4,
    KAVU_LOG_LEVEL_DEBUG = 5,
    KAVU_LOG_LEVEL_TRACE = 6
} kavu_log_level_e;

#endif /* KAVU_CONSTANTS_H */
