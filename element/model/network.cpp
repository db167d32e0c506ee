// The network model's lookups and its computed routes: shortest paths toward a subnet, every
// equal-cost next hop kept.
#include "kavu_emulator/network.hpp"

#include <algorithm>
#include <limits>
#include <queue>

namespace kavu::emulator {

int Network::find_node(const std::string &n) const
{
    const auto found = node_by_name.find(n);
    return found == node_by_name.end() ? -1 : found->second;
}

namespace {

// Whether address is a host of a stub subnet: listed (list: sorted, none overlapping), or,
// without a list, any address of the subnet but the router's own.
template <class Address, class Prefix>
bool stub_host(const std::vector<BasicHostRange<Address>> *list, const Prefix &subnet, const Address &own,
               const Address &address)
{
    if (list == nullptr) {
        return address != own && subnet.contains(address);
    }
    const auto after =
        std::upper_bound(list->begin(), list->end(), address,
                         [](const Address &a, const BasicHostRange<Address> &r) { return a < r.first; });
    return after != list->begin() && !(std::prev(after)->last < address);
}

}  // namespace

bool Network::host_present(int interface, uint32_t address) const
{
    const Interface &f = interfaces[static_cast<size_t>(interface)];
    // A link joins two routers; no host sits on its subnet.
    return f.link < 0 && f.v4 && stub_host(hosts(interface), f.subnet, f.address, address);
}

bool Network::host_present(int interface, const Address6 &address) const
{
    const Interface6 &f6 = interfaces6[static_cast<size_t>(interface)];
    return interfaces[static_cast<size_t>(interface)].link < 0 && has_v6(interface) &&
           stub_host(hosts6(interface), f6.subnet, f6.address, address);
}

namespace {

// The next hops of key from cache, else computed and kept; the cache is bounded: a client that
// asks for many destinations costs time, not memory.
template <class Map, class Key, class Compute>
Network::NextHops cached(std::mutex &mutex, Map &cache, const Key &key, const Compute &compute)
{
    {
        std::lock_guard lock(mutex);
        const auto found = cache.find(key);
        if (found != cache.end()) {
            return found->second;
        }
    }
    auto hops = compute();
    std::lock_guard lock(mutex);
    if (cache.size() >= 512) {
        cache.clear();
    }
    cache[key] = hops;
    return hops;
}

}  // namespace

Network::NextHops Network::computed_next_hops(const Prefix &subnet) const
{
    const uint64_t key = (uint64_t{subnet.address} << 8) | subnet.length;
    return cached(cache_mutex_, cache_, key, [&] { return compute_next_hops<FamilyV4>(subnet); });
}

Network::NextHops Network::computed_next_hops(const Prefix6 &subnet) const
{
    return cached(cache_mutex_, cache6_, subnet, [&] { return compute_next_hops<FamilyV6>(subnet); });
}

template <class Family>
Network::NextHops Network::compute_next_hops(const typename Family::Prefix &subnet) const
{
    // Dijkstra from the nodes attached to the subnet, over the links (they are symmetric).
    const size_t n = nodes.size();
    std::vector<uint64_t> distance(n, std::numeric_limits<uint64_t>::max());
    using Entry = std::pair<uint64_t, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    if (const auto *attached =
            Family::subnets(*this).longest_match(PrefixBits<typename Family::Prefix>::address(subnet));
        attached != nullptr && !attached->empty() && Family::subnet(*this, attached->front()) == subnet) {
        for (int f : *attached) {
            distance[interfaces[f].node] = 0;
            queue.push({0, interfaces[f].node});
        }
    }
    while (!queue.empty()) {
        const auto [d, v] = queue.top();
        queue.pop();
        if (d != distance[v]) {
            continue;
        }
        for (int f : nodes[v].interfaces) {
            const Interface &fi = interfaces[f];
            if (fi.peer < 0 || !Family::has(*this, f)) {
                continue;  // no link, or one that does not carry the family
            }
            const int u = interfaces[fi.peer].node;
            const uint64_t du = d + links[fi.link].cost;
            if (du < distance[u]) {
                distance[u] = du;
                queue.push({du, u});
            }
        }
    }
    auto hops = std::make_shared<std::vector<std::vector<int>>>(n);
    for (size_t v = 0; v < n; ++v) {
        if (distance[v] == 0 || distance[v] == std::numeric_limits<uint64_t>::max()) {
            continue;
        }
        auto &out = (*hops)[v];
        for (int f : nodes[v].interfaces) {
            const Interface &fi = interfaces[f];
            if (fi.peer >= 0 && Family::has(*this, f) &&
                distance[interfaces[fi.peer].node] + links[fi.link].cost == distance[v]) {
                out.push_back(f);
            }
        }
        std::sort(out.begin(), out.end(), [&](int x, int y) {
            return Family::address(*this, interfaces[x].peer) < Family::address(*this, interfaces[y].peer);
        });
    }
    return hops;
}

}  // namespace kavu::emulator
