// Small networks of namespaces for the live element's tests, built with iproute2 and always
// removed: every namespace carries a prefix made of the test's name and the process id, and
// the destructor deletes them all (a veth goes with its namespace). A test process killed by a
// timeout or a signal runs no destructor: a guardian process deletes its namespaces then (and
// ends what still runs in them). A fixture that cannot be built says why in error() and the
// test fails with that message.
#ifndef KAVU_TESTS_LIVE_NETNS_HPP
#define KAVU_TESTS_LIVE_NETNS_HPP

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kavu::live::test {

// Output of a shell command (standard output only) and its exit status.
inline std::string capture(const std::string &command, int *status = nullptr)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return out;
    }
    std::array<char, 4096> chunk{};
    size_t n = 0;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        out.append(chunk.data(), n);
    }
    const int rc = pclose(pipe);
    if (status != nullptr) {
        *status = rc;
    }
    return out;
}

// A process, in a session of its own and no longer a child of the holder (so that a timeout
// that kills the holder's process group leaves it), that waits on a pipe from the holder. When
// the pipe closes without the word that all is well (the holder crashed or was killed), it
// runs a shell command. Only async-signal-safe calls run between fork() and exec().
class Guardian {
  public:
    explicit Guardian(const std::string &command)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        const pid_t middle = fork();
        if (middle == 0) {
            setsid();
            if (fork() != 0) {
                _exit(0);
            }
            // Nothing of the holder's stays open (the test runner waits for its output pipes
            // to close): the pipe's read end becomes standard input, the rest /dev/null.
            dup2(fds[0], STDIN_FILENO);
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
            close_range(3, ~0u, 0);
            char word = 0;
            ssize_t n = 0;
            do {
                n = read(STDIN_FILENO, &word, 1);
            } while (n < 0 && errno == EINTR);
            if (n == 1 && word == 'k') {
                _exit(0);
            }
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        if (middle < 0) {
            close(fds[1]);
            return;
        }
        pipe_ = fds[1];
        while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Releases the guardian: the holder has done the work itself.
    ~Guardian()
    {
        if (pipe_ >= 0) {
            const char word = 'k';
            if (write(pipe_, &word, 1) != 1) {
                // The guardian then sees the pipe close and runs its command: harmless.
            }
            close(pipe_);
        }
    }
    Guardian(const Guardian &) = delete;
    Guardian &operator=(const Guardian &) = delete;

  private:
    int pipe_ = -1;
};

class Netns {
  public:
    // tag: a few letters naming the test (namespace names are "kvl-TAG-PID-NODE").
    explicit Netns(const std::string &tag)
        : prefix_("kvl-" + tag + "-" + std::to_string(getpid()) + "-"),
          guardian_("for ns in $(ls /run/netns 2>/dev/null | grep '^" + prefix_ +
                    "'); do ip netns pids $ns | xargs -r kill -9; ip netns del $ns; done")
    {
    }
    ~Netns()
    {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            std::system(("ip netns del " + *it + " 2>/dev/null").c_str());
        }
    }
    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;

    const std::string &error() const { return error_; }
    bool ok() const { return error_.empty(); }
    std::string name(const std::string &node) const { return prefix_ + node; }

    // A namespace with loopback up, dual-stack: IPv6 addresses work at once (no duplicate
    // detection) and no router advertisement is taken; a router forwards both families and
    // answers from its ingress interface (IPv6: from the address of its way back) without rate
    // limits, and hashes the five fields for equal-cost routes.
    void node(const std::string &node, bool router)
    {
        const std::string ns = name(node);
        if (!run("ip netns add " + ns)) {
            error_ =
                "cannot create network namespace " + ns + " (root and CONFIG_NET_NS are needed): " + error_;
            return;
        }
        made_.push_back(ns);
        run("ip -n " + ns + " link set lo up");
        for (const char *s : {"net.ipv4.icmp_ratelimit=0", "net.ipv6.icmp.ratelimit=0",
                              "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0",
                              "net.ipv6.conf.all.accept_ra=0", "net.ipv6.conf.default.accept_ra=0"}) {
            run("ip netns exec " + ns + " sysctl -qw " + s);
        }
        if (router) {
            for (const char *s :
                 {"net.ipv4.ip_forward=1", "net.ipv4.icmp_errors_use_inbound_ifaddr=1",
                  "net.ipv4.fib_multipath_hash_policy=3", "net.ipv4.fib_multipath_hash_fields=0x37",
                  "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0",
                  "net.ipv6.conf.all.forwarding=1", "net.ipv6.fib_multipath_hash_policy=1"}) {
                run("ip netns exec " + ns + " sysctl -qw " + s);
            }
            // A seed of its own per router, so that equal-cost choices do not polarise.
            run("ip netns exec " + ns + " sysctl -qw net.ipv4.fib_multipath_hash_seed=" +
                std::to_string(std::hash<std::string>{}(node) % 100000 + 1));
        }
    }

