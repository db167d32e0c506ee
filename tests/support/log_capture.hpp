// Captures the library's log lines for tests: installs a handler at DEBUG level while alive,
// then restores the threshold and the standard-error sink. Safe when lines arrive from
// several threads.
#ifndef KAVU_TESTS_LOG_CAPTURE_HPP
#define KAVU_TESTS_LOG_CAPTURE_HPP

#include <mutex>
#include <string>
#include <vector>

#include "kavu_core.h"

namespace kavu::test {

// One captured log line.
struct LogLine {
    const void *obj;
    kavu_log_level_e level;
    std::string level_name;
    std::string func;
    std::string line;
};

class LogCapture {
  public:
    LogCapture() : previous_(kavu_log_get_level())
    {
        kavu_log_set_handler(&LogCapture::handle, this);
        kavu_log_set_level(KAVU_LOG_LEVEL_DEBUG);
    }
    ~LogCapture()
    {
        kavu_log_set_level(previous_);
        kavu_log_set_handler(nullptr, nullptr);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Every line captured so far, in order.
    std::vector<LogLine> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines written under the function name func.
    std::vector<LogLine> of(const std::string &func) const
    {
        std::lock_guard lock(mutex_);
        std::vector<LogLine> mine;
        for (const LogLine &line : lines_) {
            if (line.func == func) {
                mine.push_back(line);
            }
        }
        return mine;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    static void handle(void *context, const void *obj, kavu_log_level_e level, const char *level_name,
                       const char *func, const char *line)
    {
        auto *self = static_cast<LogCapture *>(context);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back(
            {obj, level, level_name ? level_name : "", func ? func : "", line ? line : ""});
    }

    kavu_log_level_e previous_;
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace kavu::test

#endif  // KAVU_TESTS_LOG_CAPTURE_HPP
