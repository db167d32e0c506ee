// Logging: the threshold, the handler, the standard-error sink and the cut of long lines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kavu_core.h"
#include "kavu_log_private.h"

namespace {

struct Captured {
    int calls = 0;
    const void *obj = nullptr;
    kavu_log_level_e level = KAVU_LOG_LEVEL_NONE;
    std::string level_name;
    std::string func;
    std::string line;
};

void capture(void *context, const void *obj, kavu_log_level_e level, const char *level_name, const char *func,
             const char *line)
{
    auto *c = static_cast<Captured *>(context);
    ++c->calls;
    c->obj = obj;
    c->level = level;
    c->level_name = level_name != nullptr ? level_name : "<null>";
    c->func = func != nullptr ? func : "<null>";
    c->line = line;
}

// Runs body with standard error redirected into a pipe and returns what was written.
template <typename Body>
std::string capture_stderr(Body body)
{
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    return out;
}

class Log : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kavu_log_set_handler(nullptr, nullptr);
        kavu_log_set_level(KAVU_LOG_LEVEL_WARNING);
    }
    void TearDown() override { SetUp(); }
    Captured got;
};

TEST_F(Log, ThresholdDefaultsToWarningAndRefusesLevelsOutsideTheRange)
{
    EXPECT_EQ(kavu_log_get_level(), KAVU_LOG_LEVEL_WARNING);
    for (int bad : {-1, 7, 100}) {
        EXPECT_EQ(kavu_log_set_level(static_cast<kavu_log_level_e>(bad)), KAVU_ERR_BAD_ARGUMENT);
        EXPECT_EQ(kavu_log_get_level(), KAVU_LOG_LEVEL_WARNING);
    }
    for (int good = KAVU_LOG_LEVEL_NONE; good <= KAVU_LOG_LEVEL_TRACE; ++good) {
        EXPECT_EQ(kavu_log_set_level(static_cast<kavu_log_level_e>(good)), KAVU_OK);
        EXPECT_EQ(kavu_log_get_level(), good);
    }
}

TEST_F(Log, LinesAboveTheThresholdAreDropped)
{
    kavu_log_set_handler(capture, &got);
    struct Case {
        kavu_log_level_e threshold;
        kavu_log_level_e level;
        bool written;
    };
    const Case cases[] = {
        {KAVU_LOG_LEVEL_WARNING, KAVU_LOG_LEVEL_ERROR, true},
        {KAVU_LOG_LEVEL_WARNING, KAVU_LOG_LEVEL_WARNING, true},
        {KAVU_LOG_LEVEL_WARNING, KAVU_LOG_LEVEL_INFO, false},
        {KAVU_LOG_LEVEL_WARNING, KAVU_LOG_LEVEL_DEBUG, false},
        {KAVU_LOG_LEVEL_DEBUG, KAVU_LOG_LEVEL_DEBUG, true},
        {KAVU_LOG_LEVEL_TRACE, KAVU_LOG_LEVEL_TRACE, true},
        {KAVU_LOG_LEVEL_NONE, KAVU_LOG_LEVEL_FATAL, false},  // NONE silences everything
        {KAVU_LOG_LEVEL_TRACE, KAVU_LOG_LEVEL_NONE, false},  // not a level to write at
        {KAVU_LOG_LEVEL_TRACE, static_cast<kavu_log_level_e>(7), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.threshold << "/" << c.level);
        kavu_log_set_level(c.threshold);
        got.calls = 0;
        EXPECT_EQ(kavu_log_pl_func(nullptr, c.level, "X", "f", "line %d", 1), KAVU_OK);
        EXPECT_EQ(got.calls, c.written ? 1 : 0);
    }
}

