// A bounded set of worker threads with a bounded queue of tasks, each task runnable from a
// given time on. The service runs password hashing and backend traces on pools of its own,
// so that no client can make it start more threads or queue more work than the bounds say.
// Workers start on demand, one for each task that no idle worker waits for, up to the bound,
// and one idle for idle_exit ends: an element that serves nothing holds no worker.
#ifndef KAVU_ELEMENT_WORK_POOL_HPP
#define KAVU_ELEMENT_WORK_POOL_HPP

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kavu::emulator {

class WorkPool {
  public:
    using Clock = std::chrono::steady_clock;

    WorkPool(unsigned threads, size_t max_queued, Clock::duration idle_exit = std::chrono::seconds(10))
        : max_threads_(threads), max_queued_(max_queued), idle_exit_(idle_exit)
    {
        // What the making thread wrote so far reaches the workers through this lock, which the
        // submit that starts a worker takes too: as when the workers were started here. The
        // submitting thread may be gRPC's, whose own synchronisation ThreadSanitizer cannot see.
        const std::lock_guard lock(mutex_);
    }
    ~WorkPool() { stop(); }
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    // Queues task to run at not_before or later, tasks in order of that time. False (and task
    // is not run) when the queue is full or the pool stopped.
    bool submit(std::function<void()> task, Clock::time_point not_before = Clock::now())
    {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || queue_.size() >= max_queued_) {
                return false;
            }
            queue_.emplace(not_before, std::move(task));
            join_ended();
            if (idle_ < queue_.size() && workers_.size() < max_threads_) {
                const unsigned id = next_id_++;
                workers_.emplace(id, std::thread([this, id] { run(id); }));
            }
        }
        wake_.notify_one();
        return true;
    }

    // Runs what is queued (at once, whatever its time) and joins the workers; idempotent.
    void stop()
    {
        std::map<unsigned, std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            join_ended();
        }
        wake_.notify_all();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                workers.merge(workers_);  // taken from here, a running worker ends without moving
                workers.merge(ended_threads_);
            }
            if (workers.empty()) {
                return;
            }
            for (auto &[id, worker] : workers) {
                worker.join();
            }
            workers.clear();
        }
    }

    // Workers alive now.
    size_t threads()
    {
        std::lock_guard lock(mutex_);
        return workers_.size();
    }

  private:
    void run(unsigned id)
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                if (stopping_) {
                    break;
                }
                ++idle_;
                const bool woken =
                    wake_.wait_for(lock, idle_exit_, [this] { return stopping_ || !queue_.empty(); });
                --idle_;
                if (!woken) {
                    break;  // idle for idle_exit: this worker ends
                }
                continue;
            }
            const auto first = queue_.begin();
            if (const Clock::time_point when = first->first; !stopping_ && when > Clock::now()) {
                ++idle_;
                wake_.wait_until(lock, when);  // a copy: another worker may take the task meanwhile
                --idle_;
                continue;
            }
            auto task = std::move(first->second);
            queue_.erase(first);
            lock.unlock();
            task();
            lock.lock();
        }
        // Joined by the next submit or by stop: a thread cannot join itself.
        const auto self = workers_.find(id);
        if (self != workers_.end()) {
            ended_threads_.insert(workers_.extract(self));
        }
    }

    // Joins the workers that have ended (each has let go of the lock for good, or is about to).
    void join_ended()
    {
        for (auto &[id, worker] : ended_threads_) {
            worker.join();
        }
        ended_threads_.clear();
    }

    const unsigned max_threads_;
    const size_t max_queued_;
    const Clock::duration idle_exit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::function<void()>> queue_;
    bool stopping_ = false;
    size_t idle_ = 0;  // workers waiting for a task or its time
    unsigned next_id_ = 0;
    std::map<unsigned, std::thread> workers_;        // alive
    std::map<unsigned, std::thread> ended_threads_;  // ended, to be joined
};

}  // namespace kavu::emulator

#endif  // KAVU_ELEMENT_WORK_POOL_HPP
