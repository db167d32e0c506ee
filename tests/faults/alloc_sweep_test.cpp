// Allocation failure, swept: every public function that allocates runs once with no fault
// (which counts its allocations), then with the Nth allocation failing for N = 1, 2, ...
// until a run makes no allocation that could fail, once failing only the Nth and once
// failing every allocation from the Nth on. Each faulty run must end in the function's
// failure form (its status, its out-parameter as the failure leaves it), leave everything
// the caller owns as it was, explain any error string it records with the status it
// returns, and leak nothing; a run that absorbs a fault and still succeeds must hand out
// exactly what the faultless run handed out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "InBoundToNeIdl.h"
#include "faults_support.hpp"
#include "kavu_alloc_seam.h"
#include "kavu_collection.h"
#include "kavu_core.h"
#include "kavu_ipc.h"
#include "pathtrace.h"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_flow.h"
#include "pathtrace_intf_profile.h"
#include "pathtrace_memory_profile.h"
#include "pathtrace_node.h"
#include "pathtrace_perfmon_profile.h"
#include "pathtrace_route.h"
#include "scripted_element.hpp"

namespace {

using namespace kavu::test;

// What a run left in the function's out-parameter (or return value).
enum class Out {
    untouched,  // as before the call
    null,       // null stored
    result,     // a result handed out
};

const char *out_name(Out out)
{
    switch (out) {
        case Out::untouched:
            return "untouched";
        case Out::null:
            return "null";
        case Out::result:
            return "result";
    }
    return "?";
}

// What one call of the function under test did. digest and release are called with the
// seam off: digest describes what was handed out, release gives it back.
struct Outcome {
    kavu_status_t status = KAVU_OK;
    Out out = Out::untouched;
    std::function<std::string()> digest;
    std::function<void()> release;
};

// The failure form of a function: the status and out-parameter of a run that failed.
struct FailureForm {
    kavu_status_t status;
    Out out;
};

constexpr FailureForm kRefuses{KAVU_ERR_MEM_FAIL, Out::untouched};
// Renderers and text getters: KAVU_OK with a null text when the text cannot be allocated.
constexpr FailureForm kNullText{KAVU_OK, Out::null};

// Where two descriptions part, with some context: "at byte N: ...got... instead of ...".
std::string first_difference(const std::string &got, const std::string &expected)
{
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
        ++at;
    }
    const auto window = [at](const std::string &text) {
        std::string shown;
        for (char c : text.substr(at >= 16 ? at - 16 : 0, 48)) {
            shown += c >= 0x20 && c < 0x7f ? c : '.';
        }
        return shown;
    };
    return "at byte " + std::to_string(at) + ": \"" + window(got) + "\" instead of \"" + window(expected) +
           "\"";
}

void finish(Outcome &outcome)
{
    if (outcome.out == Out::result && outcome.release) {
        outcome.release();
    }
}

// Runs run_once() faultless, then under every fault the sweep injects (see the top of the
// file). unchanged() tells whether everything the caller owns is as it was before.
template <typename RunOnce, typename Unchanged>
void sweep_allocations(RunOnce &&run_once, Unchanged &&unchanged, FailureForm failure)
{
    kavu_alloc_fail_reset();
    kavu_pl_clear_dynamic_errstr();
    Outcome clean = run_once();
    const uint64_t attempts = kavu_alloc_attempts();
    kavu_alloc_fail_reset();
    ASSERT_EQ(clean.status, KAVU_OK);
    ASSERT_EQ(clean.out, Out::result);
    const std::string expected = clean.digest ? clean.digest() : "";
    finish(clean);
    ASSERT_GT(attempts, 0u) << "no allocation went through the core's allocator";
    ASSERT_TRUE(unchanged());

    for (const bool persistent : {false, true}) {
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(testing::Message() << (persistent ? "every allocation from #" : "only allocation #")
                                            << nth << " of " << attempts << " fails");
            kavu_pl_clear_dynamic_errstr();
            kavu_alloc_fail_at(nth, persistent ? 1 : 0);
            Outcome outcome = run_once();
            const uint64_t failed = kavu_alloc_failures();
            kavu_alloc_fail_reset();
            const char *error = kavu_pl_get_dynamic_errstr();
            if (error != nullptr) {
                EXPECT_EQ(kavu_pl_get_dynamic_errcode(), outcome.status)
                    << "error string \"" << error << "\"";
            }
            if (failed == 0) {
                // Past the last allocation: the run is the faultless one again.
                EXPECT_EQ(nth, attempts + 1);
                EXPECT_EQ(outcome.status, KAVU_OK);
                EXPECT_EQ(outcome.out, Out::result);
                finish(outcome);
                break;
            }
            if (outcome.status == KAVU_OK && outcome.out == Out::result) {
                // The fault was absorbed: then nothing may be missing from the result.
                const std::string got = outcome.digest ? outcome.digest() : "";
                EXPECT_TRUE(got == expected)
                    << "a fault was absorbed and the result differs from the faultless one "
                    << first_difference(got, expected);
            } else {
                EXPECT_EQ(outcome.status, failure.status);
                EXPECT_EQ(out_name(outcome.out), std::string(out_name(failure.out)));
            }
            EXPECT_TRUE(unchanged()) << "the caller's records changed";
            finish(outcome);
            if (nth > attempts) {
                ADD_FAILURE() << "the faulty runs make more allocations than the faultless one";
                break;
            }
        }
    }
}

