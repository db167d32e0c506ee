// Every equal-cost path: many flows that differ in one port, traced through one session and
// merged into a graph of routers, until the stopping rule holds at every router reached.
//
// Flows are numbered in the order they are sent; workers take the next number, trace it and
// hand the answer back, and answers are merged strictly in number order. The stopping rule is
// evaluated after each merge, so the flows merged, and so the result, are the same whatever the
// concurrency and timing; an answer that arrives for a flow past the stopping point is dropped.
//
// An element refuses a call when it is busy (over its trace or probe budget). Such a flow is
// called again after a pause, as a sender does against a congested link: each refusal
// doubles the pause (bounded, drawn at random between its half and its whole so that callers
// do not come back in step), no call starts during it, and the calls allowed in flight are
// halved; each success halves the pause again and allows one more call in flight.

#include "pathtrace_multipath.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kavu_alloc.h"
#include "kavu_class_id.h"
#include "kavu_collection.h"
#include "kavu_core.h"
#include "kavu_ipc.h"
#include "kavu_release_private.hpp"
#include "kavu_topology.h"
#include "pathtrace.h"
#include "pathtrace_flow.h"
#include "pathtrace_private.h"

namespace {

constexpr double kMinConfidence = 0.5;
constexpr double kMaxConfidence = 0.999;
constexpr uint32_t kMaxFlows = 4096;
constexpr uint32_t kMaxConcurrency = 64;
constexpr uint32_t kMaxK = 1024;

// Busy spells: the pause after the nth refusal in a row is 20 ms doubling, at most 400 ms. A
// live element's default budget (four traces at once, 100 probes a second) pays for a trace
// again well within that. After ten pauses with no success between them (about two seconds)
// the element is taken to be busy for good. A flow is called 32 times at most: the bound that
// keeps one flow from being refused without end while the calls of others are answered (on a
// busy element whose refusals fall on one flow ten times in a row, that flow was lost though the
// element served every other one).
constexpr uint32_t kBusyAttempts = 10;
constexpr uint32_t kCallsPerFlow = 32;
constexpr std::chrono::milliseconds kFirstPause{20};
constexpr std::chrono::milliseconds kLongestPause{400};
constexpr uint32_t kMaxDoublings = 5;  // 20 ms * 2^5 is past the longest pause

bool confidence_valid(double confidence)
{
    return confidence >= kMinConfidence && confidence <= kMaxConfidence;
}

// The flows that must cross a router with k next routers seen before it is taken to have k:
// the least n with (k + 1) * (k / (k + 1))^n <= 1 - confidence, the chance that a (k + 1)th
// next router, taking an even share, has been missed by every one of the n flows.
uint32_t flows_needed(uint32_t k, double confidence)
{
    const double alpha = 1.0 - confidence;
    const double kd = static_cast<double>(k);
    return static_cast<uint32_t>(std::ceil(std::log(alpha / (kd + 1.0)) / std::log(kd / (kd + 1.0))));
}

struct Router {
    std::string hostname;
    struct sockaddr_storage address {};  // sockaddr_in or sockaddr_in6; AF_UNSPEC for none
    // With a performance-monitor profile, the record's monitored flow's ends (either family).
    struct sockaddr_storage flow_source {};
    struct sockaddr_storage flow_dest {};
    uint32_t depth = 0;
    uint32_t flows = 0;
    std::vector<uint32_t> next;  // distinct next routers, in the order first seen
    pathtrace_node_t *record = nullptr;
};

struct Path {
    std::vector<uint32_t> nodes;
    std::vector<struct sockaddr_storage> addresses;  // where its first flow met each router
    uint32_t flows = 0;
    uint16_t first_port = 0;
    pathtrace_route_status_e route_status = PT_ROUTE_RC_PENDING;
    pathtrace_port_state_e port_state = PT_PORT_STATE_UNKNOWN;
};

// What one flow's call brought back, until it is merged: the graph of a request of
// pathtrace.h, or the result of a flow request of pathtrace_flow.h.
struct Answer {
    kavu_status_t status = KAVU_OK;
    std::string errstr;
    kavu_topology_graph_t *graph = nullptr;
    pathtrace_flow_result_t *flow_result = nullptr;
    bool busy = false;  // the element refused the call as busy: worth making again
};

// One hop of an answer as the merge reads it, whichever call brought it.
struct AnswerHop {
    const char *hostname = nullptr;      // null when the answer lacks the hop
    pathtrace_node_t *record = nullptr;  // owned by the answer
    struct sockaddr_storage address {};  // the reachability address; AF_UNSPEC for none
    // A performance-monitor profile's monitored flow's ends; AF_UNSPEC for none.
    struct sockaddr_storage flow_source {};
    struct sockaddr_storage flow_dest {};
};

// True when a KAVU_ERR_RESOURCE_BUSY call failure is the element saying it is busy. The
// channel reports an answer larger than the session accepts (or a request larger than the
// element accepts) with the same status, in gRPC's words "... message larger than max ...":
// the same call would fail the same way again.
bool busy_refusal(kavu_status_t status, const char *call_text)
{
    return status == KAVU_ERR_RESOURCE_BUSY &&
           (call_text == nullptr || std::strstr(call_text, "message larger than max") == nullptr);
}

void release(Answer &answer)
{
    if (answer.graph != nullptr) {
        kavu_topology_graph_destroy(&answer.graph);
    }
    if (answer.flow_result != nullptr) {
        kavu_pathtrace_flow_result_destroy(&answer.flow_result);
    }
}

// The hops of an answer, in path order.
std::vector<AnswerHop> hops_of(const Answer &answer)
{
    std::vector<AnswerHop> hops;
    if (answer.flow_result != nullptr) {
        uint32_t count = 0;
        if (kavu_pathtrace_flow_result_get_hop_count(answer.flow_result, &count) != KAVU_OK) {
            count = 0;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const pathtrace_flow_hop_t *hop = nullptr;
            AnswerHop h;
            if (kavu_pathtrace_flow_result_get_hop(answer.flow_result, i, &hop) == KAVU_OK &&
                hop != nullptr) {
                h = {hop->hostname, hop->node, hop->reachability_addr, hop->perfmon_source_addr,
                     hop->perfmon_dest_addr};
            }
            hops.push_back(h);
        }
        return hops;
    }
    uint32_t size = 0;
    kavu_collection_t *list = answer.graph->node_list;
    if (list != nullptr && list->get_size != nullptr && list->get_size(list, &size) != KAVU_OK) {
        size = 0;
    }
    for (uint32_t i = 0; i < size; ++i) {
        void *element = nullptr;
        if (list->get_by_index(list, i, &element) != KAVU_OK) {
            element = nullptr;
        }
        const auto *node = static_cast<kavu_topology_node_t *>(element);
        AnswerHop h;
        if (node != nullptr) {
            h.hostname = node->hostname;
            h.record = node->pt_node_info;
        }
        if (h.record != nullptr) {
            // The seed's record holds a 16-byte sockaddr_in.
            std::memcpy(&h.address, &h.record->profiles.echo_profile.reachability_addr,
                        sizeof h.record->profiles.echo_profile.reachability_addr);
            if (h.record->profiles.profile_type == PT_PROF_TYPE_PERFMON) {
                const pathtrace_perfmon_profile_t &perfmon = h.record->profiles.u.perfmon_profile;
                std::memcpy(&h.flow_source, &perfmon.source_addr, sizeof perfmon.source_addr);
                std::memcpy(&h.flow_dest, &perfmon.dest_addr, sizeof perfmon.dest_addr);
            }
        }
        hops.push_back(h);
    }
    return hops;
}

// The route status of an answer, PT_ROUTE_RC_PENDING when it has no route.
pathtrace_route_status_e route_status_of(const Answer &answer)
{
    pathtrace_route_status_e status = PT_ROUTE_RC_PENDING;
    const pathtrace_route_t *route = answer.graph != nullptr ? answer.graph->pt_route_info : nullptr;
    pathtrace_route_t *flow_route = nullptr;
    if (answer.flow_result != nullptr &&
        kavu_pathtrace_flow_result_get_route(answer.flow_result, &flow_route) == KAVU_OK) {
        route = flow_route;
    }
    if (route != nullptr) {
        std::memcpy(&status, &route->route_status, sizeof status);
    }
    return status;
}

// The destination port's state of an answer, unknown when it has none.
pathtrace_port_state_e port_state_of(const Answer &answer)
{
    pathtrace_port_state_e state = PT_PORT_STATE_UNKNOWN;
    if (answer.flow_result != nullptr) {
        kavu_pathtrace_flow_result_get_destination_port_state(answer.flow_result, &state);
    } else if (answer.graph != nullptr) {
        kavu_pathtrace_graph_get_destination_port_state(answer.graph, &state);
    }
    return state;
}

// The address of a socket address as a key: the bytes of a sockaddr_in6's address, else of a
// sockaddr_in's (the seed's records read as IPv4 whatever their family says); "" for an all
// zero address.
std::string address_key(const struct sockaddr_storage &address)
{
    const bool v6 = address.ss_family == AF_INET6;
    unsigned char bytes[sizeof(in6_addr)] = {};
    const size_t size = v6 ? sizeof(in6_addr) : sizeof(in_addr);
    if (v6) {
        struct sockaddr_in6 in6 {};
        std::memcpy(&in6, &address, sizeof in6);
        std::memcpy(bytes, &in6.sin6_addr, size);
    } else {
        struct sockaddr_in in {};
        std::memcpy(&in, &address, sizeof in);
        std::memcpy(bytes, &in.sin_addr, size);
    }
    std::string key = v6 ? "6:" : "4:";
    bool zero = true;
    for (size_t k = 0; k < size; ++k) {
        key += std::to_string(bytes[k]) + ".";
        zero = zero && bytes[k] == 0;
    }
    return zero ? "" : key;
}

}  // namespace

