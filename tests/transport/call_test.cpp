// The stub PathTrace_executeRequestIDL against a scripted element: what travels on the wire,
// how failures map to statuses, which answers are refused, deadlines, credentials,
// allocation failures and concurrent callers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scripted_element.hpp"
#include "transport_helpers.hpp"

namespace kavu::test {
namespace {

using namespace std::chrono_literals;

// Fixture that gives each test its own element and a session opened with the default options.
// Tests script the element (answer, fail, hang, handle), make the call through call_with and then
// read what arrived with last_call or call_count. A test that needs other options calls open
// again.
class StubTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A fatal failure here leaves SetUp at once, and GoogleTest then skips the test body, so
        // no test runs without an element.
        ASSERT_TRUE(element_.start());
        open(default_options());
    }
    // Runs on the thread that ran the test body, before session_ and element_ are destroyed.
    // Threads that a test starts are not covered by it and have to release their own records or
    // leave that to their exit.
    void TearDown() override { kavu_util_pl_ipc_release_thread_records(); }

    // Replaces the session while the element stays the same. The assertion inside returns from
    // this helper and not from the test that called it, so a failed connect is reported but the
    // caller goes on.
    void open(kavu_element_options_t options)
    {
        // The new session is built before the assignment destroys the old one, so both exist for a
        // moment, connected to the same element.
        session_ = std::make_unique<Session>(element_.target(), options);
        ASSERT_EQ(session_->status(), KAVU_OK);
    }
    CallResult call_with(const RequestRecords &request) { return call(session_->get(), request); }

    // Declared before session_ because members are destroyed in reverse order: the session goes
    // first, while the element it is connected to still exists.
    ScriptedElement element_;
    std::unique_ptr<Session> session_;
};

