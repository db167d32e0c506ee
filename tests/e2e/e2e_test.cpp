// End to end: kavu-element runs as a child process on a loopback port with a fixed clock, and
// kavu-pathtrace runs against it with TZ=UTC; whole outputs are compared with the files in
// tests/e2e/expected/. KAVU_E2E_REGENERATE=1 rewrites those files instead (review the diff).
//
// Children are killed when a test ends, and die with the test process if it crashes
// (PR_SET_PDEATHSIG).
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pathtrace.grpc.pb.h"

namespace fs = std::filesystem;
namespace wire = kavu::pathtrace::v1;

namespace {

// Handed to the elements as --clock, so that the times in their answers are the same on each run
// and whole outputs can be compared byte for byte. The reload test leaves it out, because it needs
// time to move.
constexpr const char *kClock = "fixed:1700000000";
// The build defines the macro as this test folder's path, so topologies and expected files are
// found from it.
const fs::path kHere = KAVU_E2E_DIR;

// What a finished child left behind. The status is its exit code, or 128 plus the signal number if
// a signal ended it; -1 stands only until finish() fills it in.
struct Result {
    int status = -1;
    std::string out, err;
};

// A child process with its standard output (and optionally input) on pipes.
class Child {
  public:
    // quiet: standard error goes to /dev/null (a long-running child's log would fill the pipe).
    Child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
          const std::string &input = "", bool quiet = false)
    {
        // O_CLOEXEC makes the original descriptors vanish at exec, here and in children forked
        // later. Without it a later child would hold copies of this one's pipe ends, and an end of
        // file could fail to arrive while that child lived.
        int out[2], err[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        // Taken before the fork, so that the child can tell whether its parent is still the
        // process that made it.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may die between fork and prctl, and then no death signal would ever come.
            // The child has a new parent in that case, so the changed getppid() tells it to leave.
            if (getppid() != parent) {
                _exit(127);
            }
            // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and
            // 2 survive the exec while the pipe ends they came from are closed.
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (quiet) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 2);
            } else {
                dup2(err[1], 2);
            }
            // These are added to the inherited environment, replacing variables of the same name;
            // execv passes the result on.
            for (const auto &[k, v] : env) {
                setenv(k.c_str(), v.c_str(), 1);
            }
            // The pointers borrow the strings in argv, which stay alive until exec replaces the
            // process image. The list must end in a null pointer, and execv does not search PATH,
            // so the first argument has to be a path to the program.
            std::vector<char *> args;
            for (const auto &a : argv) {
                args.push_back(const_cast<char *>(a.c_str()));
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only if exec failed. _exit leaves without running the test process's exit
            // handlers or flushing its copied buffers a second time; 127 is the shell's status for
            // a command that could not be run.
            _exit(127);
        }
        // The parent gives up its copies of the child's ends. While it held a write end itself,
        // reading the outputs would never reach end of file, even after the child had gone.
        close(out[1]);
        close(err[1]);
        close(in[0]);
        out_ = out[0];
        err_ = err[0];
        // The input is written in one piece before any output is read, so it has to be small
        // enough for the pipe's buffer. The one caller that uses it sends a single password line.
        if (!input.empty()) {
            const ssize_t written = write(in[1], input.data(), input.size());
            (void)written;
        }
        // Closed with or without input, so a child that reads its standard input meets end of file
        // instead of waiting.
        close(in[1]);
    }

    ~Child()
    {
        // The child is stopped before its pipes are closed, so it does not run into a broken pipe
        // while shutting down. After finish() the process id is already -1 and only the
        // descriptors are left to close.
        stop();
        close_fds();
    }
    // An object owns one process and two descriptors; a copy would signal, reap and close them a
    // second time.
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // One line of standard output (without its newline); "" at end of file or after timeout.
    std::string read_line(std::chrono::milliseconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::string line;
        while (std::chrono::steady_clock::now() < until) {
            // Waiting in slices of 100 ms brings the loop back to check the deadline even when the
            // child prints nothing.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char c = 0;
            // One byte at a time, so nothing after the newline is taken from the pipe; the rest
            // stays there for the next read_line() or for finish(). A result other than 1 is end
            // of file or an error.
            if (read(out_, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        // Without a newline, whatever part of the line had arrived by then is returned.
        return line;
    }

    // Reads both outputs to their end and waits for the exit; kills the child after timeout.
    Result finish(std::chrono::seconds timeout)
    {
        Result r;
        const auto until = std::chrono::steady_clock::now() + timeout;
        bool out_open = true, err_open = true;
        // Both pipes are drained in the same loop. Reading one to its end first could deadlock:
        // the child would block on the other once that pipe was full, and so never close the
        // first.
        while ((out_open || err_open) && std::chrono::steady_clock::now() < until) {
            // poll ignores an entry with a negative descriptor and reports no events for it, so a
            // stream that has ended is not read again and does not keep waking the loop.
            pollfd p[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            for (int i = 0; i < 2; ++i) {
                // When the writer has gone and the pipe is empty, POLLHUP can come without POLLIN,
                // so both lead to a read. Remaining data is returned first; only then does read
                // give 0 and mark the stream as ended.
                if ((p[i].revents & (POLLIN | POLLHUP)) != 0) {
                    const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
                    if (n <= 0) {
                        (i == 0 ? out_open : err_open) = false;
                    } else {
                        (i == 0 ? r.out : r.err).append(buffer, static_cast<size_t>(n));
                    }
                }
            }
        }
        // A stream still open here means that the deadline passed. The kill comes before waitpid,
        // which has no time limit of its own and would otherwise wait for as long as the child
        // cared to run.
        if (out_open || err_open) {
            kill(pid_, SIGKILL);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        // The child has been reaped and the system may reuse its number, so forgetting it keeps
        // signal(), stop() and the destructor from hitting an unrelated process.
        pid_ = -1;
        // A child killed by SIGKILL (9) gives 128 + 9 = 137, as a shell would report it, so a
        // timeout cannot be mistaken for one of the statuses 0 to 3 that the tests expect.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    void signal(int sig) const
    {
        // Only a positive number names one process: kill() takes 0 as the caller's process group
        // and -1 as every process it may signal.
        if (pid_ > 0) {
            kill(pid_, sig);
        }
    }

    // SIGTERM, then SIGKILL if it has not gone after a while; returns the exit status.
    int stop()
    {
        // Nothing to stop: the child was never started or has already been reaped. This makes a
        // second call, such as the destructor's after a test's own stop(), harmless.
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, SIGTERM);
        int status = 0;
        // Up to 50 looks, 50 ms apart, give the child about 2.5 seconds to shut down by itself.
        // With WNOHANG waitpid returns 0 while the child still runs, and its process id once it
        // has been reaped.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // Reported as 137 however the wait turned out, so a child that ignored SIGTERM never looks
        // like a clean exit.
        return 128 + SIGKILL;
    }

  private:
    void close_fds()
    {
        if (out_ >= 0) {
            close(out_);
        }
        if (err_ >= 0) {
            close(err_);
        }
        out_ = err_ = -1;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

// kavu-element on 127.0.0.1, port chosen by the system.
class Element {
  public:
    // Returns once the element has printed its address, so a test can connect at once without
    // sleeping or retrying. Port 0 lets several elements and test runs share a machine without
    // colliding. A failed start leaves target() empty, which the tests check before they use it.
    explicit Element(std::vector<std::string> extra = {},
                     const fs::path &topology = kHere / "networks/lab.yaml")
    {
        std::vector<std::string> argv = {KAVU_ELEMENT_BIN, "--listen", "127.0.0.1:0", "--topology",
                                         topology.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Quiet, since nobody reads the element's standard error while it serves. Standard output
        // stays on a pipe, because the port is announced there.
        child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, "", true);
        const std::string line = child_->read_line(std::chrono::seconds(20));
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) == 0) {
            target_ = line.substr(prefix.size());
        }
    }
    const std::string &target() const { return target_; }
    Child &child() { return *child_; }

  private:
    // Held by pointer because a Child cannot be copied and is made only after its arguments are
    // put together. Destroying the Element stops the process.
    std::unique_ptr<Child> child_;
    std::string target_;
};

// Runs kavu-pathtrace once to its end, for at most 30 seconds. TZ is set last, so it overrides
// both the caller's map and the inherited environment; printed times would otherwise depend on the
// machine's time zone.
Result run_tool(const std::vector<std::string> &args, std::map<std::string, std::string> env = {})
{
    std::vector<std::string> argv = {KAVU_PATHTRACE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    env["TZ"] = "UTC";
    Child child(argv, env);
    return child.finish(std::chrono::seconds(30));
}

// Compares text with expected/NAME, or writes it there when regenerating.
void expect_file(const std::string &name, const std::string &text)
{
    const fs::path path = kHere / "expected" / name;
    // When regenerating nothing is compared, so only the checks that tests make outside this
    // function can still fail.
    if (std::getenv("KAVU_E2E_REGENERATE") != nullptr) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // A fatal assertion returns from this function only. The calling test goes on, so one run
    // names all the missing files it meets.
    ASSERT_TRUE(in) << "missing " << path << " (run with KAVU_E2E_REGENERATE=1 to write it)";
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(text, expected.str()) << "differs from " << path;
}

// One command line with the exit status it must give, the same in each output format.
struct Case {
    const char *name;  // expected/NAME.table, .json, .jsonl or .csv
    std::vector<std::string> args;
    int status;
};

// Runs each case once per format and compares each output with its own file: "loop" is checked
// against loop.table, loop.json, loop.jsonl and loop.csv. The case's arguments follow --element
// and --format, so a case holds only what is special to it.
void run_cases(const Element &element, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *format : {"table", "json", "jsonl", "csv"}) {
            std::vector<std::string> args = {"--element", element.target(), "--format", format};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Result r = run_tool(args);
            EXPECT_EQ(r.status, c.status) << r.err;
            // Must be empty for status 1 as well: a trace that does not arrive is a result and
            // belongs on standard output, not an error message.
            EXPECT_EQ(r.err, "");
            expect_file(std::string(c.name) + "." + format, r.out);
        }
    }
}

class EndToEnd : public ::testing::Test {
  protected:
    // The tests of this suite share one element, which saves a start for each of them. It is a
    // pointer so that the child is stopped in TearDownTestSuite rather than at some point during
    // static destruction.
    static void SetUpTestSuite() { element_ = new Element({"--clock", kClock}); }
    static void TearDownTestSuite()
    {
        delete element_;
        element_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test's body from running, so no test passes an empty
    // target to the tool.
    void SetUp() override { ASSERT_FALSE(element_->target().empty()) << "kavu-element did not start"; }
    static Element *element_;
};
Element *EndToEnd::element_ = nullptr;

}  // namespace

TEST_F(EndToEnd, EveryProfileThroughTheEqualCostCoreAndAPlainTracerouteHop)
{
    const std::string src = "10.10.1.10:40000", dst = "10.20.10.20:443";
    // Five profiles in four formats make twenty runs and twenty expected files. The perfmon case
    // asks for UDP; the others use the tool's default protocol, TCP.
    run_cases(*element_, {
                             {"profile_echo", {"--profile", "echo", src, dst}, 0},
                             {"profile_cpu", {"--profile", "cpu", src, dst}, 0},
                             {"profile_memory", {"--profile", "memory", src, dst}, 0},
                             {"profile_interface", {"--profile", "interface", src, dst}, 0},
                             {"profile_perfmon", {"--profile", "perfmon", "--protocol", "udp", src, dst}, 0},
                         });
}

TEST_F(EndToEnd, FlowsDifferingInSourcePortTakeDifferentBranchesEachStable)
{
    std::string first[2];
    const int ports[2] = {40000, 40003};
    for (int port = 0; port < 2; ++port) {
        const std::vector<std::string> args = {
            "--element", element_->target(), "10.10.1.10:" + std::to_string(ports[port]), "10.20.10.20:443"};
        // The same command twice. The outputs can be equal to the last byte only because the
        // element's clock is fixed and the branch depends on the flow, not on chance or on earlier
        // traces.
        const Result once = run_tool(args), again = run_tool(args);
        EXPECT_EQ(once.status, 0) << once.err;
        EXPECT_EQ(once.out, again.out);
        first[port] = once.out;
        expect_file("ecmp_" + std::to_string(ports[port]) + ".table", once.out);
    }
    // Port 40000 crosses core1, port 40003 core2.
    EXPECT_NE(first[0].find(" core1 "), std::string::npos);
    EXPECT_NE(first[1].find(" core2 "), std::string::npos);
}

// Statuses tell the outcomes apart: 0 when the destination is reached, even if hops on the way
// report errors, and 1 when the trace ran but did not arrive, as with no route or a loop.
TEST_F(EndToEnd, ErroringHopsNoRouteAndLoop)
{
    run_cases(*element_, {
                             {"errored_hops", {"--profile", "cpu", "10.10.1.10:40000", "10.30.1.5:443"}, 0},
                             {"no_route", {"10.10.1.10:40000", "10.60.0.5:80"}, 1},
                             {"loop", {"10.50.0.10:1000", "10.40.0.5:80"}, 1},
                         });
}

TEST_F(EndToEnd, TextAndDotOutputs)
{
    const std::string target = element_->target();
    for (const char *format : {"text", "dot"}) {
        SCOPED_TRACE(format);
        const Result r = run_tool({"--element", target, "--format", format, "--profile", "perfmon",
                                   "10.10.1.10:40000", "10.20.10.20:443"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Gives expected/flow.text and expected/flow.dot.
        expect_file(std::string("flow.") + format, r.out);
    }
}

TEST_F(EndToEnd, UsageAndConnectionFailuresExitWithAOneLineMessage)
{
    // Status 2 means the command line was refused, 3 that the tool tried and failed. The -w case
    // ends with 3 because its request gets as far as the element, which turns it down. The refused
    // connection relies on nothing listening on loopback port 1.
    const struct {
        std::vector<std::string> args;
        int status;
        // Compared whole, final newline included, so an extra line or a changed word fails; it
        // also labels the case in a failure report.
        const char *message;
    } cases[] = {
        {{"10.10.1.10"}, 2, "kavu-pathtrace: DESTINATION is required; see --help\n"},
        {{"10.10.1.300", "10.20.10.20"},
         2,
         "kavu-pathtrace: SOURCE '10.10.1.300' is not IPV4-ADDRESS[:PORT]; give it like 10.10.1.10:40000 "
         "(see "
         "--help)\n"},
        {{"--protocol", "icmp", "10.10.1.10", "10.20.10.20"},
         2,
         "kavu-pathtrace: --protocol: icmp not in {tcp,udp}; see --help\n"},
        // Without an element there is no make-believe network; the command line's own errors.
        {{"10.10.1.10", "10.20.10.20"},
         2,
         "kavu-pathtrace: no element to ask: give --element HOST:PORT (or unix:PATH), or --topology FILE or "
         "--example for the emulator inside this program; see --help\n"},
        {{"--element", "", "10.10.1.10", "10.20.10.20"},
         2,
         "kavu-pathtrace: --element needs a target, HOST:PORT or unix:PATH; see --help\n"},
        {{"--example", "--element", "127.0.0.1:1", "10.10.1.10", "10.20.10.20"},
         2,
         "kavu-pathtrace: --element excludes --example; see --help\n"},
        {{"--example", "--clock", "fixed:99999999999999999999", "10.10.1.10", "10.20.10.20"},
         2,
         "kavu-pathtrace: --clock takes system or fixed:SECONDS, not 'fixed:99999999999999999999'\n"},
        {{"--example", "010.10.1.10", "10.20.10.20"},
         2,
         "kavu-pathtrace: SOURCE '010.10.1.10' is not IPV4-ADDRESS[:PORT]; give it like 10.10.1.10:40000 "
         "(see "
         "--help)\n"},
        {{"--bogus", "10.10.1.10", "10.20.10.20"},
         2,
         "kavu-pathtrace: The following argument was not expected: --bogus; see --help\n"},
        {{"--example", "10.10.1.10", "10.20.10.20", "--timeout"},
         2,
         "kavu-pathtrace: --timeout: 1 required UINT:UINT in [1 - 65535] missing; see --help\n"},
        {{"--example", "--timeout", "0", "10.10.1.10", "10.20.10.20"},
         2,
         "kavu-pathtrace: --timeout: Value 0 not in range 1 to 65535; see --help\n"},
        // traceroute's options: the element refuses what it cannot honour, naming the field.
        {{"--element", element_->target(), "-w", "2", "10.10.1.10", "10.20.10.20"},
         3,
         "kavu-pathtrace: the trace failed: api not supported on system (this element cannot honour "
         "request.wait_ms); leave that option out for this element\n"},
        {{"--example", "-f", "5", "-m", "3", "10.10.1.10", "10.20.10.20"},
         2,
         "kavu-pathtrace: --first-ttl 5 is above --max-ttl 3; see --help\n"},
        {{"--example", "-n", "--resolve", "10.10.1.10", "10.20.10.20"},
         2,
         "kavu-pathtrace: -n and --resolve exclude each other; see --help\n"},
        {{"--element", "127.0.0.1:1", "--connect-timeout", "0.5", "10.10.1.10", "10.20.10.20"},
         3,
         "kavu-pathtrace: cannot connect to 127.0.0.1:1: connection refused; "
         "check --element, the TLS options and that the element is running\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

// Output that cannot be written is a failure, never a success with the trace lost: standard
// output on /dev/full, in every mode that prints once.
TEST_F(EndToEnd, OutputThatCannotBeWrittenFailsTheRun)
{
    const std::vector<std::string> modes[] = {{}, {"--format", "json"}, {"--count", "2"}, {"--all-paths"}};
    for (const auto &mode : modes) {
        // The word after the script becomes $0, here the tool, and the rest become "$@", passed on
        // unchanged. With exec the tool takes the shell's place, so the status and the signals
        // belong to the tool itself.
        std::vector<std::string> argv = {"/bin/sh",          "-c",        "exec \"$0\" \"$@\" > /dev/full",
                                         KAVU_PATHTRACE_BIN, "--element", element_->target()};
        argv.insert(argv.end(), mode.begin(), mode.end());
        argv.insert(argv.end(), {"10.10.1.10:40000", "10.20.10.20:443"});
        SCOPED_TRACE(mode.empty() ? "one trace" : mode.front());
        // Built without run_tool(), so TZ has to be given here as well.
        Child child(argv, {{"TZ", "UTC"}});
        const Result r = child.finish(std::chrono::seconds(30));
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err.rfind("kavu-pathtrace: cannot write the output", 0), 0u) << r.err;
    }
}

// The program loads its libraries from the system's folders only, never from the folder it
// is run in: there, files named like its libraries would be loaded in their place.
TEST(Program, LoadsNoLibraryFromTheFolderItRunsIn)
{
    // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kavu-e2e-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // If the loader picked up one of these text files, the program would fail to start and never
    // print its version, so a normal --version run is the proof.
    for (const char *name : {"libstdc++.so.6", "libc.so.6", "libm.so.6", "libgcc_s.so.1", "libsimdjson.so.14",
                             "libkavu_pathtrace.so.1", "libkavu_core.so.1", "libgrpc++.so.1.51"}) {
        std::ofstream(fs::path(dir) / name) << "not a library\n";
    }
    // The folder change comes before exec, so the tool's path has to be absolute.
    Child child({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" --version", KAVU_PATHTRACE_BIN, dir}, {});
    const Result r = child.finish(std::chrono::seconds(30));
    fs::remove_all(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kavu-pathtrace 1.0.0\n");
}

// --resolve names a plain traceroute hop by the reverse lookup of its address, in a trace and
// in --all-paths alike; the hop here is named by its address, as a live element names one. The lookup reads a
// hosts file of the test's own (a mount namespace with "hosts: files" alone), so that nothing reaches a name
// server; root, for the namespace.
TEST(Resolve, PlainHopsAreNamedInATraceAndInAllPaths)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    char dir[] = "/tmp/kavu-e2e-resolve-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Three nodes in a line, a to c, with the middle one not answering path traces. Its node name
    // is its own address, so a host name in the output can only come from the lookup.
    std::ofstream(fs::path(dir) / "net.yaml") << R"(name: resolve
nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, e1 10.0.0.0/31]
  - name: 10.0.0.1
    pathtrace: false
    interfaces: [e0 10.0.0.1/31, e1 10.0.0.2/31]
  - name: c
    interfaces: [e0 10.0.0.3/31, lan 10.2.0.1/24]
links:
  - {a: a:e1, b: 10.0.0.1:e0}
  - {a: 10.0.0.1:e1, b: c:e0}
)";
    // The address of the middle node's e0, the interface that faces a, where the flow enters.
    std::ofstream(fs::path(dir) / "hosts") << "10.0.0.1 plain.example\n";
    std::ofstream(fs::path(dir) / "nsswitch.conf") << "hosts: files\n";
    for (const char *mode : {"", "--all-paths"}) {
        SCOPED_TRACE(mode);
        // The bind mounts live in the namespace made by unshare -m and go away with it, leaving
        // the machine's own files untouched. $0 is the tool, $1 the folder and $2 the mode. $2 is
        // deliberately unquoted: an empty mode then disappears instead of reaching the tool as an
        // empty argument.
        Child child(
            {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
             "mount --bind \"$1/hosts\" /etc/hosts && mount --bind \"$1/nsswitch.conf\" /etc/nsswitch.conf "
             "&& exec \"$0\" --topology \"$1/net.yaml\" --resolve --format json $2 10.1.0.10:40000 "
             "10.2.0.20:443",
             KAVU_PATHTRACE_BIN, dir, mode},
            {});
        const Result r = child.finish(std::chrono::seconds(30));
        EXPECT_EQ(r.status, 0) << r.err;
        // Searched with its JSON quotes, so the name must be a whole string value and not part of
        // a longer one.
        EXPECT_NE(r.out.find("\"plain.example\""), std::string::npos) << r.out;
    }
    fs::remove_all(dir);
}

TEST_F(EndToEnd, VersionExampleNetworkAndConnectionStatesWithVerbose)
{
    const Result version = run_tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kavu-pathtrace 1.0.0\n");

    const Result example = run_tool({"--example", "10.10.1.10:40000", "10.20.10.20:443"});
    EXPECT_EQ(example.status, 0) << example.err;
    // This run sets no clock, so only the start of the output, which holds no time, is compared.
    EXPECT_EQ(
        example.out.rfind("flow: tcp 10.10.1.10:40000 -> 10.20.10.20:443\n"
                          "network: the built-in example network (a campus), emulated inside kavu-pathtrace\n"
                          "route 0: OK,",
                          0),
        0u)
        << example.out;

    // A port left out is the fixed source port, and traceroute's destination port for the
    // protocol; the flow line says which were left out.
    const struct {
        std::vector<std::string> args;
        const char *flow;
    } defaults[] = {
        {{"10.10.1.10", "10.20.10.20"}, "flow: tcp 10.10.1.10:40000 (default) -> 10.20.10.20:80 (default)\n"},
        {{"--protocol", "udp", "10.10.1.10:1000", "10.20.10.20"},
         "flow: udp 10.10.1.10:1000 -> 10.20.10.20:33434 (default)\n"},
    };
    for (const auto &d : defaults) {
        std::vector<std::string> args = {"--example", "--clock", kClock};
        args.insert(args.end(), d.args.begin(), d.args.end());
        const Result r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(d.flow, 0), 0u) << r.out;
    }

    // The first and the largest TTL: the hops between them, the route ending with its TTL run out.
    const Result window = run_tool(
        {"--element", element_->target(), "-f", "2", "-m", "3", "10.10.1.10:40000", "10.20.10.20:443"});
    // Status 1, since a largest TTL of 3 ends the trace at core1, short of the destination. The
    // newline at the start of each searched text ties it to the beginning of a line.
    EXPECT_EQ(window.status, 1) << window.err;
    EXPECT_NE(window.out.find("\n  2  dist1 "), std::string::npos) << window.out;
    EXPECT_NE(window.out.find("\n  3  core1 "), std::string::npos) << window.out;
    EXPECT_NE(window.out.find("\ndestination 10.20.10.20:443: no reply (TTL ran out after core1)\n"),
              std::string::npos)
        << window.out;

    const Result verbose =
        run_tool({"-v", "--element", element_->target(), "10.10.1.10:40000", "10.20.10.20:443"});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    // One search for both lines together, so they must follow each other directly and in this
    // order.
    EXPECT_NE(verbose.err.find("kavu-pathtrace: connecting to " + element_->target() +
                               "\nkavu-pathtrace: session connected\n"),
              std::string::npos)
        << verbose.err;
    // gRPC's own log lines only with -vv.
    EXPECT_EQ(verbose.err.find("gRPC"), std::string::npos) << verbose.err;
    const Result loud =
        run_tool({"-vv", "--element", element_->target(), "10.10.1.10:40000", "10.20.10.20:443"});
    EXPECT_EQ(loud.status, 0) << loud.err;
    EXPECT_NE(loud.err.find("gRPC"), std::string::npos) << loud.err;
}

TEST_F(EndToEnd, MalformedRequestsGetInvalidArgumentAndTheElementKeepsServing)
{
    // Calls the service directly, since the test needs a request with a chosen wrong value in it.
    auto stub = wire::PathTraceService::NewStub(
        grpc::CreateChannel(element_->target(), grpc::InsecureChannelCredentials()));
    wire::TraceRequest call;
    // The cast puts a number that no profile has into the field. The error text below quotes 10
    // back, which shows that it reached the element unchanged.
    call.set_profile(static_cast<wire::ProfileType>(10));
    grpc::ClientContext context;
    // A gRPC call has no deadline by default; without one, an element that hung would hang the
    // test too.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    wire::TraceResponse reply;
    const grpc::Status status = stub->Trace(&context, call, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(),
              "request.profile: 10 is not a profile type (PROFILE_TYPE_ECHO to PROFILE_TYPE_PERFMON)");
    // An ordinary trace through the same element afterwards shows that the bad request did it no
    // harm.
    const Result r = run_tool({"--element", element_->target(), "10.10.1.10:40000", "10.20.10.20:443"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// IPv6 flows through the dual-stack campus (networks/lab6.yaml): one trace in every format
// (a plain traceroute hop among them, the monitored flow's IPv6 ends), no route, the drawings,
// and every path of the equal-cost core, its flows varying the IPv6 source's port.
class EndToEndIpv6 : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // An element of its own, because the topology is chosen at start. It is shared and torn
        // down in the same way as in EndToEnd.
        element_ = new Element({"--clock", kClock}, kHere / "networks/lab6.yaml");
    }
    static void TearDownTestSuite()
    {
        delete element_;
        element_ = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(element_->target().empty()) << "kavu-element did not start"; }
    static Element *element_;
};
Element *EndToEndIpv6::element_ = nullptr;

TEST_F(EndToEndIpv6, OneTraceInEveryFormatAndNoRoute)
{
    const std::string src = "[2001:db8:10:1::10]:40000", dst = "[2001:db8:20:10::20]:443";
    // With a port the IPv6 address stands in brackets, since the port's colon could not be told
    // from the address's own. The destination without a port is written bare.
    run_cases(*element_, {
                             {"ipv6_cpu", {"--profile", "cpu", src, dst}, 0},
                             {"ipv6_perfmon", {"--profile", "perfmon", "--protocol", "udp", src, dst}, 0},
                             {"ipv6_no_route", {src, "2001:db8:60::5"}, 1},
                         });
    // Only the source and the last hop's address are looked for in these drawings; they are not
    // compared with files.
    for (const char *format : {"dot", "html"}) {
        SCOPED_TRACE(format);
        const Result r = run_tool({"--element", element_->target(), "--format", format, src, dst});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("[2001:db8:10:1::10]:40000"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("2001:db8:0:5::1"), std::string::npos) << r.out;  // dc1, the last hop
    }
    // The text format: the library's rendering, each hop's IPv6 address in the place of the
    // IPv4 one (the monitored flow's ends too).
    const Result text =
        run_tool({"--element", element_->target(), "--format", "text", "--profile", "perfmon", src, dst});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    expect_file("ipv6_flow.text", text.out);
    EXPECT_NE(text.out.find("  reachability address 2001:db8:0:5::1\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  source_addr: 2001:db8:10:1::10\n"), std::string::npos) << text.out;
    // An all-zero IPv4 address would mean that an unset IPv4 field was printed where the IPv6 one
    // belongs.
    EXPECT_EQ(text.out.find("0.0.0.0"), std::string::npos) << text.out;
}

TEST_F(EndToEndIpv6, EveryPathOfTheEqualCostCore)
{
    for (const char *format : {"table", "json"}) {
        SCOPED_TRACE(format);
        const Result r = run_tool({"--element", element_->target(), "--all-paths", "--format", format,
                                   "[2001:db8:10:1::10]:40000", "[2001:db8:20:10::20]:443"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_file(std::string("ipv6_all_paths.") + format, r.out);
        // Checked apart from the file, so that even a regenerated expectation has to contain both
        // branches of the core.
        EXPECT_NE(r.out.find("core1"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("core2"), std::string::npos) << r.out;
    }
    // Each router's performance monitor keeps the IPv6 ends of the first flow through it
    // (core1's came with the second path's first source port).
    const Result perfmon =
        run_tool({"--element", element_->target(), "--all-paths", "--profile", "perfmon", "--format", "json",
                  "[2001:db8:10:1::10]:40000", "[2001:db8:20:10::20]:443"});
    EXPECT_EQ(perfmon.status, 0) << perfmon.err;
    expect_file("ipv6_all_paths_perfmon.json", perfmon.out);
}

// TLS with a test CA made by the openssl command at test time, and credentials.
class Secured : public ::testing::Test {
  protected:
    // Makes what the tests of this suite share: one CA, a server and a client certificate signed
    // by it, and a credentials file for alice. The elements are not shared, since each test starts
    // one with other TLS options.
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/kavu-e2e-tls-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        const std::string d = dir_.string();
        const std::string script =
            "cd " + d +
            " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
            "ca.pem "
            "-days 2 -subj /CN=kavu-e2e-ca && "
            "for who in server client; do "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $who.key -out "
            "$who.csr "
            "-subj /CN=$who && "
            "openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $who.pem -days 2 "
            "-extfile san.ext || exit 1; done";
        // The parentheses run the script in a subshell, so that the redirection covers all of its
        // commands and not just the last.
        ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl failed";
        // The password goes in through standard input, ended by a newline, and does not appear
        // among the arguments.
        Child hash({KAVU_ELEMENT_BIN, "--hash-password", "alice"}, {}, "correct horse\n");
        const Result line = hash.finish(std::chrono::seconds(20));
        ASSERT_EQ(line.status, 0) << line.err;
        // The printed line goes into the credentials file as it is. The line before it makes the
        // element's reader cope with a comment.
        std::ofstream(dir_ / "credentials") << "# e2e\n" << line.out;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // Holds no password: each run passes its own in KAVU_PASSWORD, so the same arguments serve for
    // the right and the wrong one.
    std::vector<std::string> tls_args(const Element &e) const
    {
        return {"--element", e.target(), "--tls-ca", (dir_ / "ca.pem").string(), "--user", "alice"};
    }

    static fs::path dir_;
};
fs::path Secured::dir_;

TEST_F(Secured, TlsWithCredentialsAndAWrongPasswordRefused)
{
    Element element({"--clock", kClock, "--tls-cert", (dir_ / "server.pem").string(), "--tls-key",
                     (dir_ / "server.key").string(), "--credentials", (dir_ / "credentials").string()});
    ASSERT_FALSE(element.target().empty());
    std::vector<std::string> args = tls_args(element);
    args.insert(args.end(), {"10.10.1.10:40000", "10.20.10.20:443"});
    const Result good = run_tool(args, {{"KAVU_PASSWORD", "correct horse"}});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err, "");
    expect_file("ecmp_40000.table", good.out);  // the same answer as over clear text

    const Result wrong = run_tool(args, {{"KAVU_PASSWORD", "battery staple"}});
    EXPECT_EQ(wrong.status, 3);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err,
              "kavu-pathtrace: the trace failed: authentication failed (wrong user name or password); "
              "check --user and the password (KAVU_PASSWORD or the prompt), or KAVU_TOKEN\n");

    // With the library's most verbose log on, neither password shows anywhere in what the tool
    // prints: not in a log line, not in an error text, not in the output.
    std::vector<std::string> verbose = args;
    verbose.insert(verbose.begin(), "-vv");
    // Both are tried because success and refusal take different ways through the tool and print
    // different texts.
    for (const char *password : {"correct horse", "battery staple"}) {
        SCOPED_TRACE(password);
        const Result loud = run_tool(verbose, {{"KAVU_PASSWORD", password}});
        EXPECT_NE(loud.err.find("kavu[DEBUG]"), std::string::npos) << loud.err;  // the log was on
        EXPECT_EQ(loud.out.find(password), std::string::npos) << loud.out;
        EXPECT_EQ(loud.err.find(password), std::string::npos) << loud.err;
    }

    // Without TLS the element's port speaks no clear text.
    const Result clear = run_tool(
        {"--element", element.target(), "--connect-timeout", "0.5", "10.10.1.10:40000", "10.20.10.20:443"});
    EXPECT_EQ(clear.status, 3);
}

TEST_F(Secured, MutualTlsNeedsTheClientCertificate)
{
    // One CA signed both certificates, so the ca.pem that vouches for the server to the client
    // also serves here to vouch for the client. No credentials file is given: the certificate
    // alone decides.
    Element element({"--clock", kClock, "--tls-cert", (dir_ / "server.pem").string(), "--tls-key",
                     (dir_ / "server.key").string(), "--tls-client-ca", (dir_ / "ca.pem").string()});
    ASSERT_FALSE(element.target().empty());
    // Built by hand instead of with tls_args(), which would add a user name.
    const std::vector<std::string> base = {
        "--element", element.target(), "--tls-ca", (dir_ / "ca.pem").string(), "--connect-timeout", "1"};
    std::vector<std::string> with_cert = base;
    with_cert.insert(with_cert.end(),
                     {"--tls-cert", (dir_ / "client.pem").string(), "--tls-key",
                      (dir_ / "client.key").string(), "10.10.1.10:40000", "10.20.10.20:443"});
    const Result good = run_tool(with_cert);
    EXPECT_EQ(good.status, 0) << good.err;
    expect_file("ecmp_40000.table", good.out);
    std::vector<std::string> without = base;
    without.insert(without.end(), {"10.10.1.10:40000", "10.20.10.20:443"});
    // The same command without the certificate and key, so only their absence can explain the
    // failure.
    EXPECT_EQ(run_tool(without).status, 3);
}

TEST(Reload, SighupReloadsTheTopologyAndAChangedPathMovesTheRouteChangeTime)
{
    char dir[] = "/tmp/kavu-e2e-reload-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path topology = fs::path(dir) / "lab.yaml";
    // The test edits the topology, so it works on a copy and leaves the file used by the other
    // tests alone.
    fs::copy_file(kHere / "networks/lab.yaml", topology);
    {
        // The inner block ends the element before the folder with its topology is removed.
        Element element({}, topology);  // the system clock
        ASSERT_FALSE(element.target().empty());
        const std::vector<std::string> args = {"--element", element.target(),   "--format",
                                               "json",      "10.10.1.10:40000", "10.20.10.20:443"};
        // Runs a trace and returns its route change time in seconds, or -1 if the output has none.
        // The searched key with its quotes, colon and space is 31 characters long, so at + 31 is
        // the first digit, and stol stops at the first character after the number.
        auto route_change = [&] {
            const Result r = run_tool(args);
            const auto at = r.out.find("\"last_route_change_timestamp\": ");
            return at == std::string::npos ? -1L : std::stol(r.out.substr(at + 31));
        };
        const long before = route_change();
        ASSERT_GT(before, 0);
        // The link from dist1 to core1 costs more: the flow moves to core2.
        std::ifstream in(topology);
        std::stringstream text;
        text << in.rdbuf();
        std::string changed = text.str();
        const std::string link = "core1:eth0, delay_ms: 2.1}";
        // The exact text has to be in lab.yaml: if find() came back empty-handed, replace() would
        // throw. Rewording that link in the topology means changing it here too.
        changed.replace(changed.find(link), link.size(), "core1:eth0, delay_ms: 2.1, cost: 5}");
        // The times compared are whole seconds. Waiting more than one puts the change in a later
        // second than the first reading, as the strict comparison below needs.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next second
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the signal asks the element to read it.
        std::ofstream(topology) << changed;
        element.child().signal(SIGHUP);
        long after = before;
        // A signal brings no answer back, so the trace is repeated until the time differs, 50
        // times at most with 100 ms between. A missing time gives -1, which also ends the loop and
        // then fails the check below.
        for (int i = 0; i < 50 && after == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            after = route_change();
        }
        EXPECT_GT(after, before);
        // Had SIGTERM killed the element outright, this would be 128 + 15 = 143.
        EXPECT_EQ(element.child().stop(), 0);  // SIGTERM: a clean exit
    }
    fs::remove_all(dir);
}

TEST(Generator, GeneratedNetworksLoadAndRouteAcross)
{
    char dir[] = "/tmp/kavu-e2e-gen-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The third part of an address is the router's index. In the fat tree with K = 4 each pod has
    // two edge routers, so edge-3-1 is 3 * 2 + 1 = 7. In the grid of 3 by 4, r-2-3 is 2 * 4 + 3 =
    // 11. The grid's hops are 2 steps down, 3 across and the first router itself: 6.
    const struct {
        std::vector<std::string> args;
        const char *source, *destination;
        size_t hops;
    } cases[] = {
        // edge-0-0 -> agg -> core -> agg -> edge-3-1
        {{"fat-tree", "4"}, "10.128.0.10:1000", "10.128.7.10:80", 5},
        // r-0-0 to r-2-3: five steps on the grid
        {{"grid", "3", "4"}, "10.128.0.10:1000", "10.128.11.10:80", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {KAVU_GEN_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child gen(argv, {});
        const Result made = gen.finish(std::chrono::seconds(20));
        ASSERT_EQ(made.status, 0) << made.err;
        const fs::path file = fs::path(dir) / (c.args[0] + ".yaml");
        // Written and closed within the statement, so the tool started next reads a complete file.
        std::ofstream(file) << made.out;
        const Result r = run_tool({"--topology", file.string(), c.source, c.destination});
        EXPECT_EQ(r.status, 0) << r.err;
        // The flow and network lines, the route line, the header, the hops and the fate.
        EXPECT_NE(r.out.find("\nnetwork: " + file.string() + ", emulated inside kavu-pathtrace\n"),
                  std::string::npos)
            << r.out;
        // Five lines surround the hops, so the fat tree must give 10 lines and the grid 11. An
        // exact count also catches a detour that still arrives.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(c.hops + 5)) << r.out;
    }
    // Asked for nonsense, it says how to ask.
    Child bad({KAVU_GEN_BIN, "fat-tree", "3"}, {});
    const Result refused = bad.finish(std::chrono::seconds(20));
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "usage: kavu-gen-network [--json] [--dual-stack|--ipv6-only] fat-tree K (K even, 2 to 128) | "
              "[--json] [--dual-stack|--ipv6-only] grid ROWS COLS (1 to 1000 each, at most 32768 routers)\n");
    fs::remove_all(dir);
}

TEST(Example, TraceFlowStartsTheEmulatorInsideItselfAndTracesAFlow)
{
    // This program needs no element beside it. No clock is given, so the test looks at fixed texts
    // and the number of lines instead of comparing a whole file.
    Child example({KAVU_TRACE_FLOW_BIN, "10.10.1.10:40003", "10.20.10.20:443"}, {{"TZ", "UTC"}});
    const Result r = example.finish(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The route, then six hops with their node, echo and CPU texts; port 40003 crosses core2.
    EXPECT_EQ(r.out.rfind("route:\n  last_route_change_timestamp: ", 0), 0U) << r.out;
    for (const char *hop : {"hop 1: access1\n", "hop 3: core2\n", "hop 5: fw1\n", "hop 6: dc1\n"}) {
        EXPECT_NE(r.out.find(hop), std::string::npos) << hop;
    }
    // 11 lines for the route and 12 for each of the six hops: 11 + 6 * 12 = 83.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 11 + 6 * (6 + 3 + 3)) << r.out;
    Child usage({KAVU_TRACE_FLOW_BIN, "10.10.1.10"}, {});
    EXPECT_EQ(usage.finish(std::chrono::seconds(10)).status, 2);
}