struct pathtrace_multipath_impl {
    pathtrace_multipath_options_t options{};
    std::vector<Router> routers;
    std::map<std::string, uint32_t> router_by_key;
    std::vector<uint32_t> first_hops;  // the source's distinct next routers
    uint32_t source_flows = 0;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> edges;  // (from, to) -> flows
    std::vector<pathtrace_multipath_edge_t> edge_list;        // made from edges at the end
    std::vector<Path> paths;
    std::map<std::vector<uint32_t>, uint32_t> path_by_nodes;
    std::vector<pathtrace_multipath_flow_t> flows;
    std::vector<Answer> kept;  // answers whose node records routers point into

    ~pathtrace_multipath_impl()
    {
        for (Answer &answer : kept) {
            release(answer);
        }
    }

    static void add_next(std::vector<uint32_t> &next, uint32_t router)
    {
        for (const uint32_t seen : next) {
            if (seen == router) {
                return;
            }
        }
        next.push_back(router);
    }

    // The router of one hop, made on first sight. Routers are the same when their names are,
    // else when their addresses are; a hop with neither is known only by where it stands.
    uint32_t router_of(const AnswerHop &hop, uint32_t previous, uint32_t depth, bool *made)
    {
        std::string key;
        const std::string name = hop.hostname != nullptr ? hop.hostname : "";
        const std::string address = address_key(hop.address);
        if (!name.empty()) {
            key = "name:" + name;
        } else if (!address.empty()) {
            key = "addr:" + address;
        } else {
            key = "hop:" + std::to_string(previous) + ":" + std::to_string(depth);
        }
        const auto found = router_by_key.find(key);
        if (found != router_by_key.end()) {
            *made = false;
            return found->second;
        }
        Router router;
        router.hostname = name;
        router.address = hop.address;
        router.flow_source = hop.flow_source;
        router.flow_dest = hop.flow_dest;
        router.depth = depth;
        router.record = hop.record;
        routers.push_back(std::move(router));
        const auto index = static_cast<uint32_t>(routers.size() - 1);
        router_by_key.emplace(std::move(key), index);
        *made = true;
        return index;
    }

