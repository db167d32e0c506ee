// Reading a password: one line, with the terminal's echo off while it is typed.
#include "kavu_common/password.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

namespace kavu::common {
namespace {

// The signals that end a program at a prompt; each gives the terminal back before it takes
// its course.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = std::size(kSignals);

// The state of the prompt in progress, read by the signal handler. Written only while no
// handler of ours is installed, so the handler reads it whole.
std::mutex g_prompt;
int g_terminal = -1;
termios g_saved{};
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount] = {};
volatile sig_atomic_t g_interrupted = 0;
// The write end of a pipe the handler writes to, so that a signal that comes between the
// check of g_interrupted and the read still wakes the prompt (-1: no prompt on a terminal).
volatile int g_wake = -1;

// Gives the terminal its settings back, puts the signal's previous action back and sends the
// signal again, so that it is handled as if no prompt had been there. Async-signal-safe.
void restore_and_resend(int signal)
{
    const int saved_errno = errno;
    tcsetattr(g_terminal, TCSANOW, &g_saved);
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == signal) {
            sigaction(signal, &g_previous[i], nullptr);
        }
    }
    g_interrupted = 1;
    if (g_wake >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t put = ::write(g_wake, &byte, 1);
    }
    raise(signal);  // delivered once this handler returns
    errno = saved_errno;
}

// Installs the handler for the signals the program does not ignore.
void install_handlers()
{
    struct sigaction action {};
    action.sa_handler = restore_and_resend;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    action.sa_flags = 0;  // no SA_RESTART: the read returns at the signal
    for (size_t i = 0; i < kSignalCount; ++i) {
        g_installed[i] = false;
        if (sigaction(kSignals[i], nullptr, &g_previous[i]) != 0 || g_previous[i].sa_handler == SIG_IGN) {
            continue;
        }
        g_installed[i] = sigaction(kSignals[i], &action, nullptr) == 0;
    }
}

void remove_handlers()
{
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (g_installed[i]) {
            sigaction(kSignals[i], &g_previous[i], nullptr);
            g_installed[i] = false;
        }
    }
}

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        text.remove_prefix(static_cast<size_t>(put));
    }
}

// Appends c; a buffer that must grow is wiped before it is let go, so that no copy of the
// secret stays behind in freed memory.
void append_wiping(std::string &text, char c)
{
    if (text.size() == text.capacity()) {
        std::string bigger;
        bigger.reserve(2 * text.capacity() + 64);
        bigger = text;
        explicit_bzero(text.data(), text.size());
        text.swap(bigger);
    }
    text.push_back(c);
}

// Waits until fd has input or the wake pipe is written; false when a signal came.
bool wait_for_input(int fd, int wake)
{
    pollfd ready[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        if (g_interrupted != 0) {
            return false;
        }
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;  // the read that follows reports the error
        }
        if (ready[1].revents != 0) {
            return false;
        }
        if (ready[0].revents != 0) {
            return true;
        }
    }
}

// Reads the line; null (with *problem set) when the read fails or is interrupted. With a wake
// pipe (wake >= 0) a signal ends the wait for input at whatever moment it comes.
std::optional<std::string> read_line(int fd, int wake, std::string *problem)
{
    std::string line;
    line.reserve(128);
    auto failed = [&](const char *why) -> std::optional<std::string> {
        explicit_bzero(line.data(), line.size());
        if (problem != nullptr) {
            *problem = why;
        }
        return std::nullopt;
    };
    for (;;) {
        if (wake >= 0 && !wait_for_input(fd, wake)) {
            return failed("interrupted by a signal");
        }
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got == 1) {
            if (c == '\n' || c == '\r') {
                return line;
            }
            append_wiping(line, c);
            c = 0;
            continue;
        }
        if (got == 0) {
            return line;
        }
        if (errno == EINTR && g_interrupted == 0) {
            continue;
        }
        return failed(g_interrupted != 0 ? "interrupted by a signal" : std::strerror(errno));
    }
}

}  // namespace

std::optional<std::string> read_password(int in_fd, int out_fd, std::string_view question,
                                         std::string *problem)
{
    const std::lock_guard lock(g_prompt);
    termios saved{};
    if (isatty(in_fd) == 0 || tcgetattr(in_fd, &saved) != 0) {
        return read_line(in_fd, -1, problem);
    }
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (problem != nullptr) {
            *problem = std::strerror(errno);
        }
        return std::nullopt;
    }
    g_terminal = in_fd;
    g_saved = saved;
    g_interrupted = 0;
    g_wake = wake[1];
    install_handlers();
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(in_fd, TCSAFLUSH, &quiet);
    write_all(out_fd, question);

    std::optional<std::string> line = read_line(in_fd, wake[0], problem);

    tcsetattr(in_fd, TCSAFLUSH, &saved);
    remove_handlers();
    g_interrupted = 0;
    g_terminal = -1;
    g_wake = -1;
    ::close(wake[0]);
    ::close(wake[1]);
    write_all(out_fd, "\n");
    return line;
}

}  // namespace kavu::common