// The request records arrive field by field: ports as port numbers, addresses as dotted text
// with their family, the timeout's 16 bits read unsigned, the profile by name, the session id.
TEST_F(StubTest, RequestTravelsUnchanged)
{
    // 40000 does not fit a signed 16-bit field: the cast stores -25536. The stub has to read those
    // bits unsigned to get 40000 back, which the timeout and deadline checks below both depend on.
    RequestRecords request(4, static_cast<int16_t>(40000), "192.168.1.10", 80, "10.20.30.40", 443, 17);
    ASSERT_TRUE(request.ok());
    const CallResult result = call_with(request);
    ASSERT_EQ(result.status, KAVU_OK);

    const auto received = element_.last_call();
    ASSERT_TRUE(received.has_value());
    // This variable has the same name as the namespace. Lookup before :: ignores variables, so
    // wire::PROFILE_TYPE_PERFMON below still names the namespace, while wire.profile() uses the
    // message.
    const auto &wire = received->request;
    EXPECT_EQ(wire.session_id(), session_->get()->base.sessionId);
    EXPECT_EQ(wire.profile(), wire::PROFILE_TYPE_PERFMON);
    EXPECT_EQ(wire.timeout_seconds(), 40000u);
    ASSERT_TRUE(wire.has_flow());
    const auto &spec = wire.flow();
    EXPECT_EQ(spec.source_port(), 80u);
    EXPECT_EQ(spec.destination_port(), 443u);
    EXPECT_EQ(spec.protocol(), wire::IP_PROTOCOL_UDP);
    EXPECT_EQ(spec.source().family(), wire::ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(spec.source().address(), "192.168.1.10");
    EXPECT_EQ(spec.destination().family(), wire::ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(spec.destination().address(), "10.20.30.40");
    EXPECT_TRUE(spec.has_source_port() && spec.has_destination_port());

    // The deadline is the timeout read unsigned (40000 s) plus the margin (gRPC rounds the
    // timeout it sends up to a few significant digits).
    EXPECT_GT(received->deadline_left, 39000s);
    // The window is wide enough for the margin, the rounding and the time in transit. A timeout
    // read as signed would be -25536 s and land far outside it.
    EXPECT_LT(received->deadline_left, 41000s);

    // Presence flags are set for what was sent; the address records, released after
    // serialisation, are no longer referenced.
    EXPECT_EQ(request->isset__[0], 0x7);
    // 0x1f is five flags, as many as the flow fields checked above: two addresses, two ports and
    // the protocol.
    EXPECT_EQ(request->pathspec->isset__[0], 0x1f);
    // The flags checked above stay set although these two pointers are now null. After a call, a
    // set flag is therefore no proof that the record behind it can be followed.
    EXPECT_EQ(request->pathspec->src_ip, nullptr);
    EXPECT_EQ(request->pathspec->dst_ip, nullptr);
}

// With no credentials in the options the keys must be missing altogether; a key sent with an empty
// value would count as 1 and fail.
TEST_F(StubTest, NoCredentialsNoCredentialMetadata)
{
    RequestRecords request;
    ASSERT_EQ(call_with(request).status, KAVU_OK);
    const auto received = element_.last_call();
    ASSERT_TRUE(received.has_value());
    const auto &metadata = received->metadata;
    EXPECT_EQ(metadata.count("x-kavu-user"), 0u);
    EXPECT_EQ(metadata.count("x-kavu-password"), 0u);
    EXPECT_EQ(metadata.count("authorization"), 0u);
}

// Credentials arrive as metadata on every call, and never appear in the log.
TEST_F(StubTest, CredentialsTravelAsMetadataAndAreNeverLogged)
{
    // One way of giving credentials: a null field is left out of the options, and expected lists
    // the metadata pairs the element must then see. User and password travel under two keys, the
    // token as one authorization value with "Bearer " in front.
    struct Case {
        const char *user;
        const char *password;
        const char *token;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"operator", "pa55-word", nullptr, {{"x-kavu-user", "operator"}, {"x-kavu-password", "pa55-word"}}},
        {nullptr, nullptr, "tok-123.abc", {{"authorization", "Bearer tok-123.abc"}}},
    };
    // The handler is a lambda without captures, so that it converts to a plain function pointer;
    // it can reach the mutex and the text because they are static. The mutex allows lines to be
    // logged from several threads at once.
    static std::mutex log_mutex;
    static std::string log;
    // Installed before the first open of this test, so that the lines of connecting with
    // credentials are collected as well as those of the calls.
    kavu_log_set_handler(
        [](void *, const void *, kavu_log_level_e, const char *, const char *func, const char *line) {
            std::lock_guard lock(log_mutex);
            log += std::string(func) + " " + line + "\n";
        },
        nullptr);
    // The old level is read before it is changed, to be put back at the end. At a less detailed
    // level, a secret written in a trace line would go unnoticed.
    const kavu_log_level_e level = kavu_log_get_level();
    kavu_log_set_level(KAVU_LOG_LEVEL_TRACE);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.front().second);
        kavu_element_options_t options = default_options();
        options.user = c.user;
        options.password = c.password;
        options.token = c.token;
        open(options);
        for (int i = 0; i < 2; ++i) {
            RequestRecords request;
            // The first case ends with the element scripted to fail, so a good answer is set again
            // before each of these calls.
            element_.answer(make_reply(1, 0));
            EXPECT_EQ(call_with(request).status, KAVU_OK);
            const auto received = element_.last_call();
            for (const auto &[key, value] : c.expected) {
                auto found = received->metadata.find(key);
                ASSERT_NE(found, received->metadata.end()) << key;
                EXPECT_EQ(found->second, value);
            }
        }
        // A failed call and a refused connect are logged; the secrets are not.
        element_.fail(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who are you"));
        RequestRecords request;
        EXPECT_EQ(call_with(request).status, KAVU_ERR_AUTHEN_FAIL);
        // The copy carries the same secrets as the session's options, so whatever the refused
        // connect logs is searched for them too.
        kavu_element_options_t refused = options;
        network_element_t *none = nullptr;
        EXPECT_EQ(kavu_network_element_connect("10.9.9.9:1", &refused, &none), KAVU_ERR_BAD_ARGUMENT);
    }
    // Level and handler are put back before the mutex is taken. With the handler still installed,
    // a line logged by this thread while it held the lock would block on that same lock.
    kavu_log_set_level(level);
    kavu_log_set_handler(nullptr, nullptr);
    std::lock_guard lock(log_mutex);
    EXPECT_NE(log.find("who are you"), std::string::npos) << log;  // the log did see the calls
    EXPECT_EQ(log.find("pa55-word"), std::string::npos) << log;
    // Searching for the start of the token also finds a line that holds it cut short.
    EXPECT_EQ(log.find("tok-123"), std::string::npos) << log;
}

