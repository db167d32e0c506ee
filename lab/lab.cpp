// kavu-lab: planning a lab from the emulator's model, building it with iproute2, removing it.
#include "lab.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "kavu_common/files.hpp"

namespace kavu::lab {

namespace {

constexpr const char *kNetnsDir = "/run/netns";
constexpr const char *kRunRoot = "/run/kavu-lab";
constexpr size_t kKernelNameMax = 15;                 // IFNAMSIZ - 1
constexpr const char *kElementName = "kavu-element";  // the name in the elements' certificate

bool plain_word(const std::string &text, size_t max, const char *extra)
{
    if (text.empty() || text.size() > max) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               std::strchr(extra, c) != nullptr;
    });
}

// A name the kernel takes for an interface, that no shell or batch line splits.
bool kernel_interface_name(const std::string &name)
{
    return plain_word(name, kKernelNameMax, "-.") && name != "lo" && name != "." && name != "..";
}

std::string netns_word(const em::Prefix &p)
{
    return em::format_ipv4(p.address) + "-" + std::to_string(p.length);
}

std::string route_prefix(const em::Prefix &p)
{
    return p.length == 0 ? "default" : em::format_prefix(p);
}

[[noreturn]] void fail(const std::string &message)
{
    throw LabError(message);
}

// iproute2's ip from the system's folders, never from PATH: the lab runs as root.
const std::string &ip_program()
{
    static const std::string path = [] {
        for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
            if (access(p, X_OK) == 0) {
                return std::string(p);
            }
        }
        return std::string("/usr/sbin/ip");
    }();
    return path;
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

// Joins a namespace in the calling (child) process; false with errno set on failure.
bool enter_netns(const std::string &netns)
{
    const std::string path = std::string(kNetnsDir) + "/" + netns;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

void write_sysctl(const std::string &assignment)
{
    const size_t eq = assignment.find('=');
    const std::string path = "/proc/sys/" + assignment.substr(0, eq);
    const std::string value = assignment.substr(eq + 1);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
        dprintf(STDERR_FILENO, "kavu-lab: cannot set %s: %s\n", assignment.c_str(), std::strerror(errno));
        _exit(125);
    }
    close(fd);
}