// One function under the sweep.
struct Row {
    std::string name;
    FailureForm failure;
    std::function<Outcome()> run_once;
    std::function<bool()> unchanged;  // null: the caller owns nothing but the out-parameter
};

void sweep_rows(const std::vector<Row> &rows)
{
    // The error lines of the failure paths are expected here; keep them off the output.
    const kavu_log_level_e level = kavu_log_get_level();
    kavu_log_set_level(KAVU_LOG_LEVEL_NONE);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sweep_allocations(
            row.run_once, row.unchanged ? row.unchanged : [] { return true; }, row.failure);
        kavu_util_pl_ipc_release_thread_records();
        EXPECT_TRUE(no_leaks_now()) << row.name << " leaked (see the report above)";
    }
    kavu_log_set_level(level);
}

template <typename T>
Out out_of(T *value)
{
    if (value == sentinel<T>()) {
        return Out::untouched;
    }
    return value == nullptr ? Out::null : Out::result;
}

// A function of the form f(inputs..., T **out): run by call(&out).
template <typename T, typename Call, typename Digest, typename Release>
std::function<Outcome()> out_param(Call call, Digest digest, Release release)
{
    return [=] {
        auto holder = std::make_shared<T *>(sentinel<T>());
        Outcome outcome;
        outcome.status = call(holder.get());
        outcome.out = out_of(*holder);
        outcome.digest = [holder, digest] { return digest(*holder); };
        outcome.release = [holder, release] { release(*holder); };
        return outcome;
    };
}

// A function that returns its record, null on failure: run by call().
template <typename T, typename Call, typename Digest, typename Release>
std::function<Outcome()> returned(Call call, Digest digest, Release release)
{
    return [=] {
        T *made = call();
        Outcome outcome;
        outcome.status = made != nullptr ? KAVU_OK : KAVU_ERR_MEM_FAIL;
        outcome.out = made != nullptr ? Out::result : Out::untouched;
        outcome.digest = [=] { return digest(made); };
        outcome.release = [=] { release(made); };
        return outcome;
    };
}

// Whether the bytes of a record are still those it had when the snapshot was taken.
template <typename R>
std::function<bool()> unchanged_bytes(const R *record)
{
    const std::string before = bytes_of(*record);
    return [record, before] { return bytes_of(*record) == before; };
}

void free_text(char *text)
{
    std::free(text);
}

// A renderer row: render(record, &text).
template <typename R, typename Render>
Row renderer(const std::string &name, Render render, R *record)
{
    return {name, kNullText,
            out_param<char>([=](char **text) { return render(record, text); }, text_of, free_text),
            unchanged_bytes(record)};
}

// Records of every family, filled by hand as the conversions fill them.
struct Records {
    pathtrace_route_t route{};
    pathtrace_node_t node{};
    pathtrace_echo_profile_t echo{};
    pathtrace_cpu_profile_t cpu{};
    pathtrace_memory_profile_t memory{};
    pathtrace_intf_profile_t intf{};
    pathtrace_perfmon_profile_t perfmon{};
    char status_text[16] = "Forwarded";

