// Element sessions: targets, the clear-text credentials rule, connect timeout, state that
// follows the channel, disconnect and destroy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "scripted_element.hpp"
#include "transport_helpers.hpp"

namespace kavu::test {
namespace {

using namespace std::chrono_literals;

// A loopback port that nothing listens on (bound, read back, closed).
int dead_port()
{
    // SOCK_STREAM without a listen call: the address is reserved only to learn a port number, and
    // a later TCP connect to it is refused because nobody accepts there.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in = ipv4("127.0.0.1", 0);
    socklen_t size = sizeof in;
    bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof in);
    // Binding to port 0 lets the kernel choose a free port; this call overwrites the zero in the
    // structure with the chosen number, which sits there in network byte order, hence ntohs below.
    getsockname(fd, reinterpret_cast<sockaddr *>(&in), &size);
    close(fd);
    return ntohs(in.sin_port);
}

TEST(ElementOptions, InitSetsTheDefaults)
{
    kavu_element_options_t options;
    // A non-zero fill makes a field that init leaves alone show up: it would read as 0x5a bytes,
    // not as the zero or null expected below.
    std::memset(&options, 0x5a, sizeof options);
    kavu_element_options_init(&options);
    EXPECT_EQ(options.struct_size, sizeof options);
    EXPECT_EQ(options.connect_timeout_ms, 5000u);
    EXPECT_EQ(options.call_margin_ms, 5000u);
    // 4u << 20 is 4 * 1048576 = 4194304 bytes, or 4 MiB.
    EXPECT_EQ(options.max_receive_bytes, 4u << 20);
    EXPECT_EQ(options.tls, 0);
    EXPECT_EQ(options.tls_insecure_skip_verify, 0);
    EXPECT_EQ(options.user, nullptr);
    EXPECT_EQ(options.password, nullptr);
    EXPECT_EQ(options.token, nullptr);
    EXPECT_EQ(options.tls_ca_file, nullptr);
    kavu_element_options_init(nullptr);  // no crash
}

// Targets: accepted ones open a session (without waiting for the channel) that remembers
// the target; malformed ones are refused with a reason.
TEST(ElementConnect, ParsesTargets)
{
    struct Case {
        std::string target;
        kavu_status_t status;
        const char *reason;  // part of the error string when refused
    };
    // sun_path holds 108 bytes: a path of 107 leaves room for its zero byte, 108 does not.
    const std::string longest = "/tmp/" + std::string(sizeof(sockaddr_un::sun_path) - 1 - 5, 'p');
    // The longest path is 5 characters of "/tmp/" plus 108 - 1 - 5 = 102 times 'p', 107 in all;
    // one more 'p' makes 108 and is refused. Both spellings of the prefix have the same limit, so
    // the prefix does not count towards the length. Port rows cover both ends of the range (0 and
    // 65536 refused, 1 and 65535 accepted) and spellings such as "+80" and "000080", which are
    // refused although a lenient number parser would read 80.
    const Case cases[] = {
        {"unix:" + longest, KAVU_OK, ""},
        {"unix://" + longest, KAVU_OK, ""},
        {"unix:" + longest + "p", KAVU_ERR_BAD_ARGUMENT, "too long"},
        {"unix://" + longest + "p", KAVU_ERR_BAD_ARGUMENT, "too long"},
        {"unix:/tmp/kavu\x1b[31m.sock", KAVU_ERR_BAD_ARGUMENT, "control character"},
        {"unix:/tmp/kavu\tx.sock", KAVU_ERR_BAD_ARGUMENT, "control character"},
        {"unix:/tmp/kavu\nx.sock", KAVU_ERR_BAD_ARGUMENT, "control character"},
        {"unix:/tmp/kavu\x7f.sock", KAVU_ERR_BAD_ARGUMENT, "control character"},
        {"127.0.0.1:50051", KAVU_OK, ""},
        {"[::1]:50051", KAVU_OK, ""},
        {"[fe80::1%lo]:830", KAVU_OK, ""},
        {"localhost:1", KAVU_OK, ""},
        {"element-7.invalid:65535", KAVU_OK, ""},
        {"unix:/tmp/kavu-no-such.sock", KAVU_OK, ""},
        {"unix:///tmp/kavu-no-such.sock", KAVU_OK, ""},
        {"", KAVU_ERR_BAD_ARGUMENT, "expected HOST:PORT"},
        {"127.0.0.1", KAVU_ERR_BAD_ARGUMENT, "expected HOST:PORT"},
        {"127.0.0.1:", KAVU_ERR_BAD_ARGUMENT, "port"},
        {":80", KAVU_ERR_BAD_ARGUMENT, "empty host"},
        {"127.0.0.1:0", KAVU_ERR_BAD_ARGUMENT, "port"},
        {"127.0.0.1:65536", KAVU_ERR_BAD_ARGUMENT, "port"},
        {"127.0.0.1:+80", KAVU_ERR_BAD_ARGUMENT, "port"},
        {"127.0.0.1:8o", KAVU_ERR_BAD_ARGUMENT, "port"},
        {"127.0.0.1:000080", KAVU_ERR_BAD_ARGUMENT, "port"},
        {"::1:80", KAVU_ERR_BAD_ARGUMENT, "brackets"},
        {"[::1]80", KAVU_ERR_BAD_ARGUMENT, "[V6ADDR]:PORT"},
        {"[::1", KAVU_ERR_BAD_ARGUMENT, "[V6ADDR]:PORT"},
        {"[zz::1]:80", KAVU_ERR_BAD_ARGUMENT, "IPv6"},
        {"[10.0.0.1]:80", KAVU_ERR_BAD_ARGUMENT, "IPv6"},
        {"unix:", KAVU_ERR_BAD_ARGUMENT, "unix"},
        {"unix://host/tmp/x.sock", KAVU_ERR_BAD_ARGUMENT, "unix"},
        {"dns:///element:80", KAVU_ERR_BAD_ARGUMENT, "brackets"},
        {"element name:80", KAVU_ERR_BAD_ARGUMENT, "host"},
        {"a/b:80", KAVU_ERR_BAD_ARGUMENT, "host"},
        {"-element:80", KAVU_ERR_BAD_ARGUMENT, "host"},
    };
    // A connect timeout of 0 makes connect return without waiting, so the accepted rows need no
    // element listening at their addresses.
    const kavu_element_options_t options = default_options(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        // The error text and code outlast a call, so they are cleared for each row; otherwise the
        // text of an earlier refusal could satisfy the checks of this one.
        kavu_pl_clear_dynamic_errstr();
        Session session(c.target, options);
        // This has to be an ASSERT: for a null session get_target returns null, and the accepted
        // branch below compares its result with a std::string. A mismatch therefore ends the whole
        // test, and the remaining rows do not run.
        ASSERT_EQ(session.status(), c.status);
        if (c.status == KAVU_OK) {
            // The target comes back exactly as given, with its "unix:" prefix or brackets, not in
            // a normalised form.
            EXPECT_EQ(kavu_network_element_get_target(session.get()), c.target);
            // Only "not disconnected" can be expected here: whether the channel is still
            // connecting or already up depends on what happens to listen at that address on the
            // machine.
            EXPECT_NE(kavu_network_element_get_state(session.get()), KAVU_STATE_DISCONNECTED);
        } else {
            EXPECT_EQ(session.get(), nullptr);
            // rfind with start position 0 can match only at the very beginning, so a result of 0
            // means that the text starts with this prefix.
            EXPECT_EQ(error_text_or("").rfind("malformed target: ", 0), 0u) << error_text_or("");
            EXPECT_NE(error_text_or("").find(c.reason), std::string::npos) << error_text_or("");
            EXPECT_EQ(kavu_pl_get_dynamic_errcode(), KAVU_ERR_BAD_ARGUMENT);
        }
    }
}

// Refused connects must leave the caller's handle null, and the functions that take a session must
// answer a null one with a defined value or status instead of dereferencing it.
TEST(ElementConnect, RefusesBadArguments)
{
    network_element_t *element = nullptr;
    kavu_element_options_t options = default_options(0);
    EXPECT_EQ(kavu_network_element_connect(nullptr, &options, &element), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(error_text_or(""), "Null target argument");
    EXPECT_EQ(kavu_network_element_connect("127.0.0.1:1", &options, nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(error_text_or(""), "Null element argument");
    options.struct_size = 0;  // not set up by kavu_element_options_init
    EXPECT_EQ(kavu_network_element_connect("127.0.0.1:1", &options, &element), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_NE(error_text_or("").find("kavu_element_options_init"), std::string::npos);
    // One check covers the refused connects above: the handle began as null and none of them may
    // have stored a session in it.
    EXPECT_EQ(element, nullptr);

    EXPECT_EQ(kavu_network_element_get_state(nullptr), KAVU_STATE_DISCONNECTED);
    EXPECT_EQ(kavu_network_element_get_target(nullptr), nullptr);
    EXPECT_EQ(kavu_network_element_disconnect(nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_network_element_destroy(nullptr), KAVU_ERR_BAD_ARGUMENT);
    // Unlike the line before, the pointer is valid here but the handle it points to is null; both
    // count as bad arguments.
    EXPECT_EQ(kavu_network_element_destroy(&element), KAVU_ERR_BAD_ARGUMENT);
}

// Credentials travel in clear text only to loopback or unix-socket targets; otherwise TLS is
// required. Ill-formed credential sets are refused too.
TEST(ElementConnect, CredentialsRule)
{
    struct Case {
        const char *target;
        bool tls;
        const char *user;
        const char *password;
        const char *token;
        kavu_status_t status;
    };
    const Case cases[] = {
        {"10.1.2.3:830", false, "operator", "s3cret", nullptr, KAVU_ERR_BAD_ARGUMENT},
        {"10.1.2.3:830", false, nullptr, nullptr, "tok", KAVU_ERR_BAD_ARGUMENT},
        {"element.invalid:830", false, nullptr, nullptr, "tok", KAVU_ERR_BAD_ARGUMENT},
        {"[::2]:830", false, "operator", "s3cret", nullptr, KAVU_ERR_BAD_ARGUMENT},
        {"128.0.0.1:830", false, "operator", "s3cret", nullptr, KAVU_ERR_BAD_ARGUMENT},
        {"10.1.2.3:830", false, nullptr, nullptr, nullptr, KAVU_OK},
        {"10.1.2.3:830", true, "operator", "s3cret", nullptr, KAVU_OK},
        {"10.1.2.3:830", true, nullptr, nullptr, "tok", KAVU_OK},
        {"127.0.0.1:830", false, "operator", "s3cret", nullptr, KAVU_OK},
        {"127.255.0.9:830", false, nullptr, nullptr, "tok", KAVU_OK},
        {"[::1]:830", false, "operator", "s3cret", nullptr, KAVU_OK},
        {"LocalHost:830", false, "operator", "s3cret", nullptr, KAVU_OK},
        {"unix:/tmp/kavu-no-such.sock", false, "operator", "s3cret", nullptr, KAVU_OK},
        {"127.0.0.1:830", false, "operator", nullptr, nullptr, KAVU_ERR_BAD_ARGUMENT},
        {"127.0.0.1:830", false, nullptr, "s3cret", nullptr, KAVU_ERR_BAD_ARGUMENT},
        {"127.0.0.1:830", false, "operator", "s3cret", "tok", KAVU_ERR_BAD_ARGUMENT},
        {"127.0.0.1:830", false, "operator", "bad\r\nx-other: 1", nullptr, KAVU_ERR_BAD_ARGUMENT},
        {"127.0.0.1:830", false, "", "s3cret", nullptr, KAVU_ERR_BAD_ARGUMENT},
    };
    for (const Case &c : cases) {
        // The trace tells which credentials a row sets, not their values. An empty user is not a
        // null pointer, so that row is still marked " user".
        SCOPED_TRACE(std::string(c.target) + (c.tls ? " tls" : "") + (c.user ? " user" : "") +
                     (c.token ? " token" : ""));
        kavu_element_options_t options = default_options(0);
        options.tls = c.tls;
        options.tls_insecure_skip_verify = c.tls;  // no handshake happens: connect does not wait
        options.user = c.user;
        options.password = c.password;
        options.token = c.token;
        Session session(c.target, options);
        EXPECT_EQ(session.status(), c.status) << error_text_or("");
        if (c.status != KAVU_OK) {
            EXPECT_FALSE(error_text_or("").empty());
        }
    }
}

TEST(ElementConnect, DeadPortIsRefusedAtOnce)
{
    const std::string target = "127.0.0.1:" + std::to_string(dead_port());
    network_element_t *element = nullptr;
    // The 30 s timeout is twice the 15 s limit checked below, so a pass shows that the refusal
    // ended the wait and not the timeout.
    const kavu_element_options_t options = default_options(30000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kavu_network_element_connect(target.c_str(), &options, &element), KAVU_ERR_CONNECT_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // not the 30 s timeout
    // A failed connect hands out no session, so there is nothing to destroy here.
    EXPECT_EQ(element, nullptr);
    EXPECT_EQ(error_text_or(""), "connection refused");
    EXPECT_EQ(kavu_pl_get_dynamic_errcode(), KAVU_ERR_CONNECT_FAIL);
}

TEST(ElementConnect, WithoutWaitingAnUnreachableElementStaysConnecting)
{
    // With a timeout of 0 connect succeeds even though nothing listens on the port; the failure to
    // reach the element shows only in the state.
    Session session("127.0.0.1:" + std::to_string(dead_port()), default_options(0));
    ASSERT_EQ(session.status(), KAVU_OK);
    EXPECT_EQ(kavu_network_element_get_state(session.get()), KAVU_STATE_CONNECTING);
    std::this_thread::sleep_for(300ms);  // a few failed attempts: never up, so never "reconnecting"
    EXPECT_EQ(kavu_network_element_get_state(session.get()), KAVU_STATE_CONNECTING);
}

// Both sessions are open at the same time and to the same target, so their ids must differ for a
// reason other than the address.
TEST(ElementConnect, SessionsGetDistinctIdsAndTags)
{
    ScriptedElement element;
    ASSERT_TRUE(element.start());
    Session a(element.target(), default_options());
    Session b(element.target(), default_options());
    ASSERT_EQ(a.status(), KAVU_OK);
    ASSERT_EQ(b.status(), KAVU_OK);
    EXPECT_EQ(a->base.classId, NETWORK_ELEMENT_CLASS);
    EXPECT_NE(a->base.sessionId, 0u);
    EXPECT_NE(a->base.sessionId, b->base.sessionId);
    // The API entry check accepts the handle when asked for the class that connect stored in it.
    EXPECT_EQ(kavu_util_pl_api_init(a.get(), NETWORK_ELEMENT_CLASS), KAVU_OK);
}

// The state follows the channel: connected once up, reconnecting while the element is away
// after having been up, connected again when it is back, disconnected after disconnect.
TEST(ElementState, FollowsTheChannel)
{
    // Each pass has its own element and session, so the call count checked at the end starts from
    // zero for both kinds of socket.
    for (const bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix socket" : "tcp");
        ScriptedElement element({unix_socket, nullptr});
        ASSERT_TRUE(element.start());

        Session session(element.target(), default_options(0));
        ASSERT_EQ(session.status(), KAVU_OK);
        // Connect did not wait, so the channel may not be up yet; the state has to be polled here,
        // not read once.
        EXPECT_TRUE(wait_for_state(session.get(), KAVU_STATE_CONNECTED, 10s));

        element.stop();
        EXPECT_TRUE(wait_for_state(session.get(), KAVU_STATE_RECONNECTING, 10s));
        // The session keeps its target, so the restarted element must listen on the same address
        // as before for the state to recover.
        ASSERT_TRUE(element.start());
        // gRPC backs off between connection attempts, so coming back can take longer than noticing
        // the loss; the limit is 20 s here against 10 s above.
        EXPECT_TRUE(wait_for_state(session.get(), KAVU_STATE_CONNECTED, 20s));

        RequestRecords request;
        // The recovered channel must carry calls, not just report that it is connected. This is
        // the single call that the count at the end of the pass expects.
        EXPECT_EQ(call(session.get(), request).status, KAVU_OK);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kavu_network_element_disconnect(session.get()), KAVU_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the watcher stops promptly
        EXPECT_EQ(kavu_network_element_get_state(session.get()), KAVU_STATE_DISCONNECTED);
        EXPECT_TRUE(NE_IS_DISCONNECTED(session.get()));
        std::this_thread::sleep_for(100ms);  // nothing writes the state any more
        EXPECT_EQ(kavu_network_element_get_state(session.get()), KAVU_STATE_DISCONNECTED);
        EXPECT_EQ(kavu_network_element_disconnect(session.get()), KAVU_OK);  // again: no effect

        RequestRecords again;
        // After disconnect the call fails both in its direct result and in the status of the
        // reply, and it must not reach the element: the count below stays at 1.
        const CallResult after = call(session.get(), again);
        EXPECT_EQ(after.result, KAVU_ERR_NOT_CONNECTED);
        EXPECT_EQ(after.status, KAVU_ERR_NOT_CONNECTED);
        EXPECT_EQ(element.call_count(), 1);
    }
}

// With a timeout above zero connect returns only once the channel is up, so the state is read
// once, without the polling that a timeout of 0 needs.
TEST(ElementState, ConnectWithTimeoutReturnsConnected)
{
    for (const bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix socket" : "tcp");
        ScriptedElement element({unix_socket, nullptr});
        ASSERT_TRUE(element.start());
        Session session(element.target(), default_options(5000));
        ASSERT_EQ(session.status(), KAVU_OK) << error_text_or("");
        EXPECT_EQ(kavu_network_element_get_state(session.get()), KAVU_STATE_CONNECTED);
    }
}

// The session is held as a plain handle, not in the Session helper, because destroy takes the
// address of the handle and must set it to null.
TEST(ElementDestroy, ReleasesAndClearsTheHandle)
{
    ScriptedElement element;
    ASSERT_TRUE(element.start());
    network_element_t *session = nullptr;
    const kavu_element_options_t options = default_options();
    ASSERT_EQ(kavu_network_element_connect(element.target().c_str(), &options, &session), KAVU_OK);
    EXPECT_EQ(kavu_network_element_destroy(&session), KAVU_OK);  // disconnects on the way
    EXPECT_EQ(session, nullptr);
}

// Every allocation of connect may fail: the status is KAVU_ERR_MEM_FAIL and nothing leaks.
TEST(ElementConnect, AllocationFailures)
{
    ScriptedElement element;
    ASSERT_TRUE(element.start());
    const kavu_element_options_t options = default_options();
    // Pass nth makes the nth allocation fail. The loop has no bound of its own: it ends at the
    // first pass in which connect makes fewer than nth allocations, so that nothing fails. If
    // connect made 12, passes 1 to 12 would each see a failure and pass 13 would end the test.
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        network_element_t *session = nullptr;
        // Armed right before connect, so that the allocations counted are those of connect and not
        // of the setup above.
        kavu_alloc_fail_at(nth, 0);
        const kavu_status_t status =
            kavu_network_element_connect(element.target().c_str(), &options, &session);
        // The failure count is read before the reset, and injection is off again before the checks
        // and the destroy below run.
        const bool injected = kavu_alloc_failures() > 0;
        kavu_alloc_fail_reset();
        // No failure was injected, so connect ran undisturbed: it must succeed, and its session
        // has to be destroyed here.
        if (!injected) {
            EXPECT_EQ(status, KAVU_OK);
            kavu_network_element_destroy(&session);
            break;
        }
        EXPECT_EQ(status, KAVU_ERR_MEM_FAIL);
        // After a failure the handle stays null, so connect itself must have released whatever it
        // had allocated up to that point; the caller has nothing to free.
        EXPECT_EQ(session, nullptr);
    }
}

}  // namespace
}  // namespace kavu::test
