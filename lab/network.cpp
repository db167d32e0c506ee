// Building and removing a lab's namespaces and links with iproute2.
#include "network.hpp"

#include <dirent.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "process.hpp"

namespace kavu::lab {

namespace {

// The inode of a namespace file or of a process's namespace link.
bool ns_identity(const std::string &path, dev_t *dev, ino_t *ino)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

int count_entries(const char *dir_path)
{
    int n = 0;
    if (DIR *dir = opendir(dir_path)) {
        while (const dirent *e = readdir(dir)) {
            n += e->d_name[0] != '.';
        }
        closedir(dir);
    }
    return n;
}

long read_number(const std::string &path, long fallback)
{
    std::ifstream in(path);
    long value = fallback;
    return (in >> value) ? value : fallback;
}

// Runs the lines as `jobs` iproute2 batches at once (each a run of consecutive lines, in the
// lab's folder as TAG-N.batch), outside the lab's namespaces.
void parallel_batches(const Plan &plan, const std::vector<std::string> &lines, int jobs,
                      const std::string &tag, const std::string &what)
{
    const size_t parts = std::min(lines.size(), static_cast<size_t>(std::max(1, jobs)));
    std::vector<std::pair<pid_t, std::string>> running;
    for (size_t k = 0; k < parts; ++k) {
        const std::vector<std::string> part(
            lines.begin() + static_cast<long>(lines.size() * k / parts),
            lines.begin() + static_cast<long>(lines.size() * (k + 1) / parts));
        const std::string file = plan.run_dir + "/" + tag + "-" + std::to_string(k) + ".batch";
        write_file(file, batch_text(part));
        running.emplace_back(spawn("", {}, {ip_program(), "-batch", file}, "", false), file);
    }
    std::string failed;
    for (const auto &[pid, file] : running) {
        if ((pid < 0 || wait_status(pid) != 0) && failed.empty()) {
            failed = file;
        }
    }
    if (!failed.empty()) {
        fail("iproute2 failed while " + what + " (commands in " + failed + ")");
    }
}

// Whether a process has ended: gone, reaped here, or a zombie (its parent has not reaped it).
bool ended(pid_t pid)
{
    if (kill(pid, 0) != 0 || waitpid(pid, nullptr, WNOHANG) == pid) {
        return true;
    }
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'Z' ||
           stat[name_end + 2] == 'X';
}

// Sends an rtnetlink dump request of type (RTM_GETLINK, RTM_GETADDR) for family and gives
// each message of the answer to each; false when the socket fails.
bool dump(int fd, uint16_t type, uint8_t family, const std::function<void(const nlmsghdr *)> &each)
{
    struct {
        nlmsghdr header;
        union {
            ifinfomsg link;
            ifaddrmsg address;
        } body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    if (type == RTM_GETLINK) {
        request.body.link.ifi_family = family;
    } else {
        request.body.address.ifa_family = family;
    }
    if (send(fd, &request, request.header.nlmsg_len, 0) < 0) {
        return false;
    }
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        int left = static_cast<int>(n);
        for (auto *h = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                return false;
            }
            each(h);
        }
    }
}

// Why a namespace (its rtnetlink socket) is not ready yet: a veth not up, an IPv6 address
// still tentative; "" when it is.
std::string not_ready(int fd)
{
    std::string why;
    const bool links = dump(fd, RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr *h) {
        const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
        int length = static_cast<int>(IFLA_PAYLOAD(h));
        bool veth = false, up = false;
        std::string name;
        for (auto *a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == IFLA_IFNAME) {
                name = static_cast<const char *>(RTA_DATA(a));
            } else if (a->rta_type == IFLA_OPERSTATE) {
                up = *static_cast<const uint8_t *>(RTA_DATA(a)) == IF_OPER_UP;
            } else if (a->rta_type == IFLA_LINKINFO) {
                int nested = static_cast<int>(RTA_PAYLOAD(a));
                for (auto *k = static_cast<const rtattr *>(RTA_DATA(a)); RTA_OK(k, nested);
                     k = RTA_NEXT(k, nested)) {
                    veth = veth || (k->rta_type == IFLA_INFO_KIND &&
                                    std::string(static_cast<const char *>(RTA_DATA(k))) == "veth");
                }
            }
        }
        if (veth && !up) {
            why += "veth " + name + " is not up; ";
        }
    });
    const bool addresses = dump(fd, RTM_GETADDR, AF_INET6, [&](const nlmsghdr *h) {
        const auto *address = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
        if ((address->ifa_flags & IFA_F_TENTATIVE) != 0) {
            why += "an IPv6 address of interface " + std::to_string(address->ifa_index) + " is tentative; ";
        }
    });
    return links && addresses ? why : "rtnetlink failed";
}

