// The service's shared parts under concurrent use (also run under ThreadSanitizer): the work
// pools, the credential cache and the login throttle, while the topology is reloaded.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "credentials.hpp"
#include "kavu_emulator.hpp"
#include "pathtrace.grpc.pb.h"
#include "wire_calls.hpp"
#include "work_pool.hpp"

namespace em = kavu::emulator;
namespace wire = kavu::pathtrace::v1;

// Submits the tasks in the reverse of their due times, so that the order of submission cannot pass
// for the order of time.
TEST(WorkPool, RunsTasksInTimeOrderRefusesBeyondItsQueueAndRunsWhatIsLeftAtStop)
{
    using namespace std::chrono_literals;
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mutex);
            order.push_back(n);
        };
    };
    // Two workers at most and room for three waiting tasks.
    em::WorkPool pool(2, 3);
    const auto now = em::WorkPool::Clock::now();
    ASSERT_TRUE(pool.submit(record(3), now + 300ms));
    ASSERT_TRUE(pool.submit(record(2), now + 150ms));
    ASSERT_TRUE(pool.submit(record(1), now));
    // Gives task 1, due at once, time to leave the queue. Tasks 3 and 2 then still wait, so task 9
    // takes the third place and the next submission finds the queue full.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(pool.submit(record(9), now + 1h));   // stop() runs it at once
    EXPECT_FALSE(pool.submit(record(0), now + 1h));  // the queue holds three
    // Brings the time to about 450 ms, past the 150 and 300 ms of tasks 2 and 3. Task 9, an hour
    // away, is thus the one left for stop().
    std::this_thread::sleep_for(400ms);
    pool.stop();
    EXPECT_FALSE(pool.submit(record(0)));
    // Neither submission of 0 appears, so a refused task is not run later either.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 9}));
}

TEST(WorkPool, StartsWorkersForWaitingTasksUpToItsBoundAndEndsIdleOnes)
{
    using namespace std::chrono_literals;
    // Up to three workers, sixteen waiting tasks, and 20 ms of idleness before a worker ends.
    em::WorkPool pool(3, 16, 20ms);
    EXPECT_EQ(pool.threads(), 0U);  // none before the first task
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool release = false;
    // Counts itself as started and then keeps its worker busy until release is set, so the pool
    // cannot serve two tasks with one worker. The count is not taken back when a task ends.
    auto hold = [&] {
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.submit(hold));
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running == 3; });  // each task a worker, up to three
        EXPECT_EQ(pool.threads(), 3U);
        // Set under the mutex that the tasks wait with, so none of them can miss the change
        // between testing it and going to sleep.
        release = true;
        changed.notify_all();
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running == 5; });  // the two waiting ran on those three
    }
    // Once idle, every worker ends by itself; a later task starts one again.
    while (pool.threads() > 0) {
        std::this_thread::sleep_for(5ms);
    }
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
    EXPECT_EQ(pool.threads(), 1U);
    ran.get_future().wait();
}

TEST(ServiceConcurrency, RightUsersAreServedWhileOthersGuessAndTheTopologyReloads)
{
    char dir[] = "/tmp/kavu-element-concurrency-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/credentials";
    std::ofstream(path) << "user alice " << em::hash_secret("s3cret") << "\ntoken ci "
                        << em::hash_secret("tok") << "\n";
    em::EmulatorOptions options;
    options.listen = "127.0.0.1:0";
    options.credentials_path = path;
    std::string error;
    auto emulator = em::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
    auto channel = grpc::CreateChannel(emulator->target(), grpc::InsecureChannelCredentials());
    auto stub = wire::PathTraceService::NewStub(channel);

    kavu::test::WireFlow flow;
    flow.protocol = wire::IP_PROTOCOL_UDP;
    flow.source_port = 5000;
    flow.destination_port = 53;
    const wire::TraceRequest request = kavu::test::trace_call(wire::PROFILE_TYPE_INTERFACE, flow);
    auto call = [&](const char *key, const char *value, const char *key2 = nullptr,
                    const char *value2 = nullptr) {
        grpc::ClientContext context;
        // The deadline is long because login attempts may be held back; a call that ran out of
        // time would count as a wrong answer.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        context.AddMetadata(key, value);
        if (key2 != nullptr) {
            context.AddMetadata(key2, value2);
        }
        wire::TraceResponse reply;
        return stub->Trace(&context, request, &reply).error_code();
    };

    // Known callers are remembered from their first call on; a guesser from the same
    // address then slows only its own attempts.
    ASSERT_EQ(call("x-kavu-user", "alice", "x-kavu-password", "s3cret"), grpc::StatusCode::OK);
    ASSERT_EQ(call("authorization", "Bearer tok"), grpc::StatusCode::OK);
    std::atomic<bool> done{false};
    std::atomic<int> wrong_answers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 25; ++n) {
                // Threads 0 and 2 log in with the password, 1 and 3 with the token, 25 times each:
                // 100 calls that must all succeed.
                const auto code = i % 2 == 0 ? call("x-kavu-user", "alice", "x-kavu-password", "s3cret")
                                             : call("authorization", "Bearer tok");
                wrong_answers += code != grpc::StatusCode::OK;
            }
        });
    }
    std::thread guesser([&] {
        while (!done) {
            const auto code = call("x-kavu-user", "alice", "x-kavu-password", "guess");
            // A wrong password may be answered in two ways: refused after the check, or turned
            // away when too many attempts are pending. Any other code, OK above all, counts as
            // wrong.
            wrong_answers +=
                code != grpc::StatusCode::UNAUTHENTICATED && code != grpc::StatusCode::RESOURCE_EXHAUSTED;
        }
    });
    std::thread reloader([&] {
        while (!done) {
            // Reloads over and over with a short pause, so that many reloads fall into the time of
            // the running calls.
            emulator->reload(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (auto &t : threads) {
        t.join();
    }
    // Set only after the four callers have ended, so guessing and reloading go on for as long as
    // they are being served. The two loops have no other way to end.
    done = true;
    guesser.join();
    reloader.join();
    EXPECT_EQ(wrong_answers.load(), 0);
    emulator.reset();
    std::remove(path.c_str());
    rmdir(dir);
}
