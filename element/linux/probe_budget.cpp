// The probe budget and the admission of traces to it.
#include "probe_budget.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace kavu::live {

namespace {

// Paces traces with a token bucket and a rotation of waiting callers, under one mutex. admit()
// queues a Waiter that lives on its own stack, and serve() grants waiters while a slot and enough
// tokens are there. No thread refills the bucket: the calls that enter, wake or return add the
// tokens due and serve whoever is next, themselves or another. The Grant then spends its
// reservation, may extend it, and hands the rest back through give_back().
class SteadyClock final : public BudgetClock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void wait_until(std::condition_variable &changed, std::unique_lock<std::mutex> &lock,
                    time_point until) override
    {
        changed.wait_until(lock, until);
    }
};

std::string number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

BudgetClock &BudgetClock::steady()
{
    static SteadyClock clock;
    return clock;
}

ProbeBudget::ProbeBudget(const BudgetLimits &limits, BudgetClock &clock)
    : limits_(limits), clock_(clock), refilled_(clock.now())
{
    limits_.trace_probes = std::max(limits_.trace_probes, 0);
    // Kept above zero, since when_there() divides by it.
    limits_.probes_per_second = std::max(limits_.probes_per_second, 1e-3);
    limits_.burst = std::max(limits_.burst, static_cast<double>(limits_.trace_probes));
    limits_.running = std::max(limits_.running, 1);
    // admit() queues even a call that can go at once, so a bound of zero would refuse them all.
    limits_.waiting_per_caller = std::max<size_t>(limits_.waiting_per_caller, 1);
    tokens_ = limits_.burst;
}

// Adds the tokens earned since refilled_, fractions included: 0.05 s at 100 a second adds 5. A
// time not later than refilled_ changes nothing.
void ProbeBudget::refill(time_point now)
{
    if (now > refilled_) {
        const double elapsed = std::chrono::duration<double>(now - refilled_).count();
        tokens_ = std::min(limits_.burst, tokens_ + elapsed * limits_.probes_per_second);
        refilled_ = now;
    }
}

// When `probes` tokens will be there at the earliest (now when they already are).
static BudgetClock::time_point when_there(double tokens, double probes, double per_second,
                                          BudgetClock::time_point now)
{
    if (tokens >= probes) {
        return now;
    }
    // 9 tokens of 29 at 100 a second give 0.2 s. Rounded up to a clock tick, as a wake-up before
    // that would find the bucket still short.
    const auto wait = std::chrono::duration<double>((probes - tokens) / per_second);
    return now + std::chrono::ceil<std::chrono::steady_clock::duration>(wait);
}

// Needs mutex_ held. Each caller in queues_ stands once in turns_ and has a non-empty queue, which
// the lookup below relies on. The tokens and the slot are charged here, before the waiter's thread
// wakes, so no other call can take them meanwhile.
void ProbeBudget::serve()
{
    refill(clock_.now());
    const auto need = static_cast<double>(limits_.trace_probes);
    bool admitted = false;
    while (!turns_.empty() && running_ < limits_.running && extending_ == 0 && tokens_ >= need) {
        const std::string caller = std::move(turns_.front());
        turns_.pop_front();
        auto found = queues_.find(caller);
        Waiter *w = found->second.front();
        found->second.pop_front();
        --waiting_;
        w->granted = true;
        tokens_ -= need;
        ++running_;
        admitted = true;
        if (found->second.empty()) {
            queues_.erase(found);
        } else {
            turns_.push_back(caller);  // its next call waits for the others' turns
        }
    }
    if (admitted) {
        changed_.notify_all();
    }
}

// For a waiter not yet granted, since serve() has already taken a granted one out. A caller with
// further calls queued keeps its place in turns_.
void ProbeBudget::unqueue(Waiter *w)
{
    auto found = queues_.find(w->caller);
    auto &queue = found->second;
    queue.erase(std::find(queue.begin(), queue.end(), w));
    --waiting_;
    if (queue.empty()) {
        queues_.erase(found);
        turns_.erase(std::find(turns_.begin(), turns_.end(), w->caller));
    }
}