    // Merges one flow's answer; takes what it holds (kept when a router points into it).
    void merge(uint16_t source_port, uint16_t dest_port, Answer &answer)
    {
        pathtrace_multipath_flow_t flow{source_port, dest_port, PT_MULTIPATH_SOURCE, answer.status};
        if (answer.status != KAVU_OK || (answer.graph == nullptr && answer.flow_result == nullptr)) {
            flows.push_back(flow);
            release(answer);
            return;
        }
        std::vector<uint32_t> hops;
        std::vector<struct sockaddr_storage> met;  // the reachability address of each hop
        bool keep = false;
        const std::vector<AnswerHop> answer_hops = hops_of(answer);
        uint32_t previous = PT_MULTIPATH_SOURCE;
        for (uint32_t i = 0; i < answer_hops.size(); ++i) {
            bool made = false;
            const uint32_t router = router_of(answer_hops[i], previous, i + 1, &made);
            keep = keep || made;
            Router &r = routers[router];
            r.flows += 1;
            if (previous == PT_MULTIPATH_SOURCE) {
                add_next(first_hops, router);
            } else {
                add_next(routers[previous].next, router);
            }
            edges[{previous, router}] += 1;
            hops.push_back(router);
            met.push_back(answer_hops[i].address);
            previous = router;
        }
        source_flows += 1;

        auto found = path_by_nodes.find(hops);
        uint32_t path_index;
        if (found == path_by_nodes.end()) {
            Path path;
            path.nodes = hops;
            path.addresses = std::move(met);
            path.first_port = options.vary == PT_MULTIPATH_VARY_DST_PORT ? dest_port : source_port;
            path.route_status = route_status_of(answer);
            path.port_state = port_state_of(answer);
            paths.push_back(std::move(path));
            path_index = static_cast<uint32_t>(paths.size() - 1);
            path_by_nodes.emplace(std::move(hops), path_index);
        } else {
            path_index = found->second;
        }
        paths[path_index].flows += 1;
        flow.path = path_index;
        flows.push_back(flow);
        if (keep) {
            kept.push_back(answer);
            answer.graph = nullptr;
            answer.flow_result = nullptr;
        } else {
            release(answer);
        }
    }

