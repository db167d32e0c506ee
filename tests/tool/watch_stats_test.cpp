// The watch mode's statistics: round trips, losses, rates from wrapping counters, trends and
// route changes.
#include "watch_stats.hpp"

#include <gtest/gtest.h>

#include "pathtrace_route.h"

using kavu::tool::HopSample;
using kavu::tool::Round;
using kavu::tool::WatchStats;

namespace {

HopSample replied(const char *host, double rtt)
{
    HopSample hop;
    hop.host = host;
    hop.address = "10.0.0.1";
    hop.replied = true;
    hop.rtt_ms = rtt;
    return hop;
}

HopSample lost(const char *host)
{
    HopSample hop;
    hop.host = host;
    hop.address = "10.0.0.1";
    return hop;
}

}  // namespace

TEST(WatchStats, RoundTripsAndLossesPerHop)
{
    WatchStats stats;
    const double rtts[] = {1.0, 2.0, 3.0, 4.0};
    for (double rtt : rtts) {
        stats.add(Round{{replied("r1", rtt), lost("r2")}, std::nullopt, true});
    }
    stats.add(Round{{lost("r1"), replied("r2", 7.5)}, std::nullopt, false});

    ASSERT_EQ(stats.hops().size(), 2u);
    const auto &r1 = stats.hops()[0];
    EXPECT_EQ(r1.sent, 5u);
    EXPECT_EQ(r1.replies, 4u);
    EXPECT_EQ(r1.lost(), 1u);
    EXPECT_DOUBLE_EQ(r1.loss_percent(), 20.0);
    EXPECT_DOUBLE_EQ(*r1.last_ms, 4.0);
    EXPECT_DOUBLE_EQ(*r1.best_ms, 1.0);
    EXPECT_DOUBLE_EQ(*r1.worst_ms, 4.0);
    EXPECT_DOUBLE_EQ(*r1.mean(), 2.5);
    EXPECT_NEAR(*r1.deviation(), 1.118034, 1e-6);

    const auto &r2 = stats.hops()[1];
    EXPECT_EQ(r2.replies, 1u);
    EXPECT_DOUBLE_EQ(*r2.mean(), 7.5);
    EXPECT_DOUBLE_EQ(*r2.deviation(), 0.0);
    EXPECT_EQ(stats.rounds(), 5u);
    EXPECT_EQ(stats.complete_rounds(), 4u);
    EXPECT_TRUE(stats.events().empty());

    // A round where the hop did not answer shows it without its address (an element's hop keeps
    // its name, a plain hop has neither): a lost round of the same hop, not a new one.
    WatchStats silent;
    HopSample unnamed;
    for (const HopSample &hop : {lost("r1"), replied("r1", 1), lost("r1"), replied("r1", 2), unnamed}) {
        HopSample seen = hop;
        if (!seen.replied) {
            seen.address.clear();
        }
        silent.add(Round{{seen}, std::nullopt, true});
    }
    EXPECT_TRUE(silent.events().empty()) << silent.events().front().text;
    EXPECT_EQ(silent.hops()[0].address, "10.0.0.1");
    EXPECT_EQ(silent.hops()[0].sent, 5u);
    EXPECT_EQ(silent.hops()[0].lost(), 3u);

    WatchStats never;
    never.add(Round{{lost("r1")}, std::nullopt, false});
    EXPECT_FALSE(never.hops()[0].mean());
    EXPECT_FALSE(never.hops()[0].deviation());
    EXPECT_DOUBLE_EQ(never.hops()[0].loss_percent(), 100.0);
}

// A round whose call the element refused, or that failed, measured no hop: it is a round of
// its own kind, never loss.
TEST(WatchStats, RefusedAndFailedRoundsAreApartFromLoss)
{
    WatchStats stats;
    stats.add(Round{{replied("r1", 0.058)}, std::nullopt, true});
    stats.add_unanswered(true, "refused: busy");
    stats.add_unanswered(false, "call failed: unavailable");
    stats.add(Round{{replied("r1", 0.06)}, std::nullopt, true});
    EXPECT_EQ(stats.rounds(), 4u);
    EXPECT_EQ(stats.complete_rounds(), 2u);
    EXPECT_EQ(stats.refused_rounds(), 1u);
    EXPECT_EQ(stats.failed_rounds(), 1u);
    ASSERT_EQ(stats.hops().size(), 1u);
    EXPECT_EQ(stats.hops()[0].sent, 2u);
    EXPECT_DOUBLE_EQ(stats.hops()[0].loss_percent(), 0.0);
    EXPECT_DOUBLE_EQ(*stats.hops()[0].best_ms, 0.058);
    ASSERT_EQ(stats.events().size(), 2u);
    EXPECT_EQ(stats.events()[0].round, 2u);
    EXPECT_EQ(stats.events()[0].text, "refused: busy");
}

