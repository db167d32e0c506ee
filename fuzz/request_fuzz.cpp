// The path specifier and request functions, and execution, driven by a byte program: each
// step picks one function and its arguments (null pointers, records of other classes, empty
// handle slots, arbitrary socket addresses, protocols, profiles and timeouts, an allocation
// that fails) from the input. A model of the records predicts every status and every
// record's contents; a difference, a crash or a leak is a finding.
//
// Program: a sequence of steps; a step is an operation byte followed by its argument bytes
// (read as needed, zero once the input is used up). See the Op list for the operations.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "fuzz_support.hpp"
#include "kavu_alloc_seam.h"
#include "kavu_class_id.h"
#include "pathtrace.pb.h"
#include "record_bits.hpp"

namespace {

namespace pb = kavu::pathtrace::v1;
using kavu::fuzz::expect_eq;
using kavu::fuzz::fail;
using kavu::test::sentinel;

// Input that runs out never stops a step halfway: reads past the end yield zero bytes, so a
// truncated argument is completed with zeros and the same input decodes the same way on each run.
// The data is borrowed and must outlive the reader.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16()
    {
        // The low byte is read in a statement of its own because C++ leaves the evaluation order
        // of the operands of | open. The bytes 34 12 give 0x1234 with any compiler.
        const uint8_t low = u8();
        return static_cast<uint16_t>(low | (u8() << 8));
    }
    uint32_t u32()
    {
        // The low half comes first, for the same reason as in u16: the bytes 78 56 34 12 give
        // 0x12345678.
        const uint16_t low = u16();
        return low | (static_cast<uint32_t>(u16()) << 16);
    }
    sockaddr address()
    {
        // Each byte comes from the input, the family included, so the result is often no IPv4
        // address. Zeroed input gives family AF_UNSPEC, which ipv4_family accepts.
        sockaddr out{};
        auto *bytes = reinterpret_cast<unsigned char *>(&out);
        for (size_t i = 0; i < sizeof out; ++i) {
            bytes[i] = u8();
        }
        return out;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// An operation byte is reduced modulo kOpCount, so the position of an entry is part of the input
// format. Inserting or reordering entries changes what saved inputs do, and a new one also needs
// its case in step.
enum Op : uint8_t {
    kNewSpec,         // flags, slot, protocol choice (+ u32), source (16), dest (16)
    kSetSource,       // handle, null flag, source (16)
    kSetDest,         // handle, null flag, dest (16)
    kSetProtocol,     // handle, protocol choice (+ u32)
    kDestroySpec,     // handle address
    kNewRequest,      // flags, slot, profile (u32), specifier handle, timeout (u16)
    kSetTimeout,      // handle, timeout (u16)
    kSetProfile,      // handle, profile (u32)
    kSetRequestSpec,  // request handle, specifier handle
    kDestroyRequest,  // handle address
    kExecute,         // request handle, element choice, flags, allocation to fail
    kOpCount
};

constexpr size_t kSlots = 4;

// A record of another class: a block as large as a request, tagged with anything but the
// two tags of this family.
struct Foreign {
    // The block is cast to a specifier, a request or an element, so it needs an alignment and a
    // size that let the callee read the leading tag and more without leaving it. The tag occupies
    // the first four bytes.
    alignas(8) unsigned char bytes[sizeof(pathtrace_request_t) + 16];
};

struct World {
    std::array<pathtrace_path_specifier_t *, kSlots> specs{};
    // The slots own their records: a non-null pointer came from a successful create call and must
    // go back through the matching destroy function.
    std::array<pathtrace_request_t *, kSlots> requests{};
    // What each live record must hold.
    std::array<pathtrace_path_specifier_t, kSlots> spec_model{};
    // An entry counts only while the pointer at the same index is non-null. Destroying a record
    // leaves its model stale, and the next create in that slot overwrites it.
    std::array<pathtrace_request_t, kSlots> request_model{};
    Foreign foreign{};
    Foreign foreign_copy{};
};

network_element_t *element();

// A handle chosen by one byte: null, a specifier slot, a request slot, the foreign record or
// the element.
struct Handle {
    void *pointer = nullptr;
    int32_t tag = 0;  // the tag the record carries (0 for null)
    enum Kind { null, spec, request, foreign, network_element } kind = null;
    // Selects the slot and its model entry only for the kinds spec and request. Callers index a
    // model with it after validation has returned KAVU_OK, which a handle of another kind cannot
    // reach for the two tags of this family.
    size_t slot = 0;
};

Handle pick_handle(World &world, uint8_t choice)
{
    Handle handle;
    // One byte carries both choices: the remainder by 5 is the kind and the quotient picks the
    // slot. Choice 11 gives 11 % 5 = 1, a specifier, and 11 / 5 = 2, slot 2.
    handle.slot = (choice / 5) % kSlots;
    switch (choice % 5) {
        case 0:
            break;
        case 1:
            handle.kind = Handle::spec;
            handle.pointer = world.specs[handle.slot];
            // An empty slot yields a null pointer with tag 0, so the model expects it to be
            // refused just like the explicit null of case 0.
            handle.tag = handle.pointer != nullptr ? PATHTRACE_PATHSPEC_CLASS : 0;
            break;
        case 2:
            handle.kind = Handle::request;
            handle.pointer = world.requests[handle.slot];
            handle.tag = handle.pointer != nullptr ? PATHTRACE_REQUEST_CLASS : 0;
            break;
        case 3:
            handle.kind = Handle::foreign;
            handle.pointer = world.foreign.bytes;
            std::memcpy(&handle.tag, world.foreign.bytes, sizeof handle.tag);
            break;
        default:
            handle.kind = Handle::network_element;
            handle.pointer = element();
            handle.tag = NETWORK_ELEMENT_CLASS;
            break;
    }
    return handle;
}

// What validation answers for handle against tag.
kavu_status_t validation(const Handle &handle, int32_t tag)
{
    return handle.pointer != nullptr && handle.tag == tag ? KAVU_OK : KAVU_ERR_BAD_ARGUMENT;
}

uint32_t pick_protocol(Reader &in)
{
    // The first two cases keep valid protocols frequent enough for records to be built. The other
    // two read one or four further bytes, so the number of bytes consumed depends on the selector.
    switch (in.u8() % 4) {
        case 0:
            return PT_PROT_TYPE_TCP;
        case 1:
            return PT_PROT_TYPE_UDP;
        case 2:
            return in.u8();
        default:
            return in.u32();
    }
}

bool protocol_ok(uint32_t protocol)
{
    return protocol == PT_PROT_TYPE_TCP || protocol == PT_PROT_TYPE_UDP;
}
bool profile_ok(uint32_t profile)
{
    // The comparison is unsigned, so no separate test for negative values is needed: 0xffffffff is
    // a huge number here, not -1. PT_PROF_TYPE_MAX itself is already out of range.
    return profile < PT_PROF_TYPE_MAX;
}

int32_t raw32(const void *field)
{
    // Copying the bytes avoids loading an enum object that might hold a value outside its
    // enumerators, and it also works for the tag at the start of a raw byte block. The field must
    // be at least four bytes long.
    int32_t value;
    std::memcpy(&value, field, sizeof value);
    return value;
}

void check_spec(const pathtrace_path_specifier_t &got, const pathtrace_path_specifier_t &want)
{
    // Fields are compared one at a time so that padding between them cannot cause a false
    // difference. The two addresses are compared over their full length, including the bytes
    // behind the port and the IPv4 address.
    expect_eq("specifier tag", got.classID, want.classID);
    expect_eq("specifier source", std::memcmp(&got.source, &want.source, sizeof got.source), 0);
    expect_eq("specifier dest", std::memcmp(&got.dest, &want.dest, sizeof got.dest), 0);
    expect_eq("specifier protocol", got.protocol, want.protocol);
}

void check_request(const pathtrace_request_t &got, const pathtrace_request_t &want)
{
    expect_eq("request tag", got.classID, want.classID);
    expect_eq("request profile", raw32(&got.profile_type), raw32(&want.profile_type));
    // The specifier is embedded by value, so a request must keep the contents it was given even
    // after the specifier it came from is changed or destroyed. Its embedded tag is checked too.
    check_spec(got.pathspec, want.pathspec);
    expect_eq("request timeout", got.timeout, want.timeout);
}

// Every live record holds what the model says, and the foreign record was not written.
void check_world(const World &world)
{
    // All slots are visited after each step, not just the one the step used, so a write into a
    // neighbouring record shows up in the step that caused it.
    for (size_t i = 0; i < kSlots; ++i) {
        if (world.specs[i] != nullptr) {
            check_spec(*world.specs[i], world.spec_model[i]);
        }
        if (world.requests[i] != nullptr) {
            check_request(*world.requests[i], world.request_model[i]);
        }
    }
    expect_eq("foreign record untouched",
              std::memcmp(world.foreign.bytes, world.foreign_copy.bytes, sizeof world.foreign.bytes), 0);
}

// Arms the allocator to fail the next allocation when asked; disarms on scope exit.
class FailNextAllocation {
  public:
    // nth counts from 1, so the default fails the very next allocation. The reset before arming
    // keeps counts from an earlier scope out of this one. With arm false the object leaves the
    // allocator alone.
    explicit FailNextAllocation(bool arm, uint64_t nth = 1) : armed_(arm)
    {
        if (armed_) {
            kavu_alloc_fail_reset();
            kavu_alloc_fail_at(nth, 0);
        }
    }
    ~FailNextAllocation()
    {
        if (armed_) {
            kavu_alloc_fail_reset();
        }
    }
    // Ask while the object is still in scope, because the destructor resets the allocator's state.
    // Being armed is not enough: a call that returns before its nth allocation has had no failure
    // injected.
    bool injected() const { return armed_ && kavu_alloc_failures() > 0; }
    // A copy would disarm the allocator when it is destroyed, while the first object still counts
    // on the failure being armed.
    FailNextAllocation(const FailNextAllocation &) = delete;
    FailNextAllocation &operator=(const FailNextAllocation &) = delete;

  private:
    bool armed_;
};

// Empties a slot through the destroy function before a new record goes there.
template <typename T>
void empty_slot(T *&slot, kavu_status_t (*destroy)(T **))
{
    // A null slot is skipped because the destroy functions are expected to answer
    // KAVU_ERR_BAD_ARGUMENT for it. The slot is taken by reference so that destroy clears the slot
    // itself and not a copy of the pointer.
    if (slot != nullptr) {
        expect_eq("destroy before refill", destroy(&slot), KAVU_OK);
        expect_eq("handle cleared by destroy", slot == nullptr, 1);
    }
}

// The address of a handle variable, picked by one byte: null, a slot, or a variable that
// holds the foreign record or the element.
template <typename T>
T **pick_handle_address(World &world, std::array<T *, kSlots> &slots, uint8_t choice, T **foreign_variable)
{
    // The low two bits pick the kind and the next two the slot: choice 9 gives 9 % 4 = 1, a slot,
    // and 9 >> 2 = 2, slot 2. The foreign variable belongs to the caller, which recognises that
    // case by comparing addresses.
    switch (choice % 4) {
        case 0:
            return nullptr;
        case 1:
            return &slots[(choice >> 2) % kSlots];
        case 2:
            *foreign_variable = reinterpret_cast<T *>(world.foreign.bytes);
            return foreign_variable;
        default:
            *foreign_variable = reinterpret_cast<T *>(element());
            return foreign_variable;
    }
}

// The in-process element's answers, by the C value of the requested profile type: one hop
// that measured, with the measurement of that type (an echo-only answer for any other type),
// so that a request of any profile type is answered completely.
const std::string &complete_reply(int profile)
{
    // Built once, on first use, and never changed afterwards. The handler can therefore hand out
    // pointers into these strings without copying them or arranging their release.
    static const std::array<std::string, 5> replies = [] {
        std::array<std::string, 5> made;
        for (size_t type = 0; type < made.size(); ++type) {
            pb::TraceResponse reply;
            reply.set_route_index(1);
            reply.set_nodes_successful(1);
            pb::Hop *hop = reply.add_hops();
            hop->set_hostname("hop1");
            hop->set_index(1);
            hop->set_node_type(pb::NODE_TYPE_PATHTRACE);
            hop->set_status(pb::NODE_STATUS_OK);
            // Profile numbers on the wire are one above the C values that index this array: the
            // reply at index 3 carries wire profile 4 and a memory measurement.
            hop->set_profile_type(static_cast<pb::ProfileType>(type + 1));
            hop->mutable_echo()->mutable_reachability_address()->set_address("10.0.1.1");
            hop->mutable_echo()->set_ingress_interface("eth0");
            if (type == 1) {
                hop->mutable_cpu()->set_one_minute_percent(10);
            } else if (type == 2) {
                hop->mutable_interface()->set_ingress_octets(1);
            } else if (type == 3) {
                hop->mutable_memory()->set_used_percent(20);
            } else if (type == 4) {
                hop->mutable_perfmon()->set_forwarding_status("Forwarded");
            }
            made[type] = reply.SerializeAsString();
        }
        return made;
    }();
    // A profile below 0 or above 4 falls back to entry 0, the echo-only reply, so the index stays
    // inside the array whatever was sent.
    return replies[profile >= 0 && profile < static_cast<int>(replies.size()) ? profile : 0];
}

// The in-process element of this target: records the request it is given, answers completely.
thread_local std::string t_last_request;

int32_t recording_handler(void *, const void *request, size_t request_len, const void **reply,
                          size_t *reply_len, const char **)
{
    // The bytes are stored before they are parsed, so a malformed request still reaches
    // check_sent, which reports it.
    t_last_request.assign(static_cast<const char *>(request), request_len);
    pb::TraceRequest call;
    const int wire_profile = call.ParseFromString(t_last_request) ? static_cast<int>(call.profile()) : 0;
    // Undoes the offset of one: wire profile 3 selects entry 2, the interface reply. Zero, which
    // also stands for a request that did not parse, and negative values pass unchanged and end at
    // entry 0.
    const std::string &answer = complete_reply(wire_profile > 0 ? wire_profile - 1 : wire_profile);
    *reply = answer.data();
    *reply_len = answer.size();
    return 0;
}

network_element_t *element()
{
    // One element serves all inputs of the process and is never released here. The static pointer
    // keeps it reachable, so a leak check does not count it.
    static network_element_t *made = [] {
        kavu_log_set_level(KAVU_LOG_LEVEL_NONE);
        network_element_t *e = nullptr;
        if (kavu_network_element_connect_inproc(recording_handler, nullptr, &e) != KAVU_OK) {
            std::abort();
        }
        return e;
    }();
    return made;
}

int16_t raw_port(const sockaddr &address)
{
    // The port is returned as it lies in memory, in network byte order. Callers convert it to
    // uint16_t before ntohs so that a port with its top bit set is not sign-extended.
    int16_t port;
    std::memcpy(&port, &reinterpret_cast<const sockaddr_in &>(address).sin_port, sizeof port);
    return port;
}

std::string address_text(const sockaddr &address)
{
    // INET_ADDRSTRLEN has room for the longest dotted IPv4 address and its terminator, so the
    // conversion cannot run out of space. The family is not consulted here, which lets an
    // AF_UNSPEC address be rendered too.
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof text);
    return text;
}

bool ipv4_family(const sockaddr &address)
{
    return address.sa_family == AF_INET || address.sa_family == AF_UNSPEC;
}

// The request that reached the element carries the request's fields as they go on the wire.
void check_sent(const pathtrace_request_t &request)
{
    pb::TraceRequest call;
    expect_eq("sent request parses", call.ParseFromString(t_last_request), 1);
    expect_eq("session id", call.session_id(), element()->base.sessionId);
    // Follows the value through a signed byte and then adds the wire offset for non-negative
    // values: a stored profile 2 must arrive as 3, while a negative one would arrive unchanged.
    const auto profile = static_cast<int8_t>(raw32(&request.profile_type));
    expect_eq("sent profile", static_cast<int>(call.profile()), profile >= 0 ? profile + 1 : int{profile});
    expect_eq("sent timeout", call.timeout_seconds(), uint32_t{request.timeout});
    expect_eq("sent protocol", static_cast<int>(call.flow().protocol()),
              int{static_cast<int16_t>(request.pathspec.protocol)});
    // Ports travel as host-order numbers: the record bytes 1f 90 must arrive as 8080.
    expect_eq("sent source port", call.flow().source_port(),
              uint32_t{ntohs(static_cast<uint16_t>(raw_port(request.pathspec.source)))});
    expect_eq("sent dest port", call.flow().destination_port(),
              uint32_t{ntohs(static_cast<uint16_t>(raw_port(request.pathspec.dest)))});
    expect_eq("sent source", call.flow().source().address() == address_text(request.pathspec.source), 1);
    expect_eq("sent dest", call.flow().destination().address() == address_text(request.pathspec.dest), 1);
}

void execute(World &world, Reader &in)
{
    // All argument bytes are read before anything is decided, so the operation consumes the same
    // number of bytes whether or not the call is refused.
    const Handle request = pick_handle(world, in.u8());
    const uint8_t element_choice = in.u8();
    const uint8_t flags = in.u8();
    const uint8_t nth = in.u8();
    network_element_t *target = element_choice % 3 == 0 ? element()
                                : element_choice % 3 == 1
                                    ? nullptr
                                    : reinterpret_cast<network_element_t *>(world.foreign.bytes);
    // Only pointer and tag are filled in, which is all that validation reads. The foreign block
    // never carries the element's tag, so just the real element can pass.
    const Handle element_handle{target, target == element() ? NETWORK_ELEMENT_CLASS
                                        : target == nullptr ? 0
                                                            : raw32(world.foreign.bytes)};
    const bool null_graph = (flags & 1) != 0;

    kavu_status_t expected = validation(request, PATHTRACE_REQUEST_CLASS);
    if (expected == KAVU_OK) {
        expected = validation(element_handle, NETWORK_ELEMENT_CLASS);
    }
    const auto *record = static_cast<const pathtrace_request_t *>(request.pointer);
    if (expected == KAVU_OK && null_graph) {
        expected = KAVU_ERR_BAD_ARGUMENT;
    }
    // Execution allocates from here on: a failed allocation may come first.
    const bool allocates = expected == KAVU_OK;
    if (allocates && (!ipv4_family(record->pathspec.source) || !ipv4_family(record->pathspec.dest))) {
        expected = KAVU_ERR_BAD_ARGUMENT;  // the address conversion refuses another family
    }

    kavu_topology_graph_t *graph = sentinel<kavu_topology_graph_t>();
    kavu_status_t status;
    bool injected;
    // Without this, the request recorded by an earlier step could satisfy check_sent even if this
    // call sent nothing.
    t_last_request.clear();
    {
        // The failing allocation lies between the 1st and the 24th: nth 30 gives 1 + 30 % 24 = 7.
        // Varying it reaches the cleanup paths at different depths of the execution.
        FailNextAllocation failing((flags & 2) != 0, 1 + nth % 24);
        status = kavu_pathtrace_execute_request(static_cast<network_element_t *>(target),
                                                static_cast<pathtrace_request_t *>(request.pointer),
                                                null_graph ? nullptr : &graph);
        injected = failing.injected();
    }
    // An out-of-memory answer is accepted only if a failure was really injected and validation had
    // passed. If the call gets past the failed allocation, or refuses the address, the status must
    // still be the one predicted without a failure.
    if (injected && allocates && status == KAVU_ERR_MEM_FAIL) {
        expected = KAVU_ERR_MEM_FAIL;
    }
    expect_eq("execute status", status, expected);
    // On success the caller owns the graph and must destroy it. On failure the out-parameter must
    // still hold the marker it was given.
    if (status == KAVU_OK) {
        check_sent(*record);
        expect_eq("graph released", kavu_topology_graph_destroy(&graph), KAVU_OK);
    } else {
        expect_eq("graph left alone after a failure", graph == sentinel<kavu_topology_graph_t>(), 1);
    }
    kavu_util_pl_ipc_release_thread_records();
}

void step(World &world, Reader &in)
{
    const uint8_t op = in.u8() % kOpCount;
    // Starts each step without an error string, so the check at the end of the step cannot trip
    // over one left by an earlier execution.
    kavu_pl_clear_dynamic_errstr();
    switch (op) {
        case kNewSpec: {
            const uint8_t flags = in.u8();
            const size_t slot = in.u8() % kSlots;
            const uint32_t protocol = pick_protocol(in);
            const sockaddr source = in.address();
            const sockaddr dest = in.address();
            // Overwriting a live pointer would leak its record. The slot is emptied even when the
            // create call below is going to fail, in which case it stays empty. Doing it before
            // the allocator is armed keeps the destroy call out of the injected failure.
            empty_slot(world.specs[slot], kavu_pathtrace_destroy_path_spec);
            const bool null_source = flags & 1, null_dest = flags & 2, null_out = flags & 4;
            kavu_status_t expected = KAVU_OK;
            if (null_source || null_dest || !protocol_ok(protocol) || null_out) {
                expected = KAVU_ERR_BAD_ARGUMENT;
            }
            pathtrace_path_specifier_t *made = sentinel<pathtrace_path_specifier_t>();
            kavu_status_t status;
            {
                FailNextAllocation failing((flags & 8) != 0);
                status = kavu_pathtrace_new_path_spec(
                    null_source ? nullptr : &source, null_dest ? nullptr : &dest,
                    static_cast<pathtrace_protocol_type_e>(protocol), null_out ? nullptr : &made);
                // Bad arguments take precedence over a failed allocation. With good arguments an
                // injected failure must be reported, unlike in execute, where the call may also
                // end with another status.
                if (expected == KAVU_OK && failing.injected()) {
                    expected = KAVU_ERR_MEM_FAIL;
                }
            }
            expect_eq("new_path_spec", status, expected);
            if (status != KAVU_OK) {
                expect_eq("out-parameter untouched", made == sentinel<pathtrace_path_specifier_t>(), 1);
                break;
            }
            world.specs[slot] = made;
            pathtrace_path_specifier_t &model = world.spec_model[slot];
            model = {};
            model.classID = PATHTRACE_PATHSPEC_CLASS;
            model.source = source;
            model.dest = dest;
            model.protocol = static_cast<uint16_t>(protocol);
            break;
        }
        case kSetSource:
        case kSetDest: {
            const Handle spec = pick_handle(world, in.u8());
            const bool null_address = in.u8() & 1;
            const sockaddr address = in.address();
            kavu_status_t expected = validation(spec, PATHTRACE_PATHSPEC_CLASS);
            if (expected == KAVU_OK && null_address) {
                expected = KAVU_ERR_BAD_ARGUMENT;
            }
            auto *setter =
                op == kSetSource ? kavu_pathtrace_set_path_spec_source : kavu_pathtrace_set_path_spec_dest;
            expect_eq("set_path_spec address",
                      setter(static_cast<pathtrace_path_specifier_t *>(spec.pointer),
                             null_address ? nullptr : &address),
                      expected);
            // The model changes only when the call was expected to succeed. After a refused call
            // check_world compares the record with the old model and so proves that nothing was
            // written.
            if (expected == KAVU_OK) {
                (op == kSetSource ? world.spec_model[spec.slot].source : world.spec_model[spec.slot].dest) =
                    address;
            }
            break;
        }
        case kSetProtocol: {
            const Handle spec = pick_handle(world, in.u8());
            const uint32_t protocol = pick_protocol(in);
            kavu_status_t expected = validation(spec, PATHTRACE_PATHSPEC_CLASS);
            // The whole 32-bit value is tested although the record stores 16 bits: a number whose
            // low half matches TCP but whose upper half is not zero must be refused, not truncated
            // into a valid one.
            if (expected == KAVU_OK && !protocol_ok(protocol)) {
                expected = KAVU_ERR_BAD_ARGUMENT;
            }
            expect_eq(
                "set_path_spec_protocol",
                kavu_pathtrace_set_path_spec_protocol(static_cast<pathtrace_path_specifier_t *>(spec.pointer),
                                                      static_cast<pathtrace_protocol_type_e>(protocol)),
                expected);
            if (expected == KAVU_OK) {
                world.spec_model[spec.slot].protocol = static_cast<uint16_t>(protocol);
            }
            break;
        }
        case kDestroySpec:
        case kDestroyRequest: {
            const uint8_t choice = in.u8();
            kavu_status_t status;
            bool live;
            void *before;
            void *after;
            if (op == kDestroySpec) {
                pathtrace_path_specifier_t *foreign = nullptr;
                pathtrace_path_specifier_t **address =
                    pick_handle_address(world, world.specs, choice, &foreign);
                // Must be worked out before the call, which clears the handle of a live record. A
                // null address, an empty slot and the variable holding a foreign record or the
                // element all count as not live.
                live = address != nullptr && address != &foreign && *address != nullptr;
                before = address != nullptr ? *address : nullptr;
                status = kavu_pathtrace_destroy_path_spec(address);
                // Read inside this block because address may point to the local variable foreign,
                // which is gone once the block ends.
                after = address != nullptr ? *address : nullptr;
            } else {
                pathtrace_request_t *foreign = nullptr;
                pathtrace_request_t **address = pick_handle_address(world, world.requests, choice, &foreign);
                live = address != nullptr && address != &foreign && *address != nullptr;
                before = address != nullptr ? *address : nullptr;
                status = kavu_pathtrace_destroy_request(address);
                after = address != nullptr ? *address : nullptr;
            }
            expect_eq("destroy", status, live ? KAVU_OK : KAVU_ERR_BAD_ARGUMENT);
            // A successful destroy must null the handle and a refused one must leave it as it was.
            // For a null address both values are null, so the comparison holds trivially.
            expect_eq("handle after destroy", after == (live ? nullptr : before), 1);
            break;
        }
        case kNewRequest: {
            const uint8_t flags = in.u8();
            const size_t slot = in.u8() % kSlots;
            const uint32_t profile = in.u32();
            const uint8_t spec_choice = in.u8();
            const uint16_t timeout = in.u16();
            empty_slot(world.requests[slot], kavu_pathtrace_destroy_request);
            // The choice may name the request slot that is being refilled: with slot 1, choice 7
            // gives 7 % 5 = 2, a request, and 7 / 5 = 1. Picked earlier, the handle would point to
            // the destroyed record; now it is null.
            const Handle spec = pick_handle(world, spec_choice);  // after the slot was emptied
            const bool null_out = flags & 1;
            kavu_status_t expected = validation(spec, PATHTRACE_PATHSPEC_CLASS);
            if (expected == KAVU_OK && (null_out || !profile_ok(profile))) {
                expected = KAVU_ERR_BAD_ARGUMENT;
            }
            pathtrace_request_t *made = sentinel<pathtrace_request_t>();
            kavu_status_t status;
            {
                FailNextAllocation failing((flags & 2) != 0);
                status = kavu_pathtrace_new_request(static_cast<pathtrace_profile_type_e>(profile),
                                                    static_cast<pathtrace_path_specifier_t *>(spec.pointer),
                                                    timeout, null_out ? nullptr : &made);
                if (expected == KAVU_OK && failing.injected()) {
                    expected = KAVU_ERR_MEM_FAIL;
                }
            }
            expect_eq("new_request", status, expected);
            if (status != KAVU_OK) {
                expect_eq("out-parameter untouched", made == sentinel<pathtrace_request_t>(), 1);
                break;
            }
            world.requests[slot] = made;
            pathtrace_request_t &model = world.request_model[slot];
            model = {};
            model.classID = PATHTRACE_REQUEST_CLASS;
            std::memcpy(&model.profile_type, &profile, sizeof profile);
            // Copies the specifier's current model by value. Later setter calls on that specifier
            // change only spec_model, so check_world fails if the request shares the record
            // instead of copying it.
            model.pathspec = world.spec_model[spec.slot];
            model.timeout = timeout;
            break;
        }
        case kSetTimeout: {
            const Handle request = pick_handle(world, in.u8());
            const uint16_t timeout = in.u16();
            // The handle alone decides the outcome: there is no range check, and each 16-bit
            // timeout, zero included, must be accepted and stored.
            const kavu_status_t expected = validation(request, PATHTRACE_REQUEST_CLASS);
            expect_eq("set_request_timeout",
                      kavu_pathtrace_set_request_timeout(static_cast<pathtrace_request_t *>(request.pointer),
                                                         timeout),
                      expected);
            if (expected == KAVU_OK) {
                world.request_model[request.slot].timeout = timeout;
            }
            break;
        }
        case kSetProfile: {
            const Handle request = pick_handle(world, in.u8());
            const uint32_t profile = in.u32();
            kavu_status_t expected = validation(request, PATHTRACE_REQUEST_CLASS);
            if (expected == KAVU_OK && !profile_ok(profile)) {
                expected = KAVU_ERR_BAD_ARGUMENT;
            }
            expect_eq("set_request_profile",
                      kavu_pathtrace_set_request_profile(static_cast<pathtrace_request_t *>(request.pointer),
                                                         static_cast<pathtrace_profile_type_e>(profile)),
                      expected);
            if (expected == KAVU_OK) {
                std::memcpy(&world.request_model[request.slot].profile_type, &profile, sizeof profile);
            }
            break;
        }
        case kSetRequestSpec: {
            const Handle request = pick_handle(world, in.u8());
            const Handle spec = pick_handle(world, in.u8());
            kavu_status_t expected = validation(request, PATHTRACE_REQUEST_CLASS);
            if (expected == KAVU_OK) {
                expected = validation(spec, PATHTRACE_PATHSPEC_CLASS);
            }
            expect_eq(
                "set_request_path_spec",
                kavu_pathtrace_set_request_path_spec(static_cast<pathtrace_request_t *>(request.pointer),
                                                     static_cast<pathtrace_path_specifier_t *>(spec.pointer)),
                expected);
            if (expected == KAVU_OK) {
                // Replaces the whole embedded specifier, tag included, as a new request would get
                // it. Both slot numbers are usable here because both handles passed validation.
                world.request_model[request.slot].pathspec = world.spec_model[spec.slot];
            }
            break;
        }
        case kExecute:
            execute(world, in);
            break;
        default:
            break;
    }
    // Execution is exempt, since it may leave an error string behind; the next step clears it.
    if (op != kExecute && kavu_pl_get_dynamic_errstr() != nullptr) {
        fail("the specifier and request functions set no error string", 1, 0);
    }
    check_world(world);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    World world;
    // The foreign record's tag: another class of the SDK, a destroyed record, or anything but
    // the two tags of this family.
    // (A foreign record never carries the element's tag: it is no element.)
    static constexpr int32_t kTags[] = {KAVU_INVALID_CLASS,     TOPOLOGY_GRAPH_CLASS, PATHTRACE_ROUTE_CLASS,
                                        PATHTRACE_NODE_CLASS,   PATHTRACE_ECHO_CLASS, PATHTRACE_CPU_CLASS,
                                        PATHTRACE_PERFMON_CLASS};
    const uint8_t tag_choice = in.u8();
    int32_t tag = kTags[tag_choice % std::size(kTags)];
    // The upper half of the byte range reads a free tag from four more bytes. Below that the table
    // decides: 9 gives 9 % 7 = 2, the route class.
    if (tag_choice >= 128) {
        tag = static_cast<int32_t>(in.u32());
        if (tag == PATHTRACE_PATHSPEC_CLASS || tag == PATHTRACE_REQUEST_CLASS ||
            tag == NETWORK_ELEMENT_CLASS) {
            // With one of these tags the library would accept the block as genuine, against the
            // model's assumption that no foreign handle validates. A destroy call would then try
            // to release memory that lies inside world on the stack.
            tag = KAVU_INVALID_CLASS;
        }
    }
    std::memset(world.foreign.bytes, 0xa5, sizeof world.foreign.bytes);
    // The tag goes in after the fill, which would otherwise overwrite it, and the copy is taken
    // last so that it holds both.
    std::memcpy(world.foreign.bytes, &tag, sizeof tag);
    world.foreign_copy = world.foreign;

    // Each step consumes at least its operation byte, so the loop ends with the input or after 64
    // steps, whichever comes first. An empty input runs no step at all.
    for (int steps = 0; !in.done() && steps < 64; ++steps) {
        step(world, in);
    }
    // Whatever the steps left alive is released here, so memory still held afterwards points to a
    // leak in the library. Specifiers may go before requests because requests hold their own
    // copies.
    for (size_t i = 0; i < kSlots; ++i) {
        empty_slot(world.specs[i], kavu_pathtrace_destroy_path_spec);
        empty_slot(world.requests[i], kavu_pathtrace_destroy_request);
    }
    return 0;
}
