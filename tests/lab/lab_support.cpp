#include "lab_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kavu::lab::test {

namespace {

int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> out;
    for (const auto &a : argv) {
        out.push_back(const_cast<char *>(a.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

std::string unique_lab_name(const std::string &tag) { return tag + std::to_string(getpid()); }

LabGuard::LabGuard(std::string lab_program, std::string lab) : program_(std::move(lab_program)), lab_(std::move(lab))
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::abort();
    }
    const std::vector<std::string> down = {program_, "down", lab_};
    const auto args = c_argv(down);
    const pid_t guardian = fork();
    if (guardian == 0) {
        // The guardian: in a session of its own and no longer a child of the test (the
        // middle process exits), so that a timeout that kills the test's process tree leaves
        // it to clean up.
        setsid();
        if (fork() != 0) {
            _exit(0);
        }
        close(fds[1]);
        char word = 0;
        ssize_t n = 0;
        do {
            n = read(fds[0], &word, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1 && word == 'k') {
            _exit(0);
        }
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[0]);
    pipe_ = fds[1];
    wait_for(guardian);
}

LabGuard::~LabGuard()
{
    run({program_, "down", lab_});
    const char word = 'k';
    if (write(pipe_, &word, 1) != 1) {
        // The guardian then sees the pipe close and takes the lab down once more: harmless.
    }
    close(pipe_);
}

Output run(const std::vector<std::string> &argv)
{
    Output result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return result;
    }
    const auto args = c_argv(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            result.out.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    result.status = pid < 0 ? -1 : wait_for(pid);
    return result;
}

} // namespace kavu::lab::test
