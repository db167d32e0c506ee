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

bool Network::host_present(int interface, uint32_t address) const
{
    const Interface &f = interfaces[static_cast<size_t>(interface)];
    if (f.link >= 0) {
        return false;  // a link joins two routers; no host sits on its subnet
    }
    if (f.host_list < 0) {
        return address != f.address && f.subnet.contains(address);
    }
    const auto &list = host_lists[static_cast<size_t>(f.host_list)];
    const auto after = std::upper_bound(list.begin(), list.end(), address,
                                        [](uint32_t a, const HostRange &r) { return a < r.first; });
    return after != list.begin() && address <= std::prev(after)->last;
}

std::shared_ptr<const std::vector<std::vector<int>>> Network::computed_next_hops(const Prefix &subnet) const
{
    const uint64_t key = (uint64_t{subnet.address} << 8) | subnet.length;
    {
        std::lock_guard lock(cache_mutex_);
        const auto found = cache_.find(key);
        if (found != cache_.end()) {
            return found->second;
        }
    }
    // Dijkstra from the nodes attached to the subnet, over the links (they are symmetric).
    const size_t n = nodes.size();
    std::vector<uint64_t> distance(n, std::numeric_limits<uint64_t>::max());
    using Entry = std::pair<uint64_t, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    if (const auto *attached = subnets.longest_match(subnet.address);
        attached != nullptr && !attached->empty() && interfaces[attached->front()].subnet == subnet) {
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
            if (fi.peer < 0) {
                continue;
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
            if (fi.peer >= 0 && distance[interfaces[fi.peer].node] + links[fi.link].cost == distance[v]) {
                out.push_back(f);
            }
        }
        std::sort(out.begin(), out.end(), [&](int x, int y) {
            return interfaces[interfaces[x].peer].address < interfaces[interfaces[y].peer].address;
        });
    }
    std::lock_guard lock(cache_mutex_);
    if (cache_.size() >= 512) {
        cache_.clear();  // bounded: a client that asks for many destinations costs time, not memory
    }
    cache_[key] = hops;
    return hops;
}

}  // namespace kavu::emulator