    // True when every router reached, and the source, has been crossed by enough flows for
    // the next routers seen from it.
    bool rule_holds() const
    {
        if (source_flows == 0) {
            return false;
        }
        const auto enough = [this](uint32_t crossed, size_t next) {
            return next == 0 || crossed >= flows_needed(static_cast<uint32_t>(next), options.confidence);
        };
        if (!enough(source_flows, first_hops.size())) {
            return false;
        }
        for (const Router &router : routers) {
            if (!enough(router.flows, router.next.size())) {
                return false;
            }
        }
        return true;
    }

    void finish()
    {
        edge_list.clear();
        edge_list.reserve(edges.size());
        // PT_MULTIPATH_SOURCE is the largest index: the source's edges go first.
        for (const auto &[ends, count] : edges) {
            if (ends.first == PT_MULTIPATH_SOURCE) {
                edge_list.push_back({ends.first, ends.second, count});
            }
        }
        for (const auto &[ends, count] : edges) {
            if (ends.first != PT_MULTIPATH_SOURCE) {
                edge_list.push_back({ends.first, ends.second, count});
            }
        }
    }
};

struct pathtrace_multipath_ {
    int32_t classID;
    pathtrace_multipath_impl *impl;
};

namespace {

// The port of a request's socket address: a sockaddr_in (the 16 bytes of pathtrace.h's
// records, or in a flow's storage) or a flow's sockaddr_in6.
template <class Address>
uint16_t port_of(const Address &address)
{
    if constexpr (sizeof(Address) >= sizeof(struct sockaddr_in6)) {
        if (address.ss_family == AF_INET6) {
            struct sockaddr_in6 in6 {};
            std::memcpy(&in6, &address, sizeof in6);
            return ntohs(in6.sin6_port);
        }
    }
    struct sockaddr_in in {};
    std::memcpy(&in, &address, sizeof in);
    return ntohs(in.sin_port);
}

template <class Address>
void set_port(Address &address, uint16_t port)
{
    if constexpr (sizeof(Address) >= sizeof(struct sockaddr_in6)) {
        if (address.ss_family == AF_INET6) {
            struct sockaddr_in6 in6 {};
            std::memcpy(&in6, &address, sizeof in6);
            in6.sin6_port = htons(port);
            std::memcpy(&address, &in6, sizeof in6);
            return;
        }
    }
    struct sockaddr_in in {};
    std::memcpy(&in, &address, sizeof in);
    in.sin_port = htons(port);
    std::memcpy(&address, &in, sizeof in);
}

// The varied port of flow i: the request's port, then the next ones, skipping 0.
uint16_t varied_port(uint16_t base, uint32_t i)
{
    const uint32_t start = base == 0 ? 0 : base - 1u;
    return static_cast<uint16_t>((start + i) % 65535u + 1u);
}

// The call of one flow: the first flow's request (of pathtrace.h, or a flow request of
// pathtrace_flow.h) with its varied port.
struct FlowCall {
    pathtrace_request_t request{};
    pathtrace_flow_request_t flow_request{};
    uint16_t source_port = 0, dest_port = 0;
};

// Runs the flows and merges them; returns the first flow's failure, if it failed. Exactly one
// of request and flow_request is given.
class Enumeration {
  public:
    Enumeration(network_element_t *element, const pathtrace_request_t *request,
                const pathtrace_flow_request_t *flow_request, pathtrace_multipath_impl &result)
        : element_(element), request_(request), flow_request_(flow_request), result_(result)
    {
    }