// Every gRPC code, row by row: the element fails with it, the stub's result, the exception
// record and the failure check agree on the mapped status.
TEST_F(StubTest, GrpcCodesMapToStatuses)
{
    struct Row {
        grpc::StatusCode code;
        kavu_status_t status;
    };
    // The sixteen failure codes of gRPC, 1 to 16. The mapping cannot be reversed:
    // DEADLINE_EXCEEDED and ABORTED both become KAVU_ERR_EAGAIN. A caller that must tell them
    // apart has to read the exception's code, which keeps the gRPC number.
    const Row rows[] = {
        {grpc::StatusCode::CANCELLED, KAVU_ERR_IPC_FAILED},
        {grpc::StatusCode::UNKNOWN, KAVU_FAIL},
        {grpc::StatusCode::INVALID_ARGUMENT, KAVU_ERR_BAD_REQUEST},
        {grpc::StatusCode::DEADLINE_EXCEEDED, KAVU_ERR_EAGAIN},
        {grpc::StatusCode::NOT_FOUND, KAVU_ERR_NO_DATA},
        {grpc::StatusCode::ALREADY_EXISTS, KAVU_ERR_DUPLICATE},
        {grpc::StatusCode::PERMISSION_DENIED, KAVU_ERR_AAA_NO_AUTHOR_DATA},
        {grpc::StatusCode::RESOURCE_EXHAUSTED, KAVU_ERR_RESOURCE_BUSY},
        {grpc::StatusCode::FAILED_PRECONDITION, KAVU_ERR_SERVICE_DISABLED},
        {grpc::StatusCode::ABORTED, KAVU_ERR_EAGAIN},
        {grpc::StatusCode::OUT_OF_RANGE, KAVU_ERR_EXCEEDS_RANGE},
        {grpc::StatusCode::UNIMPLEMENTED, KAVU_ERR_NOT_SUPPORTED},
        {grpc::StatusCode::INTERNAL, KAVU_ERR_SYSTEM},
        {grpc::StatusCode::UNAVAILABLE, KAVU_ERR_CONNECT_FAIL},
        {grpc::StatusCode::DATA_LOSS, KAVU_ERR_INCONSISTENCY},
        {grpc::StatusCode::UNAUTHENTICATED, KAVU_ERR_AUTHEN_FAIL},
    };
    // Code 0 is checked apart from the table because it is success, and the loop below needs codes
    // the element can fail with.
    EXPECT_EQ(kavu_util_pl_grpc_code_to_status(0), KAVU_OK);
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.code));
        EXPECT_EQ(kavu_util_pl_grpc_code_to_status(row.code), row.status);
        // The number makes each row's text different, so an exception or last error left over from
        // the row before cannot pass for this one's.
        const std::string message = "scripted failure " + std::to_string(static_cast<int>(row.code));
        element_.fail(grpc::Status(row.code, message));
        RequestRecords request;
        const CallResult result = call_with(request);
        EXPECT_EQ(result.result, row.status);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.answer, nullptr);
        ASSERT_NE(result.exception, nullptr);
        EXPECT_EQ(result.exception->code, static_cast<int32_t>(row.code));
        EXPECT_STREQ(result.exception->text, message.c_str());
        // The exception carries both numbers: code is gRPC's own, context is the mapped status.
        // The context is what kavu_util_pl_ipc_failed prefers when it works out the status.
        EXPECT_EQ(result.exception->context, row.status);
        EXPECT_STREQ(kavu_util_pl_ipc_last_error(), message.c_str());
    }
    // 17 is the first number past gRPC's last code, and -1 is what the stub puts in exceptions for
    // refusals of its own. Numbers outside the table must still come out as a failure, never as
    // KAVU_OK.
    for (const int32_t unknown : {-1, 17, 100, INT32_MAX}) {
        EXPECT_EQ(kavu_util_pl_grpc_code_to_status(unknown), KAVU_ERR_IPC_FAILED) << unknown;
    }
}

// Success needs both a zero result and no exception. An exception's context wins over the result
// if it is a failure status; with 9999, which is none, the result is used. A result that is no
// status either, such as -7 or KAVU_ERR_MAX, becomes KAVU_ERR_IPC_FAILED.
TEST(IpcFailed, ResultAndExceptionToStatus)
{
    // One record serves all rows; context is the field that changes between them, and the others
    // stay zero.
    ExceptionIDL_ exception{};
    struct Row {
        int32_t result;
        bool with_exception;
        int32_t context;
        kavu_status_t status;
    };
    const Row rows[] = {
        {0, false, 0, KAVU_OK},
        {0, true, 0, KAVU_ERR_IPC_FAILED},  // an exception without a status
        {0, true, KAVU_ERR_NO_DATA, KAVU_ERR_NO_DATA},
        {KAVU_ERR_NOT_CONNECTED, false, 0, KAVU_ERR_NOT_CONNECTED},
        {KAVU_ERR_BAD_ARGUMENT, true, KAVU_ERR_EAGAIN, KAVU_ERR_EAGAIN},  // the exception's status wins
        {KAVU_ERR_BAD_ARGUMENT, true, 9999, KAVU_ERR_BAD_ARGUMENT},
        {-7, false, 0, KAVU_ERR_IPC_FAILED},
        {KAVU_ERR_MAX, false, 0, KAVU_ERR_IPC_FAILED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.result << " " << row.with_exception << " " << row.context);
        exception.context = row.context;
        EXPECT_EQ(kavu_util_pl_ipc_failed(row.result, row.with_exception ? &exception : nullptr, "t"),
                  row.status);
    }
    EXPECT_EQ(kavu_util_pl_ipc_failed(KAVU_ERR_SYSTEM, nullptr, nullptr),
              KAVU_ERR_SYSTEM);  // null func is fine
}