TEST_F(Log, HandlerReceivesTheLineExactlyAsFormatted)
{
    kavu_log_set_level(KAVU_LOG_LEVEL_DEBUG);
    kavu_log_set_handler(capture, &got);
    const int record = 0;
    KAVU_DEBUG(&record, "\n%s: hop %d of %s\tdone\n", "exec", 3, "r1");
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.obj, &record);
    EXPECT_EQ(got.level, KAVU_LOG_LEVEL_DEBUG);
    EXPECT_EQ(got.level_name, "DEBUG");
    EXPECT_EQ(got.func, "TestBody");
    EXPECT_EQ(got.line, "\nexec: hop 3 of r1\tdone\n");  // no folding for a handler

    KAVU_ERROR(nullptr, "%s", kavu_strerror(KAVU_ERR_NOT_CONNECTED));
    EXPECT_EQ(got.calls, 2);
    EXPECT_EQ(got.obj, nullptr);
    EXPECT_EQ(got.level_name, "ERROR");
    EXPECT_EQ(got.line, "connection to network element closed");

    kavu_log_set_handler(nullptr, nullptr);  // back to standard error
    const std::string out = capture_stderr([] { KAVU_ERROR(nullptr, "to stderr"); });
    EXPECT_EQ(got.calls, 2);
    EXPECT_EQ(out, "kavu[ERROR] operator(): to stderr\n");  // named by the lambda it stands in
}

TEST_F(Log, StandardErrorSinkWritesOneFoldedLine)
{
    struct Case {
        const char *func;
        const char *message;
        const char *expected;
    };
    const Case cases[] = {
        {"run", "hello", "kavu[WARNING] run: hello\n"},
        {"run",
         "one\ntwo\tthree\rfour\x7f"
         "five",
         "kavu[WARNING] run: one two three four five\n"},
        {"run", "run: named already", "kavu[WARNING] run: named already\n"},
        {"run", "\nrun: after a newline\n", "kavu[WARNING] run: after a newline\n"},
        {"run", "runner: another name", "kavu[WARNING] run: runner: another name\n"},
        {"run", "run:no space", "kavu[WARNING] run: run:no space\n"},
        {"run", "", "kavu[WARNING] run: \n"},
        {nullptr, "no function", "kavu[WARNING] no function\n"},
        {"run", "caf\xc3\xa9 ok", "kavu[WARNING] run: caf\xc3\xa9 ok\n"},  // UTF-8 is not control
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string out = capture_stderr(
            [&] { kavu_log_pl_func(nullptr, KAVU_LOG_LEVEL_WARNING, "WARNING", c.func, "%s", c.message); });
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(Log, LongLinesAreCutAtACharacterBoundary)
{
    kavu_log_set_handler(capture, &got);
    struct Case {
        size_t prefix;
        const char *tail;
        size_t kept;
    };
    const Case cases[] = {
        {1023, "", 1023},
        {2000, "", 1023},
        {1022, "\xc3\xa9", 1022},
        {1021, "\xc3\xa9", 1023},
        {1021, "\xe2\x82\xac", 1021},
        {1020, "\xf0\x9f\x98\x80", 1020},
        {1019, "\xf0\x9f\x98\x80", 1023},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.prefix << "+" << strlen(c.tail));
        const std::string text = std::string(c.prefix, 'a') + c.tail + "zz";
        kavu_log_pl_func(nullptr, KAVU_LOG_LEVEL_ERROR, "ERROR", "f", "%s", text.c_str());
        EXPECT_EQ(got.line.size(), c.kept);
        EXPECT_EQ(got.line, text.substr(0, c.kept));
    }
    // The standard-error sink writes the whole cut message on one line.
    kavu_log_set_handler(nullptr, nullptr);
    const std::string out = capture_stderr([] {
        kavu_log_pl_func(nullptr, KAVU_LOG_LEVEL_ERROR, "ERROR", "f", "%s", std::string(3000, 'q').c_str());
    });
    EXPECT_EQ(out, "kavu[ERROR] f: " + std::string(1023, 'q') + "\n");
}

std::atomic<int> g_first{0};
std::atomic<int> g_second{0};

void count_into(void *context, const void *, kavu_log_level_e, const char *, const char *, const char *)
{
    static_cast<std::atomic<int> *>(context)->fetch_add(1, std::memory_order_relaxed);
}

TEST_F(Log, HandlerSwapsRaceNoLine)
{
    // Every line reaches exactly one of the two handlers, each with its own context, while
    // the pair is swapped under the writers' feet.
    kavu_log_set_handler(count_into, &g_first);
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; !stop.load(); ++i) {
            kavu_log_set_handler(count_into, (i % 2) != 0 ? &g_first : &g_second);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([] {
            for (int i = 0; i < kLines; ++i) {
                KAVU_WARNING(nullptr, "line %d", i);
            }
        });
    }
    for (auto &w : writers) {
        w.join();
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(g_first.load() + g_second.load(), kThreads * kLines);
}

}  // namespace
