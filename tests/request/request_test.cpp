// Path specifiers and requests: the order of checks, statuses, untouched out-parameters and
// records, snapshot copies, and the absence of any error string.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kavu_alloc_seam.h"
#include "kavu_class_id.h"
#include "kavu_core.h"
#include "pathtrace.h"
#include "record_bits.hpp"
#include "test_sockaddr.hpp"
#include "validation_probe.hpp"

namespace {

using kavu::test::bits32;
using kavu::test::sentinel;
using kavu::test::ValidationProbe;
using kavu::test::net::as_sockaddr;
using kavu::test::net::ipv4;

// Clears the error string and the allocator's counters before a call, so that the call can be
// checked for setting no error string and for allocating nothing.
struct CallScope {
    CallScope()
    {
        kavu_pl_clear_dynamic_errstr();
        kavu_alloc_fail_reset();
    }
    ~CallScope() { kavu_alloc_fail_reset(); }
};

class RequestTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(
            kavu_pathtrace_new_path_spec(as_sockaddr(src_), as_sockaddr(dst_), PT_PROT_TYPE_UDP, &spec_),
            KAVU_OK);
        ASSERT_EQ(kavu_pathtrace_new_request(PT_PROF_TYPE_SYSTEM_CPU, spec_, 30, &request_), KAVU_OK);
    }
    void TearDown() override
    {
        if (spec_ != nullptr) {
            EXPECT_EQ(kavu_pathtrace_destroy_path_spec(&spec_), KAVU_OK);
        }
        if (request_ != nullptr) {
            EXPECT_EQ(kavu_pathtrace_destroy_request(&request_), KAVU_OK);
        }
    }

    // A call refused before it touches anything: its status, no error string, and both
    // fixture records as they were.
    enum class Handle { spec, request, null };
    struct Refusal {
        const char *name;
        Handle handle;
        std::function<kavu_status_t(void *)> call;
        kavu_status_t expected;
    };
    void expect_refusals(const std::vector<Refusal> &rows)
    {
        for (const Refusal &row : rows) {
            SCOPED_TRACE(row.name);
            void *handle = row.handle == Handle::spec      ? static_cast<void *>(spec_)
                           : row.handle == Handle::request ? static_cast<void *>(request_)
                                                           : nullptr;
            const pathtrace_path_specifier_t spec_before = *spec_;
            const pathtrace_request_t request_before = *request_;
            CallScope scope;
            ValidationProbe probe;
            EXPECT_EQ(row.call(handle), row.expected);
            EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
            EXPECT_EQ(std::memcmp(spec_, &spec_before, sizeof spec_before), 0);
            EXPECT_EQ(std::memcmp(request_, &request_before, sizeof request_before), 0);
        }
    }

    sockaddr_in src_ = ipv4("192.168.1.10", 80);
    sockaddr_in dst_ = ipv4("192.168.2.20", 443);
    pathtrace_path_specifier_t *spec_ = nullptr;
    pathtrace_request_t *request_ = nullptr;
};