// Malformed answers are refused with KAVU_ERR_INCONSISTENCY and a text naming the field.
TEST_F(StubTest, RefusesMalformedAnswers)
{
    using Reply = wire::TraceResponse;
    // One way to damage an answer that is otherwise accepted. The requested profile is used both
    // to build the answer and to ask for it, spoil makes the change, and text is the complete
    // message expected, not a part of it.
    struct Case {
        const char *what;
        int requested;
        std::function<void(Reply &)> spoil;
        const char *text;
    };
    auto hop = [](Reply &r, int i) { return r.mutable_hops(i); };
    // The limit depends on the field's sign. Counts and indexes are refused at 256 or 65536, while
    // 128 and 32768 pass and turn negative in the record (see AcceptsCompleteAnswers).
    // Enumerations are signed: 129 and -129 are already too much for 8 bits, and protocol 40000
    // for 16. Hop numbers in the texts count from 0, so hops[1] is the second hop.
    const Case cases[] = {
        {"8 bits above", 1, [](Reply &r) { r.set_route_index(256); },
         "answer.route_index: 256 does not fit in 8 bits"},
        {"8-bit enumeration above", 1,
         [](Reply &r) { r.set_route_status(static_cast<wire::RouteStatus>(129)); },
         "answer.route_status: 129 does not fit in 8 bits"},
        {"8-bit enumeration below", 1,
         [](Reply &r) { r.set_traceroute_status(static_cast<wire::TracerouteStatus>(-129)); },
         "answer.traceroute_status: -129 does not fit in 8 bits"},
        {"16 bits hop field", 1, [&](Reply &r) { hop(r, 1)->set_index(65536); },
         "answer.hops[1].index: 65536 does not fit in 16 bits"},
        {"16 bits round trip", 1, [&](Reply &r) { hop(r, 0)->set_rtt_ms(65536); },
         "answer.hops[0].rtt_ms: 65536 does not fit in 16 bits"},
        {"8 bits in a profile", 1, [&](Reply &r) { hop(r, 0)->mutable_cpu()->set_one_minute_percent(256); },
         "answer.hops[0].cpu.one_minute_percent: 256 does not fit in 8 bits"},
        {"port beyond 16 bits", 4, [&](Reply &r) { hop(r, 1)->mutable_perfmon()->set_source_port(65536); },
         "answer.hops[1].perfmon.source_port: 65536 does not fit in 16 bits"},
        {"protocol beyond 16 bits", 4,
         [&](Reply &r) { hop(r, 0)->mutable_perfmon()->set_protocol(static_cast<wire::IpProtocol>(40000)); },
         "answer.hops[0].perfmon.protocol: 40000 does not fit in 16 bits"},
        {"8-bit profile type", 1,
         [&](Reply &r) { hop(r, 0)->set_profile_type(static_cast<wire::ProfileType>(-200)); },
         "answer.hops[0].profile_type: -200 does not fit in 8 bits"},
        {"zero byte in a text", 1, [&](Reply &r) { hop(r, 1)->set_hostname(std::string("ho\0p", 4)); },
         "answer.hops[1].hostname: text holds a zero byte"},
        {"zero byte in an address", 1,
         [&](Reply &r) {
             // The length is given because a string built from the literal alone would end at the
             // zero byte: eight characters of address, the zero and the x make 10.
             hop(r, 0)->mutable_echo()->mutable_reachability_address()->set_address(
                 std::string("10.0.0.1\0x", 10));
         },
         "answer.hops[0].echo.reachability_address.address: address text holds a zero byte"},
        {"empty answer", 1, [](Reply &r) { r.Clear(); }, "answer is empty"},
        {"no host name", 1, [&](Reply &r) { hop(r, 1)->clear_hostname(); }, "answer.hops[1] has no hostname"},
        {"no echo", 0, [&](Reply &r) { hop(r, 1)->clear_echo(); }, "answer.hops[1] has no echo"},
        {"no CPU profile", 1, [&](Reply &r) { hop(r, 1)->clear_cpu(); },
         "answer.hops[1] has no cpu, the requested profile"},
        {"no interface profile", 2, [&](Reply &r) { hop(r, 0)->clear_interface(); },
         "answer.hops[0] has no interface, the requested profile"},
        {"no memory profile", 3, [&](Reply &r) { hop(r, 0)->clear_memory(); },
         "answer.hops[0] has no memory, the requested profile"},
        {"no perfmon profile", 4, [&](Reply &r) { hop(r, 0)->clear_perfmon(); },
         "answer.hops[0] has no perfmon, the requested profile"},
        {"another profile than asked", 1,
         [&](Reply &r) { *hop(r, 0)->mutable_memory() = make_hop(1, 3).memory(); },
         "answer.hops[0] has no cpu, the requested profile"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Path-trace hops with status OK: hops that measured, so that the measurement is due.
        Reply reply = make_reply(2, c.requested);
        for (int i = 0; i < 2; ++i) {
            hop(reply, i)->set_node_type(wire::NODE_TYPE_PATHTRACE);
            hop(reply, i)->set_status(wire::NODE_STATUS_OK);
        }
        // Runs after the loop so that the case has the last word. The "empty answer" case clears
        // the hops, and the loop's access to them by index would then be out of range.
        c.spoil(reply);
        element_.answer(reply);
        RequestRecords request(static_cast<int8_t>(c.requested));
        const CallResult result = call_with(request);
        EXPECT_EQ(result.result, KAVU_ERR_INCONSISTENCY);
        EXPECT_EQ(result.status, KAVU_ERR_INCONSISTENCY);
        EXPECT_EQ(result.answer, nullptr);
        ASSERT_NE(result.exception, nullptr);
        // -1 is no gRPC code. The call itself succeeded on the wire, and the refusal comes from
        // the stub's check of the answer.
        EXPECT_EQ(result.exception->code, -1);
        EXPECT_EQ(result.exception->context, KAVU_ERR_INCONSISTENCY);
        EXPECT_STREQ(result.exception->text, c.text);
    }
}

// Answers that are complete are accepted: edge widths, an empty list, null entries, a hop
// without the profile that was not asked for, and scalars left absent.
TEST_F(StubTest, AcceptsCompleteAnswers)
{
    using Reply = wire::TraceResponse;
    {
        Reply reply = make_reply(1, 1);
        reply.set_route_index(128);  // the 8 bits of -128
        reply.set_nodes_errored(127);
        // The lowest 64-bit value shows that the time is carried at full width and with its sign,
        // unlike the narrowed fields above.
        reply.set_collection_time(INT64_MIN);
        auto *hop = reply.mutable_hops(0);
        hop->set_index(32768);  // the 16 bits of -32768
        hop->set_rtt_ms(32767);
        element_.answer(reply);
        RequestRecords request(1);
        const CallResult result = call_with(request);
        ASSERT_EQ(result.status, KAVU_OK) << kavu_util_pl_ipc_last_error();
        EXPECT_EQ(result.answer->route_index, -128);
        EXPECT_EQ(result.answer->nodes_errored, 127);
        EXPECT_EQ(result.answer->collection_timestamp, INT64_MIN);
        EXPECT_EQ(result.answer->node_list->list__[0]->node_index, -32768);
        EXPECT_EQ(result.answer->node_list->list__[0]->rtt, 32767);
        // A successful call leaves an empty error text, so a text read after a call does not stem
        // from an earlier failure.
        EXPECT_STREQ(kavu_util_pl_ipc_last_error(), "");
    }
    {
        element_.answer(make_reply(0, 2));  // empty list: no hops
        RequestRecords request(2);
        const CallResult result = call_with(request);
        ASSERT_EQ(result.status, KAVU_OK);
        // An answer without hops still has a list record, with length 0; the list pointer itself
        // is not null.
        ASSERT_NE(result.answer->node_list, nullptr);
        EXPECT_EQ(len_list_PathTraceNodeIDL_(result.answer->node_list), 0u);
    }
    {
        Reply reply = make_reply(3, 3);
        reply.mutable_hops(1)->Clear();  // a hop with no field set: a null entry
        element_.answer(reply);
        RequestRecords request(3);
        const CallResult result = call_with(request);
        ASSERT_EQ(result.status, KAVU_OK);
        ASSERT_EQ(len_list_PathTraceNodeIDL_(result.answer->node_list), 3u);
        EXPECT_STREQ(get_list_PathTraceNodeIDL_(result.answer->node_list, 0)->hostname, "hop1");
        // The silent hop keeps its place: the third hop stays at index 2 instead of moving up.
        // Code that walks the list has to check each entry for null before reading it.
        EXPECT_EQ(get_list_PathTraceNodeIDL_(result.answer->node_list, 1), nullptr);
        EXPECT_STREQ(get_list_PathTraceNodeIDL_(result.answer->node_list, 2)->hostname, "hop3");
    }
    {
        Reply reply = make_reply(1, 0);  // an echo request needs no further profile record
        reply.clear_route_status();
        element_.answer(reply);
        RequestRecords request(0);
        const CallResult result = call_with(request);
        ASSERT_EQ(result.status, KAVU_OK);
        EXPECT_EQ(result.answer->route_status, 0);
        // The value 0 alone cannot tell an absent field from one sent as 0; the flag is what makes
        // the difference.
        EXPECT_EQ(result.answer->isset__[0] & 0x4, 0);  // absent on the wire, flag clear
        EXPECT_EQ(result.answer->node_list->list__[0]->Profiles->CPUProfile, nullptr);
    }
}

// A hop that measured nothing (a plain traceroute hop, or one whose status is not OK) may leave
// the measurement out; its records then hold a zero record of the requested profile, as
// execution reads one from every hop. A hop that measured keeps its own.
TEST_F(StubTest, HopsWithoutDataGetZeroRecordsOfTheRequestedProfile)
{
    // Starts at 1 because an echo request (0) needs no further profile record, so there is nothing
    // to fill in for it.
    for (int profile = 1; profile <= 4; ++profile) {
        SCOPED_TRACE(profile);
        wire::TraceResponse reply = make_reply(3, profile);
        // The first two hops lack their measurement for one reason each. This one is a plain
        // traceroute hop with status OK, the next a path-trace hop with a failed status, so each
        // condition is shown to be enough alone.
        wire::Hop *traceroute = reply.mutable_hops(0);
        traceroute->set_node_type(wire::NODE_TYPE_TRACEROUTE);
        traceroute->set_status(wire::NODE_STATUS_OK);
        // Clears the oneof as a whole, so the same line serves whichever profile the round is
        // about.
        traceroute->clear_measurement();
        wire::Hop *failed = reply.mutable_hops(1);
        failed->set_node_type(wire::NODE_TYPE_PATHTRACE);
        failed->set_status(wire::NODE_STATUS_SYSTEM_RESP_NULL_PTR);
        failed->clear_measurement();
        element_.answer(reply);
        RequestRecords request(static_cast<int8_t>(profile));
        const CallResult result = call_with(request);
        ASSERT_EQ(result.status, KAVU_OK) << kavu_util_pl_ipc_last_error();
        for (uint32_t i = 0; i < 3; ++i) {
            const PathTraceProfilesIDL p = get_list_PathTraceNodeIDL_(result.answer->node_list, i)->Profiles;
            const int64_t stamp = i < 2 ? 0 : 1700000003;  // make_hop: 1700000000 + hop number
            switch (profile) {
                case 1:
                    ASSERT_NE(p->CPUProfile, nullptr);
                    EXPECT_EQ(p->CPUProfile->collection_timestamp, stamp);
                    EXPECT_EQ(p->CPUProfile->one_min_cpu_util, i < 2 ? 0 : 13);
                    break;
                case 2:
                    ASSERT_NE(p->IntfProfile, nullptr);
                    EXPECT_EQ(p->IntfProfile->collection_timestamp, stamp);
                    EXPECT_EQ(p->IntfProfile->octet_input_ingress, i < 2 ? 0 : 3000);
                    break;
                case 3:
                    ASSERT_NE(p->MemProfile, nullptr);
                    EXPECT_EQ(p->MemProfile->collection_timestamp, stamp);
                    break;
                default:
                    ASSERT_NE(p->PerfMonProfile, nullptr);
                    EXPECT_EQ(p->PerfMonProfile->collection_timestamp, stamp);
                    // Even in a zero record the forwarding status is an empty text and not null,
                    // so it can be read as a string.
                    ASSERT_NE(p->PerfMonProfile->route_fwd_status, nullptr);
                    EXPECT_STREQ(p->PerfMonProfile->route_fwd_status, i < 2 ? "" : "Forwarded");
                    break;
            }
        }
    }
}

// A hanging element: the call ends at the request's timeout plus the margin.
TEST_F(StubTest, HangingElementEndsAtTheDeadline)
{
    kavu_element_options_t options = default_options();
    // With the request's timeout of 1 s, this margin makes a deadline of 1.3 s, which the window
    // of 900 to 1500 ms at the end is set around.
    options.call_margin_ms = 300;
    open(options);
    element_.hang();
    RequestRecords request(0, 1);  // 1 s
    const auto start = std::chrono::steady_clock::now();
    const CallResult result = call_with(request);
    // Far above the 1.3 s deadline, to allow for a slow machine; it shows that the call ends, not
    // how exactly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(result.result, KAVU_ERR_EAGAIN);
    EXPECT_EQ(result.status, KAVU_ERR_EAGAIN);
    ASSERT_NE(result.exception, nullptr);
    EXPECT_EQ(result.exception->code, static_cast<int32_t>(grpc::StatusCode::DEADLINE_EXCEEDED));
    EXPECT_NE(std::string(result.exception->text), "");
    const auto received = element_.last_call();
    ASSERT_TRUE(received.has_value());
    EXPECT_GT(received->deadline_left, 900ms);  // 1 s + 300 ms, as sent (rounded up by gRPC)
    EXPECT_LT(received->deadline_left, 1500ms);
}

// A disconnect cancels calls in flight: they return at once, not at their deadline.
TEST_F(StubTest, DisconnectEndsCallsInFlight)
{
    element_.hang();
    CallResult result;
    // The call's 60 s timeout is far longer than the disconnect should take, so a call that
    // returned only at its deadline would stand out. The thread releases its own records, and
    // afterwards the test reads just the result code and none of the pointers in result.
    std::thread caller([&] {
        RequestRecords request(0, 60);
        result = call_with(request);
        kavu_util_pl_ipc_release_thread_records();
    });
    // Without this wait the disconnect could come before the call has reached the element, and no
    // call would be in flight.
    ASSERT_TRUE(element_.wait_for_calls(1, 10s));
    EXPECT_EQ(kavu_network_element_disconnect(session_->get()), KAVU_OK);
    // The join must come before result is read: the other thread writes it without a lock.
    caller.join();
    // The status tells a disconnect from an ordinary cancellation, since gRPC's CANCELLED maps to
    // KAVU_ERR_IPC_FAILED.
    EXPECT_EQ(result.result, KAVU_ERR_NOT_CONNECTED);
}

TEST_F(StubTest, AnswerLargerThanTheSessionAcceptsIsRefused)
{
    kavu_element_options_t options = default_options();
    // Forty hops share these 1024 bytes, about 25 each, which is too little for a host name, an
    // echo and a monitor record.
    options.max_receive_bytes = 1024;
    open(options);
    element_.answer(make_reply(40, 4));
    RequestRecords request(4);
    const CallResult result = call_with(request);
    EXPECT_EQ(result.status, KAVU_ERR_RESOURCE_BUSY);
    ASSERT_NE(result.exception, nullptr);
    // Here the exception has a gRPC code and not -1: the size limit is applied by gRPC, before the
    // stub has an answer to check.
    EXPECT_EQ(result.exception->code, static_cast<int32_t>(grpc::StatusCode::RESOURCE_EXHAUSTED));
}

TEST_F(StubTest, RefusesBadArguments)
{
    RequestRecords request;
    PathTraceGraphIDL answer = nullptr;
    ExceptionIDL exception = nullptr;
    network_element_t *element = session_->get();
    EXPECT_EQ(PathTrace_executeRequestIDL(&element->apifd, 1, request.get(), nullptr, &exception),
              KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(PathTrace_executeRequestIDL(&element->apifd, 1, request.get(), &answer, nullptr),
              KAVU_ERR_BAD_ARGUMENT);
    // The pointer just has to be something other than null. The stub refuses the call instead of
    // overwriting a record the caller might still hold.
    PathTraceGraphIDL stale = reinterpret_cast<PathTraceGraphIDL>(&answer);  // not null on entry
    EXPECT_EQ(PathTrace_executeRequestIDL(&element->apifd, 1, request.get(), &stale, &exception),
              KAVU_ERR_BAD_ARGUMENT);
    // When one of the two output arguments is unusable, the refusal is told by the return value
    // alone. The missing request below, with both outputs in order, does produce an exception.
    EXPECT_EQ(exception, nullptr);

    EXPECT_EQ(PathTrace_executeRequestIDL(&element->apifd, 1, nullptr, &answer, &exception),
              KAVU_ERR_BAD_ARGUMENT);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->code, -1);

    kavu_api_channel_t no_session{nullptr};
    // The answer has to be null on entry; both are cleared so that the refusal below is about the
    // missing session and nothing else.
    answer = nullptr;
    exception = nullptr;
    EXPECT_EQ(PathTrace_executeRequestIDL(&no_session, 1, request.get(), &answer, &exception),
              KAVU_ERR_NOT_CONNECTED);
    EXPECT_EQ(kavu_util_pl_ipc_failed(KAVU_ERR_NOT_CONNECTED, exception, "t"), KAVU_ERR_NOT_CONNECTED);
    // Each refusal above happened before anything was sent.
    EXPECT_EQ(element_.call_count(), 0);
}

// Every allocation of a call may fail, each in turn: the call then reports
// KAVU_ERR_MEM_FAIL, hands out no answer, and nothing leaks (LeakSanitizer checks at exit).
TEST_F(StubTest, AllocationFailures)
{
    element_.answer(make_reply(3, 4));
    kavu_alloc_fail_reset();
    // The loop has no bound of its own. If a call makes five allocations, rounds 1 to 5 fail one
    // each; in round 6 nothing is left to fail, the call succeeds and the loop ends.
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        // Built anew each round because a call clears the request's address records, and before
        // the failure is armed so that its own allocations do not count.
        RequestRecords request(4);
        ASSERT_TRUE(request.ok());
        kavu_alloc_fail_at(nth, 0);
        const CallResult result = call_with(request);
        // Read before the reset, and the reset comes before the expectations, so no later
        // allocation of the test can be made to fail.
        const bool injected = kavu_alloc_failures() > 0;
        kavu_alloc_fail_reset();
        if (!injected) {
            EXPECT_EQ(result.status, KAVU_OK);
            break;
        }
        EXPECT_EQ(result.status, KAVU_ERR_MEM_FAIL);
        EXPECT_EQ(result.answer, nullptr);
    }
}

