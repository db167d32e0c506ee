// The element under a rapid-reset flood (soak/rapid_reset.py, a raw HTTP/2 client) on each
// of its services and on a method it does not have: each flooding connection is cut, the server's threads
// stay within their bound, and a normal client on another connection is served throughout and afterwards.
#include <arpa/inet.h>
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kavu_emulator.hpp"
#include "pathtrace.grpc.pb.h"
#include "wire_calls.hpp"

namespace em = kavu::emulator;
namespace wire = kavu::pathtrace::v1;

namespace {

int threads_of_this_process()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

wire::TraceRequest request()
{
    return kavu::test::trace_call(wire::PROFILE_TYPE_CPU);
}

bool trace_once(wire::PathTraceService::Stub &stub)
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    wire::TraceResponse reply;
    return stub.Trace(&context, request(), &reply).ok() && reply.hops_size() > 0;
}

std::string run(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    pclose(pipe);
    return out;
}

}  // namespace

TEST(Flood, RapidResetConnectionIsCutWhileOthersAreServed)
{
    em::EmulatorOptions options;
    options.listen = "127.0.0.1:0";
    std::string error;
    auto emulator = em::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = wire::PathTraceService::NewStub(
        grpc::CreateChannel(emulator->target(), grpc::InsecureChannelCredentials()));
    ASSERT_TRUE(trace_once(*stub));

    std::atomic<bool> flooding{true};
    std::atomic<int> most_threads{0}, served{0}, failed{0};
    std::thread normal([&] {
        while (flooding) {
            (trace_once(*stub) ? served : failed)++;
        }
    });
    std::thread sampler([&] {
        while (flooding) {
            most_threads = std::max(most_threads.load(), threads_of_this_process());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int idle = threads_of_this_process();  // with the normal client and the sampler running

    // Every service the element serves (the trace calls, the peers' call, health checking and
    // both reflection services) and a method that does not exist, with and without a message.
    for (const char *path :
         {"/kavu.pathtrace.v1.PathTraceService/Trace", "/kavu.pathtrace.v1.PathTraceService/TraceStream",
          "/kavu.pathtrace.v1.PathTraceService/Ping", "/kavu.pathtrace.v1.PathTracePeerService/TraceHop",
          "/grpc.health.v1.Health/Check", "/grpc.health.v1.Health/Watch",
          "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
          "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", "/no.such.Service/Method"}) {
        for (const char *data : {"", " --no-data"}) {
            SCOPED_TRACE(std::string(path) + data);
            const std::string out =
                run("/usr/bin/python3 " KAVU_SOURCE_DIR "/soak/rapid_reset.py " + emulator->target() +
                    " --streams 20000 --seconds 60 --linger 30 --path " + path + data);
            const auto figures = nlohmann::json::parse(out, nullptr, false);
            ASSERT_TRUE(figures.is_object()) << "the flood client said: " << out;
            // Cut by the element (how many streams got out first depends on the machine's speed).
            EXPECT_FALSE(figures["ended"].is_null()) << out;
        }
    }
    flooding = false;
    normal.join();
    sampler.join();
    // gRPC's executor grows to at most two threads a core, and the service's pools start their
    // workers on demand up to their bounds (8 traces, 4 peers' hops, 4 logins, 1 refusal);
    // nothing else grows with the flood.
    constexpr int kPoolBounds = 8 + 4 + 4 + 1;
    EXPECT_LE(most_threads.load(),
              idle + 2 * static_cast<int>(std::thread::hardware_concurrency()) + kPoolBounds)
        << "idle " << idle;
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    // A new connection is served after the flood.
    auto fresh = wire::PathTraceService::NewStub(
        grpc::CreateChannel(emulator->target(), grpc::InsecureChannelCredentials()));
    EXPECT_TRUE(trace_once(*fresh));
}
