/*
 * Private log macros of the kavu libraries. Each takes the record the line concerns (or
 * NULL), a printf format and its arguments, and calls kavu_log_pl_func() with its level, the
 * level's name and the name of the function in which it stands. Not installed.
 */
#ifndef KAVU_LOG_PRIVATE_H
#define KAVU_LOG_PRIVATE_H

#include "kavu_core.h"

/* A line below the threshold costs a call of kavu_log_get_level() and a comparison: its
 * arguments are not evaluated and the variadic call (which spills every argument register)
 * is not made. kavu_log_pl_func() checks the threshold again, for its other callers. */
#define KAVU_LOG_AT_(obj, level, level_name, ...)                                  \
    do {                                                                           \
        if ((level) <= kavu_log_get_level()) {                                     \
            kavu_log_pl_func((obj), (level), (level_name), __func__, __VA_ARGS__); \
        }                                                                          \
    } while (0)

#define KAVU_FATAL(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_FATAL, "FATAL", __VA_ARGS__)
#define KAVU_ERROR(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_ERROR, "ERROR", __VA_ARGS__)
#define KAVU_WARNING(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_WARNING, "WARNING", __VA_ARGS__)
#define KAVU_INFO(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_INFO, "INFO", __VA_ARGS__)
#define KAVU_DEBUG(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_DEBUG, "DEBUG", __VA_ARGS__)
#define KAVU_TRACE(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_TRACE, "TRACE", __VA_ARGS__)

#endif /* KAVU_LOG_PRIVATE_H */