// Eight threads share one session; each gets the answer to its own request.
TEST_F(StubTest, ConcurrentCallersShareOneSession)
{
    // Calls overlap here, so the handler builds its reply from the request alone and shares no
    // state between them.
    element_.handle([](const wire::TraceRequest &call, wire::TraceResponse *reply) {
        *reply = make_reply(2, 1);
        // The marks are 1 to 8: never 0, which an absent count would give, and small enough for
        // the record's 8 bits.
        reply->set_nodes_successful(call.timeout_seconds());  // echo the caller's mark
        return grpc::Status::OK;
    });
    constexpr int kThreads = 8;
    constexpr int kCalls = 25;
    // One slot for each thread, written by that thread and read after the joins, so no lock is
    // needed. The threads count good answers, and the main thread does the checking.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads already run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                RequestRecords request(1, static_cast<int16_t>(t + 1));
                const CallResult result = call_with(request);
                if (result.status == KAVU_OK && result.answer->nodes_successful == t + 1 &&
                    len_list_PathTraceNodeIDL_(result.answer->node_list) == 2) {
                    ++good[t];
                }
            }
            // The thread's last answer is left for the thread's exit to release.
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(good[t], kCalls) << "thread " << t;
    }
    // Eight threads with 25 calls each make 200: no call was dropped, and none was sent twice.
    EXPECT_EQ(element_.call_count(), kThreads * kCalls);
}

