// Core runtime services: handle validation, the per-thread error string, status texts and
// logging.
//
// Logging is built so that a line below the threshold costs one relaxed atomic load and a
// comparison: nothing is formatted, locked or allocated for it. A line that passes is
// formatted into a stack buffer and handed either to the installed handler (exactly as
// formatted) or to the standard-error sink, which writes it with a single write(2) so that
// lines from several threads never interleave.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kavu_core.h"
#include "kavu_util_private.h"
#include "utf8_cut.hpp"

namespace {

// ---- status texts ------------------------------------------------------------------------

constexpr const char *kStatusTexts[] = {KAVU_ERRNO_ENTRIES(KAVU_ERRNO_MAP_TABLE)};
static_assert(sizeof kStatusTexts / sizeof kStatusTexts[0] == KAVU_ERR_MAX + 1,
              "every status code needs exactly one text");

// ---- per-thread error string ---------------------------------------------------------------

constexpr size_t kErrstrSize = 512;

struct ThreadError {
    bool set = false;
    kavu_status_t code = KAVU_OK;
    char text[kErrstrSize] = {};
};

thread_local ThreadError t_error;

// ---- logging -----------------------------------------------------------------------------

constexpr size_t kLogLineSize = 1024;    // the formatted message, its zero byte included
constexpr size_t kLogFuncMax = 128;      // longest function name written by the sink
constexpr size_t kLogLevelNameMax = 32;  // longest level name written by the sink

std::atomic<int> g_log_threshold{KAVU_LOG_LEVEL_WARNING};

// The handler and its context change together: readers copy the pair under the lock and call
// the handler outside it, so a line in flight finishes with the pair it started with.
struct LogSink {
    kavu_log_handler_t handler = nullptr;
    void *context = nullptr;
};
std::mutex g_sink_mutex;
LogSink g_sink;

LogSink current_sink()
{
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    return g_sink;
}

const char *level_name_of(kavu_log_level_e level)
{
    static constexpr const char *kNames[] = {"NONE", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
    const int index = static_cast<int>(level);
    return (index >= 0 && index <= KAVU_LOG_LEVEL_TRACE) ? kNames[index] : "LOG";
}

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// The length of text kept when it is limited to max_len bytes.
size_t bounded_len(const char *text, size_t max_len)
{
    return kavu::utf8_cut(text, strnlen(text, max_len + 1), max_len);
}

// Appends len bytes of text to out (bounded by end), folding control characters into
// spaces. Returns the new end of the written part.
char *append_folded(char *out, const char *end, const char *text, size_t len)
{
    for (size_t i = 0; i < len && out < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        *out++ = is_control(c) ? ' ' : static_cast<char>(c);
    }
    return out;
}

char *append_literal(char *out, const char *end, const char *text)
{
    for (; *text != '\0' && out < end; ++text) {
        *out++ = *text;
    }
    return out;
}

// Writes "kavu[LEVEL] func: message" and a newline to standard error with one write(2).
// Control characters at the ends of the message (a leading or trailing newline, say) are
// dropped, those inside it become spaces; "func: " is left out when the message already
// starts with it.
void write_to_stderr(const char *level_name, const char *func, const char *message)
{
    size_t begin = 0;
    size_t end = strlen(message);
    while (begin < end && is_control(static_cast<unsigned char>(message[begin]))) {
        ++begin;
    }
    while (end > begin && is_control(static_cast<unsigned char>(message[end - 1]))) {
        --end;
    }
    const char *body = message + begin;
    const size_t body_len = end - begin;

    const size_t func_len = (func != nullptr) ? bounded_len(func, kLogFuncMax) : 0;
    const bool name_func = func_len > 0 && !(body_len > func_len + 1 && strncmp(body, func, func_len) == 0 &&
                                             body[func_len] == ':' && body[func_len + 1] == ' ');

    char line[sizeof "kavu[] : \n" + kLogLevelNameMax + kLogFuncMax + kLogLineSize];
    const char *limit = line + sizeof line - 1;  // room for the newline is kept
    char *out = append_literal(line, limit, "kavu[");
    out = append_folded(out, limit, level_name, bounded_len(level_name, kLogLevelNameMax));
    out = append_literal(out, limit, "] ");
    if (name_func) {
        out = append_folded(out, limit, func, func_len);
        out = append_literal(out, limit, ": ");
    }
    out = append_folded(out, limit, body, body_len);
    *out++ = '\n';

    const auto size = static_cast<size_t>(out - line);
    const int saved_errno = errno;  // logging never changes what a caller is about to read
    ssize_t written;
    do {
        written = write(STDERR_FILENO, line, size);
    } while (written < 0 && errno == EINTR);
    errno = saved_errno;
}

}  // namespace

namespace kavu {

size_t utf8_cut(const char *text, size_t len, size_t max_len)
{
    if (len <= max_len) {
        return len;
    }
    // The kept part is text[0, max_len). Find where the last character in it starts (at most
    // three continuation bytes back) and drop that character when it runs past the limit.
    size_t start = max_len;
    size_t back = 0;
    while (start > 0 && back < 4) {
        --start;
        ++back;
        const auto c = static_cast<unsigned char>(text[start]);
        if ((c & 0xc0) != 0x80) {
            size_t need = 1;
            if ((c & 0xe0) == 0xc0) {
                need = 2;
            } else if ((c & 0xf0) == 0xe0) {
                need = 3;
            } else if ((c & 0xf8) == 0xf0) {
                need = 4;
            }
            return (start + need > max_len) ? start : max_len;
        }
    }
    // Not UTF-8 at the limit (a run of stray continuation bytes): cut at the limit.
    return max_len;
}

}  // namespace kavu

namespace {

// Formats one line that passed the threshold and hands it to the handler, or to standard
// error.
[[gnu::noinline]] void write_line(const void *obj, kavu_log_level_e level, const char *level_name,
                                  const char *func, const char *fmt, va_list args)
{
    char message[kLogLineSize];
    message[0] = '\0';
    if (fmt != nullptr) {
        const int n = vsnprintf(message, sizeof message, fmt, args);
        if (n < 0) {
            message[0] = '\0';
        } else if (static_cast<size_t>(n) >= sizeof message) {
            // vsnprintf kept the first 1023 bytes; do not end inside a character.
            message[kavu::utf8_cut(message, static_cast<size_t>(n), sizeof message - 1)] = '\0';
        }
    }
    if (level_name == nullptr) {
        level_name = level_name_of(level);
    }

    const LogSink sink = current_sink();
    if (sink.handler != nullptr) {
        sink.handler(sink.context, obj, level, level_name, func, message);
    } else {
        write_to_stderr(level_name, func, message);
    }
}

}  // namespace

extern "C" {

kavu_status_t kavu_util_pl_api_init(const void *obj, int32_t class_id)
{
    return KAVU_CLASS_VALID(obj, class_id) ? KAVU_OK : KAVU_ERR_BAD_ARGUMENT;
}

kavu_status_t kavu_util_pl_api_destroy_valid(const void *handle_addr, int32_t class_id)
{
    if (handle_addr == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    const void *handle = nullptr;
    memcpy(&handle, handle_addr, sizeof handle);
    return kavu_util_pl_api_init(handle, class_id);
}

kavu_status_t kavu_pl_set_dynamic_errstr(kavu_status_t code, const char *text)
{
    ThreadError &error = t_error;
    if (text == nullptr) {
        error.set = false;
        error.code = KAVU_OK;
        error.text[0] = '\0';
        return KAVU_OK;
    }
    const size_t max_len = kErrstrSize - 1;
    const size_t len = kavu::utf8_cut(text, strnlen(text, max_len + 1), max_len);
    memcpy(error.text, text, len);
    error.text[len] = '\0';
    error.code = code;
    error.set = true;
    return KAVU_OK;
}

const char *kavu_pl_get_dynamic_errstr(void)
{
    return t_error.set ? t_error.text : nullptr;
}

kavu_status_t kavu_pl_get_dynamic_errcode(void)
{
    return t_error.set ? t_error.code : KAVU_OK;
}

void kavu_pl_clear_dynamic_errstr(void)
{
    kavu_pl_set_dynamic_errstr(KAVU_OK, nullptr);
}

const char *kavu_strerror(kavu_status_t code)
{
    const auto index = static_cast<int>(code);
    if (index < 0 || index > KAVU_ERR_MAX) {
        return "unknown status code";
    }
    return kStatusTexts[index];
}

kavu_status_t kavu_log_pl_func(const void *obj, kavu_log_level_e level, const char *level_name,
                               const char *func, const char *fmt, ...)
{
    // The libraries hand over every line, whatever its level; a line above the threshold
    // costs this test alone (the formatting lives out of line, so that this path keeps no
    // stack frame of its own).
    const int lvl = static_cast<int>(level);
    if (lvl <= KAVU_LOG_LEVEL_NONE || lvl > g_log_threshold.load(std::memory_order_relaxed)) {
        return KAVU_OK;
    }
    va_list args;
    va_start(args, fmt);
    write_line(obj, level, level_name, func, fmt, args);
    va_end(args);
    return KAVU_OK;
}

kavu_status_t kavu_log_set_level(kavu_log_level_e level)
{
    const int lvl = static_cast<int>(level);
    if (lvl < KAVU_LOG_LEVEL_NONE || lvl > KAVU_LOG_LEVEL_TRACE) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    g_log_threshold.store(lvl, std::memory_order_relaxed);
    return KAVU_OK;
}

kavu_log_level_e kavu_log_get_level(void)
{
    return static_cast<kavu_log_level_e>(g_log_threshold.load(std::memory_order_relaxed));
}

void kavu_log_set_handler(kavu_log_handler_t handler, void *context)
{
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink.handler = handler;
    g_sink.context = handler != nullptr ? context : nullptr;
}

}  // extern "C"
