// kavu-element: a network-element emulator of the path-trace service.
//
// Three layers, each usable on its own from C++:
// - the network model and its loader: a topology file (YAML) becomes an immutable Network;
//   a file with an error is refused with a TopologyError whose text is "FILE:LINE: problem";
// - the path engine: trace() follows one flow hop by hop through a Network;
// - the emulator: a gRPC server of idl/pathtrace.proto that answers from a Network, in a
//   process of its own (kavu-element) or inside another program (Emulator::start with an
//   empty listen address gives a private unix socket).
//
// Addresses are IPv4 in host byte order inside this header (uint32_t, 10.0.0.1 is 0x0a000001);
// ports are host-order numbers. Nothing here throws except the loader (TopologyError).
#ifndef KAVU_EMULATOR_HPP
#define KAVU_EMULATOR_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavu::emulator {

// ---------------------------------------------------------------------------------------
// Addresses and the longest-prefix-match trie

struct Prefix {
    uint32_t address = 0; // network address (host bits zero)
    uint8_t length = 0;   // 0 to 32

    bool contains(uint32_t a) const
    {
        return length == 0 || ((a ^ address) >> (32 - length)) == 0;
    }
    bool operator==(const Prefix &) const = default;
};

// Parses dotted-decimal IPv4 text as inet_pton does: four decimals 0 to 255, no leading
// zeros, no short forms.
std::optional<uint32_t> parse_ipv4(const std::string &text);
std::string format_ipv4(uint32_t address);
// "A.B.C.D/N" of an interface: its address and its subnet (N from 0 to 32, no leading zero).
struct AddressPrefix {
    uint32_t address = 0;
    Prefix subnet;
};
std::optional<AddressPrefix> parse_address_prefix(const std::string &text);
// "A.B.C.D/N" of a route or subnet: the host bits must be zero.
std::optional<Prefix> parse_prefix(const std::string &text);
std::string format_prefix(const Prefix &prefix);

// A binary trie of prefixes: insert and longest match in at most 32 steps, whatever the
// number of prefixes. Values are copied in; a second insert of one prefix replaces it.
template <class T> class PrefixTrie {
public:
    PrefixTrie() : nodes_(1) {}

    void insert(const Prefix &prefix, T value)
    {
        uint32_t at = 0;
        for (uint8_t depth = 0; depth < prefix.length; ++depth) {
            const unsigned bit = (prefix.address >> (31 - depth)) & 1U;
            if (nodes_[at].child[bit] == 0) {
                nodes_[at].child[bit] = static_cast<uint32_t>(nodes_.size());
                nodes_.emplace_back();
            }
            at = nodes_[at].child[bit];
        }
        if (nodes_[at].value == 0) {
            values_.push_back(std::move(value));
            nodes_[at].value = static_cast<uint32_t>(values_.size());
        } else {
            values_[nodes_[at].value - 1] = std::move(value);
        }
    }

    // The value of the longest prefix that holds address, or null.
    const T *longest_match(uint32_t address, Prefix *matched = nullptr) const
    {
        uint32_t at = 0;
        uint32_t best = nodes_[0].value;
        uint8_t best_length = 0;
        for (uint8_t depth = 0; depth < 32; ++depth) {
            const unsigned bit = (address >> (31 - depth)) & 1U;
            at = nodes_[at].child[bit];
            if (at == 0) {
                break;
            }
            if (nodes_[at].value != 0) {
                best = nodes_[at].value;
                best_length = static_cast<uint8_t>(depth + 1);
            }
        }
        if (best == 0) {
            return nullptr;
        }
        if (matched != nullptr) {
            const uint32_t mask = best_length == 0 ? 0U : ~0U << (32 - best_length);
            *matched = Prefix{address & mask, best_length};
        }
        return &values_[best - 1];
    }

    size_t size() const { return values_.size(); }

private:
    struct Node {
        uint32_t child[2] = {0, 0}; // 0: none (the root is never a child)
        uint32_t value = 0;         // 1-based index into values_, 0: none
    };
    std::vector<Node> nodes_;
    std::vector<T> values_;
};

// ---------------------------------------------------------------------------------------
// The network model

// A value that swings smoothly around base: base + swing * sin(2 pi (t / period) + phase).
struct Wave {
    double base = 0;
    double swing = 0;
    double period = 600; // seconds, > 0
    double phase = 0;    // radians; set from the node's name unless given
    double at(double t) const;
    // Mean over [t - window, t].
    double mean(double t, double window) const;
};

enum class Failure { none, error, no_data };

struct Interface {
    std::string name;
    uint32_t address = 0;
    Prefix subnet;
    uint32_t speed_kbps = 0; // carried on the wire in kbit/s (10G is 10000000)
    // Counter rates per second, in thousandths (octets, packets) so that the counters are exact.
    uint64_t rx_octets_milli = 0;
    uint64_t tx_octets_milli = 0;
    uint64_t rx_errors_milli = 0;
    uint64_t tx_errors_milli = 0;
    uint64_t rx_discards_milli = 0;
    uint64_t tx_discards_milli = 0;
    uint32_t counter_seed = 0; // counters start from here (from the names)
    int node = -1;             // owning node
    int link = -1;             // link it ends, -1: none (a stub subnet)
    int peer = -1;             // interface at the far end of that link
};

