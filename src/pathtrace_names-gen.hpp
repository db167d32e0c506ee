// The names of the values of every status enumeration of the public headers, one X-macro
// list each: X(enumerator, "NAME"), in the order of the values 0, 1, 2, ... The name
// functions (pathtrace_names.cpp) are generated from these lists, and static checks there
// hold each list to its enumeration: every value in order, none missing at the end.
#pragma once

// Each macro here takes another macro X and applies it once to each enumerator and its text, so a
// list produces no code until a source file supplies X. The tables of pathtrace_names.cpp are
// built this way, and a name is then found by using the value as the index. What ties a name to a
// value is therefore its position: in the first list PENDING is 0, OK is 1 and UNKNOWN, the last,
// is 28. An entry added, removed or moved must follow the enumeration exactly. The entries have no
// commas between them, so X has to supply any separator.
#define KAVU_PT_ROUTE_STATUS_NAMES(X)                                         \
    X(PT_ROUTE_RC_PENDING, "PENDING")                                         \
    X(PT_ROUTE_RC_OK, "OK")                                                   \
    X(PT_ROUTE_RC_NO_MEM, "NO_MEM")                                           \
    X(PT_ROUTE_RC_NO_OPER_COMP, "NO_OPER_COMP")                               \
    X(PT_ROUTE_RC_CONNECTING_TIMEOUT, "CONNECTING_TIMEOUT")                   \
    X(PT_ROUTE_RC_ESESCREATE1, "ESESCREATE1")                                 \
    X(PT_ROUTE_RC_ESESCREATE2, "ESESCREATE2")                                 \
    X(PT_ROUTE_RC_ESESCOMM, "ESESCOMM")                                       \
    X(PT_ROUTE_RC_ETIMEOUT, "ETIMEOUT")                                       \
    X(PT_ROUTE_RC_NO_SUCH_PROFILE, "NO_SUCH_PROFILE")                         \
    X(PT_ROUTE_RC_TOO_MANY_PROFILE, "TOO_MANY_PROFILE")                       \
    X(PT_ROUTE_RC_EROUTECHG, "EROUTECHG")                                     \
    X(PT_ROUTE_RC_EABORT_ROUTECHG, "EABORT_ROUTECHG")                         \
    X(PT_ROUTE_RC_EINCOMPLETEHOP, "EINCOMPLETEHOP")                           \
    X(PT_ROUTE_RC_ENOROUTE, "ENOROUTE")                                       \
    X(PT_ROUTE_RC_ESESDOWN, "ESESDOWN")                                       \
    X(PT_ROUTE_RC_RESP_NULL_PTR, "RESP_NULL_PTR")                             \
    X(PT_ROUTE_RC_RESP_SNMP_FAILURE, "RESP_SNMP_FAILURE")                     \
    X(PT_ROUTE_RC_QVTV9_DECODE_FAILED, "QVTV9_DECODE_FAILED")                 \
    X(PT_ROUTE_RC_TELX_REGISTRATION_FAILED, "TELX_REGISTRATION_FAILED")       \
    X(PT_ROUTE_RC_TELX_MON_OBJ_BUILD_FAILED, "TELX_MON_OBJ_BUILD_FAILED")     \
    X(PT_ROUTE_RC_TELX_MONITOR_START_FAILED, "TELX_MONITOR_START_FAILED")     \
    X(PT_ROUTE_RC_TELX_MONITOR_STOP_FAILED, "TELX_MONITOR_STOP_FAILED")       \
    X(PT_ROUTE_RC_TELX_DATA_COLLECTION_FAILED, "TELX_DATA_COLLECTION_FAILED") \
    X(PT_ROUTE_RC_TELX_DATA_NO_RECORD, "TELX_DATA_NO_RECORD")                 \
    X(PT_ROUTE_RC_PROF_PROT_MISMATCH, "PROF_PROT_MISMATCH")                   \
    X(PT_ROUTE_RC_PROF_NOT_ATTACHED, "PROF_NOT_ATTACHED")                     \
    X(PT_ROUTE_RC_FAIL, "FAIL")                                               \
    X(PT_ROUTE_RC_UNKNOWN, "UNKNOWN")