TEST(WatchStats, InterfaceRatesHandleTheCounterWrapAndTheSameSample)
{
    const struct {
        int64_t t0, t1;
        uint32_t in0, in1, out0, out1;
        std::optional<double> in_bps, out_bps;
    } cases[] = {
        {100, 102, 1000, 3000, 0, 500, 8000.0, 2000.0},
        {100, 102, 0xFFFFFF00u, 0x100u, 5, 5, 2048.0, 0.0},        // one wrap
        {100, 100, 1000, 9000, 0, 0, std::nullopt, std::nullopt},  // the same sample again: no rate
    };
    for (const auto &c : cases) {
        WatchStats stats;
        HopSample hop = replied("r1", 1.0);
        hop.collected_at = c.t0;
        hop.octets_in = c.in0;
        hop.octets_out = c.out0;
        stats.add(Round{{hop}, std::nullopt, true});
        EXPECT_FALSE(stats.hops()[0].bps_in);
        hop.collected_at = c.t1;
        hop.octets_in = c.in1;
        hop.octets_out = c.out1;
        stats.add(Round{{hop}, std::nullopt, true});
        EXPECT_EQ(stats.hops()[0].bps_in, c.in_bps) << c.in0 << " -> " << c.in1;
        EXPECT_EQ(stats.hops()[0].bps_out, c.out_bps);
    }
}

TEST(WatchStats, CpuTrendFollowsSuccessiveSamples)
{
    WatchStats stats;
    const unsigned samples[] = {20, 25, 25, 10};
    const int trends[] = {0, 1, 0, -1};
    for (size_t i = 0; i < 4; ++i) {
        HopSample hop = replied("r1", 1.0);
        hop.cpu_one_min = samples[i];
        hop.cpu_five_min = 20;
        stats.add(Round{{hop}, std::nullopt, true});
        EXPECT_EQ(stats.hops()[0].cpu_trend, trends[i]) << "sample " << i;
        EXPECT_EQ(stats.hops()[0].cpu_one_min, samples[i]);
    }
}

TEST(WatchStats, RouteChangesAreFlaggedAndLogged)
{
    WatchStats stats;
    stats.add(Round{{replied("a", 1), replied("b", 2), replied("c", 3)}, 1000, true});
    stats.add(Round{{replied("a", 1), replied("b", 2), replied("c", 3)}, 1000, true});
    EXPECT_TRUE(stats.events().empty());
    for (const auto &hop : stats.hops()) {
        EXPECT_FALSE(hop.changed);
    }

    // Hop 2 moves to another router: its line is flagged and its statistics start afresh.
    stats.add(Round{{replied("a", 1), replied("x", 9), replied("c", 3)}, 1000, true});
    EXPECT_FALSE(stats.hops()[0].changed);
    EXPECT_TRUE(stats.hops()[1].changed);
    EXPECT_EQ(stats.hops()[1].sent, 1u);
    EXPECT_EQ(stats.hops()[0].sent, 3u);
    ASSERT_EQ(stats.events().size(), 1u);
    EXPECT_EQ(stats.events().back().round, 3u);
    EXPECT_EQ(stats.events().back().text, "hop 2 changed: b (10.0.0.1) -> x (10.0.0.1)");

    // The element's last-route-change time moves; the path shortens, then grows.
    stats.add(Round{{replied("a", 1), replied("x", 9)}, 2000, true});
    ASSERT_EQ(stats.events().size(), 3u);
    EXPECT_EQ(stats.events()[1].text, "the element's last route change moved");
    EXPECT_EQ(stats.events()[2].text, "path shortened from 3 to 2 hops");
    EXPECT_EQ(stats.hops().size(), 2u);
    stats.add(Round{{replied("a", 1), replied("x", 9), lost("")}, 2000, true});
    EXPECT_EQ(stats.events().back().text, "hop 3 appeared: 10.0.0.1");
    EXPECT_TRUE(stats.hops()[2].changed);

    // The log keeps the latest events only.
    for (int i = 0; i < 20; ++i) {
        stats.add(Round{{replied(i % 2 ? "a" : "b", 1)}, 2000, true});
    }
    EXPECT_EQ(stats.events().size(), WatchStats::kEventsKept);
}

// The destination port's state is the latest complete round's: a round that did not reach
// the destination leaves it as it was.
TEST(WatchStats, PortStateIsTheLatestCompleteRounds)
{
    WatchStats stats;
    EXPECT_EQ(stats.port_state(), std::nullopt);
    stats.add(Round{{replied("r1", 1.0)}, std::nullopt, true}, PT_PORT_STATE_OPEN);
    EXPECT_EQ(stats.port_state(), PT_PORT_STATE_OPEN);
    stats.add(Round{{lost("r1")}, std::nullopt, false}, PT_PORT_STATE_UNKNOWN);
    EXPECT_EQ(stats.port_state(), PT_PORT_STATE_OPEN);
    stats.add(Round{{replied("r1", 1.0)}, std::nullopt, true}, PT_PORT_STATE_CLOSED);
    EXPECT_EQ(stats.port_state(), PT_PORT_STATE_CLOSED);
}
