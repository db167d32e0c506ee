// Running programs for a lab: fork, namespace, sysctls, exec; iproute2 batches; files.
#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kavu_common/files.hpp"
#include "plan.hpp"

namespace kavu::lab {

namespace {

std::string netns_path(const std::string &netns)
{
    return std::string(kNetnsDir) + "/" + netns;
}

// Joins the namespace of a file of /run/netns; false with errno set on failure. Nothing here
// allocates: a child forked from a process with threads runs it before exec, and another
// thread may have held the allocator's lock at the fork.
bool enter_netns_at(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// A sysctl's file under /proc/sys and its value, from "net/ipv4/ip_forward=1"; line is the
// value as written, ended by a newline as sysctl(8) writes it (an empty value, as a bitmap
// with no bit set, is then a write of its own: a write of no bytes leaves the file as it was).
struct Sysctl {
    std::string path, value, text, line;
};

Sysctl sysctl_of(const std::string &assignment)
{
    const size_t eq = assignment.find('=');
    const std::string value = assignment.substr(eq + 1);
    return {"/proc/sys/" + assignment.substr(0, eq), value, assignment, value + "\n"};
}

// In the child: writes the value, or ends the child (nothing allocated).
void write_sysctl(const Sysctl &s)
{
    const int fd = open(s.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, s.line.data(), s.line.size()) != static_cast<ssize_t>(s.line.size())) {
        dprintf(STDERR_FILENO, "kavu-lab: cannot set %s: %s\n", s.text.c_str(), std::strerror(errno));
        _exit(125);
    }
    close(fd);
}

// Every interface's own copy of a per-interface setting of a family ("ipv4", "ipv6"): they
// start from the defaults at creation, and some are made before the defaults change.
void write_per_interface(const std::string &family, const std::string &setting, const std::string &value)
{
    const std::string conf = "net/" + family + "/conf/";
    DIR *dir = opendir(("/proc/sys/" + conf).c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            write_sysctl(sysctl_of(conf + e->d_name + "/" + setting + "=" + value));
        }
    }
    closedir(dir);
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

}  // namespace

std::string system_program(const std::string &name)
{
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

const std::string &ip_program()
{
    static const std::string path = [] {
        const std::string found = system_program("ip");
        return found.empty() ? std::string("/usr/sbin/ip") : found;
    }();
    return path;
}

int socket_in(const std::string &netns, int domain, int type)
{
    const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) {
        return -1;
    }
    int fd = -1;
    if (enter_netns_at(netns_path(netns).c_str())) {
        fd = socket(domain, type | SOCK_CLOEXEC, 0);
        const int saved = errno;
        if (setns(own, CLONE_NEWNET) != 0) {
            // A thread left in the lab's namespace would make whatever it does next there.
            std::abort();
        }
        errno = saved;
    }
    close(own);
    return fd;
}

std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        fail("cannot write " + path);
    }
}

// A file only its owner (root) reads: the lab's token.
void write_private(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        close(fd);
    }
    if (!ok) {
        fail("cannot write " + path);
    }
}

pid_t spawn(const std::string &netns, const std::vector<std::string> &sysctls,
            const std::vector<std::string> &argv, const std::string &log_path, bool detach,
            const std::string &hostname)
{
    const auto args = c_argv(argv);
    const std::string ns_path = netns.empty() ? "" : netns_path(netns);
    std::vector<Sysctl> settings;
    for (const auto &s : sysctls) {
        settings.push_back(sysctl_of(s));
    }
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (!ns_path.empty() && !enter_netns_at(ns_path.c_str())) {
        dprintf(STDERR_FILENO, "kavu-lab: cannot enter namespace %s: %s\n", netns.c_str(),
                std::strerror(errno));
        _exit(126);
    }
    for (const Sysctl &s : settings) {
        write_sysctl(s);
        // (These walks allocate: sysctls are set by the lab's builder, which forks from one
        // thread.)
        if (s.text.rfind("net/ipv4/conf/all/rp_filter=", 0) == 0) {
            write_per_interface("ipv4", "rp_filter", s.value);
        }
        if (s.text.rfind("net/ipv6/conf/all/accept_dad=", 0) == 0) {  // the veths' link-local addresses
            write_per_interface("ipv6", "accept_dad", s.value);
        }
    }
    if (!hostname.empty() &&
        (unshare(CLONE_NEWUTS) != 0 || sethostname(hostname.data(), hostname.size()) != 0)) {
        dprintf(STDERR_FILENO, "kavu-lab: cannot name the host %s: %s\n", hostname.c_str(),
                std::strerror(errno));
        _exit(126);
    }
    if (detach) {
        setsid();
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
        }
    }
    if (!log_path.empty()) {
        const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
    }
    execvp(args[0], args.data());
    dprintf(STDERR_FILENO, "kavu-lab: cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 127;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string batch_text(const std::vector<std::string> &lines)
{
    std::string text;
    for (const auto &l : lines) {
        text += l + "\n";
    }
    return text;
}

std::string read_text(const std::string &path)
{
    return kavu::common::read_file(path).value_or(std::string());
}

int run_in(const std::string &netns, const std::vector<std::string> &argv)
{
    if (argv.empty()) {
        return 2;
    }
    const pid_t pid = spawn(netns, {}, argv, "", false);
    return pid < 0 ? 127 : wait_status(pid);
}

Output run_captured(const std::vector<std::string> &argv, const std::string &netns, const std::string &input)
{
    Output result;
    int fds[2], in[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) {
        return result;
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    const auto args = c_argv(argv);
    const std::string ns_path = netns.empty() ? "" : netns_path(netns);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        if (!ns_path.empty() && !enter_netns_at(ns_path.c_str())) {
            dprintf(STDERR_FILENO, "kavu-lab: cannot enter namespace %s: %s\n", netns.c_str(),
                    std::strerror(errno));
            _exit(126);
        }
        execvp(args[0], args.data());
        dprintf(STDERR_FILENO, "kavu-lab: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    close(in[0]);
    // Small inputs only (a line): they fit the pipe, so writing before reading cannot block.
    if (pid > 0 && !input.empty() && write(in[1], input.data(), input.size()) < 0) {
        result.out = "cannot write to " + argv[0];
    }
    close(in[1]);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            result.out.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    if (pid > 0) {
        result.status = wait_status(pid);
    }
    return result;
}

}  // namespace kavu::lab
