/*
 * Private log macros of the kavu libraries. Each takes the record the line concerns (or
 * NULL), a printf format and its arguments, and calls kavu_log_pl_func() with its level, the
 * level's name and the name of the function in which it stands. Not installed.
 */
#ifndef KAVU_LOG_PRIVATE_H
#define KAVU_LOG_PRIVATE_H

#include "kavu_core.h"

/* Every line is handed to kavu_log_pl_func(), whatever its level: the core decides where
 * lines go and which levels are written, and an application or core that provides its own
 * kavu_log_pl_func() sees every line. A line below the core's threshold is dropped there before
 * anything is formatted. */
#define KAVU_LOG_AT_(obj, level, level_name, ...) \
    ((void)kavu_log_pl_func((obj), (level), (level_name), __func__, __VA_ARGS__))

#define KAVU_FATAL(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_FATAL, "FATAL", __VA_ARGS__)
#define KAVU_ERROR(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_ERROR, "ERROR", __VA_ARGS__)
#define KAVU_WARNING(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_WARNING, "WARNING", __VA_ARGS__)
#define KAVU_INFO(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_INFO, "INFO", __VA_ARGS__)
#define KAVU_DEBUG(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_DEBUG, "DEBUG", __VA_ARGS__)
#define KAVU_TRACE(obj, ...) KAVU_LOG_AT_((obj), KAVU_LOG_LEVEL_TRACE, "TRACE", __VA_ARGS__)

#endif /* KAVU_LOG_PRIVATE_H */
