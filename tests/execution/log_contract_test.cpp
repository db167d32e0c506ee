// The library's log lines as a core of another make sees them: this program defines
// kavu_log_pl_func itself, so the libraries' calls bind to it rather than to the core's (the
// executable comes first in symbol lookup), and it records every call, whatever its level.
// The core's threshold stays at its default: which lines are written is the core's choice,
// so the library hands every line over. Each row is one road through execution, with every
// line it logs in order: format, formatted text, level, level name, object.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "execution_support.hpp"
#include "kavu_alloc_seam.h"
#include "kavu_class_id.h"
#include "kavu_ipc.h"
#include "pathtrace_echo_profile.h"

namespace {

struct Call {
    std::string caller;  // the file name of the object that made the call
    const void *obj;
    int level;
    std::string level_name, func, format, text;
};

std::mutex g_mutex;
std::vector<Call> g_calls;

// The calls that the path-trace library made under the function name func.
std::vector<Call> calls_of(const std::string &func)
{
    std::lock_guard lock(g_mutex);
    std::vector<Call> mine;
    for (const Call &call : g_calls) {
        if (call.func == func && call.caller.find("libkavu_pathtrace.so") != std::string::npos) {
            mine.push_back(call);
        }
    }
    return mine;
}

void clear_calls()
{
    std::lock_guard lock(g_mutex);
    g_calls.clear();
}

}  // namespace

extern "C" kavu_status_t kavu_log_pl_func(const void *obj, kavu_log_level_e level, const char *level_name,
                                          const char *func, const char *fmt, ...)
{
    // Lines that the core writes itself, under its caller's name, are the core's business:
    // the call's return address tells whose code made it.
    Dl_info info{};
    const char *caller =
        dladdr(__builtin_return_address(0), &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
    char text[1024] = "";
    if (fmt != nullptr) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(text, sizeof text, fmt, args);
        va_end(args);
    }
    std::lock_guard lock(g_mutex);
    g_calls.push_back({caller, obj, static_cast<int>(level), level_name != nullptr ? level_name : "",
                       func != nullptr ? func : "", fmt != nullptr ? fmt : "", text});
    return KAVU_OK;
}

namespace {

using namespace kavu::test;

// One expected debug line of execution: its format and its text.
struct Line {
    std::string format, text;
};

const std::string f = kExecute;

const Line kSource = {"%s: src_ip %s\n", f + ": src_ip 192.168.1.10\n"};
const Line kReturned = {"%s: returned from execute request idl\n",
                        f + ": returned from execute request idl\n"};
Line node_list(int n)
{
    return {"%s: node list %d\n", f + ": node list " + std::to_string(n) + "\n"};
}
Line node(int i, const std::string &host, const std::string &rest)
{
    return {"%s: node %d hostname %s node_type %d node index %d node status %d\n",
            f + ": node " + std::to_string(i) + " hostname " + host + " " + rest + "\n"};
}
Line hostname(const std::string &host)
{
    return {"%s: hostname is %s\n", f + ": hostname is " + host + "\n"};
}
Line echo(int n)
{
    const std::string k = std::to_string(n);
    return {"\n%s: echo profile ingress intf name %s egress intf name %s\n",
            "\n" + f + ": echo profile ingress intf name Gi0/" + k + " egress intf name Gi1/" + k + "\n"};
}

class LogContractTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(element_.start());
        ne_ = connect_element(element_.target());
        ASSERT_NE(ne_, nullptr);
        request_ = make_request(PT_PROF_TYPE_SYSTEM_CPU, 5);
        ASSERT_NE(request_, nullptr);
    }
    void TearDown() override
    {
        kavu_alloc_fail_reset();
        kavu_pathtrace_destroy_request(&request_);
        kavu_network_element_destroy(&ne_);
    }

    // The debug lines of execution, each checked for what every debug line shares.
    static std::vector<Line> debug_lines(const std::vector<Call> &calls)
    {
        std::vector<Line> lines;
        for (const Call &call : calls) {
            if (call.level == KAVU_LOG_LEVEL_DEBUG) {
                EXPECT_EQ(call.level_name, "DEBUG");
                EXPECT_EQ(call.obj, nullptr);
                lines.push_back({call.format, call.text});
            }
        }
        return lines;
    }

    ScriptedElement element_;
    network_element_t *ne_ = nullptr;
    pathtrace_request_t *request_ = nullptr;
};

