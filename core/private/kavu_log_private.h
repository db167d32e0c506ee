/*
 * Private log macros of the kavu libraries. Each takes the record the line concerns (or
 * NULL), a printf format and its arguments, and calls kavu_log_pl_func() with its level, the
 * level's name and the name of the function in which it stands. Not installed.
 */
#ifndef KAVU_LOG_PRIVATE_H
#define KAVU_LOG_PRIVATE_H

#include "kavu_core.h"

#define KAVU_FATAL(obj, ...) kavu_log_pl_func((obj), KAVU_LOG_LEVEL_FATAL, "FATAL", __func__, __VA_ARGS__)
#define KAVU_ERROR(obj, ...) kavu_log_pl_func((obj), KAVU_LOG_LEVEL_ERROR, "ERROR", __func__, __VA_ARGS__)
#define KAVU_WARNING(obj, ...) \
    kavu_log_pl_func((obj), KAVU_LOG_LEVEL_WARNING, "WARNING", __func__, __VA_ARGS__)
#define KAVU_INFO(obj, ...) kavu_log_pl_func((obj), KAVU_LOG_LEVEL_INFO, "INFO", __func__, __VA_ARGS__)
#define KAVU_DEBUG(obj, ...) kavu_log_pl_func((obj), KAVU_LOG_LEVEL_DEBUG, "DEBUG", __func__, __VA_ARGS__)
#define KAVU_TRACE(obj, ...) kavu_log_pl_func((obj), KAVU_LOG_LEVEL_TRACE, "TRACE", __func__, __VA_ARGS__)

#endif /* KAVU_LOG_PRIVATE_H */