    ~Enumeration()
    {
        for (auto &[index, answer] : pending_) {
            release(answer);
        }
    }

    Answer run()
    {
        const uint32_t workers = std::min(result_.options.concurrency, result_.options.max_flows);
        std::vector<std::thread> threads;
        for (uint32_t i = 1; i < workers; ++i) {
            try {
                threads.emplace_back([this] { work(); });
            } catch (const std::system_error &) {
                break;  // fewer workers; the calling thread still works
            }
        }
        work();
        for (auto &thread : threads) {
            thread.join();
        }
        return std::move(first_failure_);
    }

  private:
    FlowCall flow_call(uint32_t index) const
    {
        FlowCall c;
        const bool dst = result_.options.vary == PT_MULTIPATH_VARY_DST_PORT;
        if (flow_request_ != nullptr) {
            c.flow_request = *flow_request_;
            auto &address = dst ? c.flow_request.flow.dest : c.flow_request.flow.source;
            set_port(address, varied_port(port_of(address), index));
            c.source_port = port_of(c.flow_request.flow.source);
            c.dest_port = port_of(c.flow_request.flow.dest);
        } else {
            c.request = *request_;
            auto &address = dst ? c.request.pathspec.dest : c.request.pathspec.source;
            set_port(address, varied_port(port_of(address), index));
            c.source_port = port_of(c.request.pathspec.source);
            c.dest_port = port_of(c.request.pathspec.dest);
        }
        return c;
    }

    // One call of the flow's request, on this thread.
    Answer call(FlowCall &c)
    {
        Answer answer;
        kavu_pl_clear_dynamic_errstr();
        answer.status =
            flow_request_ != nullptr
                ? kavu_pathtrace_execute_flow_request(element_, &c.flow_request, &answer.flow_result)
                : kavu_pathtrace_execute_request(element_, &c.request, &answer.graph);
        if (answer.status != KAVU_OK) {
            answer.graph = nullptr;
            answer.flow_result = nullptr;
            const char *text = kavu_pl_get_dynamic_errstr();
            answer.errstr = text != nullptr ? text : "";
            answer.busy = busy_refusal(answer.status, kavu_util_pl_ipc_last_error());
        }
        return answer;
    }

    // Waits until a call may start: fewer calls in flight than the window, and no pause
    // running. False when the enumeration stopped meanwhile, or for a call made again once
    // the element is taken to be busy for good.
    bool wait_turn(std::unique_lock<std::mutex> &lock, bool again)
    {
        for (;;) {
            if (stopped_ || (again && gave_up_)) {
                return false;
            }
            if (in_flight_ < window_ && std::chrono::steady_clock::now() >= pause_end_) {
                return true;
            }
            if (in_flight_ < window_) {
                changed_.wait_until(lock, pause_end_);
            } else {
                changed_.wait(lock);
            }
        }
    }

    // After a busy refusal of a call that started in spell `started`. The first refusal since
    // the last pause began brings a longer pause for every caller and fewer calls in flight;
    // the refusals of calls that started before it are of the same spell and only wait for it.
    void refused(uint64_t started)
    {
        if (started != spells_) {
            return;
        }
        spells_ += 1;
        level_ = std::min(level_ + 1, kMaxDoublings + 1);
        const auto whole =
            std::min<std::chrono::milliseconds>(kLongestPause, kFirstPause * (1 << (level_ - 1)));
        std::uniform_int_distribution<long long> draw(whole.count() / 2, whole.count());
        pause_end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(draw(random_));
        window_ = std::max(1u, window_ / 2);
        if (++in_a_row_ == kBusyAttempts) {
            gave_up_ = true;  // busy for good: no more pauses, later refusals are kept at once
            pause_end_ = {};
            changed_.notify_all();
        }
    }

