// Reading a password: one line from a pipe as it is; from a terminal (a pseudo-terminal
// here) with the echo off while it is typed and back on afterwards, also when a signal ends
// the prompt.

#include "kavu_common/password.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using kavu::common::read_password;

constexpr char kQuestion[] = "password for alice: ";

bool echo_on(int fd)
{
    termios now{};
    return tcgetattr(fd, &now) == 0 && (now.c_lflag & ECHO) != 0;
}

// Waits (generously) until the terminal's echo is off: the prompt is then reading.
bool wait_for_quiet(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (echo_on(fd)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What is waiting to be read on fd now.
std::string drain(int fd)
{
    std::string text;
    char buffer[256];
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, 100) == 1 && (ready.revents & POLLIN) != 0) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe()
    {
        for (const int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
    void close_writer()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

struct Pty {
    int master = -1;
    int slave = -1;
    Pty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
    ~Pty()
    {
        close(master);
        close(slave);
    }
};

TEST(Password, FromANonTerminalOneLineAsItIs)
{
    const struct {
        const char *input;
        const char *expected;
    } rows[] = {
        {"s3cret\nnext line", "s3cret"},
        {"with spaces \t\r\n", "with spaces \t"},
        {"no line end", "no line end"},
        {"\nafter an empty line", ""},
        {"", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.input);
        Pipe input;
        Pipe output;
        ASSERT_EQ(write(input.fd[1], row.input, strlen(row.input)), static_cast<ssize_t>(strlen(row.input)));
        input.close_writer();
        const int blocking = fcntl(input.fd[0], F_GETFL) & ~O_NONBLOCK;
        ASSERT_EQ(fcntl(input.fd[0], F_SETFL, blocking), 0);
        std::string problem = "untouched";
        const auto password = read_password(input.fd[0], output.fd[1], kQuestion, &problem);
        ASSERT_TRUE(password.has_value()) << problem;
        EXPECT_EQ(*password, row.expected);
        EXPECT_EQ(problem, "untouched");
        EXPECT_EQ(drain(output.fd[0]), "") << "no question without a terminal";
    }
}

TEST(Password, AReadErrorIsAFailureWithItsReason)
{
    Pipe pipe;  // the write end of a pipe cannot be read
    std::string problem;
    EXPECT_EQ(read_password(pipe.fd[1], pipe.fd[1], kQuestion, &problem), std::nullopt);
    EXPECT_EQ(problem, "Bad file descriptor");
}

TEST(Password, FromATerminalWithoutEchoAndEchoRestored)
{
    Pty pty;
    ASSERT_TRUE(echo_on(pty.slave));
    std::optional<std::string> password;
    std::thread prompt([&] { password = read_password(pty.slave, pty.slave, kQuestion); });
    const bool quiet = wait_for_quiet(pty.slave);
    const std::string typed = "hunter2\n";
    EXPECT_EQ(write(pty.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    prompt.join();
    ASSERT_TRUE(quiet) << "the echo never went off";
    ASSERT_TRUE(password.has_value());
    EXPECT_EQ(*password, "hunter2");
    EXPECT_TRUE(echo_on(pty.slave)) << "the echo was not restored";
    const std::string shown = drain(pty.master);
    EXPECT_NE(shown.find(kQuestion), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << "the password was echoed: " << shown;
}

// A child process at the prompt gets a signal: with the default action it dies of it, with a
// handler of its own the prompt fails and the handler has run; either way the terminal's
// echo is on again.
TEST(Password, ASignalAtThePromptRestoresTheEcho)
{
    const struct {
        const char *name;
        int signal;
        bool own_handler;
    } rows[] = {
        {"SIGTERM, default action", SIGTERM, false},
        {"SIGHUP, default action", SIGHUP, false},
        {"SIGINT, the program's handler", SIGINT, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Pty pty;
        ASSERT_TRUE(echo_on(pty.slave));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static volatile sig_atomic_t handled = 0;
            struct sigaction action {};
            action.sa_handler = SIG_DFL;  // whatever the test runner's disposition was
            if (row.own_handler) {
                action.sa_handler = [](int) { handled = 1; };
            }
            sigaction(row.signal, &action, nullptr);
            std::string problem;
            const auto password = read_password(pty.slave, pty.slave, kQuestion, &problem);
            const bool as_expected = !password && handled == 1 && problem == "interrupted by a signal";
            _exit(as_expected ? 0 : 1);
        }
        const bool quiet = wait_for_quiet(pty.slave);
        kill(child, row.signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(quiet) << "the echo never went off";
        if (row.own_handler) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << status;
        }
        EXPECT_TRUE(echo_on(pty.slave)) << "the echo was not restored";
    }
}

}  // namespace