MATCHER(SameLine, "")
{
    return std::get<0>(arg).format == std::get<1>(arg).format &&
           std::get<0>(arg).text == std::get<1>(arg).text;
}

void PrintTo(const Line &line, std::ostream *os)
{
    *os << "{" << ::testing::PrintToString(line.format) << ", " << ::testing::PrintToString(line.text) << "}";
}

// Three entries, the middle one null; the second hop's fields print as the signed numbers of
// their widths.
wire::TraceResponse three_entries()
{
    wire::TraceResponse reply = make_reply(0, PT_PROF_TYPE_SYSTEM_CPU);
    *reply.add_hops() = make_hop(1, PT_PROF_TYPE_SYSTEM_CPU);
    reply.add_hops();
    wire::Hop *second = reply.add_hops();
    *second = make_hop(2, PT_PROF_TYPE_SYSTEM_CPU);
    second->set_node_type(static_cast<wire::NodeType>(-1));
    second->set_index(65534);
    second->set_status(static_cast<wire::NodeStatus>(-56));
    return reply;
}

TEST_F(LogContractTest, EveryLineReachesTheCoresLogFunctionAtTheDefaultLevel)
{
    ASSERT_EQ(kavu_log_get_level(), KAVU_LOG_LEVEL_WARNING) << "the core's default threshold";

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    const auto *v6 = reinterpret_cast<const sockaddr *>(&in6);
    const sockaddr_in v4 = ipv4("192.168.1.10", 80);
    const sockaddr_in v4_dest = ipv4("192.168.2.20", 443);

    struct Row {
        const char *name;
        const sockaddr *source, *dest;
        bool fails;  // the call is scripted to fail
        wire::TraceResponse reply;
        std::vector<Line> lines;
    };
    const std::vector<Row> rows = {
        {"a trace",
         as_sockaddr(v4),
         as_sockaddr(v4_dest),
         false,
         three_entries(),
         {kSource, kReturned, node_list(3), node(0, "hop1", "node_type 1 node index 1 node status 0"),
          node(2, "hop2", "node_type -1 node index -2 node status -56"), hostname("hop1"), echo(1),
          hostname("hop2"), echo(2)}},
        {"source address not converted", v6, as_sockaddr(v4_dest), false, make_reply(1, 1), {}},
        {"destination address not converted", as_sockaddr(v4), v6, false, make_reply(1, 1), {kSource}},
        {"remote call failed",
         as_sockaddr(v4),
         as_sockaddr(v4_dest),
         true,
         {},
         {kSource,
          kReturned,
          {"%s: returned rc failed = %s\n",
           f + ": returned rc failed = " +
               kavu_strerror(kavu_util_pl_grpc_code_to_status(grpc::StatusCode::UNAVAILABLE)) + "\n"}}},
        {"an answer without hops",
         as_sockaddr(v4),
         as_sockaddr(v4_dest),
         false,
         make_reply(0, 1),
         {kSource, kReturned, node_list(0)}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.fails) {
            element_.fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted failure"));
        } else {
            element_.answer(row.reply);
        }
        pathtrace_path_specifier_t *spec = nullptr;
        ASSERT_EQ(kavu_pathtrace_new_path_spec(row.source, row.dest, PT_PROT_TYPE_UDP, &spec), KAVU_OK);
        ASSERT_EQ(kavu_pathtrace_set_request_path_spec(request_, spec), KAVU_OK);
        kavu_pathtrace_destroy_path_spec(&spec);

        clear_calls();
        GraphGuard guard;
        const kavu_status_t rc = kavu_pathtrace_execute_request(ne_, request_, &guard.graph);
        EXPECT_EQ(rc == KAVU_OK,
                  !row.fails && row.source == as_sockaddr(v4) && row.dest == as_sockaddr(v4_dest));
        const std::vector<Call> calls = calls_of(kExecute);
        EXPECT_THAT(debug_lines(calls), ::testing::Pointwise(SameLine(), row.lines));
        EXPECT_EQ(debug_lines(calls).size(), calls.size()) << "no line but debug lines";
    }
}

