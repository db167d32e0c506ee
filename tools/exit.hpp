// Exit statuses of kavu-pathtrace, and the one way a run ends early.
#pragma once

#include <string>

namespace kavu::tool {

constexpr int kExitComplete = 0;       // the route is complete
constexpr int kExitNotOk = 1;          // a route came back but not complete
constexpr int kExitUsage = 2;          // usage error
constexpr int kExitFailure = 3;        // connection or call failure
constexpr int kExitInterrupted = 130;  // Ctrl-C (SIGINT) stopped the trace: what came is printed

// Ends the run with an exit status and a one-line message; main() catches it, so that every
// resource is released on the way out.
struct Exit {
    int code;
    std::string message;
    int status = 0;  // the library's kavu_status_t when a call failed, else 0
};

[[noreturn]] inline void die(int code, const std::string &message)
{
    throw Exit{code, message};
}

}  // namespace kavu::tool