// Runs each namespace's commands (with its sysctls written first), or its routes, as one
// iproute2 batch inside the namespace, `jobs` namespaces at once.
void in_each_namespace(const Plan &plan, int jobs, bool routes)
{
    std::vector<std::pair<pid_t, size_t>> running;
    std::string failed;
    auto reap_one = [&]() {
        const auto [pid, index] = running.front();
        running.erase(running.begin());
        if (wait_status(pid) != 0 && failed.empty()) {
            failed = plan.namespaces[index].name;
        }
    };
    const std::string suffix = routes ? "-routes.batch" : ".batch";
    for (size_t i = 0; i < plan.namespaces.size(); ++i) {
        const Namespace &ns = plan.namespaces[i];
        const auto &lines = routes ? ns.routes : ns.commands;
        if (lines.empty()) {
            continue;
        }
        const std::string file = plan.run_dir + "/" + ns.name + suffix;
        write_file(file, batch_text(lines));
        if (static_cast<int>(running.size()) >= std::max(1, jobs)) {
            reap_one();
        }
        const pid_t pid = spawn(ns.name, routes ? std::vector<std::string>{} : ns.sysctls,
                                {ip_program(), "-batch", file}, "", false);
        if (pid < 0) {
            fail(errno_text("cannot start iproute2"));
        }
        running.emplace_back(pid, i);
    }
    while (!running.empty()) {
        reap_one();
    }
    if (!failed.empty()) {
        fail("configuring namespace " + failed + " failed (commands in " + plan.run_dir + "/" + failed +
             suffix + ")");
    }
}

}  // namespace

// The processes whose network namespace is one of these, in one pass over /proc.
std::vector<pid_t> processes_in(const std::vector<std::string> &namespaces)
{
    std::set<std::pair<dev_t, ino_t>> wanted;
    for (const auto &ns : namespaces) {
        dev_t dev{};
        ino_t ino{};
        if (ns_identity(std::string(kNetnsDir) + "/" + ns, &dev, &ino)) {
            wanted.insert({dev, ino});
        }
    }
    std::vector<pid_t> pids;
    DIR *proc = wanted.empty() ? nullptr : opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (const dirent *e = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == getpid()) {
            continue;
        }
        dev_t d{};
        ino_t i{};
        if (ns_identity("/proc/" + std::string(e->d_name) + "/ns/net", &d, &i) && wanted.count({d, i}) != 0) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return pids;
}

void check_namespace_room(const Plan &plan)
{
    const long limit = read_number("/proc/sys/user/max_net_namespaces", 1L << 30);
    const long have = count_entries(kNetnsDir);
    if (static_cast<long>(plan.namespaces.size()) + have + 1 > limit) {
        fail("the lab needs " + std::to_string(plan.namespaces.size()) + " namespaces; the machine allows " +
             std::to_string(limit) + " (user.max_net_namespaces) and " + std::to_string(have) + " exist");
    }
}