TEST_F(RequestTest, NewPathSpecChecksInOrder)
{
    struct Row {
        const char *name;
        bool source, dest;
        int32_t protocol;
        bool out;
        bool fail_allocation;
        kavu_status_t expected;
    };
    const Row rows[] = {
        {"tcp", true, true, 6, true, false, KAVU_OK},
        {"udp", true, true, 17, true, false, KAVU_OK},
        {"null source", false, true, 6, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"null dest", true, false, 17, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"protocol 0", true, true, 0, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"protocol 1", true, true, 1, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"protocol 255", true, true, 255, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"protocol 6 in the upper bits", true, true, 0x10006, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"protocol -1", true, true, -1, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"null out", true, true, 6, false, false, KAVU_ERR_BAD_ARGUMENT},
        {"arguments before allocation", true, true, 1, true, true, KAVU_ERR_BAD_ARGUMENT},
        {"allocation failure", true, true, 6, true, true, KAVU_ERR_MEM_FAIL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        pathtrace_path_specifier_t *out = sentinel<pathtrace_path_specifier_t>();
        kavu_status_t rc;
        uint64_t attempts;
        {
            CallScope scope;
            if (row.fail_allocation) {
                kavu_alloc_fail_at(1, 0);
            }
            rc = kavu_pathtrace_new_path_spec(
                row.source ? as_sockaddr(src_) : nullptr, row.dest ? as_sockaddr(dst_) : nullptr,
                static_cast<pathtrace_protocol_type_e>(row.protocol), row.out ? &out : nullptr);
            attempts = kavu_alloc_attempts();
            EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
        }
        EXPECT_EQ(rc, row.expected);
        if (rc != KAVU_OK) {
            EXPECT_EQ(out, sentinel<pathtrace_path_specifier_t>());
            if (rc == KAVU_ERR_BAD_ARGUMENT) {
                EXPECT_EQ(attempts, 0u) << "allocated before the arguments were checked";
            }
            continue;
        }
        EXPECT_EQ(out->classID, PATHTRACE_PATHSPEC_CLASS);
        EXPECT_EQ(std::memcmp(&out->source, &src_, sizeof(sockaddr)), 0);
        EXPECT_EQ(std::memcmp(&out->dest, &dst_, sizeof(sockaddr)), 0);
        EXPECT_EQ(out->protocol, row.protocol);
        EXPECT_EQ(kavu_pathtrace_destroy_path_spec(&out), KAVU_OK);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(RequestTest, PathSpecSettersValidateFirst)
{
    using Setter = std::function<kavu_status_t(void *)>;
    const auto as_spec = [](void *handle) { return static_cast<pathtrace_path_specifier_t *>(handle); };
    const sockaddr_in other = ipv4("10.9.8.7", 8080);
    const Setter set_source_null = [&](void *h) {
        return kavu_pathtrace_set_path_spec_source(as_spec(h), nullptr);
    };
    const Setter set_dest_null = [&](void *h) {
        return kavu_pathtrace_set_path_spec_dest(as_spec(h), nullptr);
    };
    const Setter set_source = [&](void *h) {
        return kavu_pathtrace_set_path_spec_source(as_spec(h), as_sockaddr(other));
    };
    const Setter set_dest = [&](void *h) {
        return kavu_pathtrace_set_path_spec_dest(as_spec(h), as_sockaddr(other));
    };
    const auto set_protocol = [&](int32_t protocol) {
        return Setter([&, protocol](void *h) {
            return kavu_pathtrace_set_path_spec_protocol(as_spec(h),
                                                         static_cast<pathtrace_protocol_type_e>(protocol));
        });
    };
    const kavu_status_t refused = ValidationProbe::refusal(PATHTRACE_PATHSPEC_CLASS);
    expect_refusals({
        {"source: null handle", Handle::null, set_source, refused},
        {"source: request as handle, null source", Handle::request, set_source_null, refused},
        {"source: null source", Handle::spec, set_source_null, KAVU_ERR_BAD_ARGUMENT},
        {"dest: null handle", Handle::null, set_dest, refused},
        {"dest: request as handle, null dest", Handle::request, set_dest_null, refused},
        {"dest: null dest", Handle::spec, set_dest_null, KAVU_ERR_BAD_ARGUMENT},
        {"protocol: request as handle, protocol 1", Handle::request, set_protocol(1), refused},
        {"protocol: null handle", Handle::null, set_protocol(6), refused},
        {"protocol 1", Handle::spec, set_protocol(1), KAVU_ERR_BAD_ARGUMENT},
        {"protocol 0", Handle::spec, set_protocol(0), KAVU_ERR_BAD_ARGUMENT},
        {"protocol 255", Handle::spec, set_protocol(255), KAVU_ERR_BAD_ARGUMENT},
    });

    // Success: each setter changes its own field only.
    struct Change {
        const char *name;
        Setter call;
        std::function<void(pathtrace_path_specifier_t &)> expect;
    };
    const std::vector<Change> changes = {
        {"source", set_source, [&](auto &spec) { std::memcpy(&spec.source, &other, sizeof(sockaddr)); }},
        {"dest", set_dest, [&](auto &spec) { std::memcpy(&spec.dest, &other, sizeof(sockaddr)); }},
        {"protocol 6", set_protocol(6), [](auto &spec) { spec.protocol = 6; }},
        {"protocol 17", set_protocol(17), [](auto &spec) { spec.protocol = 17; }},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        pathtrace_path_specifier_t expected = *spec_;
        change.expect(expected);
        CallScope scope;
        EXPECT_EQ(change.call(spec_), KAVU_OK);
        EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
        EXPECT_EQ(std::memcmp(spec_, &expected, sizeof expected), 0);
    }
}

TEST_F(RequestTest, SocketAddressesAreCutTo16Bytes)
{
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(53);
    in6.sin6_flowinfo = htonl(0x01020304);
    inet_pton(AF_INET6, "2001:db8:1:2:3:4:5:6", &in6.sin6_addr);
    in6.sin6_scope_id = 7;
    const auto *source = reinterpret_cast<const sockaddr *>(&in6);

    pathtrace_path_specifier_t *spec = nullptr;
    ASSERT_EQ(kavu_pathtrace_new_path_spec(source, as_sockaddr(dst_), PT_PROT_TYPE_TCP, &spec), KAVU_OK);
    EXPECT_EQ(std::memcmp(&spec->source, &in6, 16), 0);
    // family, port, flow information and the first 8 bytes of the address
    const uint8_t head[8] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0x00, 0x02};
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(&spec->source) + 8, head, 8), 0);

    ASSERT_EQ(kavu_pathtrace_set_path_spec_dest(spec, source), KAVU_OK);
    EXPECT_EQ(std::memcmp(&spec->dest, &in6, 16), 0);
    EXPECT_EQ(kavu_pathtrace_destroy_path_spec(&spec), KAVU_OK);
}