// UNKNOWN stands at 0 here, so a zeroed traceroute status reads as UNKNOWN, while a zeroed route
// status reads as PENDING. The two lists must not be mixed: 1 is IN_PROGRESS here and OK in the
// route list.
#define KAVU_PT_TRACEROUTE_STATUS_NAMES(X) \
    X(PT_TR_UNKNOWN, "UNKNOWN")            \
    X(PT_TR_IN_PROGRESS, "IN_PROGRESS")    \
    X(PT_TR_COMPLETE, "COMPLETE")          \
    X(PT_TR_ERROR, "ERROR")                \
    X(PT_TR_TIMEOUT, "TIMEOUT")            \
    X(PT_TR_NO_MATCH, "NO_MATCH")          \
    X(PT_TR_DISASBLED, "DISASBLED")

// The texts drop the prefix and the RC part of the enumerator but keep SYSTEM or PERFMON, so
// KAVU_PT_NODE_SYSTEM_RC_NO_MEM becomes SYSTEM_NO_MEM and can be told from a PERFMON code. FAIL is
// 0 and OK is 1, so zero must not be taken for success. The PERFMON codes start at 5 and run to
// INTERNAL_ERROR at 30.
#define KAVU_PT_NODE_STATUS_NAMES(X)                                              \
    X(KAVU_PT_NODE_RC_FAIL, "FAIL")                                               \
    X(KAVU_PT_NODE_RC_OK, "OK")                                                   \
    X(KAVU_PT_NODE_SYSTEM_RC_NO_MEM, "SYSTEM_NO_MEM")                             \
    X(KAVU_PT_NODE_SYSTEM_RC_RESP_NULL_PTR, "SYSTEM_RESP_NULL_PTR")               \
    X(KAVU_PT_NODE_SYSTEM_RC_RESP_SNMP_FAILURE, "SYSTEM_RESP_SNMP_FAILURE")       \
    X(KAVU_PT_NODE_PERFMON_RC_CLIENT_INVALID, "PERFMON_CLIENT_INVALID")           \
    X(KAVU_PT_NODE_PERFMON_RC_CLIENT_EXIST, "PERFMON_CLIENT_EXIST")               \
    X(KAVU_PT_NODE_PERFMON_RC_MOBJ_ACTIVE, "PERFMON_MOBJ_ACTIVE")                 \
    X(KAVU_PT_NODE_PERFMON_RC_MOBJ_INVALID, "PERFMON_MOBJ_INVALID")               \
    X(KAVU_PT_NODE_PERFMON_RC_PATH_INVALID, "PERFMON_PATH_INVALID")               \
    X(KAVU_PT_NODE_PERFMON_RC_IF_INVALID, "PERFMON_IF_INVALID")                   \
    X(KAVU_PT_NODE_PERFMON_RC_FSPEC_INVALID, "PERFMON_FSPEC_INVALID")             \
    X(KAVU_PT_NODE_PERFMON_RC_FSPEC_FAIL, "PERFMON_FSPEC_FAIL")                   \
    X(KAVU_PT_NODE_PERFMON_RC_ROBJ_INVALID, "PERFMON_ROBJ_INVALID")               \
    X(KAVU_PT_NODE_PERFMON_RC_ROBJ_EXIST, "PERFMON_ROBJ_EXIST")                   \
    X(KAVU_PT_NODE_PERFMON_RC_ROBJ_CREATE_FAIL, "PERFMON_ROBJ_CREATE_FAIL")       \
    X(KAVU_PT_NODE_PERFMON_RC_QVT_DECODE_FAIL, "PERFMON_QVT_DECODE_FAIL")         \
    X(KAVU_PT_NODE_PERFMON_RC_QVT_NOMSG, "PERFMON_QVT_NOMSG")                     \
    X(KAVU_PT_NODE_PERFMON_RC_QVT_ENCODE_FAIL, "PERFMON_QVT_ENCODE_FAIL")         \
    X(KAVU_PT_NODE_PERFMON_RC_QVT_ENCODE_OPT_FAIL, "PERFMON_QVT_ENCODE_OPT_FAIL") \
    X(KAVU_PT_NODE_PERFMON_RC_XML_NOMSG, "PERFMON_XML_NOMSG")                     \
    X(KAVU_PT_NODE_PERFMON_RC_XML_FAIL, "PERFMON_XML_FAIL")                       \
    X(KAVU_PT_NODE_PERFMON_RC_XML_KEY_UNKNOWN, "PERFMON_XML_KEY_UNKNOWN")         \
    X(KAVU_PT_NODE_PERFMON_RC_RPT_NO_RECORD, "PERFMON_RPT_NO_RECORD")             \
    X(KAVU_PT_NODE_PERFMON_RC_RPT_BUF_SHORT, "PERFMON_RPT_BUF_SHORT")             \
    X(KAVU_PT_NODE_PERFMON_RC_RPT_XFORM_FAIL, "PERFMON_RPT_XFORM_FAIL")           \
    X(KAVU_PT_NODE_PERFMON_RC_PARAM_INVALID, "PERFMON_PARAM_INVALID")             \
    X(KAVU_PT_NODE_PERFMON_RC_RESOURCE_EXHAUSTED, "PERFMON_RESOURCE_EXHAUSTED")   \
    X(KAVU_PT_NODE_PERFMON_RC_MULTI_MON_EXCEEDED, "PERFMON_MULTI_MON_EXCEEDED")   \
    X(KAVU_PT_NODE_PERFMON_RC_FLOW_OVERLAP, "PERFMON_FLOW_OVERLAP")               \
    X(KAVU_PT_NODE_PERFMON_RC_INTERNAL_ERROR, "PERFMON_INTERNAL_ERROR")

