// A fixed set of worker threads with a bounded queue of tasks, each task runnable from a
// given time on. The service runs password hashing and backend traces on pools of its own,
// so that no client can make it start more threads or queue more work than the bounds say.
#ifndef KAVU_ELEMENT_WORK_POOL_HPP
#define KAVU_ELEMENT_WORK_POOL_HPP

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kavu::emulator {

class WorkPool {
  public:
    using Clock = std::chrono::steady_clock;

    WorkPool(unsigned threads, size_t max_queued) : max_queued_(max_queued)
    {
        for (unsigned i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { run(); });
        }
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
        }
        wake_.notify_one();
        return true;
    }

    // Runs what is queued (at once, whatever its time) and joins the workers; idempotent.
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto &worker : workers_) {
            if (worker.joinable()) {
                worker.join();
            }
        }
    }

  private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                if (stopping_) {
                    return;
                }
                wake_.wait(lock);
                continue;
            }
            const auto first = queue_.begin();
            if (const Clock::time_point when = first->first; !stopping_ && when > Clock::now()) {
                wake_.wait_until(lock, when);  // a copy: another worker may take the task meanwhile
                continue;
            }
            auto task = std::move(first->second);
            queue_.erase(first);
            lock.unlock();
            task();
            lock.lock();
        }
    }

    const size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kavu::emulator

#endif  // KAVU_ELEMENT_WORK_POOL_HPP
