#include "names.hpp"

#include <cstddef>

namespace kavu::tool {
namespace {

template <size_t N>
const char *name_in(const char *const (&names)[N], int value)
{
    return value >= 0 && static_cast<size_t>(value) < N ? names[value] : nullptr;
}

}  // namespace

const char *route_status_name(int value)
{
    static const char *const names[] = {"PENDING",
                                        "OK",
                                        "NO_MEM",
                                        "NO_OPER_COMP",
                                        "CONNECTING_TIMEOUT",
                                        "ESESCREATE1",
                                        "ESESCREATE2",
                                        "ESESCOMM",
                                        "ETIMEOUT",
                                        "NO_SUCH_PROFILE",
                                        "TOO_MANY_PROFILE",
                                        "EROUTECHG",
                                        "EABORT_ROUTECHG",
                                        "EINCOMPLETEHOP",
                                        "ENOROUTE",
                                        "ESESDOWN",
                                        "RESP_NULL_PTR",
                                        "RESP_SNMP_FAILURE",
                                        "QVTV9_DECODE_FAILED",
                                        "TELX_REGISTRATION_FAILED",
                                        "TELX_MON_OBJ_BUILD_FAILED",
                                        "TELX_MONITOR_START_FAILED",
                                        "TELX_MONITOR_STOP_FAILED",
                                        "TELX_DATA_COLLECTION_FAILED",
                                        "TELX_DATA_NO_RECORD",
                                        "PROF_PROT_MISMATCH",
                                        "PROF_NOT_ATTACHED",
                                        "FAIL",
                                        "UNKNOWN"};
    return name_in(names, value);
}

const char *traceroute_status_name(int value)
{
    static const char *const names[] = {"UNKNOWN", "IN_PROGRESS", "COMPLETE", "ERROR",
                                        "TIMEOUT", "NO_MATCH",    "DISASBLED"};
    return name_in(names, value);
}

const char *node_status_name(int value)
{
    static const char *const names[] = {"FAIL",
                                        "OK",
                                        "SYSTEM_NO_MEM",
                                        "SYSTEM_RESP_NULL_PTR",
                                        "SYSTEM_RESP_SNMP_FAILURE",
                                        "PERFMON_CLIENT_INVALID",
                                        "PERFMON_CLIENT_EXIST",
                                        "PERFMON_MOBJ_ACTIVE",
                                        "PERFMON_MOBJ_INVALID",
                                        "PERFMON_PATH_INVALID",
                                        "PERFMON_IF_INVALID",
                                        "PERFMON_FSPEC_INVALID",
                                        "PERFMON_FSPEC_FAIL",
                                        "PERFMON_ROBJ_INVALID",
                                        "PERFMON_ROBJ_EXIST",
                                        "PERFMON_ROBJ_CREATE_FAIL",
                                        "PERFMON_QVT_DECODE_FAIL",
                                        "PERFMON_QVT_NOMSG",
                                        "PERFMON_QVT_ENCODE_FAIL",
                                        "PERFMON_QVT_ENCODE_OPT_FAIL",
                                        "PERFMON_XML_NOMSG",
                                        "PERFMON_XML_FAIL",
                                        "PERFMON_XML_KEY_UNKNOWN",
                                        "PERFMON_RPT_NO_RECORD",
                                        "PERFMON_RPT_BUF_SHORT",
                                        "PERFMON_RPT_XFORM_FAIL",
                                        "PERFMON_PARAM_INVALID",
                                        "PERFMON_RESOURCE_EXHAUSTED",
                                        "PERFMON_MULTI_MON_EXCEEDED",
                                        "PERFMON_FLOW_OVERLAP",
                                        "PERFMON_INTERNAL_ERROR"};
    return name_in(names, value);
}

const char *node_type_name(int value)
{
    static const char *const names[] = {"PT", "TR"};
    return name_in(names, value);
}

const char *profile_type_name(int value)
{
    static const char *const names[] = {"ECHO", "SYSTEM_CPU", "SYSTEM_INTF", "SYSTEM_MEMORY", "PERFMON"};
    return name_in(names, value);
}

const char *flow_dirn_name(int value)
{
    static const char *const names[] = {"INPUT", "OUTPUT"};
    return name_in(names, value);
}

}  // namespace kavu::tool