    Records()
    {
        route.classID = PATHTRACE_ROUTE_CLASS;
        route.route_index = 3;
        route.nodes_successful = 2;
        route.collection_timestamp = 1700000000;
        route.last_route_change_timestamp = 1690000000;
        node.classID = PATHTRACE_NODE_CLASS;
        node.node_index = 1;
        node.ip_ttl = 63;
        node.rtt = 10;
        echo.classID = PATHTRACE_ECHO_CLASS;
        const sockaddr_in reach = ipv4("10.0.1.1", 0);
        std::memcpy(&echo.reachability_addr, &reach, sizeof echo.reachability_addr);
        std::strcpy(echo.ingress_intf_name, "Gi0/1");
        std::strcpy(echo.egress_intf_name, "Gi1/1");
        cpu.classID = PATHTRACE_CPU_CLASS;
        cpu.collection_timestamp = 1700000001;
        cpu.one_min_cpu_util = 11;
        memory.classID = PATHTRACE_MEMORY_CLASS;
        memory.collection_timestamp = 1700000002;
        memory.proc_mem_util = 31;
        intf.classID = PATHTRACE_INTF_CLASS;
        intf.collection_timestamp = 1700000003;
        intf.octet_input_ingress = 1000;
        perfmon.classID = PATHTRACE_PERFMON_CLASS;
        perfmon.collection_timestamp = 1700000004;
        perfmon.route_fwd_status = status_text;
        perfmon.ip_dscp = 46;
    }
};

TEST(AllocSweep, SpecifiersRequestsRenderersAndConversions)
{
    const sockaddr_in src = ipv4("192.168.1.10", 80);
    const sockaddr_in dst = ipv4("192.168.2.20", 443);
    pathtrace_path_specifier_t *spec = nullptr;
    ASSERT_EQ(kavu_pathtrace_new_path_spec(as_sockaddr(src), as_sockaddr(dst), PT_PROT_TYPE_TCP, &spec),
              KAVU_OK);
    Records records;

    PathTracePerfMonProfileIDL perfmon_idl = PathTracePerfMonProfileIDL_new();
    ASSERT_NE(perfmon_idl, nullptr);
    perfmon_idl->route_fwd_status = kavu_strdup("Forwarded");
    perfmon_idl->ip_dscp = 46;
    perfmon_idl->flow_dirn = 1;
    const PathTracePerfMonProfileIDL_ perfmon_idl_before = *perfmon_idl;

    const auto spec_bytes = [](pathtrace_path_specifier_t *made) { return bytes_of(*made); };
    const auto request_bytes = [](pathtrace_request_t *made) { return bytes_of(*made); };

    std::vector<Row> rows = {
        {"kavu_pathtrace_new_path_spec", kRefuses,
         out_param<pathtrace_path_specifier_t>(
             [&](pathtrace_path_specifier_t **out) {
                 return kavu_pathtrace_new_path_spec(as_sockaddr(src), as_sockaddr(dst), PT_PROT_TYPE_UDP,
                                                     out);
             },
             spec_bytes, [](pathtrace_path_specifier_t *made) { kavu_pathtrace_destroy_path_spec(&made); }),
         nullptr},
        {"kavu_pathtrace_new_request", kRefuses,
         out_param<pathtrace_request_t>(
             [&](pathtrace_request_t **out) {
                 return kavu_pathtrace_new_request(PT_PROF_TYPE_PERFMON, spec, 30, out);
             },
             request_bytes, [](pathtrace_request_t *made) { kavu_pathtrace_destroy_request(&made); }),
         unchanged_bytes(spec)},
        renderer("kavu_pathtrace_route_to_string", kavu_pathtrace_route_to_string, &records.route),
        renderer("kavu_pathtrace_node_to_string", kavu_pathtrace_node_to_string, &records.node),
        renderer(
            "kavu_pathtrace_echo_profile_to_string",
            [](pathtrace_echo_profile_t *echo, char **text) {
                char address[16];
                return kavu_pathtrace_echo_profile_to_string(echo, text, address, sizeof address);
            },
            &records.echo),
        renderer("kavu_pathtrace_cpu_profile_to_string", kavu_pathtrace_cpu_profile_to_string, &records.cpu),
        renderer("kavu_pathtrace_memory_profile_to_string", kavu_pathtrace_memory_profile_to_string,
                 &records.memory),
        renderer("kavu_pathtrace_intf_profile_to_string", kavu_pathtrace_intf_profile_to_string,
                 &records.intf),
        renderer("kavu_pathtrace_perfmon_profile_to_string", kavu_pathtrace_perfmon_profile_to_string,
                 &records.perfmon),
        renderer("kavu_pathtrace_perfmon_get_route_fwd_status", kavu_pathtrace_perfmon_get_route_fwd_status,
                 &records.perfmon),
        // The conversion takes a copy of the status text; without it the profile holds null.
        {"kavu_pathtrace_perfmon_set_profileIDL", kNullText,
         [&] {
             auto profile = std::make_shared<pathtrace_perfmon_profile_t>();
             Outcome outcome;
             outcome.status = kavu_pathtrace_perfmon_set_profileIDL(perfmon_idl, profile.get());
             outcome.out = profile->route_fwd_status != nullptr ? Out::result : Out::null;
             outcome.digest = [profile] { return text_of(profile->route_fwd_status); };
             outcome.release = [profile] { std::free(profile->route_fwd_status); };
             return outcome;
         },
         [&] {
             return std::memcmp(perfmon_idl, &perfmon_idl_before, sizeof perfmon_idl_before) == 0 &&
                    std::strcmp(perfmon_idl->route_fwd_status, "Forwarded") == 0;
         }},
    };
    sweep_rows(rows);

    PathTracePerfMonProfileIDL_free(perfmon_idl);
    kavu_pathtrace_destroy_path_spec(&spec);
}