grpc::Status ProbeBudget::admit(const std::string &caller, time_point deadline, Grant *grant,
                                const std::function<bool()> &cancelled)
{
    // Before the lock: release() reaches give_back(), which locks mutex_ itself.
    grant->release();
    std::unique_lock lock(mutex_);
    auto found = queues_.find(caller);
    if (found != queues_.end() && found->second.size() >= limits_.waiting_per_caller) {
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "this caller's queue for the element's probe budget is full: " +
                                std::to_string(limits_.waiting_per_caller) +
                                " traces waiting, the bound of one caller");
    }
    if (waiting_ >= limits_.waiting) {
        return grpc::Status(
            grpc::StatusCode::RESOURCE_EXHAUSTED,
            "the element's queue for its probe budget is full: " + std::to_string(limits_.waiting) +
                " traces waiting, the bound of all callers");
    }
    Waiter w{caller, deadline};
    if (found == queues_.end()) {
        found = queues_.emplace(caller, Queue()).first;
        turns_.push_back(caller);
    }
    found->second.push_back(&w);
    ++waiting_;
    serve();
    while (!w.granted) {
        const auto now = clock_.now();
        if (now >= deadline) {
            unqueue(&w);
            serve();  // the calls behind it may go now
            return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                "the trace ran out of time waiting for this element's probe budget (" +
                                    number(limits_.probes_per_second) + " probes a second, " +
                                    std::to_string(limits_.running) + " traces at once)");
        }
        if (cancelled && cancelled()) {
            unqueue(&w);
            serve();
            return grpc::Status(grpc::StatusCode::CANCELLED,
                                "the caller went away while its trace waited for the probe budget");
        }
        auto until = cancelled ? std::min(deadline, now + kCancelPoll) : deadline;
        // With every slot taken, passing time admits nobody, and give_back() wakes the waiters
        // when one frees. Otherwise the probes that running traces asked for come first: with 10
        // of them and 29 per trace, this aims at 39 tokens.
        if (running_ < limits_.running) {
            until = std::min(until, when_there(tokens_, limits_.trace_probes + extending_,
                                               limits_.probes_per_second, now));
        }
        clock_.wait_until(changed_, lock, until);
        serve();
    }
    grant->budget_ = this;
    grant->left_ = limits_.trace_probes;
    return grpc::Status::OK;
}

// With 29 reserved and 12 sent, 17 come back, as far as the burst allows.
void ProbeBudget::give_back(int probes)
{
    std::lock_guard lock(mutex_);
    refill(clock_.now());
    tokens_ = std::min(limits_.burst, tokens_ + probes);
    --running_;
    serve();
    // Needed even when nobody was admitted: a trace in extend() may now find its tokens, and
    // waiters that slept without a refill time must work one out.
    changed_.notify_all();
}

size_t ProbeBudget::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiting_ + extenders_;
}

void ProbeBudget::clock_moved()
{
    // Taking the mutex keeps the wake-up from being lost: a waiter holds it from reading the clock
    // until it sleeps.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

ProbeBudget::Grant &ProbeBudget::Grant::operator=(Grant &&other) noexcept
{
    if (this != &other) {
        release();
        budget_ = other.budget_;
        left_ = other.left_;
        other.budget_ = nullptr;
        other.left_ = 0;
    }
    return *this;
}

bool ProbeBudget::Grant::take()
{
    if (left_ <= 0) {
        return false;
    }
    --left_;
    return true;
}

int ProbeBudget::Grant::left() const
{
    return left_;
}

// While this waits, extending_ keeps serve() from admitting anyone, so the refilled tokens gather
// here. A request above the burst is cut to it: 100 asked with a burst of 64 reserves 64 and
// returns true.
bool ProbeBudget::Grant::extend(int probes, time_point deadline)
{
    if (budget_ == nullptr || probes <= 0) {
        return probes <= 0;
    }
    ProbeBudget &b = *budget_;
    // Never more than the bucket can hold, or the call could never be served.
    probes = std::min(probes, static_cast<int>(std::floor(b.limits_.burst)));
    std::unique_lock lock(b.mutex_);
    b.extending_ += probes;
    ++b.extenders_;
    for (;;) {
        b.refill(b.clock_.now());
        const auto now = b.clock_.now();
        if (b.tokens_ >= probes) {
            b.tokens_ -= probes;
            b.extending_ -= probes;
            --b.extenders_;
            left_ += probes;
            b.serve();
            return true;
        }
        if (now >= deadline) {
            b.extending_ -= probes;
            --b.extenders_;
            b.serve();
            return false;
        }
        b.clock_.wait_until(
            b.changed_, lock,
            std::min(deadline, when_there(b.tokens_, probes, b.limits_.probes_per_second, now)));
    }
}

// The slot goes back even with left_ at 0; clearing budget_ makes a second release do nothing.
void ProbeBudget::Grant::release()
{
    if (budget_ != nullptr) {
        budget_->give_back(left_);
        budget_ = nullptr;
        left_ = 0;
    }
}

}  // namespace kavu::live
