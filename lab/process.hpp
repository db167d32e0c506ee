// Running programs for a lab: inside a lab's namespaces or outside, waited for or detached,
// with their output or not; iproute2 batches; the lab's files.
#ifndef KAVU_LAB_PROCESS_HPP
#define KAVU_LAB_PROCESS_HPP

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavu::lab {

// Where iproute2 keeps the named network namespaces.
constexpr const char *kNetnsDir = "/run/netns";

// Runs argv in a namespace and waits; returns the exit status (128 + signal when killed).
int run_in(const std::string &netns, const std::vector<std::string> &argv);

// Runs argv (no shell), in netns unless that is empty, with input (a line or so) on its
// standard input, and returns its exit status and its standard output and error together.
struct Output {
    int status = -1;  // 128 + signal when killed; -1: could not start
    std::string out;
};
Output run_captured(const std::vector<std::string> &argv, const std::string &netns = "",
                    const std::string &input = "");

// fork + (namespace, sysctls) + exec; returns the child's pid, or -1. The sysctls
// ("net/ipv4/ip_forward=1", paths under /proc/sys) are written in the namespace first.
// A detached child (a live element) gets a session of its own and, in a UTS namespace of its
// own, the hostname given, which the element reports for its hop. Its output goes to log_path
// when one is given.
pid_t spawn(const std::string &netns, const std::vector<std::string> &sysctls,
            const std::vector<std::string> &argv, const std::string &log_path, bool detach,
            const std::string &hostname = "");

// Waits for a child; its exit status, 128 + signal when killed.
int wait_status(pid_t pid);

// A program from the system's folders (/usr/sbin, /usr/bin, /sbin, /bin), never from PATH:
// the lab runs as root. "" when none of them has it.
std::string system_program(const std::string &name);

// iproute2's ip from the system's folders.
const std::string &ip_program();

// A socket of the namespace netns (made there by the calling thread, which then returns to
// its own namespace); -1 with errno set on failure.
int socket_in(const std::string &netns, int domain, int type);

// The lines of a batch file, each ended by a newline.
std::string batch_text(const std::vector<std::string> &lines);

// Files: write_file replaces a file's text; write_private makes one only its owner (root)
// reads; both throw LabError. read_text gives "" for a file that cannot be read.
void write_file(const std::string &path, const std::string &text);
void write_private(const std::string &path, const std::string &text);
std::string read_text(const std::string &path);

// "what: " and the text of errno.
std::string errno_text(const std::string &what);

}  // namespace kavu::lab

#endif  // KAVU_LAB_PROCESS_HPP