// The records of the remote call: each *_new function, the lists and the address record.
template <typename Handle>
Row idl_new(const std::string &name, Handle (*make)(), void (*release)(Handle))
{
    return {name, kRefuses,
            returned<std::remove_pointer_t<Handle>>(
                make, [](Handle made) { return bytes_of(*made); }, release),
            nullptr};
}

TEST(AllocSweep, CoreRecordsListsAndNodes)
{
    // A list that the add and iterator rows work on: two elements, released by hand.
    int first = 1;
    int second = 2;
    kavu_collection_t *list = kavu_linked_list_new(nullptr, nullptr, nullptr, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->add(list, &first), KAVU_OK);
    ASSERT_EQ(list->add(list, &second), KAVU_OK);
    int added = 3;
    const auto list_as_before = [&] {
        uint32_t size = 0;
        void *at0 = nullptr;
        void *at1 = nullptr;
        return list->get_size(list, &size) == KAVU_OK && size == 2 &&
               list->get_by_index(list, 0, &at0) == KAVU_OK && at0 == &first &&
               list->get_by_index(list, 1, &at1) == KAVU_OK && at1 == &second;
    };
    const sockaddr_in address = ipv4("10.1.2.3", 7);

    std::vector<Row> rows = {
        {"kavu_topology_node_new", kRefuses,
         out_param<kavu_topology_node_t>(
             [](kavu_topology_node_t **out) {
                 return kavu_topology_node_new(KAVU_PATHTRACE_NODE, "hop1", 7, out);
             },
             [](kavu_topology_node_t *made) { return std::string(made->hostname) + bytes_of(made->node_id); },
             [](kavu_topology_node_t *made) { kavu_topology_node_destroy(&made); }),
         nullptr},
        {"kavu_linked_list_new", kRefuses,
         returned<kavu_collection_t>(
             [] { return kavu_linked_list_new(pathtrace_node_free, nullptr, nullptr, 0); },
             [](kavu_collection_t *made) { return bytes_of(made->classId); },
             [](kavu_collection_t *made) { made->destroy(&made); }),
         nullptr},
        {"add of a linked list", kRefuses,
         [&] {
             Outcome outcome;
             outcome.status = list->add(list, &added);
             uint32_t size = 0;
             list->get_size(list, &size);
             outcome.out = size == 3 ? Out::result : Out::untouched;
             outcome.release = [&] {
                 void *removed = nullptr;
                 EXPECT_EQ(list->remove_by_index(list, 2, &removed), KAVU_OK);
                 EXPECT_EQ(removed, &added);
             };
             return outcome;
         },
         list_as_before},
        {"get_iterator of a linked list", kRefuses,
         out_param<kavu_iterator_t>([&](kavu_iterator_t **out) { return list->get_iterator(list, out); },
                                    [](kavu_iterator_t *) { return std::string(); },
                                    [](kavu_iterator_t *made) { kavu_iterator_destroy(&made); }),
         list_as_before},
        idl_new("NetworkAddressIDL_new", NetworkAddressIDL_new, NetworkAddressIDL_free),
        idl_new("PathSpecIDL_new", PathSpecIDL_new, PathSpecIDL_free),
        idl_new("PathTraceRequestIDL_new", PathTraceRequestIDL_new, PathTraceRequestIDL_free),
        idl_new("ExceptionIDL_new", ExceptionIDL_new, ExceptionIDL_free),
        idl_new("PathTraceEchoProfileIDL_new", PathTraceEchoProfileIDL_new, PathTraceEchoProfileIDL_free),
        idl_new("PathTraceIntfProfileIDL_new", PathTraceIntfProfileIDL_new, PathTraceIntfProfileIDL_free),
        idl_new("PathTraceCPUProfileIDL_new", PathTraceCPUProfileIDL_new, PathTraceCPUProfileIDL_free),
        idl_new("PathTraceMemProfileIDL_new", PathTraceMemProfileIDL_new, PathTraceMemProfileIDL_free),
        idl_new("PathTracePerfMonProfileIDL_new", PathTracePerfMonProfileIDL_new,
                PathTracePerfMonProfileIDL_free),
        idl_new("PathTraceProfilesIDL_new", PathTraceProfilesIDL_new, PathTraceProfilesIDL_free),
        idl_new("PathTraceNodeIDL_new", PathTraceNodeIDL_new, PathTraceNodeIDL_free),
        idl_new("PathTraceGraphIDL_new", PathTraceGraphIDL_new, PathTraceGraphIDL_free),
        {"list_byte__new", kRefuses,
         returned<list_byte__>([] { return list_byte__new(4); },
                               [](list_byte_ made) {
                                   return std::to_string(made->len__) + (made->list__ != nullptr ? "+" : "-");
                               },
                               list_byte__free),
         nullptr},
        {"list_PathTraceNodeIDL__new", kRefuses,
         returned<list_PathTraceNodeIDL__>([] { return list_PathTraceNodeIDL__new(3); },
                                           [](list_PathTraceNodeIDL_ made) {
                                               return std::to_string(made->len__) +
                                                      (made->list__ != nullptr ? "+" : "-");
                                           },
                                           list_PathTraceNodeIDL__free),
         nullptr},
        {"NetworkAddressIDL_from_text", kRefuses,
         returned<NetworkAddressIDL_>(
             [] { return NetworkAddressIDL_from_text(AF_INET, "10.1.2.3"); },
             [](NetworkAddressIDL made) {
                 return std::string(reinterpret_cast<const char *>(made->addr->list__), made->addr->len__);
             },
             NetworkAddressIDL_free),
         nullptr},
        // The address record belongs to the remote-call layer: nothing to release here.
        {"kavu_util_pl_sockaddr_to_addridl", kRefuses,
         out_param<NetworkAddressIDL_>(
             [&](NetworkAddressIDL *out) {
                 return kavu_util_pl_sockaddr_to_addridl(reinterpret_cast<const sockaddr *>(&address), out);
             },
             [](NetworkAddressIDL made) {
                 return std::string(reinterpret_cast<const char *>(made->addr->list__), made->addr->len__);
             },
             [](NetworkAddressIDL) {}),
         nullptr},
    };
    sweep_rows(rows);

    list->destroy(&list);
}

