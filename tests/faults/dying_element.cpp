// A path-trace element that dies in the middle of a call, for the element-fault tests.
//
//   kavu_fault_dying_element exit    _exit()s inside the first call it receives
//   kavu_fault_dying_element hang    holds the first call until the test kills the process
//
// It listens on 127.0.0.1 at a port the system picks and writes "port <N>\n" on standard
// output once it serves; when a call arrives it writes "call\n" before dying or holding.
// An alarm ends it after a minute in any case, so that a test that fails to kill it leaves
// nothing running.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "pathtrace.grpc.pb.h"

namespace {

namespace wire = kavu::pathtrace::v1;

constexpr unsigned kLifetimeSeconds = 60;
constexpr int kExitCode = 42;  // the exit status the tests expect of "exit"

void say(const char *line)
{
    (void)!write(STDOUT_FILENO, line, std::strlen(line));
}

class DyingService final : public wire::PathTraceService::Service {
  public:
    explicit DyingService(bool exit_in_call) : exit_in_call_(exit_in_call) {}

    grpc::Status Trace(grpc::ServerContext *, const wire::TraceRequest *, wire::TraceResponse *) override
    {
        say("call\n");
        if (exit_in_call_) {
            _exit(kExitCode);  // no answer, no orderly shutdown: the connection just drops
        }
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    grpc::Status Ping(grpc::ServerContext *, const wire::PingRequest *, wire::PingResponse *) override
    {
        return grpc::Status::OK;
    }

  private:
    bool exit_in_call_;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "exit") != 0 && std::strcmp(argv[1], "hang") != 0)) {
        std::fprintf(stderr, "usage: %s exit|hang\n", argv[0]);
        return 2;
    }
    alarm(kLifetimeSeconds);
    DyingService service(std::strcmp(argv[1], "exit") == 0);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::fprintf(stderr, "%s: cannot listen on 127.0.0.1\n", argv[0]);
        return 1;
    }
    say(("port " + std::to_string(port) + "\n").c_str());
    server->Wait();
    return 0;
}
