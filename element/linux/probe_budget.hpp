// The live element's probe budget: probes per second shared by every trace (a token bucket
// that never holds more than its burst), and the admission of traces to it.
//
// A trace is admitted with the probes it may need already reserved (one per TTL it probes),
// so that once it runs it is never cut short; what it does not send goes back to the bucket
// when it ends. A call that finds no room waits for it up to its own deadline rather than
// being refused. Waiting calls queue per caller (the verified identity, or the connection),
// and the callers take turns: the first call of each caller in turn, so that one caller far
// over the rate delays the others by at most one trace each round and cannot starve them.
// Only a full queue refuses (RESOURCE_EXHAUSTED, the message names the bound and its value).
// At most `running` admitted traces at once; a further one waits its turn like the others.
//
// The burst is raised to hold at least one whole trace, so that an element with a small rate
// still serves every trace (paced), and the bucket is refilled up to the burst only: an
// element idle for minutes sends no more than the burst at once.
//
// Time comes from a BudgetClock, so that tests can move it by hand and need no sleeps.
#ifndef KAVU_LIVE_PROBE_BUDGET_HPP
#define KAVU_LIVE_PROBE_BUDGET_HPP

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace kavu::live {

class BudgetClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~BudgetClock() = default;
    virtual time_point now() = 0;
    // Waits on changed (lock held) until it is notified or until comes on this clock; may
    // return early, the caller looks again.
    virtual void wait_until(std::condition_variable &changed, std::unique_lock<std::mutex> &lock,
                            time_point until) = 0;
    // The steady clock of the process.
    static BudgetClock &steady();
};

struct BudgetLimits {
    double probes_per_second = 100;
    double burst = 64;               // raised to trace_probes when smaller
    int trace_probes = 29;           // reserved per trace: the TTLs one trace probes
    int running = 4;                 // traces admitted at once
    size_t waiting_per_caller = 64;  // calls of one caller waiting at once (queue bound)
    size_t waiting = 256;            // calls of all callers waiting at once (queue bound)
};

class ProbeBudget {
  public:
    using time_point = BudgetClock::time_point;

    // The probes reserved for one admitted trace, and its place among the traces running;
    // both go back when it is destroyed. Empty (admitted() false) until admit() fills it.
    class Grant {
      public:
        Grant() = default;
        ~Grant() { release(); }
        Grant(Grant &&other) noexcept { *this = std::move(other); }
        Grant &operator=(Grant &&other) noexcept;
        Grant(const Grant &) = delete;
        Grant &operator=(const Grant &) = delete;

        bool admitted() const { return budget_ != nullptr; }
        // One of the reserved probes; false when none is left.
        bool take();
        // Probes still reserved.
        int left() const;
        // Reserves more probes for this trace (its second looks at silent hops), ahead of
        // every call still waiting for admission; waits for them up to deadline. False (and
        // nothing reserved) when they did not come in time.
        bool extend(int probes, time_point deadline);

      private:
        friend class ProbeBudget;
        void release();
        ProbeBudget *budget_ = nullptr;
        int left_ = 0;
    };

    explicit ProbeBudget(const BudgetLimits &limits, BudgetClock &clock = BudgetClock::steady());
    ProbeBudget(const ProbeBudget &) = delete;
    ProbeBudget &operator=(const ProbeBudget &) = delete;

    // Admits a trace of caller into *grant, waiting for its turn and its probes up to deadline.
    // RESOURCE_EXHAUSTED when caller's queue, or the queue of all callers, is full;
    // DEADLINE_EXCEEDED when the deadline came first; CANCELLED once cancelled (when given)
    // says the caller has gone, looked at every kCancelPoll while it waits.
    grpc::Status admit(const std::string &caller, time_point deadline, Grant *grant,
                       const std::function<bool()> &cancelled = {});
    static constexpr std::chrono::milliseconds kCancelPoll{50};

    const BudgetLimits &limits() const { return limits_; }
    // Calls waiting: for admission, or running traces for more probes (for the tests: a
    // condition to wait for).
    size_t waiting() const;
    // Wakes the waiting calls to look at the clock again (a test clock calls it when moved).
    void clock_moved();

  private:
    struct Waiter {
        std::string caller;
        time_point deadline;
        bool granted = false;
    };
    using Queue = std::deque<Waiter *>;
    // Under mutex_:
    void refill(time_point now);
    void serve();  // admits waiting calls in turn while there is room
    void unqueue(Waiter *w);
    void give_back(int probes);  // a trace's unsent probes and its place among the running

    BudgetLimits limits_;
    BudgetClock &clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    double tokens_;
    time_point refilled_;
    int running_ = 0;
    int extending_ = 0;                    // probes asked by running traces, served before any admission
    size_t waiting_ = 0;                   // calls waiting for admission
    size_t extenders_ = 0;                 // running traces waiting for more probes
    std::map<std::string, Queue> queues_;  // callers with calls waiting
    std::list<std::string> turns_;         // those callers, whose turn is first
};

}  // namespace kavu::live

#endif  // KAVU_LIVE_PROBE_BUDGET_HPP
