// The emulator's request handler on arbitrary requests: the input is a serialized
// TraceRequest, checked, traced through the built-in network and answered, as the
// service does for a call that passed authentication. A request is either refused with
// INVALID_ARGUMENT and a message, or answered with an answer the client accepts for the
// profile type the request named.
#include <cstdint>
#include <memory>

#include "answer.hpp"
#include "emulator_checks.hpp"
#include "kavu_emulator.hpp"

namespace {

namespace emu = kavu::emulator;

constexpr int64_t kNow = 1700000000;

const emu::NetworkHistory &history()
{
    static const auto loaded = [] {
        auto made = std::make_unique<emu::NetworkHistory>();
        made->push(emu::load_builtin_topology(), kNow - 86400);
        return made;
    }();
    return *loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kavu::pathtrace::v1::TraceRequest call;
    if (size > static_cast<size_t>(INT32_MAX) || !call.ParseFromArray(data, static_cast<int>(size))) {
        return 0;
    }
    emu::TraceQuery query;
    const grpc::Status status = emu::check_request(call, &query);
    if (!status.ok()) {
        kavu::fuzz::expect_eq("refusal code", status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        kavu::fuzz::expect_eq("refusal names the problem", status.error_message().empty(), 0);
        return 0;
    }
    kavu::fuzz::expect_eq("checked profile type", query.profile >= 0 && query.profile <= 4, 1);
    int64_t last_change = 0;
    const auto network = history().current();
    const emu::Path path = history().trace_with_change(query.flow, &last_change);
    kavu::pathtrace::v1::TraceResponse reply;
    emu::write_answer(*network, path, query, kNow, last_change, &reply);
    kavu::fuzz::expect_client_accepts(reply, query.profile);
    return 0;
}