// Every interface's own copy of a per-interface setting (they start from the defaults at
// creation, and some are made before the defaults change).
void write_per_interface(const std::string &setting, const std::string &value)
{
    DIR *dir = opendir("/proc/sys/net/ipv4/conf");
    if (dir == nullptr) {
        return;
    }
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            write_sysctl(std::string("net/ipv4/conf/") + e->d_name + "/" + setting + "=" + value);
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

// fork + (namespace, sysctls) + exec; returns the child's pid, or -1.
// A detached child (a live element) gets a session of its own and, in a UTS namespace of its
// own, the node's name as its host name, which the element reports for its hop.
pid_t spawn(const std::string &netns, const std::vector<std::string> &sysctls,
            const std::vector<std::string> &argv, const std::string &log_path, bool detach,
            const std::string &hostname = "")
{
    const auto args = c_argv(argv);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (!netns.empty() && !enter_netns(netns)) {
        dprintf(STDERR_FILENO, "kavu-lab: cannot enter namespace %s: %s\n", netns.c_str(),
                std::strerror(errno));
        _exit(126);
    }
    for (const auto &s : sysctls) {
        write_sysctl(s);
        if (s.rfind("net/ipv4/conf/all/rp_filter=", 0) == 0) {
            write_per_interface("rp_filter", s.substr(s.find('=') + 1));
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

// Runs `ip -batch FILE` outside any lab namespace.
void ip_batch(const std::string &file, const std::string &what)
{
    const pid_t pid = spawn("", {}, {ip_program(), "-batch", file}, "", false);
    if (pid < 0 || wait_status(pid) != 0) {
        fail("iproute2 failed while " + what + " (commands in " + file + ")");
    }
}

std::string batch_text(const std::vector<std::string> &lines)
{
    std::string text;
    for (const auto &l : lines) {
        text += l + "\n";
    }
    return text;
}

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

// Whether the element program offers a live backend: its --help lists --linux.
bool has_live_backend(const std::string &program, std::string *help)
{
    *help = run_captured({program, "--help"}).out;
    return help->find("--linux") != std::string::npos;
}

std::string element_log(const Plan &plan, size_t index)
{
    return plan.run_dir + "/element-" + std::to_string(index) + ".log";
}

std::string read_text(const std::string &path)
{
    return kavu::common::read_file(path).value_or(std::string());
}

// The lab's own CA, the elements' certificate (for the name kElementName) and a random token
// the elements accept and present to each other, in the lab's folder (root's only). Nothing
// is built in: every lab makes its own, and they go with it.
void make_lab_credentials(const Plan &plan, const std::string &element_program)
{
    const std::string dir = plan.run_dir + "/";
    const std::vector<std::string> key = {"-newkey", "ec",    "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes",  "-days", "7"};
    std::vector<std::string> ca = {"openssl", "req", "-x509"};
    ca.insert(ca.end(), key.begin(), key.end());
    ca.insert(ca.end(),
              {"-keyout", dir + "ca.key", "-out", dir + "ca.pem", "-subj", "/CN=kavu-lab " + plan.lab,
               "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    std::vector<std::string> cert = {"openssl", "req", "-x509"};
    cert.insert(cert.end(), key.begin(), key.end());
    cert.insert(cert.end(), {"-keyout", dir + "element.key", "-out", dir + "element.pem", "-subj",
                             std::string("/CN=") + kElementName, "-CA", dir + "ca.pem", "-CAkey",
                             dir + "ca.key", "-addext", std::string("subjectAltName=DNS:") + kElementName,
                             "-addext", "basicConstraints=CA:FALSE"});
    for (const auto *argv : {&ca, &cert}) {
        const Output made = run_captured(*argv);
        if (made.status != 0) {
            fail("openssl could not make the lab's certificates: " + made.out);
        }
    }
    unsigned char random[24];
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool got = fd >= 0 && read(fd, random, sizeof random) == static_cast<ssize_t>(sizeof random);
    if (fd >= 0) {
        close(fd);
    }
    if (!got) {
        fail("cannot read /dev/urandom for the lab's token");
    }
    std::string token;
    for (unsigned char b : random) {
        static const char hex[] = "0123456789abcdef";
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    const Output hashed = run_captured({element_program, "--hash-password", "lab"}, "", token + "\n");
    if (hashed.status != 0 || hashed.out.rfind("user lab ", 0) != 0) {
        fail("kavu-element could not hash the lab's token: " + hashed.out);
    }
    write_private(dir + "token", token + "\n");
    write_private(dir + "credentials", "token" + hashed.out.substr(4));
}

void write_state(const Plan &plan, const UpResult &result, const std::map<size_t, pid_t> &elements)
{
    nlohmann::ordered_json j;
    j["lab"] = plan.lab;
    j["topology"] = plan.topology;
    j["live_elements"] = result.live_elements;
    j["note"] = result.note;
    auto &list = j["namespaces"] = nlohmann::ordered_json::array();
    for (size_t i = 0; i < plan.namespaces.size(); ++i) {
        const Namespace &ns = plan.namespaces[i];
        nlohmann::ordered_json e;
        e["label"] = ns.label;
        e["netns"] = ns.name;
        e["host"] = ns.host;
        if (ns.host) {
            e["subnet"] = em::format_prefix(ns.subnet);
            e["router"] = ns.router;
            e["gateway"] = em::format_ipv4(ns.gateway);
        }
        if (const auto found = elements.find(i); found != elements.end()) {
            e["element"] = em::format_ipv4(ns.addresses.front()) + ":" + std::to_string(kElementPort);
            e["pid"] = found->second;
        }
        list.push_back(e);
    }
    write_file(plan.run_dir + "/state.json", j.dump(2) + "\n");
}

}  // namespace

bool valid_lab_name(const std::string &name)
{
    return plain_word(name, 24, "");
}

std::string lab_prefix(const std::string &lab)
{
    return "kavulab-" + lab + "-";
}

std::string lab_run_dir(const std::string &lab)
{
    return std::string(kRunRoot) + "/" + lab;
}

uint32_t router_hash_seed(const em::Network &network, int node)
{
    return em::router_hash_seed(network.nodes[static_cast<size_t>(node)]);
}

Plan make_plan(const em::Network &net, const std::string &topology_path, const std::string &lab)
{
    if (!valid_lab_name(lab)) {
        fail("lab name '" + lab + "' must be 1 to 24 letters, digits or '_'");
    }
    Plan plan;
    plan.lab = lab;
    plan.prefix = lab_prefix(lab);
    plan.run_dir = lab_run_dir(lab);
    plan.topology = topology_path.empty() ? "" : std::filesystem::absolute(topology_path).string();

    // Routers first, in the file's order; a name that is not a plain word gets its position.
    std::set<std::string> labels;
    std::vector<size_t> router_ns(net.nodes.size());
    for (size_t i = 0; i < net.nodes.size(); ++i) {
        const em::Node &n = net.nodes[i];
        Namespace ns;
        ns.label = plain_word(n.name, 64, "-.") && n.name.rfind("host-", 0) != 0 ? n.name
                                                                                 : "node" + std::to_string(i);
        if (!labels.insert(ns.label).second) {
            fail("node '" + n.name + "' would share the namespace name '" + ns.label + "' with another node");
        }
        ns.name = plan.prefix + ns.label;
        ns.node = static_cast<int>(i);
        ns.hash_seed = router_hash_seed(net, static_cast<int>(i));
        ns.pathtrace = n.pathtrace;
        ns.sysctls = {
            "net/ipv6/conf/all/disable_ipv6=1",
            "net/ipv6/conf/default/disable_ipv6=1",
            "net/ipv4/conf/all/forwarding=1",
            "net/ipv4/conf/all/rp_filter=0",
            "net/ipv4/conf/default/rp_filter=0",
            "net/ipv4/conf/all/send_redirects=0",
            "net/ipv4/conf/default/send_redirects=0",
            "net/ipv4/conf/all/accept_redirects=0",
            // Time-exceeded and unreachable replies come from the interface the probe came in by.
            "net/ipv4/icmp_errors_use_inbound_ifaddr=1",
            // Every reply, unlimited: a trace's probes come faster than the default allows.
            "net/ipv4/icmp_ratemask=0",
            "net/ipv4/icmp_ratelimit=0",
            // Multipath choices hash the five fields of each packet afresh at each router
            // (source and destination address, protocol, both ports: 0x37), with the router's
            // own seed, so that neighbouring routers split independently.
            "net/ipv4/fib_multipath_hash_policy=3",
            "net/ipv4/fib_multipath_hash_fields=55",
            "net/ipv4/fib_multipath_hash_seed=" + std::to_string(ns.hash_seed),
        };
        ns.commands.push_back("link set lo up");
        router_ns[i] = plan.namespaces.size();
        plan.namespaces.push_back(std::move(ns));
    }

    // Interfaces: their kernel names, addresses, and the veth pairs.
    for (size_t i = 0; i < net.nodes.size(); ++i) {
        const em::Node &n = net.nodes[i];
        std::set<std::string> names;
        for (size_t k = 0; k < n.interfaces.size(); ++k) {
            const int f = n.interfaces[k];
            const em::Interface &fi = net.interfaces[static_cast<size_t>(f)];
            std::string kernel;
            if (fi.link < 0 && fi.subnet.length == 32) {
                kernel = "lo";  // a router's own address: the kernel has no dummy interfaces here
            } else {
                kernel = kernel_interface_name(fi.name) ? fi.name : "if" + std::to_string(k);
                if (!names.insert(kernel).second) {
                    fail("interface '" + fi.name + "' of node '" + n.name +
                         "' would share the kernel name '" + kernel +
                         "' with another interface of that node");
                }
            }
            plan.kernel_name[f] = kernel;
            plan.namespaces[router_ns[i]].addresses.push_back(fi.address);
            plan.namespaces[router_ns[i]].commands.push_back("addr add " + em::format_ipv4(fi.address) + "/" +
                                                             std::to_string(fi.subnet.length) + " dev " +
                                                             kernel);
        }
    }
    for (const em::Link &l : net.links) {
        const auto &a = net.interfaces[static_cast<size_t>(l.a)];
        const auto &b = net.interfaces[static_cast<size_t>(l.b)];
        plan.links.push_back("link add " + plan.kernel_name[l.a] + " netns " +
                             plan.namespaces[router_ns[static_cast<size_t>(a.node)]].name +
                             " type veth peer name " + plan.kernel_name[l.b] + " netns " +
                             plan.namespaces[router_ns[static_cast<size_t>(b.node)]].name);
    }
    for (size_t f = 0; f < net.interfaces.size(); ++f) {
        const em::Interface &fi = net.interfaces[f];
        if (plan.kernel_name[static_cast<int>(f)] != "lo") {
            plan.namespaces[router_ns[static_cast<size_t>(fi.node)]].commands.push_back(
                "link set " + plan.kernel_name[static_cast<int>(f)] + " up");
        }
    }

    // A host per end subnet (an interface without a link, wider than /32). It owns every
    // address of the subnet but the router's (a local route for the whole subnet), so that a
    // flow to any address there is answered, as the model treats it as reached.
    for (size_t f = 0; f < net.interfaces.size(); ++f) {
        const em::Interface &fi = net.interfaces[f];
        if (fi.link >= 0 || fi.subnet.length == 32) {
            continue;
        }
        Namespace ns;
        ns.host = true;
        ns.node = fi.node;
        ns.subnet = fi.subnet;
        ns.router = net.nodes[static_cast<size_t>(fi.node)].name;
        ns.gateway = fi.address;
        ns.label = "host-" + em::format_prefix(fi.subnet);
        ns.name = plan.prefix + "host-" + netns_word(fi.subnet);
        const uint32_t size = fi.subnet.length == 0 ? 0 : (1U << (32 - fi.subnet.length));
        const uint32_t last = fi.subnet.address + (size - 1);
        ns.host_address = fi.subnet.length >= 31 ? (fi.address == last ? fi.subnet.address : last)
                                                 : (fi.address == last - 1 ? last - 2 : last - 1);
        const std::string router = em::format_ipv4(fi.address);
        ns.sysctls = {
            "net/ipv6/conf/all/disable_ipv6=1", "net/ipv6/conf/default/disable_ipv6=1",
            "net/ipv4/conf/all/rp_filter=0",    "net/ipv4/conf/default/rp_filter=0",
            "net/ipv4/icmp_ratemask=0",         "net/ipv4/icmp_ratelimit=0",
        };
        ns.commands = {
            "link set lo up",
            "addr add " + em::format_ipv4(ns.host_address) + "/" + std::to_string(fi.subnet.length) +
                " dev eth0",
            "link set eth0 up",
            "route add local " + em::format_prefix(fi.subnet) + " dev lo table local",
            "route add " + router + "/32 dev eth0 table local",
            "route add default via " + router + " dev eth0",
        };
        plan.links.push_back("link add eth0 netns " + ns.name + " type veth peer name " +
                             plan.kernel_name[static_cast<int>(f)] + " netns " +
                             plan.namespaces[router_ns[static_cast<size_t>(fi.node)]].name);
        plan.namespaces.push_back(std::move(ns));
    }

    // Routes: static ones as listed; computed ones as the model's equal-cost shortest paths.
    std::set<std::pair<uint32_t, uint8_t>> seen;
    std::vector<em::Prefix> subnets;
    for (const auto &fi : net.interfaces) {
        if (seen.insert({fi.subnet.address, fi.subnet.length}).second) {
            subnets.push_back(fi.subnet);
        }
    }
    auto route_line = [&](const em::Prefix &p, const std::vector<int> &egress) {
        std::string line = "route add " + route_prefix(p);
        for (int f : egress) {
            const auto &fi = net.interfaces[static_cast<size_t>(f)];
            line += std::string(egress.size() > 1 ? " nexthop" : "") + " via " +
                    em::format_ipv4(net.interfaces[static_cast<size_t>(fi.peer)].address) + " dev " +
                    plan.kernel_name[f];
        }
        return line;
    };
    for (size_t i = 0; i < net.nodes.size(); ++i) {
        const em::Node &n = net.nodes[i];
        auto &commands = plan.namespaces[router_ns[i]].commands;
        auto connected = [&](const em::Prefix &p) {
            return std::any_of(n.interfaces.begin(), n.interfaces.end(),
                               [&](int f) { return net.interfaces[static_cast<size_t>(f)].subnet == p; });
        };
        if (n.static_routes) {
            for (const em::Route &r : n.routes) {
                // The model prefers a connected subnet to a static route of the same prefix.
                if (!connected(r.prefix) && !r.egress.empty()) {
                    commands.push_back(route_line(r.prefix, r.egress));
                }
            }
            continue;
        }
        for (const em::Prefix &p : subnets) {
            if (connected(p)) {
                continue;
            }
            const auto hops = net.computed_next_hops(p);
            const auto &egress = (*hops)[i];
            if (!egress.empty()) {
                commands.push_back(route_line(p, egress));
            }
        }
    }
    return plan;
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

int down(const std::string &lab)
{
    if (!valid_lab_name(lab)) {
        fail("lab name '" + lab + "' must be 1 to 24 letters, digits or '_'");
    }
    const auto namespaces = lab_namespaces(lab);
    // Processes first: a namespace lives on while a process is in it.
    for (int round = 0; round < 3; ++round) {
        const std::vector<pid_t> left = processes_in(namespaces);
        if (left.empty()) {
            break;
        }
        for (pid_t pid : left) {
            kill(pid, round == 0 ? SIGTERM : SIGKILL);
        }
        for (int wait = 0; wait < 20; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::all_of(left.begin(), left.end(),
                            [](pid_t p) { return kill(p, 0) != 0 || waitpid(p, nullptr, WNOHANG) == p; })) {
                break;
            }
        }
    }
    // One batch for all (unmount each namespace's file, then remove it); -force goes on past
    // one that fails, and what is left is reported.
    int removed = 0;
    if (!namespaces.empty()) {
        std::vector<std::string> lines;
        for (const auto &ns : namespaces) {
            lines.push_back("netns delete " + ns);
        }
        std::error_code made;
        std::filesystem::create_directories(kRunRoot, made);
        const std::string file = std::string(kRunRoot) + "/." + lab + ".down.batch";
        write_file(file, batch_text(lines));
        const pid_t pid = spawn("", {}, {ip_program(), "-force", "-batch", file}, "", false);
        if (pid >= 0) {
            wait_status(pid);
        }
        unlink(file.c_str());
        for (const auto &ns : namespaces) {
            if (access((std::string(kNetnsDir) + "/" + ns).c_str(), F_OK) == 0) {
                fail("cannot remove namespace " + ns);
            }
            ++removed;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(lab_run_dir(lab), ignored);
    return removed;
}

UpResult up(const Plan &plan, const UpOptions &options)
{
    if (geteuid() != 0) {
        fail("kavu-lab needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) to make namespaces");
    }
    if (!lab_namespaces(plan.lab).empty() || access(plan.run_dir.c_str(), F_OK) == 0) {
        fail("lab '" + plan.lab + "' is up already (kavu-lab down " + plan.lab + " removes it)");
    }
    const long limit = read_number("/proc/sys/user/max_net_namespaces", 1L << 30);
    const long have = count_entries(kNetnsDir);
    if (static_cast<long>(plan.namespaces.size()) + have + 1 > limit) {
        fail("the lab needs " + std::to_string(plan.namespaces.size()) + " namespaces; the machine allows " +
             std::to_string(limit) + " (user.max_net_namespaces) and " + std::to_string(have) + " exist");
    }
    std::error_code ec;
    std::filesystem::create_directories(plan.run_dir, ec);
    if (!ec) {
        // The lab's keys and token are root's alone.
        std::filesystem::permissions(plan.run_dir, std::filesystem::perms::owner_all, ec);
    }
    if (ec) {
        fail("cannot make " + plan.run_dir + ": " + ec.message());
    }
    UpResult result;
    try {
        std::vector<std::string> add;
        for (const auto &ns : plan.namespaces) {
            add.push_back("netns add " + ns.name);
        }
        write_file(plan.run_dir + "/namespaces.batch", batch_text(add));
        ip_batch(plan.run_dir + "/namespaces.batch", "making the namespaces");
        write_file(plan.run_dir + "/links.batch", batch_text(plan.links));
        ip_batch(plan.run_dir + "/links.batch", "making the veth pairs");

        // Each namespace: its sysctls, then its batch of addresses and routes; a few at once.
        std::vector<std::pair<pid_t, size_t>> running;
        std::string failed;
        auto reap_one = [&]() {
            const auto [pid, index] = running.front();
            running.erase(running.begin());
            if (wait_status(pid) != 0 && failed.empty()) {
                failed = plan.namespaces[index].name;
            }
        };
        for (size_t i = 0; i < plan.namespaces.size(); ++i) {
            const Namespace &ns = plan.namespaces[i];
            const std::string file = plan.run_dir + "/" + ns.name + ".batch";
            write_file(file, batch_text(ns.commands));
            if (static_cast<int>(running.size()) >= std::max(1, options.jobs)) {
                reap_one();
            }
            const pid_t pid = spawn(ns.name, ns.sysctls, {ip_program(), "-batch", file}, "", false);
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
                 ".batch)");
        }

        // Live elements in the routers that run path trace.
        std::map<size_t, pid_t> elements;
        std::string help;
        if (options.element_program.empty()) {
            result.note = "no live elements: not asked for";
        } else if (!has_live_backend(options.element_program, &help)) {
            result.note = "no live elements: " + options.element_program + " has no live backend (--linux)";
        } else {
            result.live_elements = true;
            make_lab_credentials(plan, options.element_program);
            const std::string dir = plan.run_dir + "/";
            for (size_t i = 0; i < plan.namespaces.size(); ++i) {
                const Namespace &ns = plan.namespaces[i];
                if (!ns.pathtrace) {
                    continue;
                }
                // Every address of the router, over TLS with the lab's token; next hops' elements
                // on the same port.
                std::vector<std::string> argv = {options.element_program,
                                                 "--linux",
                                                 "--listen",
                                                 "0.0.0.0:" + std::to_string(kElementPort),
                                                 "--tls-cert",
                                                 dir + "element.pem",
                                                 "--tls-key",
                                                 dir + "element.key",
                                                 "--credentials",
                                                 dir + "credentials",
                                                 "--peer-ca",
                                                 dir + "ca.pem",
                                                 "--peer-tls-name",
                                                 kElementName,
                                                 "--peer-token-file",
                                                 dir + "token"};
                if (options.probes_per_second > 0) {
                    argv.insert(argv.end(),
                                {"--probes-per-second", std::to_string(options.probes_per_second)});
                }
                if (options.max_traces > 0) {
                    argv.insert(argv.end(), {"--max-traces", std::to_string(options.max_traces)});
                }
                const pid_t pid = spawn(ns.name, {}, argv, element_log(plan, i), true, ns.label);
                if (pid < 0) {
                    fail(errno_text("cannot start " + options.element_program));
                }
                elements[i] = pid;
            }
            // Ready once each says where it listens (an element that exits early fails the lab).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (const auto &[index, pid] : elements) {
                while (read_text(element_log(plan, index)).find("listening on") == std::string::npos) {
                    if (waitpid(pid, nullptr, WNOHANG) == pid ||
                        std::chrono::steady_clock::now() > deadline) {
                        fail("the live element of " + plan.namespaces[index].label +
                             " did not start: " + read_text(element_log(plan, index)));
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        }
        write_state(plan, result, elements);
    } catch (...) {
        try {
            down(plan.lab);
        } catch (const LabError &) {
            // The first failure is the one to report; down can be run again.
        }
        throw;
    }
    return result;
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
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        if (!netns.empty() && !enter_netns(netns)) {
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

State read_state(const std::string &lab)
{
    State state;
    state.lab = lab;
    std::ifstream in(lab_run_dir(lab) + "/state.json");
    if (!in) {
        fail("lab '" + lab + "' is not up (no " + lab_run_dir(lab) + "/state.json)");
    }
    try {
        const auto j = nlohmann::json::parse(in);
        state.topology = j.value("topology", "");
        state.live_elements = j.value("live_elements", false);
        state.note = j.value("note", "");
        for (const auto &e : j.at("namespaces")) {
            State::Entry entry;
            entry.label = e.at("label").get<std::string>();
            entry.netns = e.at("netns").get<std::string>();
            entry.host = e.value("host", false);
            entry.subnet = e.value("subnet", "");
            entry.router = e.value("router", "");
            entry.gateway = e.value("gateway", "");
            entry.element = e.value("element", "");
            entry.pid = e.value("pid", 0);
            state.entries.push_back(std::move(entry));
        }
    } catch (const nlohmann::json::exception &e) {
        fail("the state of lab '" + lab + "' cannot be read: " + e.what());
    }
    return state;
}

const State::Entry *find_entry(const State &state, const std::string &what)
{
    for (const auto &e : state.entries) {
        if (e.label == what || e.netns == what) {
            return &e;
        }
    }
    if (const auto address = em::parse_ipv4(what)) {
        for (const auto &e : state.entries) {
            if (const auto p = em::parse_prefix(e.subnet); e.host && p && p->contains(*address)) {
                return &e;
            }
        }
    }
    return nullptr;
}

}  // namespace kavu::lab