// Topology node creation fails for the first hop (the allocation sweep finds the run): the
// lines up to it, then the one error line, whose object is the answer record.
TEST_F(LogContractTest, NodeCreationFailureWritesTheErrorLine)
{
    element_.answer(three_entries());
    const std::string error_text =
        std::string("Memory failed for head node error code ") + kavu_strerror(KAVU_ERR_MEM_FAIL);
    bool found = false;
    for (uint64_t n = 1; n < 2000 && !found; ++n) {
        clear_calls();
        kavu_alloc_fail_reset();
        kavu_alloc_fail_at(n, 0);
        GraphGuard guard;
        const kavu_status_t rc = kavu_pathtrace_execute_request(ne_, request_, &guard.graph);
        const bool injected = kavu_alloc_failures() > 0;
        kavu_alloc_fail_reset();
        ASSERT_TRUE(injected || rc == KAVU_OK) << "the sweep ran past every allocation";
        if (!injected) {
            break;
        }
        const std::vector<Call> calls = calls_of(kExecute);
        if (calls.empty() || calls.back().level != KAVU_LOG_LEVEL_ERROR) {
            continue;
        }
        found = true;
        SCOPED_TRACE("allocation " + std::to_string(n));
        EXPECT_EQ(rc, KAVU_ERR_MEM_FAIL);
        const Call &error = calls.back();
        EXPECT_EQ(error.level_name, "ERROR");
        EXPECT_EQ(error.format, "Memory failed for head node error code %s");
        EXPECT_EQ(error.text, error_text);
        EXPECT_NE(error.obj, nullptr);
        const std::vector<Line> expected = {kSource,
                                            kReturned,
                                            node_list(3),
                                            node(0, "hop1", "node_type 1 node index 1 node status 0"),
                                            node(2, "hop2", "node_type -1 node index -2 node status -56"),
                                            hostname("hop1")};
        EXPECT_THAT(debug_lines(calls), ::testing::Pointwise(SameLine(), expected));
        EXPECT_EQ(debug_lines(calls).size() + 1, calls.size()) << "one error line";
    }
    EXPECT_TRUE(found) << "no run failed at topology node creation";
}

// The echo renderer's line for an address buffer too short for any address text.
TEST(LogContract, EchoRendererLineAtTheDefaultLevel)
{
    ASSERT_EQ(kavu_log_get_level(), KAVU_LOG_LEVEL_WARNING);
    pathtrace_echo_profile_t echo{};
    echo.classID = PATHTRACE_ECHO_CLASS;
    sockaddr_in sin = ipv4("192.0.2.33", 0);
    std::memcpy(&echo.reachability_addr, &sin, sizeof sin);
    char addr_buf[8];
    char *text = nullptr;
    clear_calls();
    ASSERT_EQ(kavu_pathtrace_echo_profile_to_string(&echo, &text, addr_buf, sizeof addr_buf), KAVU_OK);
    free(text);
    const char *name = "kavu_pathtrace_echo_profile_to_string";
    const std::vector<Call> calls = calls_of(name);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].obj, nullptr);
    EXPECT_EQ(calls[0].level, KAVU_LOG_LEVEL_DEBUG);
    EXPECT_EQ(calls[0].level_name, "DEBUG");
    EXPECT_EQ(calls[0].format, "%s: addr buf is zero\n");
    EXPECT_EQ(calls[0].text, std::string(name) + ": addr buf is zero\n");
}

}  // namespace