void build_network(const Plan &plan, int jobs)
{
    std::vector<std::string> add;
    for (const auto &ns : plan.namespaces) {
        add.push_back("netns add " + ns.name);
    }
    // The first alone: it may set up /run/netns itself, which others must not race.
    const auto second = add.begin() + (add.empty() ? 0 : 1);
    parallel_batches(plan, {add.begin(), second}, 1, "namespace", "making the namespaces");
    parallel_batches(plan, {second, add.end()}, jobs, "namespaces", "making the namespaces");
    parallel_batches(plan, plan.links, jobs, "links", "making the veth pairs");

    // Each namespace: its sysctls, then its batch of addresses, links and routes; a few at
    // once. Then the nexthop objects and the routes over them, once every link is up.
    in_each_namespace(plan, jobs, false);
    in_each_namespace(plan, jobs, true);
    // The kernel notes a new veth's carrier a while after it is set up, and until then IPv6
    // neither sends nor forwards on it (an address may stay tentative as well): the lab is up
    // once every veth of every namespace is up and no IPv6 address is tentative. Asked over
    // a netlink socket in each namespace, every namespace in each round.
    std::vector<std::pair<int, size_t>> waiting;  // socket, namespace
    for (size_t i = 0; i < plan.namespaces.size(); ++i) {
        const int fd = socket_in(plan.namespaces[i].name, AF_NETLINK, SOCK_RAW);
        if (fd < 0) {
            fail(errno_text("cannot open rtnetlink in " + plan.namespaces[i].name));
        }
        waiting.emplace_back(fd, i);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string why;
    for (;;) {
        std::erase_if(waiting, [&](const std::pair<int, size_t> &w) {
            why = not_ready(w.first);
            if (why.empty()) {
                close(w.first);
            }
            return why.empty();
        });
        if (waiting.empty()) {
            return;
        }
        if (std::chrono::steady_clock::now() >= until) {
            const std::string name = plan.namespaces[waiting.front().second].name;
            for (const auto &w : waiting) {
                close(w.first);
            }
            fail("namespace " + name + " is not ready for IPv6 after 10 s: " + why);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int remove_network(const std::string &lab)
{
    const auto namespaces = lab_namespaces(lab);
    // Processes first: a namespace lives on while a process is in it. Each is asked to end
    // (SIGTERM) and given 200 ms, then killed; gone is checked every 2 ms, so that a lab whose
    // processes end at once goes down at once. A process that has ended counts as gone even
    // while it waits, a zombie, for a parent that reaps it late (the wires' daemons are the
    // init process's children, and that may be slow to reap).
    for (int round = 0; round < 3; ++round) {
        std::vector<pid_t> left = processes_in(namespaces);
        if (left.empty()) {
            break;
        }
        for (pid_t pid : left) {
            kill(pid, round == 0 ? SIGTERM : SIGKILL);
        }
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(round == 0 ? 200 : 2000);
        for (;;) {
            std::erase_if(left, ended);
            if (left.empty() || std::chrono::steady_clock::now() >= until) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Batches at once (each unmounts its namespaces' files, then removes them); -force goes on
    // past one that fails, and what is left is reported.
    int removed = 0;
    if (!namespaces.empty()) {
        std::vector<std::string> lines;
        for (const auto &ns : namespaces) {
            lines.push_back("netns delete " + ns);
        }
        std::error_code made;
        std::filesystem::create_directories(kRunRoot, made);
        const size_t parts = std::min<size_t>(lines.size(), 8);
        std::vector<std::pair<pid_t, std::string>> running;
        for (size_t k = 0; k < parts; ++k) {
            const std::string file =
                std::string(kRunRoot) + "/." + lab + ".down-" + std::to_string(k) + ".batch";
            write_file(file, batch_text({lines.begin() + static_cast<long>(lines.size() * k / parts),
                                         lines.begin() + static_cast<long>(lines.size() * (k + 1) / parts)}));
            running.emplace_back(spawn("", {}, {ip_program(), "-force", "-batch", file}, "", false), file);
        }
        for (const auto &[pid, file] : running) {
            if (pid >= 0) {
                wait_status(pid);
            }
            unlink(file.c_str());
        }
        for (const auto &ns : namespaces) {
            if (access((std::string(kNetnsDir) + "/" + ns).c_str(), F_OK) == 0) {
                fail("cannot remove namespace " + ns);
            }
            ++removed;
        }
    }
    return removed;
}

std::vector<std::string> lab_namespaces(const std::string &lab)
{
    std::vector<std::string> out;
    const std::string prefix = lab_prefix(lab);
    if (DIR *dir = opendir(kNetnsDir)) {
        while (const dirent *e = readdir(dir)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0) {
                out.emplace_back(e->d_name);
            }
        }
        closedir(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> labs_up()
{
    std::set<std::string> labs;
    if (DIR *dir = opendir(kNetnsDir)) {
        while (const dirent *e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind("kavulab-", 0) == 0) {
                const size_t end = name.find('-', 8);
                if (end != std::string::npos) {
                    labs.insert(name.substr(8, end - 8));
                }
            }
        }
        closedir(dir);
    }
    if (DIR *dir = opendir(kRunRoot)) {
        while (const dirent *e = readdir(dir)) {
            if (valid_lab_name(e->d_name)) {
                labs.insert(e->d_name);
            }
        }
        closedir(dir);
    }
    return {labs.begin(), labs.end()};
}

}  // namespace kavu::lab