// The functions that reach the element, against a scripted one over loopback.
class RemoteSweep : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(element_.start());
        session_ = std::make_unique<SessionGuard>(element_.target(), session_options(5000, 5000));
        ASSERT_EQ(session_->status(), KAVU_OK) << kavu_pl_get_dynamic_errstr();
    }
    void TearDown() override { kavu_util_pl_ipc_release_thread_records(); }

    // An answer of hops for profile with a null entry after the first hop.
    static wire::TraceResponse answer_with_gap(int hops, int profile)
    {
        wire::TraceResponse reply = make_reply(0, profile);
        for (int i = 1; i <= hops; ++i) {
            *reply.add_hops() = make_hop(i, profile);
            if (i == 1) {
                reply.add_hops();  // a hop with no field set stands for a null entry
            }
        }
        return reply;
    }

    // Execution of a request for profile against answer. The one fault execution absorbs by
    // design is a failed copy of a hop's route forwarding status text: the hop then holds no
    // text (see StatusTextCopyFailure below), so the comparison of an absorbed run leaves the
    // status texts out.
    Row execution_row(int profile, int hops)
    {
        const std::string name = "kavu_pathtrace_execute_request, profile " + std::to_string(profile) + ", " +
                                 std::to_string(hops) + " hops";
        auto request = std::shared_ptr<pathtrace_request_t>(
            make_request(profile, 5), [](pathtrace_request_t *r) { kavu_pathtrace_destroy_request(&r); });
        network_element_t *element = session_->get();
        ScriptedElement *scripted = &element_;
        const wire::TraceResponse reply = answer_with_gap(hops, profile);
        auto run = out_param<kavu_topology_graph_t>(
            [=](kavu_topology_graph_t **out) {
                return kavu_pathtrace_execute_request(element, request.get(), out);
            },
            [](kavu_topology_graph_t *made) { return describe_graph(made, false); },
            [](kavu_topology_graph_t *made) { kavu_topology_graph_destroy(&made); });
        return {name, kRefuses,
                [=] {
                    scripted->answer(reply);
                    return run();
                },
                [request, before = bytes_of(*request)] { return bytes_of(*request) == before; }};
    }

    // Execution of an IPv6 flow's request for profile against answer, as execution_row().
    Row flow_execution_row(int profile, int hops)
    {
        const std::string name = "kavu_pathtrace_execute_flow_request, profile " + std::to_string(profile) +
                                 ", " + std::to_string(hops) + " hops";
        sockaddr_in6 source{}, dest{};
        source.sin6_family = dest.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "2001:db8::10", &source.sin6_addr);
        inet_pton(AF_INET6, "2001:db8:2::20", &dest.sin6_addr);
        pathtrace_flow_t *flow = nullptr;
        pathtrace_flow_request_t *made = nullptr;
        EXPECT_EQ(kavu_pathtrace_new_flow(reinterpret_cast<const sockaddr *>(&source), sizeof source,
                                          reinterpret_cast<const sockaddr *>(&dest), sizeof dest,
                                          PT_PROT_TYPE_UDP, &flow),
                  KAVU_OK);
        EXPECT_EQ(
            kavu_pathtrace_new_flow_request(static_cast<pathtrace_profile_type_e>(profile), flow, 5, &made),
            KAVU_OK);
        kavu_pathtrace_destroy_flow(&flow);
        auto request = std::shared_ptr<pathtrace_flow_request_t>(
            made, [](pathtrace_flow_request_t *r) { kavu_pathtrace_destroy_flow_request(&r); });
        network_element_t *element = session_->get();
        ScriptedElement *scripted = &element_;
        const wire::TraceResponse reply = answer_with_gap(hops, profile);
        auto run = out_param<pathtrace_flow_result_t>(
            [=](pathtrace_flow_result_t **out) {
                return kavu_pathtrace_execute_flow_request(element, request.get(), out);
            },
            [](pathtrace_flow_result_t *result) { return describe_flow_result(result, false); },
            [](pathtrace_flow_result_t *result) { kavu_pathtrace_flow_result_destroy(&result); });
        return {name, kRefuses,
                [=] {
                    scripted->answer(reply);
                    return run();
                },
                [request, before = bytes_of(*request)] { return bytes_of(*request) == before; }};
    }

    // A faultless trace of request, kept in clean; the number of allocations it made.
    uint64_t faultless_trace(pathtrace_request_t *request, GraphGuard &clean)
    {
        kavu_alloc_fail_reset();
        EXPECT_EQ(kavu_pathtrace_execute_request(session_->get(), request, &clean.graph), KAVU_OK);
        const uint64_t attempts = kavu_alloc_attempts();
        kavu_alloc_fail_reset();
        return attempts;
    }

    ScriptedElement element_;
    std::unique_ptr<SessionGuard> session_;
};

