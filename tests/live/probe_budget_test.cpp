// The live element's probe budget on a clock the tests move by hand: the burst after a long
// idle spell, pacing instead of refusing, callers taking turns, the queue bounds, and the
// extra probes of a running trace. Threads wait in the budget; the tests wait for conditions
// (calls waiting, a thread finished), never for a time.
#include "probe_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavu::live {
namespace {

using namespace std::chrono_literals;
using Grant = ProbeBudget::Grant;

// Time that moves only when the test says; waiting on it waits for a notification (the
// budget's own, or the one advance() sends).
class HandClock final : public BudgetClock {
  public:
    time_point now() override { return time_point(std::chrono::nanoseconds(ns_.load())); }
    void wait_until(std::condition_variable &changed, std::unique_lock<std::mutex> &lock, time_point) override
    {
        changed.wait(lock);
    }
    void advance(std::chrono::nanoseconds by)
    {
        ns_ += by.count();
        if (budget != nullptr) {
            budget->clock_moved();
        }
    }
    ProbeBudget *budget = nullptr;

  private:
    std::atomic<int64_t> ns_{std::chrono::nanoseconds(1h).count()};
};

struct Bench {
    explicit Bench(BudgetLimits limits) : budget(limits, clock) { clock.budget = &budget; }
    // Admits at once or not at all (a deadline that has come).
    grpc::Status now(const std::string &caller, Grant *grant)
    {
        return budget.admit(caller, clock.now(), grant);
    }
    // A call on a thread of its own, started once the calls before it are queued.
    std::future<grpc::Status> queue(const std::string &caller, Grant *grant,
                                    std::chrono::nanoseconds patience = 1h)
    {
        const size_t before = budget.waiting();
        const auto deadline = clock.now() + patience;
        auto call =
            std::async(std::launch::async, [=, this] { return budget.admit(caller, deadline, grant); });
        wait_for_waiting(before + 1);
        return call;
    }
    void wait_for_waiting(size_t n)
    {
        while (budget.waiting() != n) {
            std::this_thread::yield();
        }
    }
    HandClock clock;
    ProbeBudget budget;
};

bool ready(std::future<grpc::Status> &f)
{
    return f.wait_for(0s) == std::future_status::ready;
}

// An element idle for minutes holds its burst and no more, also once traces give back the
// probes they did not send: with a burst of 64 and 29 probes a trace, two traces go at once
// and a third must wait.
TEST(ProbeBudget, AnIdleBudgetHoldsItsBurstAndNoMore)
{
    Bench b({.probes_per_second = 100, .burst = 64, .trace_probes = 29, .running = 16});
    for (int round = 0; round < 2; ++round) {
        b.clock.advance(10min);
        Grant first, second, third;
        ASSERT_TRUE(b.now("a", &first).ok()) << round;
        ASSERT_TRUE(b.now("a", &second).ok()) << round;
        const auto refused = b.now("a", &third);
        EXPECT_EQ(refused.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << round;
        EXPECT_FALSE(third.admitted());
        b.clock.advance(1s);  // refilled to the burst while both run; they then give back 58
    }
}

// A trace gets every probe it reserved, however small the rate: the burst is raised to one
// whole trace. The next trace waits for the budget to refill (it is not refused), and a
// trace whose deadline comes first is told why.
TEST(ProbeBudget, PacesTracesInsteadOfRefusingThem)
{
    Bench b({.probes_per_second = 10, .burst = 5, .trace_probes = 29});
    {
        Grant first;
        ASSERT_TRUE(b.now("a", &first).ok());
        int sent = 0;
        while (first.take()) {
            ++sent;
        }
        EXPECT_EQ(sent, 29);
    }
    Grant late;
    auto impatient = b.queue("b", &late, 2s);
    Grant paced;
    auto patient = b.queue("a", &paced);
    b.clock.advance(2s);
    const auto expired = impatient.get();
    EXPECT_EQ(expired.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_NE(expired.error_message().find("10 probes a second"), std::string::npos)
        << expired.error_message();
    b.clock.advance(800ms);
    EXPECT_FALSE(ready(patient));  // 28 probes of 29
    b.clock.advance(500ms);
    EXPECT_TRUE(patient.get().ok());
    EXPECT_EQ(paced.left(), 29);
}

// Callers take turns: a caller with three calls queued before another's one gets its first,
// then the other caller, then its next two.
TEST(ProbeBudget, CallersTakeTurnsSoNoneStarves)
{
    Bench b({.probes_per_second = 100, .burst = 1000, .trace_probes = 29, .running = 1});
    auto holder = std::make_unique<Grant>();
    ASSERT_TRUE(b.now("a", holder.get()).ok());
    std::mutex order_mutex;
    std::vector<std::string> order;
    std::vector<std::future<grpc::Status>> calls;
    for (const std::string name : {"a1", "a2", "a3", "b1"}) {
        const auto caller = name.substr(0, 1);
        const size_t before = b.budget.waiting();
        calls.push_back(std::async(std::launch::async, [&, name, caller] {
            Grant grant;
            auto status = b.budget.admit(caller, b.clock.now() + 1h, &grant);
            std::lock_guard lock(order_mutex);
            order.push_back(name);
            return status;  // the grant goes back here: the next call's turn
        }));
        b.wait_for_waiting(before + 1);
    }
    holder.reset();
    for (auto &c : calls) {
        EXPECT_TRUE(c.get().ok());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
}

// Only a full queue refuses, at once, with the bound it hit and its value; the calls queued
// before are served.
TEST(ProbeBudget, AFullQueueRefusesNamingItsBound)
{
    struct Case {
        size_t per_caller, all;
        std::vector<std::string> queued;
        std::string refused_caller, words;
    };
    const Case cases[] = {
        {2,
         100,
         {"a", "a"},
         "a",
         "this caller's queue for the element's probe budget is full: 2 traces waiting"},
        {10, 2, {"a", "b"}, "c", "the element's queue for its probe budget is full: 2 traces waiting"},
    };
    for (const auto &c : cases) {
        Bench b({.trace_probes = 29, .running = 1, .waiting_per_caller = c.per_caller, .waiting = c.all});
        auto holder = std::make_unique<Grant>();
        ASSERT_TRUE(b.now("x", holder.get()).ok());
        std::vector<Grant> grants(c.queued.size());
        std::vector<std::future<grpc::Status>> calls;
        for (size_t i = 0; i < c.queued.size(); ++i) {
            calls.push_back(b.queue(c.queued[i], &grants[i]));
        }
        Grant refused;
        const auto status = b.budget.admit(c.refused_caller, b.clock.now() + 1h, &refused);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << c.words;
        EXPECT_NE(status.error_message().find(c.words), std::string::npos) << status.error_message();
        holder.reset();
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_TRUE(calls[i].get().ok()) << c.words;
            grants[i] = Grant();  // the next one's turn
        }
    }
}

// A call whose caller went away leaves the queue (it holds no turn, no thread of the service)
// and the call behind it goes first.
TEST(ProbeBudget, ACallWhoseCallerWentAwayLeavesTheQueue)
{
    Bench b({.trace_probes = 29, .running = 1});
    auto holder = std::make_unique<Grant>();
    ASSERT_TRUE(b.now("a", holder.get()).ok());
    std::atomic<bool> gone{false};
    Grant first, second;
    auto abandoned = std::async(std::launch::async, [&] {
        return b.budget.admit("b", b.clock.now() + 1h, &first, [&] { return gone.load(); });
    });
    b.wait_for_waiting(1);
    auto behind = b.queue("c", &second);
    gone = true;
    b.budget.clock_moved();
    EXPECT_EQ(abandoned.get().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(b.budget.waiting(), 1U);
    holder.reset();
    EXPECT_TRUE(behind.get().ok());
}

// A running trace that asks for more probes gets them before a trace still waiting to be
// admitted, so that an admitted trace is never held up by the ones after it.
TEST(ProbeBudget, ARunningTraceGetsMoreProbesBeforeNewTraces)
{
    Bench b({.probes_per_second = 10, .burst = 29, .trace_probes = 29});
    Grant running;
    ASSERT_TRUE(b.now("a", &running).ok());
    while (running.take()) {
    }
    Grant next;
    auto waiting = b.queue("b", &next);
    auto more = std::async(std::launch::async, [&] { return running.extend(5, b.clock.now() + 1h); });
    b.wait_for_waiting(2);
    b.clock.advance(3s);  // a full bucket of 29 probes: enough for either, not for both
    EXPECT_TRUE(more.get());
    EXPECT_EQ(running.left(), 5);
    EXPECT_FALSE(ready(waiting));
    b.clock.advance(500ms);
    EXPECT_TRUE(waiting.get().ok());
}

}  // namespace
}  // namespace kavu::live
