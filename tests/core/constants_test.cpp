// The fixed values of the SDK: status codes and their texts, class tags, log levels, session
// states, topology and topology node types. Each table restates the contract independently of
// the list the headers generate from, so a renumbered value or an edited text fails here.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kavu_class_id.h"
#include "kavu_constants.h"
#include "kavu_core.h"
#include "topology_node.h"

namespace {

struct StatusRow {
    kavu_status_t code;
    int value;
    const char *text;
};

constexpr StatusRow kStatuses[] = {
    {KAVU_OK, 0, "no error"},
    {KAVU_FAIL, 1, "operation failed"},
    {KAVU_ERR_INCOMPATIBLE_VERSION, 2, "incompatible version"},
    {KAVU_ERR_MEM_FAIL, 3, "insufficient memory in system"},
    {KAVU_ERR_BAD_REQUEST, 4, "invalid request"},
    {KAVU_ERR_BAD_ARGUMENT, 5, "bad argument in kavu api"},
    {KAVU_ERR_SYSTEM, 6, "internal system error"},
    {KAVU_ERR_CONNECT_FAIL, 7, "connection to network element failed"},
    {KAVU_ERR_AUTHEN_FAIL, 8, "authentication failed"},
    {KAVU_ERR_EVENT_CHANNEL, 9, "failed to set up event channel"},
    {KAVU_ERR_NO_DATA, 10, "no matching data found"},
    {KAVU_ERR_DUPLICATE, 11, "already exists"},
    {KAVU_ERR_NOT_SUPPORTED, 12, "api not supported on system"},
    {KAVU_ERR_INCONSISTENCY, 13, "failed due to data inconsistency"},
    {KAVU_ERR_IPC_FAILED, 14, "local ipc failed"},
    {KAVU_ERR_NOT_CONNECTED, 15, "connection to network element closed"},
    {KAVU_ERR_AAA_NO_SERVICE_PROVIDER, 16, "no aaa server configured on network element"},
    {KAVU_ERR_AAA_SERVER_UNREACHABLE, 17, "configured aaa server is unreachable"},
    {KAVU_ERR_AAA_NO_AUTHOR_DATA, 18, "no authorization data available"},
    {KAVU_ERR_SERVICE_DISABLED, 19, "Service not enabled on network element"},
    {KAVU_ERR_SERVICE_UNAVAILABLE, 20, "Service not available on network element"},
    {KAVU_ERR_SERVICE_INVALID, 21, "Service ID is invalid on network element"},
    {KAVU_ERR_RESOURCE_BUSY, 22, "resource busy"},
    {KAVU_ERR_SESSION_MAX, 23, "Configured session maximum exceeded"},
    {KAVU_ERR_VTY_ALREADY_OPENED, 24, "vty connection to network element already open"},
    {KAVU_ERR_VTY_ALREADY_CLOSED, 25, "vty connection to network element already closed"},
    {KAVU_ERR_START_KAVU, 26, "Failed to start Quillnet"},
    {KAVU_ERR_API_NOT_IMPLEMENTED, 27, "This API is not implemented in this version"},
    {KAVU_PARTIAL_SUCCESS, 28, "API is partially successful"},
    {KAVU_ERR_NO_SPACE, 29, "No space available to complete this operation"},
    {KAVU_EOK_EVENTQ_FULL, 30, "Async message Queue is full"},
    {KAVU_ERR_EAGAIN, 31, "Send the request again"},
    {KAVU_ERR_NOT_ACCESSIBLE, 32, "Datastore does not support requested level of access"},
    {KAVU_ERR_UNRESOLVED_VALUE, 33, "Datastore does not support required level of access"},
    {KAVU_ERR_ROLLBACK_FAILED, 34, "Rollback failed following an unsuccessful commit."},
    {KAVU_ERR_CLEANUP_FAILED, 35, "Clean-up failed following a commit/rollback."},
    {KAVU_ERR_EXCEEDS_RANGE, 36, "Parameter is out of range."},
    {KAVU_ERR_MAX, 37, ""},
};

TEST(StatusCodes, EveryCodeHasItsValueAndExactText)
{
    static_assert(sizeof kStatuses / sizeof kStatuses[0] == 38);
    static_assert(sizeof(kavu_status_t) == 4);
    for (const StatusRow &row : kStatuses) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(static_cast<int>(row.code), row.value);
        ASSERT_NE(kavu_strerror(row.code), nullptr);
        EXPECT_STREQ(kavu_strerror(row.code), row.text);
    }
}

