// The guardian of a lab: a process that takes the lab down when its holder is gone.
#include "guardian.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "process.hpp"

namespace kavu::lab {

Guardian::Guardian(std::string lab_program, std::string lab)
    : program_(std::move(lab_program)), lab_(std::move(lab))
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::abort();
    }
    char down[] = "down";
    char *const args[] = {program_.data(), down, lab_.data(), nullptr};
    const pid_t guardian = fork();
    if (guardian == 0) {
        // The guardian: in a session of its own and no longer a child of the holder (the
        // middle process exits), so that a timeout that kills the holder's process tree
        // leaves it to clean up.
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
        execv(args[0], args);
        _exit(127);
    }
    close(fds[0]);
    pipe_ = fds[1];
    while (waitpid(guardian, nullptr, 0) < 0 && errno == EINTR) {
    }
}

Guardian::~Guardian()
{
    run_captured({program_, "down", lab_});
    const char word = 'k';
    if (write(pipe_, &word, 1) != 1) {
        // The guardian then sees the pipe close and takes the lab down once more: harmless.
    }
    close(pipe_);
}

}  // namespace kavu::lab