TEST(AddressConversion, DottedTextWithItsZeroByte)
{
    struct Row {
        sa_family_t family;
        const char *address;
        kavu_status_t status;
        const char *text;
    };
    // AF_UNSPEC is taken as IPv4, while other families are refused even though the address bytes
    // are good.
    const Row rows[] = {
        {AF_INET, "192.168.1.10", KAVU_OK, "192.168.1.10"},
        {AF_INET, "0.0.0.0", KAVU_OK, "0.0.0.0"},
        {AF_INET, "255.255.255.255", KAVU_OK, "255.255.255.255"},
        {AF_UNSPEC, "10.1.2.3", KAVU_OK, "10.1.2.3"},
        {AF_INET6, "10.1.2.3", KAVU_ERR_BAD_ARGUMENT, nullptr},
        {AF_UNIX, "10.1.2.3", KAVU_ERR_BAD_ARGUMENT, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.address);
        sockaddr_in in = ipv4(row.address, 80);
        // Changed after the address is built, so that rows with the same text differ in the family
        // alone.
        in.sin_family = row.family;
        NetworkAddressIDL record = nullptr;
        ASSERT_EQ(kavu_util_pl_sockaddr_to_addridl(reinterpret_cast<sockaddr *>(&in), &record), row.status);
        if (row.status != KAVU_OK) {
            EXPECT_EQ(record, nullptr);
            continue;
        }
        ASSERT_NE(record, nullptr);
        const size_t length = std::strlen(row.text);
        ASSERT_EQ(len_list_byte_(record->addr), length + 1);
        EXPECT_EQ(std::memcmp(list_list_byte_(record->addr), row.text, length + 1), 0);
    }
    NetworkAddressIDL record = nullptr;
    const sockaddr_in in = ipv4("1.2.3.4", 0);
    EXPECT_EQ(kavu_util_pl_sockaddr_to_addridl(nullptr, &record), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_util_pl_sockaddr_to_addridl(reinterpret_cast<const sockaddr *>(&in), nullptr),
              KAVU_ERR_BAD_ARGUMENT);
    kavu_alloc_fail_at(1, 1);
    EXPECT_EQ(kavu_util_pl_sockaddr_to_addridl(reinterpret_cast<const sockaddr *>(&in), &record),
              KAVU_ERR_MEM_FAIL);
    kavu_alloc_fail_reset();
    // A failed conversion leaves the output null, so the caller has nothing to release.
    EXPECT_EQ(record, nullptr);

    // The layer keeps only the last few of a thread's address records, however many it makes.
    for (int i = 0; i < 100; ++i) {
        // Each round overwrites the pointer without freeing the record, because the layer owns it.
        // A caller must not keep an early record across many later conversions.
        ASSERT_EQ(kavu_util_pl_sockaddr_to_addridl(reinterpret_cast<const sockaddr *>(&in), &record),
                  KAVU_OK);
    }
    // This test has no fixture and therefore no TearDown, so it releases the thread's records
    // itself.
    kavu_util_pl_ipc_release_thread_records();
}

}  // namespace
}  // namespace kavu::test
