// Node record: field getters, profile handles, destroy and the node-list release callback.
#include <gtest/gtest.h>

#include <cstddef>

#include "records.hpp"

namespace {

using kavu::test::errstr;
using kavu::test::OutProbe;

TEST(NodeGetters, CopyOrWidenEachFieldAndRefuseBadArguments)
{
    kavu::test::OwnedNode node;
    pathtrace_node_t &n = *node.p;
    n.node_index = 200;
    n.ip_ttl = 64;
    kavu::test::set_bits(n.node_type, -1);  // outside the enumeration: passed on unchanged
    n.node_status = 255;                    // widened with zero bits: 255, never -1
    n.rtt = 65535;
    n.rtt_replied = 1;
    n.profiles.rtt_us = 0xFFFFFFFFu;

    const kavu::test::GetterRow rows[] = {
        KAVU_GETTER_ROW(kavu_pathtrace_node_get_ip_ttl, 1, 64),
        KAVU_GETTER_ROW(kavu_pathtrace_node_get_node_index, 2, 200),
        KAVU_GETTER_ROW(kavu_pathtrace_node_get_tr_rtt, 2, 65535),
        KAVU_GETTER_ROW(kavu_pathtrace_node_get_rtt_us, 4, 0xFFFFFFFFu),
        KAVU_GETTER_ROW(kavu_pathtrace_node_get_node_status, 4, 255),
        KAVU_GETTER_ROW(kavu_pathtrace_node_get_node_type, 4, 0xFFFFFFFFu),
        // Profile handles: 8-byte addresses inside the record. The profile type is 0, so only
        // the echo profile is handed out.
        KAVU_GETTER_ROW(kavu_pathtrace_node_get_echo_profile, 8,
                        reinterpret_cast<uintptr_t>(&n.profiles.echo_profile)),
    };

    kavu::test::OwnedRoute route;
    pathtrace_node_t destroyed{};
    destroyed.classID = KAVU_INVALID_CLASS;
    n.profiles.echo_profile.classID = PATHTRACE_ECHO_CLASS;
    void *const refused[] = {nullptr, route.p, &destroyed, &n.profiles.echo_profile};

    kavu::test::check_getter_table(rows, std::size(rows), node.p, refused, std::size(refused));
}

// A hop that gave no reply has no precise round trip: the getter says so after the checks
// of its arguments, and writes nothing. A reply of 0 microseconds is a value like any other.
TEST(NodeGetters, PreciseRoundTripOfAHopWithoutReply)
{
    kavu::test::OwnedNode node;
    pathtrace_node_t &n = *node.p;
    n.profiles.rtt_us = 58;  // left behind: without the reply flag it is not read
    kavu_pl_clear_dynamic_errstr();
    OutProbe out;
    EXPECT_EQ(kavu_pathtrace_node_get_rtt_us(node.p, reinterpret_cast<uint32_t *>(out.bytes)),
              KAVU_ERR_NO_DATA);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(errstr(), "No reply from the hop");
    kavu_pl_clear_dynamic_errstr();
    EXPECT_EQ(kavu_pathtrace_node_get_rtt_us(node.p, nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(errstr(), "Null argument");
    EXPECT_EQ(kavu_pathtrace_node_get_rtt_us(nullptr, nullptr), KAVU_ERR_BAD_ARGUMENT);

    n.rtt_replied = 1;
    n.profiles.rtt_us = 0;
    uint32_t rtt_us = 7;
    EXPECT_EQ(kavu_pathtrace_node_get_rtt_us(node.p, &rtt_us), KAVU_OK);
    EXPECT_EQ(rtt_us, 0u);
}

// The four profiles that share the union, with the profile type each requires.
struct TypedProfileGetter {
    const char *name;
    kavu::test::ErasedGetter call;
    int32_t required;
};
#define TYPED_ROW(fn, type)                   \
    TypedProfileGetter                        \
    {                                         \
#fn, &kavu::test::erased < &fn>, type \
    }
const TypedProfileGetter kTypedGetters[] = {
    TYPED_ROW(kavu_pathtrace_node_get_cpu_profile, PT_PROF_TYPE_SYSTEM_CPU),
    TYPED_ROW(kavu_pathtrace_node_get_intf_profile, PT_PROF_TYPE_SYSTEM_INTF),
    TYPED_ROW(kavu_pathtrace_node_get_memory_profile, PT_PROF_TYPE_SYSTEM_MEMORY),
    TYPED_ROW(kavu_pathtrace_node_get_perfmon_profile, PT_PROF_TYPE_PERFMON),
};

TEST(NodeProfiles, HandedOutOnlyUnderTheReportedTypeAtTheUnionStart)
{
    kavu::test::OwnedNode node;
    pathtrace_node_t &n = *node.p;
    const int32_t types[] = {PT_PROF_TYPE_ECHO,
                             PT_PROF_TYPE_SYSTEM_CPU,
                             PT_PROF_TYPE_SYSTEM_INTF,
                             PT_PROF_TYPE_SYSTEM_MEMORY,
                             PT_PROF_TYPE_PERFMON,
                             PT_PROF_TYPE_MAX,
                             -1};
    const uintptr_t union_start = reinterpret_cast<uintptr_t>(&n.profiles.u);
    for (int32_t type : types) {
        kavu::test::set_bits(n.profiles.profile_type, type);
        SCOPED_TRACE("profile_type " + std::to_string(type));

        void *echo = nullptr;
        EXPECT_EQ(kavu_pathtrace_node_get_echo_profile(node.p,
                                                       reinterpret_cast<pathtrace_echo_profile_t **>(&echo)),
                  KAVU_OK);
        EXPECT_EQ(echo, &n.profiles.echo_profile);

        for (const TypedProfileGetter &g : kTypedGetters) {
            SCOPED_TRACE(g.name);
            kavu_pl_clear_dynamic_errstr();
            OutProbe out;
            if (type == g.required) {
                EXPECT_EQ(g.call(node.p, out.bytes), KAVU_OK);
                EXPECT_TRUE(out.holds(sizeof(void *), union_start));
                EXPECT_EQ(errstr(), "(none)");
            } else {
                EXPECT_EQ(g.call(node.p, out.bytes), KAVU_ERR_BAD_ARGUMENT);
                EXPECT_TRUE(out.untouched());
                EXPECT_EQ(errstr(), "invalid profile type");
            }
            // The null out-parameter is tested before the type.
            kavu_pl_clear_dynamic_errstr();
            EXPECT_EQ(g.call(node.p, nullptr), KAVU_ERR_BAD_ARGUMENT);
            EXPECT_EQ(errstr(), "Null argument");
            // A refused handle comes first of all.
            kavu_pl_clear_dynamic_errstr();
            EXPECT_EQ(g.call(nullptr, out.bytes), KAVU_ERR_BAD_ARGUMENT);
            EXPECT_EQ(errstr(), "(none)");
        }
    }
}

TEST(NodeProfiles, TypeIsTheHopsReportNotTheUnionContents)
{
    // The union holds a CPU profile while the hop reported memory: the memory getter hands
    // out the union anyway (its accessors refuse it by tag), the CPU getter refuses.
    kavu::test::OwnedNode node;
    node.p->profiles.u.cpu_profile.classID = PATHTRACE_CPU_CLASS;
    node.p->profiles.profile_type = PT_PROF_TYPE_SYSTEM_MEMORY;
    pathtrace_memory_profile_t *mem = nullptr;
    pathtrace_cpu_profile_t *cpu = nullptr;
    EXPECT_EQ(kavu_pathtrace_node_get_memory_profile(node.p, &mem), KAVU_OK);
    EXPECT_EQ(static_cast<void *>(mem), static_cast<void *>(&node.p->profiles.u));
    EXPECT_EQ(kavu_pathtrace_node_get_cpu_profile(node.p, &cpu), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(cpu, nullptr);
}

pathtrace_node_t *new_node()
{
    auto *node = static_cast<pathtrace_node_t *>(kavu_calloc(1, sizeof(pathtrace_node_t)));
    node->classID = PATHTRACE_NODE_CLASS;
    return node;
}

// Leaks and double or wild frees are caught by the sanitizers of the test build.
TEST(NodeDestroy, ReleasesThePerfmonTextOnlyWhenTheUnionHoldsPerfmon)
{
    {
        pathtrace_node_t *node = new_node();
        node->profiles.profile_type = PT_PROF_TYPE_PERFMON;
        node->profiles.u.perfmon_profile.classID = PATHTRACE_PERFMON_CLASS;
        node->profiles.u.perfmon_profile.route_fwd_status = kavu_strdup("forwarded");
        pathtrace_node_t *copy = node;
        ASSERT_EQ(kavu_pathtrace_node_destroy(&node), KAVU_OK);
        EXPECT_EQ(node, nullptr);
        EXPECT_NE(copy, nullptr);
        EXPECT_EQ(kavu_pathtrace_node_destroy(&node), KAVU_ERR_BAD_ARGUMENT);
    }
    {
        // Performance-monitor profile without a text.
        pathtrace_node_t *node = new_node();
        node->profiles.u.perfmon_profile.classID = PATHTRACE_PERFMON_CLASS;
        EXPECT_EQ(kavu_pathtrace_node_destroy(&node), KAVU_OK);
    }
    {
        // Another member whose bytes, where the perfmon text would lie, are not a pointer:
        // freeing them would be a wild free. The reported type says perfmon; the tag decides.
        pathtrace_node_t *node = new_node();
        node->profiles.profile_type = PT_PROF_TYPE_PERFMON;
        node->profiles.u.intf_profile.classID = PATHTRACE_INTF_CLASS;
        const uintptr_t junk = 0x5A5A5A5A5A5A5A5Au;
        std::memcpy(reinterpret_cast<unsigned char *>(&node->profiles.u) +
                        offsetof(pathtrace_perfmon_profile_t, route_fwd_status),
                    &junk, sizeof junk);
        EXPECT_EQ(kavu_pathtrace_node_destroy(&node), KAVU_OK);
        EXPECT_EQ(node, nullptr);
    }
}

TEST(NodeDestroy, RefusesBadHandlesAndReleasesNothing)
{
    EXPECT_EQ(kavu_pathtrace_node_destroy(nullptr), KAVU_ERR_BAD_ARGUMENT);
    pathtrace_node_t *null_node = nullptr;
    EXPECT_EQ(kavu_pathtrace_node_destroy(&null_node), KAVU_ERR_BAD_ARGUMENT);

    kavu::test::OwnedRoute route;
    auto *as_node = reinterpret_cast<pathtrace_node_t *>(route.p);
    EXPECT_EQ(kavu_pathtrace_node_destroy(&as_node), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(as_node, reinterpret_cast<pathtrace_node_t *>(route.p));
    EXPECT_EQ(route.p->classID, PATHTRACE_ROUTE_CLASS);
}

TEST(NodeFree, ReleasesNodeRecordsAndNothingElse)
{
    pathtrace_node_free(nullptr);

    pathtrace_node_t *node = new_node();
    node->profiles.u.perfmon_profile.classID = PATHTRACE_PERFMON_CLASS;
    node->profiles.u.perfmon_profile.route_fwd_status = kavu_strdup("text");
    pathtrace_node_free(node);  // releases record and text

    // A record of another class (a topology node, say) is refused: still ours to release.
    kavu::test::OwnedRoute route;
    pathtrace_node_free(route.p);
    EXPECT_EQ(route.p->classID, PATHTRACE_ROUTE_CLASS);
}

}  // namespace