TEST_F(RemoteSweep, ConnectStubAndExecution)
{
    const std::string target = element_.target();
    const kavu_element_options_t options = session_options(5000, 5000);

    // Request records of the stub, made here (not by the layer), so the call leaves them be.
    PathTraceRequestIDL request = PathTraceRequestIDL_new();
    ASSERT_NE(request, nullptr);
    request->profile = PT_PROF_TYPE_PERFMON;
    request->timeout = 5;
    request->pathspec = PathSpecIDL_new();
    ASSERT_NE(request->pathspec, nullptr);
    request->pathspec->src_ip = NetworkAddressIDL_from_text(AF_INET, "192.168.1.10");
    request->pathspec->dst_ip = NetworkAddressIDL_from_text(AF_INET, "192.168.2.20");
    request->pathspec->protocol = 6;
    // The stub sets the presence flags of what it sends; every other byte stays.
    const auto fields_of = [](auto *record) {
        auto copy = *record;
        std::memset(copy.isset__, 0, sizeof copy.isset__);
        return bytes_of(copy);
    };
    const std::string request_before = fields_of(request);
    const std::string pathspec_before = fields_of(request->pathspec);
    network_element_t *element = session_->get();

    std::vector<Row> rows = {
        {"kavu_network_element_connect", kRefuses,
         out_param<network_element_t>(
             [&](network_element_t **out) {
                 return kavu_network_element_connect(target.c_str(), &options, out);
             },
             [](network_element_t *made) {
                 return text_of(kavu_network_element_get_target(made)) + bytes_of(made->base.classId);
             },
             [](network_element_t *made) { kavu_network_element_destroy(&made); }),
         nullptr},
        {"kavu_network_element_connect_inproc", kRefuses,
         out_param<network_element_t>(
             [](network_element_t **out) {
                 const kavu_inproc_handler_t unused = [](void *, const void *, size_t, const void **,
                                                         size_t *, const char **) -> int32_t { return 12; };
                 return kavu_network_element_connect_inproc(unused, nullptr, out);
             },
             [](network_element_t *made) {
                 return text_of(kavu_network_element_get_target(made)) + bytes_of(made->base.classId) +
                        bytes_of(kavu_network_element_get_state(made));
             },
             [](network_element_t *made) { kavu_network_element_destroy(&made); }),
         nullptr},
        {"PathTrace_executeRequestIDL", kRefuses,
         [&] {
             element_.answer(answer_with_gap(3, PT_PROF_TYPE_PERFMON));
             PathTraceGraphIDL answer = nullptr;
             ExceptionIDL exception = nullptr;
             const int32_t result = PathTrace_executeRequestIDL(&element->apifd, element->base.sessionId,
                                                                request, &answer, &exception);
             Outcome outcome;
             outcome.status = kavu_util_pl_ipc_failed(result, exception, "sweep");
             EXPECT_EQ(result, outcome.status);
             outcome.out = answer != nullptr ? Out::result : Out::untouched;
             const uint32_t hops = answer != nullptr ? answer->node_list->len__ : 0;
             outcome.digest = [hops] { return std::to_string(hops); };
             return outcome;
         },
         [&] {
             return fields_of(request) == request_before && fields_of(request->pathspec) == pathspec_before;
         }},
    };
    for (int profile = PT_PROF_TYPE_ECHO; profile <= PT_PROF_TYPE_PERFMON; ++profile) {
        rows.push_back(execution_row(profile, 3));
    }
    rows.push_back(execution_row(PT_PROF_TYPE_SYSTEM_CPU, 0));
    for (int profile : {PT_PROF_TYPE_ECHO, PT_PROF_TYPE_PERFMON}) {
        rows.push_back(flow_execution_row(profile, 3));
    }
    rows.push_back(flow_execution_row(PT_PROF_TYPE_SYSTEM_CPU, 0));
    sweep_rows(rows);

    PathTraceRequestIDL_free(request);
}

