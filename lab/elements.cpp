// The lab's live elements: credentials, start, readiness.
#include "elements.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "process.hpp"

namespace kavu::lab {

// Asks an element program whether it can serve live, makes the keys, certificates and token of one
// lab, and starts an element in each namespace of the plan that runs path trace. The steps meet in
// the plan's run directory: make_lab_credentials() writes the files there and start_elements()
// names them on every element's command line, so the credentials have to exist first. The log
// named by element_log() is also the readiness signal that start_elements() waits for.
bool has_live_backend(const std::string &program)
{
    return run_captured({program, "--help"}).out.find("--linux") != std::string::npos;
}

std::string element_log(const Plan &plan, size_t index)
{
    return plan.run_dir + "/element-" + std::to_string(index) + ".log";
}

void make_lab_credentials(const Plan &plan, const std::string &element_program)
{
    const std::string dir = plan.run_dir + "/";
    const std::vector<std::string> key = {"-newkey", "ec",    "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes",  "-days", "7"};
    // Shared by both openssl runs: a fresh P-256 key, stored without a passphrase because nobody
    // is there to type one, and seven days of validity. A lab kept up longer than that holds
    // expired certificates.
    std::vector<std::string> ca = {"openssl", "req", "-x509"};
    ca.insert(ca.end(), key.begin(), key.end());
    ca.insert(ca.end(),
              {"-keyout", dir + "ca.key", "-out", dir + "ca.pem", "-subj", "/CN=kavu-lab " + plan.lab,
               "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    // With -CA and -CAkey, req -x509 signs with the lab's CA instead of making a self-signed
    // certificate.
    std::vector<std::string> cert = {"openssl", "req", "-x509"};
    cert.insert(cert.end(), key.begin(), key.end());
    cert.insert(cert.end(), {"-keyout", dir + "element.key", "-out", dir + "element.pem", "-subj",
                             std::string("/CN=") + kElementName, "-CA", dir + "ca.pem", "-CAkey",
                             dir + "ca.key", "-addext", std::string("subjectAltName=DNS:") + kElementName,
                             "-addext", "basicConstraints=CA:FALSE"});
    // The order matters: the second run reads the ca.pem and ca.key that the first one writes.
    for (const auto *argv : {&ca, &cert}) {
        const Output made = run_captured(*argv);
        if (made.status != 0) {
            fail("openssl could not make the lab's certificates: " + made.out);
        }
    }
    unsigned char random[24];
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // A short read counts as failure, so the token never contains bytes that were not filled in.
    const bool got = fd >= 0 && read(fd, random, sizeof random) == static_cast<ssize_t>(sizeof random);
    if (fd >= 0) {
        close(fd);
    }
    if (!got) {
        fail("cannot read /dev/urandom for the lab's token");
    }
    std::string token;
    // Two hex digits per byte, high half first: 0xa7 becomes "a7", and 24 bytes give a token of 48
    // characters.
    for (unsigned char b : random) {
        static const char hex[] = "0123456789abcdef";
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    // The token is kept out of the argument list, which other processes could see. The prefix test
    // guards the substr(4) below, which relies on the output starting with "user".
    const Output hashed = run_captured({element_program, "--hash-password", "lab"}, "", token + "\n");
    if (hashed.status != 0 || hashed.out.rfind("user lab ", 0) != 0) {
        fail("kavu-element could not hash the lab's token: " + hashed.out);
    }
    write_private(dir + "token", token + "\n");
    // Replaces the leading word and keeps the rest: "user lab HASH" becomes "token lab HASH".
    write_private(dir + "credentials", "token" + hashed.out.substr(4));
}

std::map<size_t, pid_t> start_elements(const Plan &plan, const ElementOptions &options)
{
    // Keyed by the index in plan.namespaces, the same index that names the log; namespaces without
    // path trace have no entry.
    std::map<size_t, pid_t> elements;
    const std::string dir = plan.run_dir + "/";
    for (size_t i = 0; i < plan.namespaces.size(); ++i) {
        const Namespace &ns = plan.namespaces[i];
        if (!ns.pathtrace) {
            continue;
        }
        // Every address of the router, over TLS, users with the lab's token; next hops'
        // elements on the same port, peers proving themselves with the element certificate
        // that the lab's CA issued (mutual TLS), never with the users' token.
        std::vector<std::string> argv = {
            options.program,   "--linux",           "--listen",  "0.0.0.0:" + std::to_string(kElementPort),
            "--tls-cert",      dir + "element.pem", "--tls-key", dir + "element.key",
            "--credentials",   dir + "credentials", "--peer-ca", dir + "ca.pem",
            "--peer-tls-name", kElementName};
        if (options.probes_per_second > 0) {
            argv.insert(argv.end(), {"--probes-per-second", std::to_string(options.probes_per_second)});
        }
        if (options.max_traces > 0) {
            argv.insert(argv.end(), {"--max-traces", std::to_string(options.max_traces)});
        }
        const pid_t pid = spawn(ns.name, {}, argv, element_log(plan, i), true, ns.label);
        if (pid < 0) {
            fail(errno_text("cannot start " + options.program));
        }
        elements[i] = pid;
    }
    // Ready once each says where it listens (an element that exits early fails the lab).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const auto &[index, pid] : elements) {
        // Elements are awaited one after another, but the 30 seconds are one budget for all of
        // them, not for each.
        while (read_text(element_log(plan, index)).find("listening on") == std::string::npos) {
            // WNOHANG makes waitpid() return 0 while the element runs and its pid once it has
            // exited, so an early exit is reported at once instead of at the deadline.
            if (waitpid(pid, nullptr, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) {
                fail("the live element of " + plan.namespaces[index].label +
                     " did not start: " + read_text(element_log(plan, index)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return elements;
}

}  // namespace kavu::lab