    void answered()
    {
        in_a_row_ = 0;
        level_ = level_ > 0 ? level_ - 1 : 0;
        window_ = std::min(result_.options.concurrency, window_ + 1);
    }

    void work()
    {
        std::unique_lock lock(mutex_);
        while (!stopped_ && next_ < result_.options.max_flows) {
            const uint32_t index = next_++;
            FlowCall request = flow_call(index);
            Answer answer;
            for (uint32_t attempt = 1; wait_turn(lock, attempt > 1); ++attempt) {
                const uint64_t started = spells_;
                in_flight_ += 1;
                lock.unlock();
                answer = call(request);
                lock.lock();
                in_flight_ -= 1;
                changed_.notify_all();
                if (answer.status == KAVU_OK) {
                    answered();
                }
                if (!answer.busy || gave_up_) {
                    break;
                }
                refused(started);
                if (attempt == kCallsPerFlow) {
                    break;
                }
            }
            if (stopped_) {
                release(answer);
                continue;
            }
            pending_[index] = std::move(answer);
            merge_ready();
        }
        changed_.notify_all();  // a worker that leaves may be the one the others wait for
    }

    // Merges the answers that are next in order, and stops once the rule holds.
    void merge_ready()
    {
        for (auto next = pending_.find(merged_); next != pending_.end() && !stopped_;
             next = pending_.find(merged_)) {
            Answer answer = std::move(next->second);
            pending_.erase(next);
            const FlowCall request = flow_call(merged_);
            if (merged_ == 0 && answer.status != KAVU_OK) {
                first_failure_ = std::move(answer);
                stop();
                break;
            }
            result_.merge(request.source_port, request.dest_port, answer);
            merged_ += 1;
            if (result_.rule_holds()) {
                stop();
            }
        }
    }

    // Ends the enumeration: no flow is sent or called again, waiting workers leave.
    void stop()
    {
        stopped_ = true;
        changed_.notify_all();
    }

    network_element_t *element_;
    const pathtrace_request_t *request_;
    const pathtrace_flow_request_t *flow_request_;
    pathtrace_multipath_impl &result_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a call ended, a pause or the window changed, or stopped
    uint32_t next_ = 0;                // next flow to send
    uint32_t merged_ = 0;              // flows merged so far
    bool stopped_ = false;
    uint32_t in_flight_ = 0;
    uint32_t window_ = result_.options.concurrency;  // calls allowed in flight
    uint64_t spells_ = 0;    // pauses begun: a call refused after one began is of the next spell
    uint32_t level_ = 0;     // the pause's doublings: up with each spell, down with each success
    uint32_t in_a_row_ = 0;  // spells since the last success
    std::chrono::steady_clock::time_point pause_end_{};
    bool gave_up_ = false;  // busy for good
    std::minstd_rand random_{static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count())};
    std::map<uint32_t, Answer> pending_;  // answers waiting for their turn
    Answer first_failure_;
};

kavu_status_t options_valid(const pathtrace_multipath_options_t &options)
{
    const bool valid =
        confidence_valid(options.confidence) && options.max_flows >= 1 && options.max_flows <= kMaxFlows &&
        options.concurrency >= 1 && options.concurrency <= kMaxConcurrency &&
        (options.vary == PT_MULTIPATH_VARY_SRC_PORT || options.vary == PT_MULTIPATH_VARY_DST_PORT);
    return valid ? KAVU_OK : KAVU_ERR_BAD_ARGUMENT;
}

pathtrace_multipath_impl *impl_of(pathtrace_multipath_t *result)
{
    return kavu_util_pl_api_init(result, PATHTRACE_MULTIPATH_CLASS) == KAVU_OK ? result->impl : nullptr;
}

// The entry at index of one of the result's lists, made into its public record.
template <typename Out, typename List, typename Make>
kavu_status_t read_entry(pathtrace_multipath_t *result, uint32_t index, Out *out,
                         List pathtrace_multipath_impl::*list, Make make)
{
    const pathtrace_multipath_impl *impl = impl_of(result);
    if (impl == nullptr || out == nullptr || index >= (impl->*list).size()) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    *out = make((impl->*list)[index]);
    return KAVU_OK;
}

