// Sessions spread calls from several threads over a few connections (lanes): each new calling
// thread gets a lane up to the bound, every lane carries the session's TLS and credentials,
// the state follows all lanes, and close cancels calls on every lane and returns without
// waiting for any channel to change.
#include <arpa/inet.h>
#include <dirent.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scripted_element.hpp"
#include "test_certs.hpp"
#include "transport_helpers.hpp"

namespace kavu::test {
namespace {

using namespace std::chrono_literals;

constexpr int kLaneBound = 8;

// Connections that the element (in this process) accepted on its loopback port: this
// process's sockets whose local end is that port and that have a peer. Other processes'
// connections, and the machine's, are not counted.
int accepted_connections(int port)
{
    int accepted = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (const dirent *entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        if (entry->d_name[0] == '.' || fd == dirfd(dir) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            continue;
        }
        sockaddr_storage local{}, remote{};
        socklen_t local_length = sizeof local, remote_length = sizeof remote;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &remote_length) != 0) {
            continue;  // not connected (a listening socket, or not TCP)
        }
        const uint16_t local_port =
            local.ss_family == AF_INET    ? reinterpret_cast<const sockaddr_in &>(local).sin_port
            : local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(local).sin6_port
                                          : 0;
        accepted += local_port == htons(static_cast<uint16_t>(port));
    }
    closedir(dir);
    return accepted;
}

// One call from a thread of its own (a new thread: a new lane until the bound is reached).
CallResult call_from_new_thread(network_element_t *element)
{
    CallResult result;
    std::thread([&] {
        RequestRecords request;
        result = call(element, request);
        kavu_util_pl_ipc_release_thread_records();
    }).join();
    return result;
}

TEST(Lanes, OnePerCallingThreadUpToTheBoundEachWithTlsAndCredentials)
{
    TestCerts certs({"127.0.0.1"});
    ASSERT_TRUE(certs.ok());
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    tls.pem_key_cert_pairs.push_back({certs.server_key_pem(), certs.server_cert_pem()});
    ScriptedElement element({false, grpc::SslServerCredentials(tls)});
    ASSERT_TRUE(element.start());
    kavu_element_options_t options = default_options();
    options.tls_ca_file = certs.ca_file().c_str();
    options.token = "lane-token";
    Session session(element.target(), options);
    ASSERT_EQ(session.status(), KAVU_OK);
    EXPECT_EQ(accepted_connections(element.port()), 1);  // connect opens the first lane only

    // Each new calling thread brings a connection of its own until the bound; the threads
    // after it share the lanes there are. The element tells the connections apart by the
    // calls' peers.
    for (int thread = 1; thread <= kLaneBound + 2; ++thread) {
        SCOPED_TRACE(thread);
        EXPECT_EQ(call_from_new_thread(session.get()).status, KAVU_OK);
        ASSERT_TRUE(element.last_call().has_value());
        EXPECT_EQ(element.last_call()->metadata.find("authorization")->second, "Bearer lane-token");
        EXPECT_EQ(element.connection_count(), std::min(thread, kLaneBound));
    }
    EXPECT_EQ(element.call_count(), kLaneBound + 2);
    EXPECT_EQ(kavu_network_element_get_state(session.get()), KAVU_STATE_CONNECTED);
}