// The error strings of execution's own allocation failures, whose order is fixed: the
// request record first, the path record second; for an answer without hops the graph and
// the route record are the last two allocations.
TEST_F(RemoteSweep, ExecutionExplainsItsOwnAllocationFailures)
{
    pathtrace_request_t *request = make_request(PT_PROF_TYPE_ECHO, 5);
    element_.answer(make_reply(0, 0));
    network_element_t *element = session_->get();
    GraphGuard clean;
    const uint64_t attempts = faultless_trace(request, clean);
    ASSERT_GE(attempts, 4u);

    const struct {
        uint64_t nth;
        const char *text;
    } rows[] = {
        {1, "request idl Allocation failure"},
        {2, "Pathspec idl Allocation failure"},
        {attempts - 1, "graph memory alloc failure"},
        {attempts, "route_info memory alloc failure"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        kavu_pl_clear_dynamic_errstr();
        kavu_topology_graph_t *graph = graph_sentinel();
        kavu_alloc_fail_at(row.nth, 0);
        EXPECT_EQ(kavu_pathtrace_execute_request(element, request, &graph), KAVU_ERR_MEM_FAIL);
        kavu_alloc_fail_reset();
        EXPECT_EQ(graph, graph_sentinel());
        EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), row.text);
        EXPECT_EQ(kavu_pl_get_dynamic_errcode(), KAVU_ERR_MEM_FAIL);
    }
    kavu_pathtrace_destroy_request(&request);
}