struct Route {
    Prefix prefix;
    std::vector<int> egress; // egress interfaces (indexes into Network::interfaces), sorted
};

struct Node {
    std::string name;
    bool pathtrace = true; // false: answers as a plain traceroute hop
    Failure failure = Failure::none;
    uint8_t failure_status = 0; // node_status of an erroring hop
    Wave cpu;
    Wave memory;
    double response_ms = 0;         // added to the round-trip time of this hop only
    double drop_ratio = 0;          // share of the flow's packets this hop drops
    std::optional<uint8_t> set_dscp; // DSCP written on the flow as it leaves
    std::vector<int> interfaces;    // indexes into Network::interfaces
    bool static_routes = false;     // true: routes listed (perhaps none); false: computed
    std::vector<Route> routes;
    PrefixTrie<int> route_table; // prefix -> index into routes
};

struct Link {
    int a = -1, b = -1; // interfaces
    double delay_ms = 0;
    uint32_t cost = 1;
};

struct Network {
    std::string name;   // "name" of the file, or its path
    std::string source; // where it was read from
    std::vector<Node> nodes;
    std::vector<Interface> interfaces;
    std::vector<Link> links;
    int element = 0; // the node the element is named for
    uint8_t initial_ttl = 64;
    // Every interface subnet -> the interfaces on it (one, or the two ends of a link).
    PrefixTrie<std::vector<int>> subnets;
    std::unordered_map<std::string, int> node_by_name;

    int find_node(const std::string &name) const;

    // Shortest-path next hops of every node toward the nodes attached to subnet, every
    // equal-cost next hop kept (egress interfaces sorted by the next hop's address).
    // Computed on first use and kept (a bounded cache); safe from several threads.
    std::shared_ptr<const std::vector<std::vector<int>>> computed_next_hops(const Prefix &subnet) const;

private:
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<uint64_t, std::shared_ptr<const std::vector<std::vector<int>>>> cache_;
};

class TopologyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads a topology file; throws TopologyError("FILE:LINE: problem").
std::shared_ptr<const Network> load_topology_file(const std::string &path);
// The same from text; name stands for the file in messages.
std::shared_ptr<const Network> load_topology_text(const std::string &text, const std::string &name);
// The built-in example network (examples/campus.yaml, compiled in).
const std::string &builtin_topology_text();
std::shared_ptr<const Network> load_builtin_topology();

// ---------------------------------------------------------------------------------------
// The path engine

struct Flow {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    uint8_t protocol = 6;
};

// FNV-1a, 64 bits, over the five fields in this order and byte order: source address (4
// bytes, most significant first), destination address (4), source port (2, most significant
// first), destination port (2), protocol (1). A node with n equal-cost next hops, sorted by
// the next hop's interface address, takes the one at index hash % n.
uint64_t flow_hash(const Flow &flow);

enum class Outcome {
    reached,     // the last hop holds the destination's subnet (or is the destination)
    no_route,    // the last hop has no route to the destination
    loop,        // the last hop repeats an earlier one
    ttl_expired, // the TTL ran out at the last hop
};

struct Hop {
    int node = -1;
    int ingress = -1; // interface the flow entered by; -1 at a first hop that holds no subnet of the source
    int egress = -1;  // interface it leaves by; -1 when it goes no further
    uint8_t ttl = 0;  // IP TTL as the flow arrives
    double delay_ms = 0; // one-way delay from the first hop, the sum of the links crossed
};

struct Path {
    std::vector<Hop> hops;
    Outcome outcome = Outcome::reached;
};

// Starts at the node whose interface subnet holds the source (the one that owns the source
// address when two do), else at the element's node, and forwards by longest-prefix match.
Path trace(const Network &network, const Flow &flow);

// ---------------------------------------------------------------------------------------
// The emulator

struct EmulatorOptions {
    // "HOST:PORT", "PORT" (loopback), "unix:PATH"; empty: a private unix socket in a fresh
    // temporary folder (removed at shutdown).
    std::string listen;
    // Topology file; empty: topology_text, or the built-in network when that is empty too.
    std::string topology_path;
    std::string topology_text;
    std::optional<int64_t> fixed_clock; // every answer at this time (seconds since the epoch)
    std::string tls_cert, tls_key, tls_client_ca; // PEM files; client CA: mutual TLS
    std::string credentials_path; // file of "user NAME HASH" / "token LABEL HASH" lines
    // One line per call, and the emulator's notices; null: silent.
    std::function<void(const std::string &)> log;
};

class Backend; // what answers the checked queries (element/service/backend.hpp)

class Emulator {
public:
    // Starts serving. On failure returns null and puts the reason in *error.
    static std::unique_ptr<Emulator> start(const EmulatorOptions &options, std::string *error);
    // The same with another backend than the modelled network; the topology options are unused.
    static std::unique_ptr<Emulator> start(const EmulatorOptions &options, std::unique_ptr<Backend> backend,
                                           std::string *error);
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // The address clients connect to: "127.0.0.1:PORT" (the bound port) or "unix:PATH".
    const std::string &target() const;
    // Reads the topology file again; the old network stays when the new one is refused.
    bool reload(std::string *error);
    // Stops serving (calls in flight finish); idempotent.
    void shutdown();
    // Waits until shutdown() (from another thread).
    void wait();

    class Impl;

private:
    explicit Emulator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kavu::emulator

#endif // KAVU_EMULATOR_HPP