TEST_F(RequestTest, NewRequestChecksInOrder)
{
    enum class Spec { valid, null, request };
    struct Row {
        const char *name;
        Spec spec;
        int64_t profile;
        bool out;
        bool fail_allocation;
        kavu_status_t expected;
    };
    const kavu_status_t refused = ValidationProbe::refusal(PATHTRACE_PATHSPEC_CLASS);
    const Row rows[] = {
        {"null spec before its validation", Spec::null, 1, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"null spec and null out", Spec::null, 1, false, false, KAVU_ERR_BAD_ARGUMENT},
        {"request as spec", Spec::request, 1, true, false, refused},
        {"request as spec, null out", Spec::request, 1, false, false, refused},
        {"request as spec, profile 5", Spec::request, 5, true, false, refused},
        {"null out", Spec::valid, 1, false, false, KAVU_ERR_BAD_ARGUMENT},
        {"profile -1", Spec::valid, -1, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"profile 0", Spec::valid, 0, true, false, KAVU_OK},
        {"profile 1", Spec::valid, 1, true, false, KAVU_OK},
        {"profile 2", Spec::valid, 2, true, false, KAVU_OK},
        {"profile 3", Spec::valid, 3, true, false, KAVU_OK},
        {"profile 4", Spec::valid, 4, true, false, KAVU_OK},
        {"profile 5 (max)", Spec::valid, 5, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"profile 6", Spec::valid, 6, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"profile 0x7fffffff", Spec::valid, 0x7fffffff, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"profile 0x80000000", Spec::valid, INT32_MIN, true, false, KAVU_ERR_BAD_ARGUMENT},
        {"arguments before allocation", Spec::valid, 9, true, true, KAVU_ERR_BAD_ARGUMENT},
        {"allocation failure", Spec::valid, 2, true, true, KAVU_ERR_MEM_FAIL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        pathtrace_path_specifier_t *spec = nullptr;
        if (row.spec == Spec::valid) {
            spec = spec_;
        } else if (row.spec == Spec::request) {
            spec = reinterpret_cast<pathtrace_path_specifier_t *>(request_);
        }
        for (const uint16_t timeout : {uint16_t{0}, uint16_t{65535}}) {
            pathtrace_request_t *out = sentinel<pathtrace_request_t>();
            kavu_status_t rc;
            uint64_t attempts;
            {
                CallScope scope;
                ValidationProbe probe;
                if (row.fail_allocation) {
                    kavu_alloc_fail_at(1, 0);
                }
                rc = kavu_pathtrace_new_request(static_cast<pathtrace_profile_type_e>(row.profile), spec,
                                                timeout, row.out ? &out : nullptr);
                attempts = kavu_alloc_attempts();
                EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
            }
            EXPECT_EQ(rc, row.expected);
            if (rc != KAVU_OK) {
                EXPECT_EQ(out, sentinel<pathtrace_request_t>());
                if (!row.fail_allocation || rc != KAVU_ERR_MEM_FAIL) {
                    EXPECT_EQ(attempts, 0u) << "allocated before the arguments were checked";
                }
                continue;
            }
            EXPECT_EQ(out->classID, PATHTRACE_REQUEST_CLASS);
            EXPECT_EQ(bits32(out->profile_type), row.profile);
            EXPECT_EQ(std::memcmp(&out->pathspec, spec_, sizeof *spec_), 0);
            EXPECT_EQ(out->pathspec.classID, PATHTRACE_PATHSPEC_CLASS);
            EXPECT_EQ(out->timeout, timeout);
            EXPECT_EQ(kavu_pathtrace_destroy_request(&out), KAVU_OK);
        }
    }
}

TEST_F(RequestTest, RequestSettersValidateFirst)
{
    using Call = std::function<kavu_status_t(void *)>;
    const auto as_request = [](void *handle) { return static_cast<pathtrace_request_t *>(handle); };
    const auto set_profile = [&](int64_t profile) {
        return Call([&, profile](void *h) {
            return kavu_pathtrace_set_request_profile(as_request(h),
                                                      static_cast<pathtrace_profile_type_e>(profile));
        });
    };
    const auto set_spec = [&](pathtrace_path_specifier_t *spec) {
        return Call([&, spec](void *h) { return kavu_pathtrace_set_request_path_spec(as_request(h), spec); });
    };
    const Call set_timeout = [&](void *h) { return kavu_pathtrace_set_request_timeout(as_request(h), 7); };
    const kavu_status_t request_refused = ValidationProbe::refusal(PATHTRACE_REQUEST_CLASS);
    const kavu_status_t spec_refused = ValidationProbe::refusal(PATHTRACE_PATHSPEC_CLASS);
    auto *request_as_spec = reinterpret_cast<pathtrace_path_specifier_t *>(request_);
    expect_refusals({
        {"timeout: null handle", Handle::null, set_timeout, request_refused},
        {"timeout: spec as handle", Handle::spec, set_timeout, request_refused},
        {"profile: spec as handle, profile 5", Handle::spec, set_profile(5), request_refused},
        {"profile -1", Handle::request, set_profile(-1), KAVU_ERR_BAD_ARGUMENT},
        {"profile 5", Handle::request, set_profile(5), KAVU_ERR_BAD_ARGUMENT},
        {"profile 0x80000000", Handle::request, set_profile(INT32_MIN), KAVU_ERR_BAD_ARGUMENT},
        {"spec: spec as handle, null spec", Handle::spec, set_spec(nullptr), request_refused},
        {"spec: null spec before its validation", Handle::request, set_spec(nullptr), KAVU_ERR_BAD_ARGUMENT},
        {"spec: request as spec", Handle::request, set_spec(request_as_spec), spec_refused},
    });

    // Success: each setter changes its own field only.
    for (int32_t profile = PT_PROF_TYPE_ECHO; profile <= PT_PROF_TYPE_PERFMON; ++profile) {
        SCOPED_TRACE("profile " + std::to_string(profile));
        pathtrace_request_t expected = *request_;
        expected.profile_type = static_cast<pathtrace_profile_type_e>(profile);
        CallScope scope;
        EXPECT_EQ(set_profile(profile)(request_), KAVU_OK);
        EXPECT_EQ(std::memcmp(request_, &expected, sizeof expected), 0);
        EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
    }
    for (const uint16_t timeout : {uint16_t{0}, uint16_t{65535}, uint16_t{32768}}) {
        SCOPED_TRACE("timeout " + std::to_string(timeout));
        pathtrace_request_t expected = *request_;
        expected.timeout = timeout;
        CallScope scope;
        EXPECT_EQ(kavu_pathtrace_set_request_timeout(request_, timeout), KAVU_OK);
        EXPECT_EQ(std::memcmp(request_, &expected, sizeof expected), 0);
        EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
    }
}

TEST_F(RequestTest, RequestHoldsASnapshotOfItsSpecifier)
{
    const pathtrace_path_specifier_t original = *spec_;
    EXPECT_EQ(request_->classID, PATHTRACE_REQUEST_CLASS);
    EXPECT_EQ(request_->pathspec.classID, PATHTRACE_PATHSPEC_CLASS);

    // Changing the specifier leaves the request's copy as it was.
    const sockaddr_in moved = ipv4("172.16.0.1", 9999);
    ASSERT_EQ(kavu_pathtrace_set_path_spec_source(spec_, as_sockaddr(moved)), KAVU_OK);
    ASSERT_EQ(kavu_pathtrace_set_path_spec_dest(spec_, as_sockaddr(moved)), KAVU_OK);
    ASSERT_EQ(kavu_pathtrace_set_path_spec_protocol(spec_, PT_PROT_TYPE_TCP), KAVU_OK);
    EXPECT_EQ(std::memcmp(&request_->pathspec, &original, sizeof original), 0);

    // set_request_path_spec takes a fresh copy; destroying the specifier does not reach it.
    ASSERT_EQ(kavu_pathtrace_set_request_path_spec(request_, spec_), KAVU_OK);
    const pathtrace_path_specifier_t changed = *spec_;
    ASSERT_EQ(kavu_pathtrace_destroy_path_spec(&spec_), KAVU_OK);
    EXPECT_EQ(std::memcmp(&request_->pathspec, &changed, sizeof changed), 0);
    EXPECT_EQ(request_->pathspec.classID, PATHTRACE_PATHSPEC_CLASS);
    EXPECT_EQ(request_->pathspec.protocol, PT_PROT_TYPE_TCP);
}

TEST_F(RequestTest, DestroyRefusesNullAndSecondCalls)
{
    // Each destroy function: a null address gets KAVU_ERR_BAD_ARGUMENT before destroy
    // validation; a second destroy through the nulled handle and a record of the other class
    // are refused by destroy validation and release nothing.
    struct Destroyer {
        const char *name;
        int32_t class_id;
        std::function<kavu_status_t(void **)> destroy;
        std::function<void *()> make;
        std::function<void *()> foreign;
    };
    const std::vector<Destroyer> destroyers = {
        {"path spec", PATHTRACE_PATHSPEC_CLASS,
         [](void **handle) {
             return kavu_pathtrace_destroy_path_spec(reinterpret_cast<pathtrace_path_specifier_t **>(handle));
         },
         [&]() -> void * {
             pathtrace_path_specifier_t *spec = nullptr;
             EXPECT_EQ(
                 kavu_pathtrace_new_path_spec(as_sockaddr(src_), as_sockaddr(dst_), PT_PROT_TYPE_TCP, &spec),
                 KAVU_OK);
             return spec;
         },
         [&]() -> void * { return request_; }},
        {"request", PATHTRACE_REQUEST_CLASS,
         [](void **handle) {
             return kavu_pathtrace_destroy_request(reinterpret_cast<pathtrace_request_t **>(handle));
         },
         [&]() -> void * {
             pathtrace_request_t *request = nullptr;
             EXPECT_EQ(kavu_pathtrace_new_request(PT_PROF_TYPE_ECHO, spec_, 5, &request), KAVU_OK);
             return request;
         },
         [&]() -> void * { return spec_; }},
    };
    for (const Destroyer &d : destroyers) {
        SCOPED_TRACE(d.name);
        const kavu_status_t refused = ValidationProbe::destroy_refusal(d.class_id);
        CallScope scope;
        ValidationProbe probe;

        EXPECT_EQ(d.destroy(nullptr), KAVU_ERR_BAD_ARGUMENT);

        void *handle = d.make();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(d.destroy(&handle), KAVU_OK);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(d.destroy(&handle), refused);
        EXPECT_EQ(handle, nullptr);

        void *other = d.foreign();
        const std::vector<uint8_t> before(static_cast<uint8_t *>(other), static_cast<uint8_t *>(other) + 4);
        EXPECT_EQ(d.destroy(&other), refused);
        EXPECT_EQ(other, d.foreign());
        EXPECT_EQ(std::memcmp(other, before.data(), before.size()), 0) << "tag of the other record changed";
        EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
    }
}

}  // namespace
