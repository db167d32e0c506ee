// Helpers of the transport suites: sessions, hand-built request records (made the way
// execution makes them) and one call through the stub.
#ifndef KAVU_TESTS_TRANSPORT_HELPERS_HPP
#define KAVU_TESTS_TRANSPORT_HELPERS_HPP

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "InBoundToNeIdl.h"
#include "error_text.hpp"
#include "kavu_alloc_seam.h"
#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_ipc.h"
#include "session_guard.hpp"
#include "test_sockaddr.hpp"

namespace kavu::test {

inline kavu_element_options_t default_options(uint32_t connect_timeout_ms = 5000)
{
    kavu_element_options_t options;
    kavu_element_options_init(&options);
    options.connect_timeout_ms = connect_timeout_ms;
    return options;
}

using Session = SessionGuard;
using net::ipv4;

// The signed 16-bit value of a port field in network byte order, as it lies in memory.
inline int16_t raw_port(uint16_t port)
{
    const uint16_t network = htons(port);
    int16_t raw;
    std::memcpy(&raw, &network, sizeof raw);
    return raw;
}

// Request and path records as execution builds them: the two records from the allocator,
// the addresses from kavu_util_pl_sockaddr_to_addridl, released as execution releases them
// (the two records only; the address records belong to the remote-call layer).
class RequestRecords {
  public:
    explicit RequestRecords(int8_t profile = 0, int16_t timeout = 5, const char *src = "192.168.1.10",
                            uint16_t src_port = 80, const char *dst = "192.168.2.20", uint16_t dst_port = 443,
                            int16_t protocol = 6)
    {
        request_ = PathTraceRequestIDL_new();
        PathSpecIDL spec = PathSpecIDL_new();
        if (request_ == nullptr || spec == nullptr) {
            kavu_free(spec);
            return;
        }
        request_->profile = profile;
        request_->timeout = timeout;
        request_->pathspec = spec;
        const sockaddr_in src_addr = ipv4(src, src_port);
        const sockaddr_in dst_addr = ipv4(dst, dst_port);
        ok_ = kavu_util_pl_sockaddr_to_addridl(reinterpret_cast<const sockaddr *>(&src_addr),
                                               &spec->src_ip) == KAVU_OK &&
              kavu_util_pl_sockaddr_to_addridl(reinterpret_cast<const sockaddr *>(&dst_addr),
                                               &spec->dst_ip) == KAVU_OK;
        spec->protocol = protocol;
        spec->src_port = raw_port(src_port);
        spec->dst_port = raw_port(dst_port);
    }
    ~RequestRecords()
    {
        if (request_ != nullptr) {
            kavu_free(request_->pathspec);
            kavu_free(request_);
        }
    }
    RequestRecords(const RequestRecords &) = delete;
    RequestRecords &operator=(const RequestRecords &) = delete;

    bool ok() const { return ok_; }
    PathTraceRequestIDL get() const { return request_; }
    PathTraceRequestIDL operator->() const { return request_; }

  private:
    PathTraceRequestIDL request_ = nullptr;
    bool ok_ = false;
};

struct CallResult {
    int32_t result = -1;
    PathTraceGraphIDL answer = nullptr;   // owned by the remote-call layer
    ExceptionIDL exception = nullptr;     // likewise
    kavu_status_t status = KAVU_ERR_MAX;  // kavu_util_pl_ipc_failed of the call
};

inline CallResult call(network_element_t *element, const RequestRecords &request)
{
    CallResult out;
    out.result = PathTrace_executeRequestIDL(&element->apifd, element->base.sessionId, request.get(),
                                             &out.answer, &out.exception);
    out.status = kavu_util_pl_ipc_failed(out.result, out.exception, "transport_test");
    return out;
}

}  // namespace kavu::test

#endif  // KAVU_TESTS_TRANSPORT_HELPERS_HPP