TEST(StatusCodes, CodesOutsideTheListGetAFixedText)
{
    for (int code : {-1, 38, 1000, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(kavu_strerror(static_cast<kavu_status_t>(code)), "unknown status code");
    }
}

TEST(ClassTags, NamedTagsKeepTheirValues)
{
    struct Row {
        int tag;
        int value;
    };
    constexpr Row kTags[] = {
        {KAVU_INVALID_CLASS, 0},          {KAVU_FIRST_CLASS, 65025},
        {NETWORK_ELEMENT_CLASS, 65030},   {KAVU_ELEMENT_OPTIONS_CLASS, 65031},
        {TOPOLOGY_GRAPH_CLASS, 65107},    {TOPOLOGY_NODE_CLASS, 65108},
        {KAVU_COLLECTION_CLASS, 65109},   {KAVU_ITERATOR_CLASS, 65110},
        {PATHTRACE_CLASS, 65116},         {PATHTRACE_PATHSPEC_CLASS, 65117},
        {PATHTRACE_ROUTE_CLASS, 65118},   {PATHTRACE_NODE_CLASS, 65119},
        {PATHTRACE_ECHO_CLASS, 65120},    {PATHTRACE_CPU_CLASS, 65121},
        {PATHTRACE_MEMORY_CLASS, 65122},  {PATHTRACE_INTF_CLASS, 65123},
        {PATHTRACE_PERFMON_CLASS, 65124}, {PATHTRACE_REQUEST_CLASS, 65125},
        {KAVU_LAST_CLASS, 65216},         {KAVU_MAX_CLASS_TYPE, 65217},
    };
    for (const Row &row : kTags) {
        EXPECT_EQ(row.tag, row.value);
    }
    static_assert(sizeof(kavu_class_types_t) == 4);
}

TEST(Enumerations, LevelsStatesAndTopologyTypesKeepTheirValues)
{
    struct Row {
        int value;
        int expected;
        const char *name;
    };
    const Row kRows[] = {
        {KAVU_LOG_LEVEL_NONE, 0, "NONE"},
        {KAVU_LOG_LEVEL_FATAL, 1, "FATAL"},
        {KAVU_LOG_LEVEL_ERROR, 2, "ERROR"},
        {KAVU_LOG_LEVEL_WARNING, 3, "WARNING"},
        {KAVU_LOG_LEVEL_INFO, 4, "INFO"},
        {KAVU_LOG_LEVEL_DEBUG, 5, "DEBUG"},
        {KAVU_LOG_LEVEL_TRACE, 6, "TRACE"},
        {KAVU_STATE_DISCONNECTED, 0, "DISCONNECTED"},
        {KAVU_STATE_CONNECTING, 1, "CONNECTING"},
        {KAVU_STATE_CONNECTED, 2, "CONNECTED"},
        {KAVU_STATE_RECONNECTING, 3, "RECONNECTING"},
        {KAVU_TOPOLOGY_NETWORK, 0, "TOPOLOGY_NETWORK"},
        {KAVU_TOPOLOGY_PATHTRACE, 1, "TOPOLOGY_PATHTRACE"},
        {KAVU_TOPOLOGY_MAX, 2, "TOPOLOGY_MAX"},
        {KAVU_NETWORK_NODE, 0, "NETWORK_NODE"},
        {KAVU_PATHTRACE_NODE, 1, "PATHTRACE_NODE"},
        {KAVU_INVALID_NODE_TYPE, 2, "INVALID_NODE_TYPE"},
    };
    for (const Row &row : kRows) {
        EXPECT_EQ(row.value, row.expected) << row.name;
    }
    static_assert(sizeof(kavu_log_level_e) == 4 && sizeof(kavu_session_state_e) == 4 &&
                  sizeof(kavu_topology_type_t) == 4 && sizeof(kavu_topology_node_type_t) == 4);
    EXPECT_EQ(KAVU_TOSTRING_BUF, 800);
}

}  // namespace