// PT is 0 and TR is 1. The last entry of a list has no backslash, so a new entry after it needs
// one added to the line before, or the macro ends early.
#define KAVU_PT_NODE_TYPE_NAMES(X) \
    X(PT_NODE_TYPE_PT, "PT")       \
    X(PT_NODE_TYPE_TR, "TR")

// PT_PROF_TYPE_MAX is left out because it is a count and not a type. With five entries PERFMON is
// 4 and the count is 5. A type added to the enumeration before the count but not to this list
// stops the build, because the check expects the last entry to equal the count less one.
#define KAVU_PT_PROFILE_TYPE_NAMES(X)              \
    X(PT_PROF_TYPE_ECHO, "ECHO")                   \
    X(PT_PROF_TYPE_SYSTEM_CPU, "SYSTEM_CPU")       \
    X(PT_PROF_TYPE_SYSTEM_INTF, "SYSTEM_INTF")     \
    X(PT_PROF_TYPE_SYSTEM_MEMORY, "SYSTEM_MEMORY") \
    X(PT_PROF_TYPE_PERFMON, "PERFMON")

// INPUT is 0 and OUTPUT is 1. The performance-monitor profile stores the direction as the element
// sent it, so a value outside these two can reach the name function and gets the fallback name
// there.
#define KAVU_PT_FLOW_DIRN_NAMES(X)         \
    X(PT_PERFMON_FLOW_DIRN_INPUT, "INPUT") \
    X(PT_PERFMON_FLOW_DIRN_OUTPUT, "OUTPUT")

// The check for this list names CLOSED as the last value instead of working from a count. A state
// appended to the enumeration therefore needs an entry here and its own enumerator as the new last
// value in that check.
#define KAVU_PT_PORT_STATE_NAMES(X)     \
    X(PT_PORT_STATE_UNKNOWN, "UNKNOWN") \
    X(PT_PORT_STATE_OPEN, "OPEN")       \
    X(PT_PORT_STATE_CLOSED, "CLOSED")
