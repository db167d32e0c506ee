// The remote-call records: creation, deep release, list accessors and address records.
// Leaks and double releases are caught by the sanitizers the suite runs under.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "InBoundToNeIdl.h"
#include "kavu_alloc_seam.h"

namespace {

class IdlRecords : public ::testing::Test {
  protected:
    void TearDown() override { kavu_alloc_fail_reset(); }
};

bool all_zero(const void *record, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(record);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

template <typename Handle>
void expect_new_is_zeroed(Handle (*make)(), void (*release)(Handle))
{
    Handle record = make();
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(all_zero(record, sizeof *record));
    release(record);
    release(nullptr);  // NULL accepted

    kavu_alloc_fail_at(1, 0);
    EXPECT_EQ(make(), nullptr);
    kavu_alloc_fail_reset();
}

TEST_F(IdlRecords, EveryRecordIsCreatedZeroedAndFreedWithNull)
{
    expect_new_is_zeroed(NetworkAddressIDL_new, NetworkAddressIDL_free);
    expect_new_is_zeroed(PathSpecIDL_new, PathSpecIDL_free);
    expect_new_is_zeroed(PathTraceRequestIDL_new, PathTraceRequestIDL_free);
    expect_new_is_zeroed(ExceptionIDL_new, ExceptionIDL_free);
    expect_new_is_zeroed(PathTraceEchoProfileIDL_new, PathTraceEchoProfileIDL_free);
    expect_new_is_zeroed(PathTraceIntfProfileIDL_new, PathTraceIntfProfileIDL_free);
    expect_new_is_zeroed(PathTraceCPUProfileIDL_new, PathTraceCPUProfileIDL_free);
    expect_new_is_zeroed(PathTraceMemProfileIDL_new, PathTraceMemProfileIDL_free);
    expect_new_is_zeroed(PathTracePerfMonProfileIDL_new, PathTracePerfMonProfileIDL_free);
    expect_new_is_zeroed(PathTraceProfilesIDL_new, PathTraceProfilesIDL_free);
    expect_new_is_zeroed(PathTraceNodeIDL_new, PathTraceNodeIDL_free);
    expect_new_is_zeroed(PathTraceGraphIDL_new, PathTraceGraphIDL_free);
}

TEST_F(IdlRecords, AddressFromTextCarriesTheTextAndItsZeroByte)
{
    NetworkAddressIDL address = NetworkAddressIDL_from_text(2, "192.168.1.10");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->family, 2);
    ASSERT_NE(address->addr, nullptr);
    EXPECT_EQ(len_list_byte_(address->addr), 13u);  // twelve characters and the zero byte
    EXPECT_EQ(memcmp(list_list_byte_(address->addr), "192.168.1.10", 13), 0);
    EXPECT_EQ(get_list_byte_(address->addr, 12), 0);
    NetworkAddressIDL_free(address);

    EXPECT_EQ(NetworkAddressIDL_from_text(2, nullptr), nullptr);
    NetworkAddressIDL empty = NetworkAddressIDL_from_text(0, "");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(len_list_byte_(empty->addr), 1u);
    NetworkAddressIDL_free(empty);

    // Record, list and array: each failure gives NULL and leaves nothing behind.
    for (uint64_t nth = 1; nth <= 3; ++nth) {
        kavu_alloc_fail_at(nth, 0);
        EXPECT_EQ(NetworkAddressIDL_from_text(2, "10.0.0.1"), nullptr) << nth;
    }
    kavu_alloc_fail_at(4, 0);
    NetworkAddressIDL fine = NetworkAddressIDL_from_text(2, "10.0.0.1");
    EXPECT_NE(fine, nullptr);
    NetworkAddressIDL_free(fine);
}

TEST_F(IdlRecords, ListAccessorsGuardNullAndTheRange)
{
    EXPECT_EQ(len_list_byte_(nullptr), 0u);
    EXPECT_EQ(list_list_byte_(nullptr), nullptr);
    EXPECT_EQ(get_list_byte_(nullptr, 0), 0);
    set_list_byte_(nullptr, 0, 1);
    EXPECT_EQ(len_list_PathTraceNodeIDL_(nullptr), 0u);
    EXPECT_EQ(list_list_PathTraceNodeIDL_(nullptr), nullptr);
    EXPECT_EQ(get_list_PathTraceNodeIDL_(nullptr, 0), nullptr);
    set_list_PathTraceNodeIDL_(nullptr, 0, nullptr);

    list_byte_ bytes = list_byte__new(3);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(len_list_byte_(bytes), 3u);
    set_list_byte_(bytes, 0, -5);
    set_list_byte_(bytes, 2, 7);
    set_list_byte_(bytes, 3, 9);  // past the end: ignored
    EXPECT_EQ(get_list_byte_(bytes, 0), -5);
    EXPECT_EQ(get_list_byte_(bytes, 1), 0);
    EXPECT_EQ(get_list_byte_(bytes, 2), 7);
    EXPECT_EQ(get_list_byte_(bytes, 3), 0);
    EXPECT_EQ(get_list_byte_(bytes, UINT32_MAX), 0);
    EXPECT_EQ(list_list_byte_(bytes), bytes->list__);
    list_byte__free(bytes);

    list_byte_ none = list_byte__new(0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(len_list_byte_(none), 0u);
    EXPECT_EQ(list_list_byte_(none), nullptr);
    list_byte__free(none);

    list_PathTraceNodeIDL_ hops = list_PathTraceNodeIDL__new(2);
    ASSERT_NE(hops, nullptr);
    PathTraceNodeIDL hop = PathTraceNodeIDL_new();
    set_list_PathTraceNodeIDL_(hops, 1, hop);
    set_list_PathTraceNodeIDL_(hops, 2, hop);  // ignored
    EXPECT_EQ(get_list_PathTraceNodeIDL_(hops, 0), nullptr);
    EXPECT_EQ(get_list_PathTraceNodeIDL_(hops, 1), hop);
    EXPECT_EQ(get_list_PathTraceNodeIDL_(hops, 2), nullptr);
    list_PathTraceNodeIDL__free(hops);  // releases the hop, skips the null entry

    kavu_alloc_fail_at(2, 0);  // the element array
    EXPECT_EQ(list_PathTraceNodeIDL__new(4), nullptr);
}

// Builds an answer with every kind of owned block: texts, address records with their byte
// lists, lists of hops (one of them null) and all five profiles. Returns NULL when any
// allocation fails, having released what it made.
PathTraceGraphIDL build_answer()
{
    PathTraceGraphIDL graph = PathTraceGraphIDL_new();
    if (graph == nullptr) {
        return nullptr;
    }
    bool ok = (graph->node_list = list_PathTraceNodeIDL__new(3)) != nullptr;
    for (uint32_t i = 0; ok && i < 2; ++i) {
        PathTraceNodeIDL hop = PathTraceNodeIDL_new();
        set_list_PathTraceNodeIDL_(graph->node_list, i, hop);  // entry 2 stays null
        ok = hop != nullptr && (hop->hostname = kavu_strdup("r1")) != nullptr &&
             (hop->Profiles = PathTraceProfilesIDL_new()) != nullptr;
        if (!ok) {
            break;
        }
        PathTraceProfilesIDL p = hop->Profiles;
        ok = (p->EchoProfile = PathTraceEchoProfileIDL_new()) != nullptr &&
             (p->EchoProfile->reachability_addr = NetworkAddressIDL_from_text(2, "10.0.0.1")) != nullptr &&
             (p->EchoProfile->ingress_intf_name = kavu_strdup("Gi0/1")) != nullptr &&
             (p->EchoProfile->egress_intf_name = kavu_strdup("Gi0/2")) != nullptr &&
             (p->IntfProfile = PathTraceIntfProfileIDL_new()) != nullptr &&
             (p->CPUProfile = PathTraceCPUProfileIDL_new()) != nullptr &&
             (p->MemProfile = PathTraceMemProfileIDL_new()) != nullptr &&
             (p->PerfMonProfile = PathTracePerfMonProfileIDL_new()) != nullptr &&
             (p->PerfMonProfile->src_ip = NetworkAddressIDL_from_text(2, "10.0.0.2")) != nullptr &&
             (p->PerfMonProfile->dst_ip = NetworkAddressIDL_from_text(2, "10.0.0.3")) != nullptr &&
             (p->PerfMonProfile->route_fwd_status = kavu_strdup("Forwarded")) != nullptr;
    }
    if (!ok) {
        PathTraceGraphIDL_free(graph);
        return nullptr;
    }
    return graph;
}

TEST_F(IdlRecords, FreeReleasesEverythingReachableUnderEveryAllocationFailure)
{
    // Each allocation of the build fails in turn; the partial answer is released whole.
    uint64_t nth = 1;
    for (;; ++nth) {
        kavu_alloc_fail_reset();
        kavu_alloc_fail_at(nth, 0);
        PathTraceGraphIDL answer = build_answer();
        const bool injected = kavu_alloc_failures() != 0;
        if (answer != nullptr) {
            EXPECT_FALSE(injected);
            PathTraceGraphIDL_free(answer);
            break;
        }
        ASSERT_TRUE(injected) << nth;
    }
    kavu_alloc_fail_reset();
    EXPECT_GT(nth, 30u);  // every allocation of the answer was exercised

    // The request side: request, path and its two addresses.
    PathTraceRequestIDL request = PathTraceRequestIDL_new();
    ASSERT_NE(request, nullptr);
    request->pathspec = PathSpecIDL_new();
    ASSERT_NE(request->pathspec, nullptr);
    request->pathspec->src_ip = NetworkAddressIDL_from_text(2, "192.168.1.10");
    request->pathspec->dst_ip = NetworkAddressIDL_from_text(2, "192.168.2.20");
    PathTraceRequestIDL_free(request);

    ExceptionIDL exception = ExceptionIDL_new();
    ASSERT_NE(exception, nullptr);
    exception->text = kavu_strdup("deadline exceeded");
    ExceptionIDL_free(exception);
}

}  // namespace