// The enumeration of either entry point, its arguments checked but the options.
kavu_status_t enumerate(network_element_t *element, const pathtrace_request_t *request,
                        const pathtrace_flow_request_t *flow_request,
                        const pathtrace_multipath_options_t *options, pathtrace_multipath_t **result)
{
    pathtrace_multipath_options_t chosen{};
    kavu_pathtrace_multipath_options_init(&chosen);
    if (options != nullptr) {
        chosen = *options;
    }
    if (options_valid(chosen) != KAVU_OK) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    auto *made = static_cast<pathtrace_multipath_t *>(kavu_calloc(1, sizeof(pathtrace_multipath_t)));
    if (made == nullptr) {
        return KAVU_ERR_MEM_FAIL;
    }
    std::unique_ptr<pathtrace_multipath_impl> impl(new (std::nothrow) pathtrace_multipath_impl);
    if (!impl) {
        kavu_free(made);
        return KAVU_ERR_MEM_FAIL;
    }
    impl->options = chosen;
    try {
        Answer failure = Enumeration(element, request, flow_request, *impl).run();
        if (failure.status != KAVU_OK) {
            kavu_free(made);
            if (!failure.errstr.empty()) {
                kavu_pl_set_dynamic_errstr(failure.status, failure.errstr.c_str());
            }
            return failure.status;
        }
        impl->finish();
    } catch (const std::bad_alloc &) {
        kavu_free(made);
        return KAVU_ERR_MEM_FAIL;
    }
    made->classID = PATHTRACE_MULTIPATH_CLASS;
    made->impl = impl.release();
    *result = made;
    return KAVU_OK;
}

// The 16-byte form of an address, as the getters of the seed's socket addresses give it: the
// record's bytes as they came, all zero for an IPv6 address.
struct sockaddr ipv4_form(const struct sockaddr_storage &address)
{
    struct sockaddr out {};
    if (address.ss_family != AF_INET6) {
        std::memcpy(&out, &address, sizeof out);
    }
    return out;
}

}  // namespace