    // A veth between two nodes, with an IPv4 address (CIDR) at each end and, where given, an
    // IPv6 one, both ends up.
    void link(const std::string &a, const std::string &a_if, const std::string &a_addr, const std::string &b,
              const std::string &b_if, const std::string &b_addr, const std::string &a_addr6 = "",
              const std::string &b_addr6 = "")
    {
        run("ip -n " + name(a) + " link add " + a_if + " type veth peer name " + b_if + " netns " + name(b));
        run("ip -n " + name(a) + " addr add " + a_addr + " dev " + a_if);
        run("ip -n " + name(b) + " addr add " + b_addr + " dev " + b_if);
        if (!a_addr6.empty()) {
            run("ip -n " + name(a) + " addr add " + a_addr6 + " dev " + a_if + " nodad");
            run("ip -n " + name(b) + " addr add " + b_addr6 + " dev " + b_if + " nodad");
        }
        run("ip -n " + name(a) + " link set " + a_if + " up");
        run("ip -n " + name(b) + " link set " + b_if + " up");
    }

    // Waits until every interface of every namespace is up for traffic (the kernel marks a
    // new veth's carrier a while after it is set up; until then IPv6 neither sends nor
    // forwards on it) and no IPv6 address is tentative; error() says which is not after 10 s.
    void settle()
    {
        for (int attempt = 0; error_.empty(); ++attempt) {
            std::string waiting;
            for (const auto &ns : made_) {
                const std::string out = capture("ip -n " + ns + " -o link show 2>&1; ip -n " + ns +
                                                " -6 -o addr show tentative 2>&1");
                std::string line;
                for (size_t at = 0, end = 0; at < out.size(); at = end + 1) {
                    end = out.find('\n', at);
                    end = end == std::string::npos ? out.size() : end;
                    line = out.substr(at, end - at);
                    const bool loopback = line.find(" lo:") != std::string::npos;
                    const bool link = line.find(" state ") != std::string::npos;
                    if (!line.empty() && !loopback &&
                        (!link || line.find(" state UP ") == std::string::npos)) {
                        waiting = ns + ": " + line;
                    }
                }
            }
            if (waiting.empty()) {
                return;
            }
            if (attempt == 1000) {
                error_ = "links not ready after 10 s: " + waiting;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // "ip -n NS ARGS"; false (and error() set) when it fails.
    bool ip(const std::string &node, const std::string &args)
    {
        return run("ip -n " + name(node) + " " + args);
    }

    // A shell command inside node's namespace; its standard output.
    std::string exec(const std::string &node, const std::string &command, int *status = nullptr) const
    {
        return capture("ip netns exec " + name(node) + " " + command, status);
    }

    // Runs f on a thread that has entered node's namespace (sockets it opens live there).
    void in(const std::string &node, const std::function<void()> &f) const
    {
        std::thread t([&] {
            const int fd = open(("/run/netns/" + name(node)).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) {
                close(fd);
                f();
            } else if (fd >= 0) {
                close(fd);
            }
        });
        t.join();
    }

  private:
    bool run(const std::string &command)
    {
        if (!error_.empty()) {
            return false;
        }
        int status = 0;
        const std::string out = capture(command + " 2>&1", &status);
        if (status != 0) {
            error_ = "'" + command + "' failed: " + out;
            return false;
        }
        return true;
    }

    std::string prefix_;
    Guardian guardian_;
    std::vector<std::string> made_;
    std::string error_;
};

// The line of three routers between two hosts, used by several suites, dual-stack (the IPv6
// subnet of 10.N.0.0 is fd00:N::/64, host part alike: 10.12.0.1 is fd00:12::1):
//   a 10.1.0.2 -- 10.1.0.1 r1 10.12.0.1 -- 10.12.0.2 r2 10.23.0.1 -- 10.23.0.2 r3 10.3.0.1 -- 10.3.0.2 b
inline void build_line(Netns &n)
{
    for (const char *r : {"r1", "r2", "r3"}) {
        n.node(r, true);
    }
    n.node("a", false);
    n.node("b", false);
    n.link("a", "eth0", "10.1.0.2/24", "r1", "eth0", "10.1.0.1/24", "fd00:1::2/64", "fd00:1::1/64");
    n.link("r1", "eth1", "10.12.0.1/30", "r2", "eth0", "10.12.0.2/30", "fd00:12::1/64", "fd00:12::2/64");
    n.link("r2", "eth1", "10.23.0.1/30", "r3", "eth0", "10.23.0.2/30", "fd00:23::1/64", "fd00:23::2/64");
    n.link("r3", "eth1", "10.3.0.1/24", "b", "eth0", "10.3.0.2/24", "fd00:3::1/64", "fd00:3::2/64");
    n.ip("a", "route add default via 10.1.0.1");
    n.ip("b", "route add default via 10.3.0.1");
    n.ip("r1", "route add default via 10.12.0.2");
    n.ip("r2", "route add 10.1.0.0/24 via 10.12.0.1");
    n.ip("r2", "route add 10.3.0.0/24 via 10.23.0.2");
    n.ip("r3", "route add default via 10.23.0.1");
    n.ip("a", "-6 route add default via fd00:1::1");
    n.ip("b", "-6 route add default via fd00:3::1");
    n.ip("r1", "-6 route add default via fd00:12::2");
    n.ip("r2", "-6 route add fd00:1::/64 via fd00:12::1");
    n.ip("r2", "-6 route add fd00:3::/64 via fd00:23::2");
    n.ip("r3", "-6 route add default via fd00:23::1");
    n.settle();
}

// An equal-cost diamond: r1 splits toward 10.3.0.0/24 (and fd00:3::/64) over r2a and r2b,
// which meet at r3; every subnet is routed everywhere, in both families (fd00:N::/64 for
// 10.N.0.0, as in the line).
//   a 10.1.0.2 -- r1 (10.12.0.1 | 10.13.0.1) -- r2a 10.12.0.2 / r2b 10.13.0.2 -- r3 -- b 10.3.0.2
inline void build_diamond(Netns &n)
{
    for (const char *r : {"r1", "r2a", "r2b", "r3"}) {
        n.node(r, true);
    }
    n.node("a", false);
    n.node("b", false);
    n.link("a", "eth0", "10.1.0.2/24", "r1", "eth0", "10.1.0.1/24", "fd00:1::2/64", "fd00:1::1/64");
    n.link("r1", "eth1", "10.12.0.1/30", "r2a", "eth0", "10.12.0.2/30", "fd00:12::1/64", "fd00:12::2/64");
    n.link("r1", "eth2", "10.13.0.1/30", "r2b", "eth0", "10.13.0.2/30", "fd00:13::1/64", "fd00:13::2/64");
    n.link("r2a", "eth1", "10.24.0.1/30", "r3", "eth0", "10.24.0.2/30", "fd00:24::1/64", "fd00:24::2/64");
    n.link("r2b", "eth1", "10.34.0.1/30", "r3", "eth1", "10.34.0.2/30", "fd00:34::1/64", "fd00:34::2/64");
    n.link("r3", "eth2", "10.3.0.1/24", "b", "eth0", "10.3.0.2/24", "fd00:3::1/64", "fd00:3::2/64");
    n.ip("a", "route add default via 10.1.0.1");
    n.ip("b", "route add default via 10.3.0.1");
    n.ip("r1", "route add 10.3.0.0/24 nexthop via 10.12.0.2 nexthop via 10.13.0.2");
    n.ip("r2a", "route add 10.1.0.0/24 via 10.12.0.1");
    n.ip("r2a", "route add 10.3.0.0/24 via 10.24.0.2");
    n.ip("r2b", "route add 10.1.0.0/24 via 10.13.0.1");
    n.ip("r2b", "route add 10.3.0.0/24 via 10.34.0.2");
    n.ip("r3", "route add 10.1.0.0/24 nexthop via 10.24.0.1 nexthop via 10.34.0.1");
    // The links' own subnets, as an interior routing protocol would spread them.
    n.ip("r1", "route add 10.24.0.0/30 via 10.12.0.2");
    n.ip("r1", "route add 10.34.0.0/30 via 10.13.0.2");
    n.ip("r2a", "route add 10.13.0.0/30 via 10.12.0.1");
    n.ip("r2a", "route add 10.34.0.0/30 via 10.24.0.2");
    n.ip("r2b", "route add 10.12.0.0/30 via 10.13.0.1");
    n.ip("r2b", "route add 10.24.0.0/30 via 10.34.0.2");
    n.ip("r3", "route add 10.12.0.0/30 via 10.24.0.1");
    n.ip("r3", "route add 10.13.0.0/30 via 10.34.0.1");
    n.ip("a", "-6 route add default via fd00:1::1");
    n.ip("b", "-6 route add default via fd00:3::1");
    n.ip("r1", "-6 route add fd00:3::/64 nexthop via fd00:12::2 nexthop via fd00:13::2");
    n.ip("r2a", "-6 route add fd00:1::/64 via fd00:12::1");
    n.ip("r2a", "-6 route add fd00:3::/64 via fd00:24::2");
    n.ip("r2b", "-6 route add fd00:1::/64 via fd00:13::1");
    n.ip("r2b", "-6 route add fd00:3::/64 via fd00:34::2");
    n.ip("r3", "-6 route add fd00:1::/64 nexthop via fd00:24::1 nexthop via fd00:34::1");
    n.ip("r1", "-6 route add fd00:24::/64 via fd00:12::2");
    n.ip("r1", "-6 route add fd00:34::/64 via fd00:13::2");
    n.ip("r2a", "-6 route add fd00:13::/64 via fd00:12::1");
    n.ip("r2a", "-6 route add fd00:34::/64 via fd00:24::2");
    n.ip("r2b", "-6 route add fd00:12::/64 via fd00:13::1");
    n.ip("r2b", "-6 route add fd00:24::/64 via fd00:34::2");
    n.ip("r3", "-6 route add fd00:12::/64 via fd00:24::1");
    n.ip("r3", "-6 route add fd00:13::/64 via fd00:34::1");
    n.settle();
}

}  // namespace kavu::live::test

#endif  // KAVU_TESTS_LIVE_NETNS_HPP
