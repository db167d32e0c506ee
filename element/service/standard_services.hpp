// The answers of the standard gRPC services that the element serves beside its own: health
// checking and server reflection (v1, and v1alpha with the same messages). The server
// (server.cpp) runs their calls, with its own bounds and credentials; here is only what
// they answer.
#ifndef KAVU_ELEMENT_STANDARD_SERVICES_HPP
#define KAVU_ELEMENT_STANDARD_SERVICES_HPP

#include <set>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace kavu::emulator {

namespace health = grpc::health::v1;
namespace reflection = grpc::reflection::v1;

// Reflection over the services of this program (their descriptors are compiled in). Services
// listed as for peers only, their methods and the types that only they use are neither
// listed, nor found, nor part of a described file for a caller who is not a peer.
class ReflectionAnswers {
  public:
    ReflectionAnswers(std::vector<std::string> services, std::vector<std::string> peer_services);

    reflection::ServerReflectionResponse answer(const reflection::ServerReflectionRequest &request,
                                                bool peer) const;

    // Whether a fully qualified name is one that only peers see.
    bool hidden(const std::string &symbol) const;

  private:
    std::vector<std::string> services_, peer_services_;
    std::set<std::string> hidden_;
};

}  // namespace kavu::emulator

#endif  // KAVU_ELEMENT_STANDARD_SERVICES_HPP