// A thread whose lane is busy with another thread's call takes an open lane that is idle
// (threads that ended left it so) instead of queueing behind the call, and opens no new
// connection for it.
TEST(Lanes, AThreadWhoseLaneIsBusyTakesAnIdleOne)
{
    constexpr uint16_t kHeldPort = 1111;  // the source port of the call the element holds
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedElement element;
    element.handle([released](const wire::TraceRequest &request, wire::TraceResponse *reply) {
        if (request.flow().source_port() == kHeldPort) {
            released.wait();
        }
        *reply = make_reply(0, 0);
        return grpc::Status::OK;
    });
    ASSERT_TRUE(element.start());
    Session session(element.target(), default_options());
    ASSERT_EQ(session.status(), KAVU_OK);

    // The first thread's call holds lane 0 (the first lane) until released.
    std::string held_peer;
    std::thread holder([&] {
        RequestRecords request(0, 5, "192.168.1.10", kHeldPort);
        EXPECT_EQ(call(session.get(), request).status, KAVU_OK);
        kavu_util_pl_ipc_release_thread_records();
    });
    struct Release {
        std::promise<void> &promise;
        std::thread &thread;
        ~Release()
        {
            promise.set_value();
            thread.join();
        }
    } release_at_end{release, holder};
    ASSERT_TRUE(element.wait_for_calls(1, 20s));
    held_peer = element.last_call()->peer;

    // Threads that come and go open the other lanes; the next new thread is given lane 0
    // again, which is busy.
    for (int lane = 1; lane < kLaneBound; ++lane) {
        ASSERT_EQ(call_from_new_thread(session.get()).status, KAVU_OK);
    }
    ASSERT_EQ(element.connection_count(), kLaneBound);
    EXPECT_EQ(call_from_new_thread(session.get()).status, KAVU_OK);
    EXPECT_NE(element.last_call()->peer, held_peer);
    EXPECT_EQ(element.connection_count(), kLaneBound);
}

TEST(Lanes, StateFollowsEveryLane)
{
    ScriptedElement element;
    ASSERT_TRUE(element.start());
    Session session(element.target(), default_options());
    ASSERT_EQ(session.status(), KAVU_OK);
    for (int thread = 0; thread < 3; ++thread) {
        EXPECT_EQ(call_from_new_thread(session.get()).status, KAVU_OK);
    }
    element.stop();  // every lane goes down
    EXPECT_TRUE(wait_for_state(session.get(), KAVU_STATE_RECONNECTING, 10s));
    ASSERT_TRUE(element.start());
    EXPECT_TRUE(wait_for_state(session.get(), KAVU_STATE_CONNECTED, 20s));  // every lane back
    EXPECT_EQ(call_from_new_thread(session.get()).status, KAVU_OK);
}

// Calls hang on several lanes of a session whose element never answers, with deadlines far
// beyond any test timeout; disconnect cancels them all and returns, and the watcher (which
// sees no channel change) is stopped by the channels' shutdown, not by a timer.
TEST(Lanes, DisconnectCancelsCallsOnEveryLaneAndReturns)
{
    ScriptedElement element;
    ASSERT_TRUE(element.start());
    element.hang();
    kavu_element_options_t options = default_options();
    options.call_margin_ms = 3600 * 1000;
    Session session(element.target(), options);
    ASSERT_EQ(session.status(), KAVU_OK);
    constexpr int kThreads = 4;
    std::vector<CallResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            RequestRecords request;
            results[static_cast<size_t>(i)] = call(session.get(), request);
            kavu_util_pl_ipc_release_thread_records();
        });
    }
    ASSERT_TRUE(element.wait_for_calls(kThreads, 20s));
    EXPECT_EQ(kavu_network_element_disconnect(session.get()), KAVU_OK);
    for (std::thread &t : threads) {
        t.join();
    }
    for (const CallResult &r : results) {
        EXPECT_EQ(r.status, KAVU_ERR_NOT_CONNECTED);
    }
    EXPECT_EQ(kavu_network_element_get_state(session.get()), KAVU_STATE_DISCONNECTED);
    EXPECT_EQ(call_from_new_thread(session.get()).status, KAVU_ERR_NOT_CONNECTED);
}

// A session whose channel never changes state (an element that never comes up) is closed
// at once by destroy, from a connect that did not wait.
TEST(Lanes, DestroyReturnsWhileTheChannelNeverChanges)
{
    ScriptedElement element;  // started and stopped: a port that refuses
    ASSERT_TRUE(element.start());
    const std::string target = element.target();
    element.stop();
    for (int i = 0; i < 20; ++i) {
        Session session(target, default_options(0));
        ASSERT_EQ(session.status(), KAVU_OK);
    }
}

}  // namespace
}  // namespace kavu::test
