/*
 * kavu path trace: the names of the values of the status enumerations.
 *
 * Contract
 * - Each function takes any value, member of its enumeration or not, and returns a static,
 *   constant text: the member's name without its prefix (PT_ROUTE_RC_ENOROUTE is "ENOROUTE",
 *   KAVU_PT_NODE_SYSTEM_RC_NO_MEM is "SYSTEM_NO_MEM"), or KAVU_PT_NAME_UNKNOWN ("unknown") for a
 *   value outside the enumeration. Every member's name is upper case, so "unknown" never
 *   names a member. The count markers PT_PROF_TYPE_MAX and PT_PERFMON_FLOW_DIRN_MAX are not
 *   members.
 * - Never NULL; the text is never released by the caller; safe from any thread.
 */
#ifndef PATHTRACE_NAMES_H
#define PATHTRACE_NAMES_H

#include "kavu_export.h"
#include "kavu_pathtrace_constants.h"
#include "kavu_types.h"

/** The text the name functions return for a value outside their enumeration. */
#define KAVU_PT_NAME_UNKNOWN "unknown"

KAVU_BEGIN_DECLS

/**
 * Name of a route status (pathtrace_route_status_e), e.g. "OK" or "ENOROUTE".
 * @param value any value, as a route record holds it
 * @return a static text; KAVU_PT_NAME_UNKNOWN for a value outside the enumeration
 */
KAVU_API const char *kavu_pathtrace_route_status_name(int value);

/**
 * Name of a traceroute status (pathtrace_traceroute_status_e), e.g. "COMPLETE".
 * @param value any value, as a route record holds it
 * @return a static text; KAVU_PT_NAME_UNKNOWN for a value outside the enumeration
 */
KAVU_API const char *kavu_pathtrace_traceroute_status_name(int value);

/**
 * Name of a hop's result code (pathtrace_node_rc_e), e.g. "OK" or "SYSTEM_RESP_NULL_PTR".
 * @param value any value, as a node record holds it
 * @return a static text; KAVU_PT_NAME_UNKNOWN for a value outside the enumeration
 */
KAVU_API const char *kavu_pathtrace_node_status_name(int value);

/**
 * Name of a kind of hop (pathtrace_node_type_e): "PT" (path trace) or "TR" (traceroute only).
 * @param value any value, as a node record holds it
 * @return a static text; KAVU_PT_NAME_UNKNOWN for a value outside the enumeration
 */
KAVU_API const char *kavu_pathtrace_node_type_name(int value);

/**
 * Name of a profile type (pathtrace_profile_type_e), e.g. "SYSTEM_CPU".
 * @param value any value; PT_PROF_TYPE_MAX is a count, not a member
 * @return a static text; KAVU_PT_NAME_UNKNOWN for a value outside the enumeration
 */
KAVU_API const char *kavu_pathtrace_profile_type_name(int value);

/**
 * Name of a performance-monitor flow direction (pathtrace_perfmon_flow_dirn_type_e):
 * "INPUT" or "OUTPUT".
 * @param value any value; PT_PERFMON_FLOW_DIRN_MAX is an end marker, not a member
 * @return a static text; KAVU_PT_NAME_UNKNOWN for a value outside the enumeration
 */
KAVU_API const char *kavu_pathtrace_perfmon_flow_dirn_name(int value);

/**
 * Name of a destination port's state (pathtrace_port_state_e, pathtrace_route.h): "UNKNOWN",
 * "OPEN" or "CLOSED".
 * @param value any value, as kavu_pathtrace_graph_get_destination_port_state() gives it
 * @return a static text; KAVU_PT_NAME_UNKNOWN for a value outside the enumeration
 */
KAVU_API const char *kavu_pathtrace_port_state_name(int value);

KAVU_END_DECLS

#endif /* PATHTRACE_NAMES_H */