// The route forwarding status text is the one block that the performance-monitor
// conversion makes inside execution, and its failure is not examined: the trace either fails
// cleanly, or succeeds with a hop that holds no status text, whose getter and renderer must
// then still work. For an answer of one hop the copy is the last allocation but one (the
// list link is the last).
TEST_F(RemoteSweep, StatusTextCopyFailure)
{
    pathtrace_request_t *request = make_request(PT_PROF_TYPE_PERFMON, 5);
    element_.answer(make_reply(1, PT_PROF_TYPE_PERFMON));
    network_element_t *element = session_->get();
    GraphGuard clean;
    const uint64_t attempts = faultless_trace(request, clean);
    const auto nodes = nodes_of(clean.graph);
    ASSERT_EQ(nodes.size(), 1u);
    ASSERT_STREQ(nodes[0]->pt_node_info->profiles.u.perfmon_profile.route_fwd_status, "Forwarded");

    GraphGuard faulty;
    faulty.graph = graph_sentinel();
    kavu_alloc_fail_at(attempts - 1, 0);
    const kavu_status_t status = kavu_pathtrace_execute_request(element, request, &faulty.graph);
    const uint64_t failed = kavu_alloc_failures();
    kavu_alloc_fail_reset();
    EXPECT_EQ(failed, 1u);
    const bool handed_over = faulty.graph != graph_sentinel();
    if (!handed_over) {
        faulty.graph = nullptr;  // nothing for the guard to release
    }
    if (status != KAVU_OK) {
        EXPECT_EQ(status, KAVU_ERR_MEM_FAIL);
        EXPECT_FALSE(handed_over);
    } else {
        ASSERT_TRUE(handed_over);
        EXPECT_EQ(describe_graph(faulty.graph, false), describe_graph(clean.graph, false));
        pathtrace_node_t *node = nodes_of(faulty.graph)[0]->pt_node_info;
        pathtrace_perfmon_profile_t *perfmon = nullptr;
        ASSERT_EQ(kavu_pathtrace_node_get_perfmon_profile(node, &perfmon), KAVU_OK);
        EXPECT_EQ(perfmon->route_fwd_status, nullptr);
        char *text = nullptr;
        EXPECT_EQ(kavu_pathtrace_perfmon_get_route_fwd_status(perfmon, &text), KAVU_OK);
        std::free(text);
        text = nullptr;
        EXPECT_EQ(kavu_pathtrace_perfmon_profile_to_string(perfmon, &text), KAVU_OK);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::string(text).find("  route_fwd_status: "), std::string::npos) << text;
        std::free(text);
    }
    kavu_pathtrace_destroy_request(&request);
}

}  // namespace