extern "C" {

kavu_status_t kavu_pathtrace_multipath_options_init(pathtrace_multipath_options_t *options)
{
    if (options == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    *options = pathtrace_multipath_options_t{0.95, 256, 8, PT_MULTIPATH_VARY_SRC_PORT};
    return KAVU_OK;
}

kavu_status_t kavu_pathtrace_multipath_flows_needed(uint32_t k, double confidence, uint32_t *flows)
{
    if (flows == nullptr || k < 1 || k > kMaxK || !confidence_valid(confidence)) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    *flows = flows_needed(k, confidence);
    return KAVU_OK;
}

kavu_status_t kavu_pathtrace_enumerate_paths(network_element_t *element, pathtrace_request_t *request,
                                             const pathtrace_multipath_options_t *options,
                                             pathtrace_multipath_t **result)
{
    if (result == nullptr || kavu_util_pl_api_init(request, PATHTRACE_REQUEST_CLASS) != KAVU_OK ||
        kavu_util_pl_api_init(element, NETWORK_ELEMENT_CLASS) != KAVU_OK) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    return enumerate(element, request, nullptr, options, result);
}

kavu_status_t kavu_pathtrace_enumerate_flow_paths(network_element_t *element,
                                                  pathtrace_flow_request_t *request,
                                                  const pathtrace_multipath_options_t *options,
                                                  pathtrace_multipath_t **result)
{
    if (result == nullptr || kavu_util_pl_api_init(request, PATHTRACE_FLOW_REQUEST_CLASS) != KAVU_OK ||
        kavu_util_pl_api_init(element, NETWORK_ELEMENT_CLASS) != KAVU_OK) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    return enumerate(element, nullptr, request, options, result);
}

kavu_status_t kavu_pathtrace_multipath_get_counts(pathtrace_multipath_t *result, uint32_t *nodes,
                                                  uint32_t *edges, uint32_t *paths, uint32_t *flows)
{
    const pathtrace_multipath_impl *impl = impl_of(result);
    if (impl == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    if (nodes != nullptr) {
        *nodes = static_cast<uint32_t>(impl->routers.size());
    }
    if (edges != nullptr) {
        *edges = static_cast<uint32_t>(impl->edge_list.size());
    }
    if (paths != nullptr) {
        *paths = static_cast<uint32_t>(impl->paths.size());
    }
    if (flows != nullptr) {
        *flows = static_cast<uint32_t>(impl->flows.size());
    }
    return KAVU_OK;
}

kavu_status_t kavu_pathtrace_multipath_get_node(pathtrace_multipath_t *result, uint32_t index,
                                                pathtrace_multipath_node_info_t *node)
{
    return read_entry(result, index, node, &pathtrace_multipath_impl::routers, [](const Router &router) {
        return pathtrace_multipath_node_info_t{router.hostname.c_str(),
                                               ipv4_form(router.address),
                                               router.depth,
                                               router.flows,
                                               static_cast<uint32_t>(router.next.size()),
                                               router.record};
    });
}

kavu_status_t kavu_pathtrace_multipath_get_edge(pathtrace_multipath_t *result, uint32_t index,
                                                pathtrace_multipath_edge_t *edge)
{
    return read_entry(result, index, edge, &pathtrace_multipath_impl::edge_list,
                      [](const pathtrace_multipath_edge_t &e) { return e; });
}

kavu_status_t kavu_pathtrace_multipath_get_path(pathtrace_multipath_t *result, uint32_t index,
                                                pathtrace_multipath_path_t *path)
{
    return read_entry(result, index, path, &pathtrace_multipath_impl::paths, [](const Path &p) {
        return pathtrace_multipath_path_t{p.nodes.data(), static_cast<uint32_t>(p.nodes.size()), p.flows,
                                          p.first_port, p.route_status};
    });
}

kavu_status_t kavu_pathtrace_multipath_get_path_port_state(pathtrace_multipath_t *result, uint32_t index,
                                                           pathtrace_port_state_e *state)
{
    return read_entry(result, index, state, &pathtrace_multipath_impl::paths,
                      [](const Path &p) { return p.port_state; });
}

kavu_status_t kavu_pathtrace_multipath_get_path_address(pathtrace_multipath_t *result, uint32_t path,
                                                        uint32_t hop, struct sockaddr *address)
{
    const pathtrace_multipath_impl *impl = impl_of(result);
    if (impl == nullptr || address == nullptr || path >= impl->paths.size() ||
        hop >= impl->paths[path].addresses.size()) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    *address = ipv4_form(impl->paths[path].addresses[hop]);
    return KAVU_OK;
}

kavu_status_t kavu_pathtrace_multipath_get_node_address(pathtrace_multipath_t *result, uint32_t index,
                                                        struct sockaddr_storage *address)
{
    const pathtrace_multipath_impl *impl = impl_of(result);
    if (impl == nullptr || address == nullptr || index >= impl->routers.size()) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    *address = impl->routers[index].address;
    return KAVU_OK;
}

kavu_status_t kavu_pathtrace_multipath_get_node_flow_ends(pathtrace_multipath_t *result, uint32_t index,
                                                          struct sockaddr_storage *source,
                                                          struct sockaddr_storage *dest)
{
    const pathtrace_multipath_impl *impl = impl_of(result);
    if (impl == nullptr || source == nullptr || dest == nullptr || index >= impl->routers.size()) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    *source = impl->routers[index].flow_source;
    *dest = impl->routers[index].flow_dest;
    return KAVU_OK;
}

kavu_status_t kavu_pathtrace_multipath_get_path_hop_address(pathtrace_multipath_t *result, uint32_t path,
                                                            uint32_t hop, struct sockaddr_storage *address)
{
    const pathtrace_multipath_impl *impl = impl_of(result);
    if (impl == nullptr || address == nullptr || path >= impl->paths.size() ||
        hop >= impl->paths[path].addresses.size()) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    *address = impl->paths[path].addresses[hop];
    return KAVU_OK;
}

kavu_status_t kavu_pathtrace_multipath_get_flow(pathtrace_multipath_t *result, uint32_t index,
                                                pathtrace_multipath_flow_t *flow)
{
    return read_entry(result, index, flow, &pathtrace_multipath_impl::flows,
                      [](const pathtrace_multipath_flow_t &f) { return f; });
}

kavu_status_t kavu_pathtrace_multipath_destroy(pathtrace_multipath_t **result)
{
    return kavu::destroy_tagged(result, PATHTRACE_MULTIPATH_CLASS,
                                [](pathtrace_multipath_t &record) { delete record.impl; });
}

}  // extern "C"
