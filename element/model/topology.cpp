// The topology file loader.
//
// File layout (YAML; the JSON form has the same keys and values, numbers as JSON numbers or
// texts; docs/topology.md describes every key):
//   name: campus                 # optional
//   element: core1               # the node the element is named for (default: the first)
//   initial_ttl: 64              # TTL of the traced flow as it leaves the source (1 to 255)
//   nodes:
//     - name: access1
//       pathtrace: true          # false: a plain traceroute hop
//       cpu: {base: 20, swing: 5, period: 900}   # percent; a number is a constant load
//       memory: 40
//       response_ms: 0.2         # added to this hop's round-trip time
//       answer_delay_ms: 500     # the element waits this long (wall clock) before this hop
//       failure: error           # or no-data; failure_status: node_status of an error (0)
//       drop_ratio: 0.001        # share of the flow's packets dropped here
//       set_dscp: 46             # DSCP written on the flow as it leaves
//       interfaces:
//         - {name: Gi0/1, address: 10.1.10.1/24, address6: 2001:db8:10::1/64, speed: 1G,
//            rx_rate: 1000, tx_rate: 2000,        # octets per second (default 5% of speed)
//            rx_errors: 0, tx_errors: 0, rx_discards: 0, tx_discards: 0,  # per second
//            hosts: [10.1.10.10, 10.1.10.20-10.1.10.29],  # a stub's hosts (default: all)
//            hosts6: ["2001:db8:10::10"]}                    # its IPv6 hosts (default: all)
//         - {name: eth2, address6: 2001:db8:11::1/64}        # IPv6 only
//       routes:                  # absent: computed shortest paths; [] : connected only
//         - {prefix: 0.0.0.0/0, via: [10.0.0.2, dist2]}   # next-hop addresses or node names
//         - {prefix: ::/0, via: [2001:db8::2, dist2]}      # IPv6: its own routes
//   links:
//     - {a: access1:Te0/1, b: dist1:Te1/0/1, delay: 2ms, jitter: 0.5ms, loss: 1%, cost: 1}
//       (delay_ms: 0.5 is the delay as a number of milliseconds)
// Short forms for large generated files (a text instead of a map): an interface
// "NAME A.B.C.D/LENGTH [IPV6/LENGTH] [SPEED]" or "NAME IPV6/LENGTH [SPEED]", a link "NODE:IF NODE:IF
// [DELAY_MS [COST [JITTER_MS [LOSS%]]]]". Any problem is refused as "FILE:LINE: problem".
//
// The builder works on views into the parsed tree and on flat indexes (interfaces by node and
// name, by address), so that a file of ten thousand routers and seven hundred thousand
// interfaces is built in a few hundred milliseconds.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <sstream>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "huge_pages.hpp"
#include "kavu_emulator/files.hpp"
#include "kavu_emulator/loader.hpp"
#include "topology_tree.hpp"

namespace kavu::emulator {

using YNode = tree::Node;

namespace {

uint64_t fnv1a(const void *data, size_t size, uint64_t hash = 0xcbf29ce484222325ULL)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

uint64_t fnv1a(std::string_view text, uint64_t hash = 0xcbf29ce484222325ULL)
{
    return fnv1a(text.data(), text.size(), hash);
}

// Names travel to clients as text of the wire (which must be UTF-8) and land in fixed text
// fields (which end at the first zero byte), and they are printed in tables and logs: a name
// is well-formed UTF-8 without control characters.
bool printable_name(std::string_view name)
{
    size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        size_t extra = 0;
        uint32_t code = c;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f) {
                return false;
            }
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= name.size() && extra != 0) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto cont = static_cast<unsigned char>(name[i + k]);
            if ((cont & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (cont & 0x3f);
        }
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
            (code >= 0x80 && code < 0xa0)) {
            return false;  // overlong, out of range, a surrogate, or a C1 control character
        }
        i += extra + 1;
    }
    return true;
}

// A plain decimal of at most 15 digits, perhaps with a point between digits ("40", "0.05"):
// its digits are an exact integer and the power of ten of its point an exact double, so one
// division gives the nearest double, as from_chars would. False for any other text.
bool plain_decimal(std::string_view text, double *value)
{
    static constexpr double kTens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    uint64_t digits = 0;
    size_t count = 0, point = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = digits * 10 + static_cast<uint64_t>(c - '0');
            ++count;
        } else if (c == '.' && point == text.size() && i > 0 && i + 1 < text.size()) {
            point = i;
        } else {
            return false;
        }
    }
    if (count == 0 || count > 15) {
        return false;
    }
    const size_t fraction = point == text.size() ? 0 : text.size() - point - 1;
    *value = static_cast<double>(digits) / kTens[fraction];
    return true;
}

// A number as strtod reads it, the whole text; false for anything else, also for a result
// that is not finite or out of range. Plain decimals are read at once, std::from_chars reads
// the other usual forms fastest; the rare others (a leading '+', hexadecimal) go to strtod.
bool read_decimal(std::string_view text, double *value)
{
    if (plain_decimal(text, value)) {
        return true;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    if (error == std::errc() && end == text.data() + text.size()) {
        return std::isfinite(*value);
    }
    char buffer[64];  // strtod reads a text with its zero byte
    if (text.empty() || text.size() >= sizeof buffer) {
        return false;
    }
    std::copy_n(text.data(), text.size(), buffer);
    buffer[text.size()] = '\0';
    char *stop = nullptr;
    errno = 0;
    *value = std::strtod(buffer, &stop);
    return stop == buffer + text.size() && errno == 0 && std::isfinite(*value);
}

// Reads one file's YAML and turns every problem into "FILE:LINE: problem".
class Reader {
  public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // Nodes made from a short form have no place in the file; they take fallback_line.
    mutable int fallback_line = 0;

    [[noreturn]] void fail(const YNode &at, const std::string &problem) const
    {
        fail_line(at.IsDefined() ? at.line() : fallback_line, problem);
    }

    [[noreturn]] void fail_line(int line, const std::string &problem) const
    {
        std::ostringstream text;
        text << file_ << ':' << line << ": " << problem;
        throw TopologyError(text.str());
    }

    void require_map(const YNode &node, const std::string &what) const
    {
        if (!node.IsMap()) {
            fail(node, what + " must be a map");
        }
    }

    // Refuses keys outside allowed: a misspelt key would otherwise be silently ignored.
    void only_keys(const YNode &map, std::initializer_list<const char *> allowed) const
    {
        for (const auto &entry : map) {
            const std::string_view key = entry.first.Scalar();
            if (std::none_of(allowed.begin(), allowed.end(), [&](const char *a) { return key == a; })) {
                fail(entry.first, "unknown key '" + std::string(key) + "'");
            }
        }
    }

    std::string_view text(const YNode &parent, const char *key, const std::string &what) const
    {
        const YNode node = parent[key];
        if (!node.IsDefined()) {
            fail(parent, what + " has no " + key);
        }
        if (!node.IsScalar() || node.Scalar().empty()) {
            fail(node, std::string(key) + " must be a non-empty text");
        }
        return node.Scalar();
    }

    // whole: a count or a code, refused with a fraction rather than cut.
    double number(const YNode &node, const char *key, double low, double high, bool whole = false) const
    {
        if (!node.IsScalar()) {
            fail(node, std::string(key) + " must be a number");
        }
        return number_text(node.Scalar(), node, key, low, high, whole);
    }

    // A number given as text; problems are reported at node (or the fallback line).
    double number_text(std::string_view text, const YNode &node, const char *key, double low, double high,
                       bool whole = false) const
    {
        double value = 0;
        if (!read_decimal(text, &value)) {
            fail(node, std::string(key) + " must be a number, not '" + std::string(text) + "'");
        }
        if (whole && std::floor(value) != value) {
            fail(node, std::string(key) + " must be a whole number, not '" + std::string(text) + "'");
        }
        if (value < low || value > high) {
            std::ostringstream t;
            t << key << " " << text << " is out of range (" << low << " to " << high << ")";
            fail(node, t.str());
        }
        return value;
    }

    double optional_number(const YNode &parent, const char *key, double fallback, double low, double high,
                           bool whole = false) const
    {
        const YNode node = parent[key];
        return node.IsDefined() ? number(node, key, low, high, whole) : fallback;
    }

    bool boolean(const YNode &parent, const char *key, bool fallback) const
    {
        const YNode node = parent[key];
        if (!node.IsDefined()) {
            return fallback;
        }
        const std::string_view s = node.Scalar();
        if (s == "true" || s == "yes") {
            return true;
        }
        if (s == "false" || s == "no") {
            return false;
        }
        fail(node, std::string(key) + " must be true or false");
    }

  private:
    std::string file_;
};

Wave read_wave(const Reader &r, const YNode &parent, const char *key, Wave wave)
{
    const YNode node = parent[key];
    if (!node.IsDefined()) {
        return wave;
    }
    if (node.IsScalar()) {
        wave.base = r.number(node, key, 0, 100);
        wave.swing = 0;
        return wave;
    }
    r.require_map(node, key);
    r.only_keys(node, {"base", "swing", "period", "phase"});
    wave.base = r.optional_number(node, "base", wave.base, 0, 100);
    wave.swing = r.optional_number(node, "swing", wave.swing, 0, 100);
    wave.period = r.optional_number(node, "period", wave.period, 1, 1e9);
    wave.phase = r.optional_number(node, "phase", wave.phase, -1e6, 1e6);
    return wave;
}

// "10G", "2.5G", "100M", "64K", "1T": a speed in kbit/s.
uint32_t read_speed(const Reader &r, std::string_view text, const YNode &node)
{
    double scale = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K':
            case 'k':
                scale = 1;
                break;
            case 'M':
            case 'm':
                scale = 1e3;
                break;
            case 'G':
            case 'g':
                scale = 1e6;
                break;
            case 'T':
            case 't':
                scale = 1e9;
                break;
            default:
                break;
        }
    }
    double value = 0;
    if (scale == 0 || text.size() < 2 || !read_decimal(text.substr(0, text.size() - 1), &value) ||
        !(value > 0)) {
        r.fail(node,
               "speed must be a number with K, M, G or T (such as 10G), not '" + std::string(text) + "'");
    }
    const double kbps = std::round(value * scale);
    if (kbps < 1 || kbps > std::numeric_limits<int32_t>::max()) {
        r.fail(node, "speed '" + std::string(text) + "' is out of range (1K to 2147G)");
    }
    return static_cast<uint32_t>(kbps);
}

uint64_t milli(double per_second)
{
    return static_cast<uint64_t>(std::llround(per_second * 1000.0));
}

// "2ms", "0.5ms", "250us", "0.01s": a time in milliseconds, 0 to high_ms.
double read_time(const Reader &r, std::string_view text, const YNode &node, const char *key, double high_ms)
{
    static constexpr struct {
        std::string_view unit;
        double ms;
    } kUnits[] = {{"ms", 1}, {"us", 1e-3}, {"s", 1e3}};
    for (const auto &u : kUnits) {
        double value = 0;
        if (text.size() > u.unit.size() && text.ends_with(u.unit) &&
            read_decimal(text.substr(0, text.size() - u.unit.size()), &value)) {
            const double ms = value * u.ms;
            if (!(ms >= 0 && ms <= high_ms)) {
                std::ostringstream t;
                t << key << " " << text << " is out of range (0 to " << high_ms << "ms)";
                r.fail(node, t.str());
            }
            return ms;
        }
    }
    r.fail(node, std::string(key) + " must be a time with a unit ms, us or s (such as 2ms), not '" +
                     std::string(text) + "'");
}

// "1%", "0.5%": a share, 0 to 1.
double read_percent(const Reader &r, std::string_view text, const YNode &node, const char *key)
{
    double value = 0;
    if (text.size() < 2 || text.back() != '%' || !read_decimal(text.substr(0, text.size() - 1), &value)) {
        r.fail(node, std::string(key) + " must be a percentage (such as 1% or 0.5%), not '" +
                         std::string(text) + "'");
    }
    if (!(value >= 0 && value <= 100)) {
        r.fail(node, std::string(key) + " " + std::string(text) + " is out of range (0% to 100%)");
    }
    return value / 100;
}

// Whether a word of a short form is IPv6 text: its first colon comes within its first five
// characters (a group has at most four digits), where an IPv4 address or a speed has none.
bool ipv6_text(std::string_view word)
{
    for (size_t i = 0; i < word.size() && i < 5; ++i) {
        if (word[i] == ':') {
            return true;
        }
    }
    return false;
}

// Up to six words of a short form, split on blanks; count says how many there were (up to 7:
// more than six).
struct Words {
    static constexpr size_t kMost = 6;
    std::string_view word[kMost];
    size_t count = 0;
};

Words words(std::string_view text)
{
    Words w;
    size_t at = 0;
    while (w.count <= Words::kMost) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
            ++at;
        }
        if (at == text.size()) {
            break;
        }
        const size_t start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\t') {
            ++at;
        }
        if (w.count < Words::kMost) {
            w.word[w.count] = text.substr(start, at - start);
        }
        ++w.count;
    }
    return w;
}

// Tables of indexes found by name, open addressing in power-of-two ranges of one array of
// slots: one table for the nodes, and one per node for its interfaces (so that the lookups of
// one node's names stay close together in memory).
class NameTables {
  public:
    struct Table {
        uint32_t offset = 0;
        uint32_t mask = 0;
    };

    void reserve(size_t slots) { reserve_huge(slots_, slots); }

    // A table with room for count names.
    Table add(size_t count)
    {
        uint32_t capacity = 2;
        while (capacity < 2 * count) {
            capacity *= 2;
        }
        const Table t{static_cast<uint32_t>(slots_.size()), capacity - 1};
        slots_.resize(slots_.size() + capacity, -1);
        return t;
    }

    // The slot of name in t: where it is, or the free slot where it would go. name_of(index)
    // is the name of an index.
    template <class NameOf>
    int &slot(Table t, std::string_view name, const NameOf &name_of)
    {
        for (uint32_t at = home(t, name);; at = (at + 1) & t.mask) {
            int &slot = slots_[t.offset + at];
            if (slot < 0 || name_of(slot) == name) {
                return slot;
            }
        }
    }

    // Where a lookup of name in t starts; the table's memory, to be fetched ahead of use.
    const int *first_slot(Table t, std::string_view name) const { return &slots_[t.offset + home(t, name)]; }

  private:
    static uint32_t home(Table t, std::string_view name)
    {
        const uint64_t hash = fnv1a(name) * 0x9e3779b97f4a7c15ULL;  // Fibonacci: the top bits mix every bit
        return static_cast<uint32_t>(hash >> 32) & t.mask;
    }

    std::vector<int> slots_;  // an index, -1: free
};

struct Builder {
    Builder(const Reader &reader, Network &network) : r(reader), net(network) {}

    const Reader &r;
    Network &net;
    NameTables node_names;
    NameTables::Table node_table;
    NameTables interface_names;
    std::vector<NameTables::Table> interface_tables;  // per node
    std::vector<int> iface_line;
    // An interface's subnet as a sort key, (address, length) packed, with its index and peer.
    struct SubnetKey {
        uint64_t key;  // address << 6 | length
        int index;
        int peer;
        uint32_t address() const { return static_cast<uint32_t>(key >> 6); }
        uint8_t length() const { return static_cast<uint8_t>(key & 63); }
    };
    std::vector<SubnetKey> subnet_keys;  // per interface, sorted by check_subnets

    std::string iface_label(int i) const
    {
        const Interface &f = net.interfaces[i];
        return net.nodes[f.node].name + ":" + f.name;
    }

    int &node_slot(std::string_view name)
    {
        return node_names.slot(node_table, name,
                               [&](int n) -> std::string_view { return net.nodes[n].name; });
    }

    int &name_slot(int node, std::string_view name)
    {
        return interface_names.slot(interface_tables[static_cast<size_t>(node)], name,
                                    [&](int f) -> std::string_view { return net.interfaces[f].name; });
    }

    int find_interface(int node, std::string_view name) { return name_slot(node, name); }

    // Sizes the tables for nodes and their interfaces.
    void reserve(const YNode &nodes)
    {
        size_t count = 0;
        for (const auto &n : nodes) {
            count += n["interfaces"].size();
        }
        reserve_huge(net.interfaces, count);
        reserve_huge(iface_line, count);
        reserve_huge(subnet_keys, count);
        interface_names.reserve(4 * count + 2 * nodes.size());
        interface_tables.reserve(nodes.size());
        node_table = node_names.add(nodes.size());
        net.node_by_name.reserve(nodes.size());
    }

    void read_interface(int node_index, const YNode &given)
    {
        r.fallback_line = given.line();
        const bool map = !given.IsScalar();
        std::string_view name, text, text6, speed;
        if (!map) {
            const Words w = words(given.Scalar());
            // An IPv6 address has a colon, a speed none; an IPv6-only interface gives it first.
            const bool only6 = w.count > 1 && ipv6_text(w.word[1]);
            const bool has6 = only6 || (w.count > 2 && ipv6_text(w.word[2]));
            const size_t most = has6 && !only6 ? 4 : 3;
            if (w.count < 2 || w.count > most) {
                r.fail(given, "interface '" + std::string(given.Scalar()) + "' must be NAME " +
                                  (only6  ? "IPV6/LENGTH [SPEED]"
                                   : has6 ? "A.B.C.D/LENGTH IPV6/LENGTH [SPEED]"
                                          : "A.B.C.D/LENGTH [SPEED]"));
            }
            name = w.word[0];
            text = only6 ? std::string_view() : w.word[1];
            text6 = only6 ? w.word[1] : has6 ? w.word[2] : std::string_view();
            speed = w.count == most ? w.word[w.count - 1] : std::string_view();
        } else {
            r.require_map(given, "an interface");
            r.only_keys(given, {"name", "address", "address6", "speed", "rx_rate", "tx_rate", "rx_errors",
                                "tx_errors", "rx_discards", "tx_discards", "hosts", "hosts6"});
            name = r.text(given, "name", "an interface");
            speed = given["speed"].IsDefined() ? r.text(given, "speed", "an interface") : std::string_view();
            text6 = given["address6"].IsDefined() ? r.text(given, "address6", "an interface")
                                                  : std::string_view();
            // An interface has an IPv4 address, an IPv6 one, or both.
            if (given["address"].IsDefined() || text6.empty()) {
                text = r.text(given, "address",
                              "interface " + net.nodes[node_index].name + ":" + std::string(name));
            }
        }
        // Where a problem with one field is reported.
        auto at = [&](const char *key) { return map ? given[key] : given; };
        const std::string &node_name = net.nodes[node_index].name;
        if (!printable_name(name)) {
            r.fail(at("name"), "interface name of node '" + node_name +
                                   "' must be UTF-8 text without control characters");
        }
        if (name.size() > 63) {
            r.fail(at("name"), "interface name '" + std::string(name) + "' is longer than 63 characters");
        }
        int &slot = name_slot(node_index, name);
        if (slot >= 0) {
            r.fail(at("name"), "duplicate interface name '" + node_name + ":" + std::string(name) + "'");
        }
        const auto parsed =
            text.empty() ? std::optional<AddressPrefix>(AddressPrefix{}) : parse_address_prefix(text);
        if (!parsed) {
            r.fail(at("address"),
                   "bad prefix '" + std::string(text) + "' (expected A.B.C.D/LENGTH, length 0 to 32)");
        }
        const int index = static_cast<int>(net.interfaces.size());
        if (!text6.empty()) {
            const auto parsed6 = common::IpPrefix::parse_interface(text6);
            if (!parsed6 || !parsed6->address.is_v6()) {
                r.fail(at("address6"), "bad IPv6 prefix '" + std::string(text6) +
                                           "' (expected IPV6/LENGTH, length 0 to 128)");
            }
            interfaces6.push_back({index, {parsed6->address, parsed6->subnet}});
        }
        Interface &f = net.interfaces.emplace_back();
        f.node = node_index;
        f.name = name;
        f.address = parsed->address;
        f.subnet = parsed->subnet;
        f.v4 = !text.empty();
        ipv6_only += f.v4 ? 0 : 1;
        f.speed_kbps = speed.empty() ? 1000000 : read_speed(r, speed, at("speed"));
        const double default_rate = f.speed_kbps * 1000.0 / 8.0 * 0.05;
        InterfaceRates rates;
        rates.rx_octets_milli = rates.tx_octets_milli = milli(default_rate);
        if (map) {
            rates.rx_octets_milli = milli(r.optional_number(given, "rx_rate", default_rate, 0, 1e13));
            rates.tx_octets_milli = milli(r.optional_number(given, "tx_rate", default_rate, 0, 1e13));
            rates.rx_errors_milli = milli(r.optional_number(given, "rx_errors", 0, 0, 1e9));
            rates.tx_errors_milli = milli(r.optional_number(given, "tx_errors", 0, 0, 1e9));
            rates.rx_discards_milli = milli(r.optional_number(given, "rx_discards", 0, 0, 1e9));
            rates.tx_discards_milli = milli(r.optional_number(given, "tx_discards", 0, 0, 1e9));
            if (const YNode hosts = given["hosts"]; hosts.IsDefined()) {
                if (!f.v4) {
                    r.fail(hosts, "interface " + iface_label(index) +
                                      " has no IPv4 address: its IPv6 hosts are listed as hosts6");
                }
                net.interfaces[static_cast<size_t>(index)].host_list =
                    static_cast<int>(net.host_lists.size());
                net.host_lists.push_back(
                    read_hosts<HostRange>(index, hosts, f.subnet.ip(), common::IpAddress::v4(f.address)));
            }
            if (const YNode hosts6 = given["hosts6"]; hosts6.IsDefined()) {
                if (text6.empty()) {
                    r.fail(hosts6, "interface " + iface_label(index) + " has no IPv6 address for its hosts6");
                }
                Interface6 &f6 = interfaces6.back().second;
                f6.host_list = static_cast<int>(net.host_lists6.size());
                net.host_lists6.push_back(read_hosts<HostRange6>(index, hosts6, f6.subnet, f6.address));
            }
        }
        if (net.interface_rates.empty() || !(net.interface_rates.back() == rates)) {
            net.interface_rates.push_back(rates);
        }
        f.rates = static_cast<uint32_t>(net.interface_rates.size() - 1);
        // The FNV-1a of "NODE:NAME".
        f.counter_seed = static_cast<uint32_t>(fnv1a(name, node_prefix_hash));
        slot = index;
        iface_line.push_back(r.fallback_line);
        subnet_keys.push_back({(uint64_t{f.subnet.address} << 6) | f.subnet.length, index, -1});
        net.nodes[node_index].interfaces.push_back(index);
    }

    uint64_t node_prefix_hash = 0;  // the FNV-1a of "NODE:" of the node being read
    size_t ipv6_only = 0;           // the interfaces without an IPv4 address

    // The interfaces with an IPv6 address, as read; placed beside the interfaces once all are.
    std::vector<std::pair<int, Interface6>> interfaces6;

    void place_interfaces6()
    {
        if (interfaces6.empty()) {
            return;  // an IPv4-only network carries nothing of IPv6
        }
        net.interfaces6.resize(net.interfaces.size());
        for (auto &[index, f6] : interfaces6) {
            net.interfaces6[static_cast<size_t>(index)] = f6;
        }
        interfaces6 = {};
    }

    std::string subnet6_label(int f) const
    {
        return net.has_v6(f) ? net.interfaces6[static_cast<size_t>(f)].subnet.to_string() : "no IPv6 address";
    }

    // The IPv6 side of the rules of addresses: no address twice, no two subnets overlapping but
    // the two ends of one link; then the IPv6 subnet table.
    void check_subnets6()
    {
        if (net.interfaces6.empty()) {
            return;
        }
        std::vector<int> on;  // the interfaces with an IPv6 address, by address
        for (size_t f = 0; f < net.interfaces6.size(); ++f) {
            if (net.interfaces6[f].present()) {
                on.push_back(static_cast<int>(f));
            }
        }
        auto address = [&](int f) -> const Address6 & {
            return net.interfaces6[static_cast<size_t>(f)].address;
        };
        auto subnet = [&](int f) -> const Prefix6 & {
            return net.interfaces6[static_cast<size_t>(f)].subnet;
        };
        std::sort(on.begin(), on.end(),
                  [&](int x, int y) { return std::pair(address(x), x) < std::pair(address(y), y); });
        // The first interface (in file order) whose address an earlier one has.
        int repeat = -1, first = -1;
        for (size_t k = 1; k < on.size(); ++k) {
            if (address(on[k]) == address(on[k - 1]) && (repeat < 0 || on[k] < repeat)) {
                repeat = on[k];
                first = on[k - 1];
            }
        }
        if (repeat >= 0) {
            r.fail_line(iface_line[static_cast<size_t>(repeat)],
                        "overlapping address: " + address(repeat).to_string() + " of " + iface_label(repeat) +
                            " is already the address of " + iface_label(first));
        }
        // By subnet, the widest of one start first: a subnet that starts inside the one that
        // reaches furthest so far overlaps it, unless the two are the ends of one link.
        std::sort(on.begin(), on.end(),
                  [&](int x, int y) { return std::tuple(subnet(x), x) < std::tuple(subnet(y), y); });
        auto last = [&](int f) { return subnet(f).last(); };
        int widest = -1;
        Address6 widest_last;
        for (int f : on) {
            if (widest >= 0 && !(subnet(f).address() > widest_last) &&
                !(subnet(f) == subnet(widest) && net.interfaces[static_cast<size_t>(widest)].peer == f)) {
                r.fail_line(
                    iface_line[static_cast<size_t>(std::max(f, widest))],
                    "overlapping address: " + subnet(f).to_string() + " of " + iface_label(f) + " overlaps " +
                        subnet(widest).to_string() + " of " + iface_label(widest) +
                        (subnet(f) == subnet(widest) ? " (a shared subnet needs a link between them)" : ""));
            }
            if (widest < 0 || last(f) > widest_last) {
                widest = f;
                widest_last = last(f);
            }
        }
        std::vector<PrefixTable<std::vector<int>, Prefix6>::Entry> subnets;
        for (size_t k = 0; k < on.size();) {
            const size_t from = k;
            subnets.push_back({subnet(on[k]), {}});
            while (k < on.size() && subnet(on[k]) == subnet(on[from])) {
                subnets.back().value.push_back(on[k]);
                ++k;
            }
        }
        net.subnets6.assign(std::move(subnets));
    }

    // Interfaces with a host list and the line of the list, to check once links are read.
    std::vector<std::pair<int, int>> host_list_lines;

    // The host list of interface f on its subnet of one family (hosts: IPv4, hosts6: IPv6):
    // addresses and ranges of the subnet, without its own address own (nor, on a subnet wider
    // than /31 or /127, the network address, or IPv4's broadcast address), none twice; sorted.
    template <class Range>
    std::vector<Range> read_hosts(int f, const YNode &hosts, const common::IpPrefix &subnet,
                                  const common::IpAddress &own)
    {
        const bool v6 = subnet.family() == common::IpFamily::v6;
        const std::string form = v6 ? "IPV6 or IPV6-IPV6" : "A.B.C.D or A.B.C.D-A.B.C.D";
        if (!hosts.IsSequence()) {
            r.fail(hosts, std::string(v6 ? "hosts6" : "hosts") + " must be a list of addresses and ranges (" +
                              form + ")");
        }
        const bool edges = subnet.length() + 1 < own.bits();
        const common::IpAddress last = subnet.last();
        struct Listed {
            common::IpAddress first, last;
            int line;
        };
        std::vector<Listed> ranges;
        ranges.reserve(hosts.size());
        for (const auto &h : hosts) {
            const std::string_view text = h.Scalar();
            const size_t dash = text.find('-');
            const auto first = common::IpAddress::parse(text.substr(0, dash), subnet.family());
            const auto end = dash == std::string_view::npos
                                 ? first
                                 : common::IpAddress::parse(text.substr(dash + 1), subnet.family());
            if (!h.IsScalar() || !first || !end) {
                r.fail(h, "bad host '" + std::string(text) + "' (expected " + form + ")");
            }
            if (*end < *first) {
                r.fail(h, "host range " + std::string(text) + " runs backwards");
            }
            const std::string label = "host " + std::string(text) + " of " + iface_label(f) + " ";
            if (!subnet.contains(*first) || !subnet.contains(*end)) {
                r.fail(h, label + "lies outside its subnet " + subnet.to_string());
            }
            if (!(own < *first) && !(*end < own)) {
                r.fail(h, label + "holds the router's own address " + own.to_string());
            }
            const bool network = *first == subnet.address(), broadcast = !v6 && *end == last;
            if (edges && (network || broadcast)) {
                r.fail(h, label + "holds the " +
                              (network ? (v6 ? "subnet-router anycast" : "network") : "broadcast") +
                              " address of " + subnet.to_string());
            }
            ranges.push_back({*first, *end, h.line()});
        }
        std::sort(ranges.begin(), ranges.end(),
                  [](const Listed &x, const Listed &y) { return x.first < y.first; });
        for (size_t k = 1; k < ranges.size(); ++k) {
            if (!(ranges[k - 1].last < ranges[k].first)) {
                r.fail_line(
                    std::max(ranges[k].line, ranges[k - 1].line),
                    "host " + ranges[k].first.to_string() + " of " + iface_label(f) + " is listed twice");
            }
        }
        std::vector<Range> list;
        list.reserve(ranges.size());
        for (const Listed &range : ranges) {
            if constexpr (std::is_same_v<Range, HostRange>) {
                list.push_back({range.first.v4_host(), range.last.v4_host()});
            } else {
                list.push_back({range.first, range.last});
            }
        }
        host_list_lines.emplace_back(f, hosts.line());
        return list;
    }

    // Hosts sit on a stub subnet: an interface with a host list ends no link.
    void check_host_lists() const
    {
        for (const auto &[f, line] : host_list_lines) {
            if (net.interfaces[static_cast<size_t>(f)].link >= 0) {
                r.fail_line(line,
                            iface_label(f) + " ends a link and so has no hosts (hosts sit on a stub subnet)");
            }
        }
    }

    void read_node(const YNode &y)
    {
        r.require_map(y, "a node");
        r.only_keys(y, {"name", "pathtrace", "cpu", "memory", "response_ms", "answer_delay_ms", "failure",
                        "failure_status", "drop_ratio", "set_dscp", "interfaces", "routes"});
        Node n;
        n.name = r.text(y, "name", "a node");
        if (!printable_name(n.name)) {
            r.fail(y["name"], "node name must be UTF-8 text without control characters");
        }
        if (n.name.find(':') != std::string::npos) {
            r.fail(y["name"], "node name '" + n.name + "' must not hold ':'");
        }
        int &named = node_slot(n.name);
        if (named >= 0) {
            r.fail(y["name"], "duplicate node name '" + n.name + "'");
        }
        const double phase = static_cast<double>(fnv1a(n.name) % 10000) / 10000.0 * 2 * std::numbers::pi;
        n.cpu = read_wave(r, y, "cpu", Wave{15, 5, 900, phase});
        n.memory = read_wave(r, y, "memory", Wave{35, 2, 3600, phase});
        n.pathtrace = r.boolean(y, "pathtrace", true);
        n.response_ms = r.optional_number(y, "response_ms", 0, 0, 10000);
        n.answer_delay_ms = r.optional_number(y, "answer_delay_ms", 0, 0, 60000);
        n.drop_ratio = r.optional_number(y, "drop_ratio", 0, 0, 1);
        if (y["set_dscp"].IsDefined()) {
            n.set_dscp = static_cast<uint8_t>(r.number(y["set_dscp"], "set_dscp", 0, 63, true));
        }
        if (const YNode failure = y["failure"]; failure.IsDefined()) {
            const std::string_view f = failure.Scalar();
            if (f == "error") {
                n.failure = Failure::error;
            } else if (f == "no-data") {
                n.failure = Failure::no_data;
            } else if (f != "none") {
                r.fail(failure, "failure must be none, error or no-data, not '" + std::string(f) + "'");
            }
        }
        n.failure_status = static_cast<uint8_t>(r.optional_number(y, "failure_status", 0, 0, 255, true));
        const int index = static_cast<int>(net.nodes.size());
        const YNode interfaces = y["interfaces"];
        if (!interfaces.IsDefined() || !interfaces.IsSequence() || interfaces.size() == 0) {
            r.fail(interfaces.IsDefined() ? interfaces : y,
                   "node '" + n.name + "' needs a list of interfaces");
        }
        n.interfaces.reserve(interfaces.size());
        named = index;
        net.node_by_name.emplace(n.name, index);
        net.nodes.push_back(std::move(n));
        interface_tables.push_back(interface_names.add(interfaces.size()));
        node_prefix_hash = fnv1a(std::string_view(":"), fnv1a(net.nodes.back().name));
        for (const auto &f : interfaces) {
            read_interface(index, f);
        }
    }

    // "NODE:INTERFACE" -> interface index; node: its node where known already, else -1.
    int link_end(std::string_view end, const YNode &at, int node = -1)
    {
        const auto colon = end.find(':');
        int f = -1;
        if (colon != std::string_view::npos) {
            if (node < 0) {
                node = node_slot(end.substr(0, colon));
            }
            if (node >= 0) {
                f = find_interface(node, end.substr(colon + 1));
            }
        }
        if (f < 0) {
            r.fail(at, "link names unknown interface '" + std::string(end) + "' (expected NODE:INTERFACE)");
        }
        if (net.interfaces[f].link >= 0) {
            r.fail(at, "interface '" + std::string(end) + "' is already the end of another link");
        }
        return f;
    }

    // What the look ahead over links found of one link: its words (a link in short form) and
    // the nodes of its two ends (-1: none or not known), and where their interfaces' slots lie.
    struct LinkAhead {
        bool short_form = false;
        Words words;
        int node[2] = {-1, -1};
        const int *slot[2] = {nullptr, nullptr};
    };

    void look_ahead(const YNode &y, LinkAhead &ahead)
    {
        ahead = LinkAhead();
        std::string_view ends[2];
        if (y.IsScalar()) {
            ahead.short_form = true;
            ahead.words = words(y.Scalar());
            ends[0] = ahead.words.word[0];
            ends[1] = ahead.words.word[1];
        } else {
            ends[0] = y["a"].Scalar();
            ends[1] = y["b"].Scalar();
        }
        for (int e = 0; e < 2; ++e) {
            const auto colon = ends[e].find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            ahead.node[e] = node_slot(ends[e].substr(0, colon));
            if (ahead.node[e] >= 0) {
                ahead.slot[e] = interface_names.first_slot(
                    interface_tables[static_cast<size_t>(ahead.node[e])], ends[e].substr(colon + 1));
                __builtin_prefetch(ahead.slot[e]);
            }
        }
    }

    // Reading links waits on memory: an end's slot and interface lie anywhere in tables of
    // tens of megabytes. So the loop looks kAhead links ahead: it splits that link, finds its
    // ends' nodes and fetches their slots; kAhead / 2 links ahead, whose slots have arrived by
    // then, it fetches their interfaces. What is read, and every problem found, is the same.
    void read_links(const YNode &links)
    {
        constexpr size_t kAhead = 16;
        std::array<LinkAhead, kAhead> ahead;  // by place % kAhead
        const size_t count = links.size();
        for (size_t i = 0; i < std::min(count, kAhead); ++i) {
            look_ahead(links.child(i), ahead[i]);
        }
        for (size_t i = 0; i < count; ++i) {
            read_link(links.child(i), ahead[i % kAhead]);
            if (i + kAhead < count) {
                look_ahead(links.child(i + kAhead), ahead[i % kAhead]);
            }
            if (i + kAhead / 2 < count) {
                for (const int *slot : ahead[(i + kAhead / 2) % kAhead].slot) {
                    if (slot != nullptr && *slot >= 0) {
                        const auto f = static_cast<size_t>(*slot);
                        const auto *interface = reinterpret_cast<const char *>(&net.interfaces[f]);
                        __builtin_prefetch(interface);
                        __builtin_prefetch(interface + sizeof(Interface) - 1);
                        __builtin_prefetch(&subnet_keys[f], 1);
                        __builtin_prefetch(&net.across[f], 1);
                    }
                }
            }
        }
    }

    // ahead: what look_ahead found of y.
    void read_link(const YNode &y, const LinkAhead &ahead)
    {
        r.fallback_line = y.line();
        Link l;
        if (ahead.short_form) {
            const Words &w = ahead.words;
            if (w.count < 2 || w.count > 6) {
                r.fail(y, "link '" + std::string(y.Scalar()) +
                              "' must be NODE:IF NODE:IF [DELAY_MS [COST [JITTER_MS [LOSS%]]]]");
            }
            l.a = link_end(w.word[0], y, ahead.node[0]);
            l.b = link_end(w.word[1], y, ahead.node[1]);
            if (w.count > 2) {
                l.delay_ms = r.number_text(w.word[2], YNode(), "delay_ms", 0, 10000);
            }
            if (w.count > 3) {
                l.cost = static_cast<uint32_t>(r.number_text(w.word[3], YNode(), "cost", 1, 1e6, true));
            }
            if (w.count > 4) {
                l.jitter_ms = r.number_text(w.word[4], YNode(), "jitter_ms", 0, 10000);
            }
            if (w.count > 5) {
                l.loss = read_percent(r, w.word[5], YNode(), "loss");
            }
        } else {
            r.require_map(y, "a link");
            r.only_keys(y, {"a", "b", "delay", "delay_ms", "jitter", "loss", "cost"});
            l.a = link_end(r.text(y, "a", "a link"), y["a"]);
            l.b = link_end(r.text(y, "b", "a link"), y["b"]);
            if (const YNode delay = y["delay"]; delay.IsDefined()) {
                if (y["delay_ms"].IsDefined()) {
                    r.fail(y["delay_ms"], "a link has delay or delay_ms, not both");
                }
                l.delay_ms = read_time(r, r.text(y, "delay", "a link"), delay, "delay", 10000);
            } else {
                l.delay_ms = r.optional_number(y, "delay_ms", 0, 0, 10000);
            }
            if (const YNode jitter = y["jitter"]; jitter.IsDefined()) {
                l.jitter_ms = read_time(r, r.text(y, "jitter", "a link"), jitter, "jitter", 10000);
            }
            if (const YNode loss = y["loss"]; loss.IsDefined()) {
                l.loss = read_percent(r, r.text(y, "loss", "a link"), loss, "loss");
            }
            l.cost = static_cast<uint32_t>(r.optional_number(y, "cost", 1, 1, 1e6, true));
        }
        if (l.jitter_ms > l.delay_ms) {
            std::ostringstream t;
            t << "jitter " << l.jitter_ms << "ms is more than the link's delay " << l.delay_ms
              << "ms (a crossing takes delay +- jitter)";
            r.fail(ahead.short_form || !y["jitter"].IsDefined() ? y : y["jitter"], t.str());
        }
        net.varying_links = net.varying_links || l.jitter_ms > 0 || l.loss > 0;
        if (net.interfaces[l.a].node == net.interfaces[l.b].node) {
            r.fail(y, "link joins node '" + net.nodes[net.interfaces[l.a].node].name + "' to itself");
        }
        const Interface &fa = net.interfaces[l.a], &fb = net.interfaces[l.b];
        if (fa.v4 != fb.v4 || !(fa.subnet == fb.subnet)) {
            auto label = [](const Interface &f) {
                return f.v4 ? format_prefix(f.subnet) : "no IPv4 address";
            };
            r.fail(y, "link joins " + iface_label(l.a) + " (" + label(fa) + ") and " + iface_label(l.b) +
                          " (" + label(fb) + ") on different subnets");
        }
        if (!net.interfaces6.empty() &&
            (net.has_v6(l.a) != net.has_v6(l.b) ||
             (net.has_v6(l.a) && net.interfaces6[l.a].subnet != net.interfaces6[l.b].subnet))) {
            r.fail(y, "link joins " + iface_label(l.a) + " (" + subnet6_label(l.a) + ") and " +
                          iface_label(l.b) + " (" + subnet6_label(l.b) + ") on different IPv6 subnets");
        }
        linked_same_address = linked_same_address || (fa.v4 && fa.address == fb.address);
        const int index = static_cast<int>(net.links.size());
        net.interfaces[l.a].link = net.interfaces[l.b].link = index;
        net.interfaces[l.a].peer = l.b;
        net.interfaces[l.b].peer = l.a;
        subnet_keys[static_cast<size_t>(l.a)].peer = l.b;
        subnet_keys[static_cast<size_t>(l.b)].peer = l.a;
        net.across[static_cast<size_t>(l.a)] = {net.interfaces[l.b].node, l.b, l.delay_ms};
        net.across[static_cast<size_t>(l.b)] = {net.interfaces[l.a].node, l.a, l.delay_ms};
        net.links.push_back(l);
    }

    // Set by read_link when the two ends of a link have one address.
    bool linked_same_address = false;

    // No address twice (an interface whose address an earlier one has, in file order, is
    // refused naming the first of them).
    void check_addresses()
    {
        std::vector<uint64_t> keys;
        keys.reserve(net.interfaces.size());
        for (size_t i = 0; i < net.interfaces.size(); ++i) {
            if (net.interfaces[i].v4) {
                keys.push_back((uint64_t{net.interfaces[i].address} << 32) | i);
            }
        }
        std::sort(keys.begin(), keys.end());
        // The first interface (in file order) whose address an earlier one has: the second of
        // its group of equal addresses, whose first is that earlier one.
        size_t repeat = net.interfaces.size();
        size_t first = 0;
        for (size_t k = 1; k < keys.size(); ++k) {
            if ((keys[k] >> 32) == (keys[k - 1] >> 32) && (keys[k] & 0xffffffffU) < repeat) {
                repeat = keys[k] & 0xffffffffU;
                first = keys[k - 1] & 0xffffffffU;
            }
        }
        if (repeat != net.interfaces.size()) {
            const uint32_t address = net.interfaces[repeat].address;
            r.fail_line(iface_line[repeat], "overlapping address: " + format_ipv4(address) + " of " +
                                                iface_label(static_cast<int>(repeat)) +
                                                " is already the address of " +
                                                iface_label(static_cast<int>(first)));
        }
    }

    // Sorts by key, keeping the order of equal keys: three passes of 13 bits cover the 38 bits of
    // a key, and a pass whose digit is the same in every key is skipped.
    static void sort_subnet_keys(std::vector<SubnetKey> &keys)
    {
        constexpr unsigned kBits = 13, kPasses = 3;
        constexpr size_t kBuckets = size_t{1} << kBits;
        std::vector<size_t> count(kBuckets * kPasses, 0);
        for (const SubnetKey &k : keys) {
            for (unsigned p = 0; p < kPasses; ++p) {
                ++count[p * kBuckets + ((k.key >> (p * kBits)) & (kBuckets - 1))];
            }
        }
        std::vector<SubnetKey> out;
        reserve_huge(out, keys.size());
        out.resize(keys.size());
        for (unsigned p = 0; p < kPasses; ++p) {
            size_t *c = &count[p * kBuckets];
            if (std::find(c, c + kBuckets, keys.size()) != c + kBuckets) {
                continue;  // one digit throughout
            }
            size_t at = 0;
            for (size_t d = 0; d < kBuckets; ++d) {
                at += std::exchange(c[d], at);
            }
            for (const SubnetKey &k : keys) {
                out[c[(k.key >> (p * kBits)) & (kBuckets - 1)]++] = k;
            }
            keys.swap(out);
        }
    }

    // Two interfaces may share a subnet only as the two ends of one link; no other subnets may
    // overlap, and no address may be there twice. Then the subnets make the subnet table, each
    // with the interfaces on it. Subnets are swept in order of address; when that finds no
    // overlap, a repeated address can only be that of both ends of a link (which read_link
    // notes), so the check of addresses, a sort of its own, runs only then or before an error.
    void check_subnets()
    {
        std::vector<SubnetKey> keys = std::move(subnet_keys);
        if (ipv6_only > 0) {
            // An IPv6-only interface has no IPv4 subnet.
            std::erase_if(
                keys, [&](const SubnetKey &k) { return !net.interfaces[static_cast<size_t>(k.index)].v4; });
        }
        sort_subnet_keys(keys);
        const SubnetKey *widest = nullptr;  // the subnet that reaches furthest so far
        uint64_t widest_end = 0;
        const SubnetKey *overlap = nullptr, *overlapped = nullptr;  // the first overlap found
        for (const SubnetKey &f : keys) {
            const uint64_t start = f.address();
            const uint64_t end = start + (uint64_t{1} << (32 - f.length()));
            if (widest != nullptr && start < widest_end &&
                !(widest->key == f.key && widest->peer == f.index)) {
                overlap = &f;
                overlapped = widest;
                break;
            }
            if (widest == nullptr || end > widest_end) {
                widest = &f;
                widest_end = end;
            }
        }
        if (overlap != nullptr || linked_same_address) {
            check_addresses();
        }
        if (overlap != nullptr) {
            const int i = overlap->index, w = overlapped->index;
            const Prefix &fp = net.interfaces[i].subnet, &wp = net.interfaces[w].subnet;
            r.fail_line(
                iface_line[static_cast<size_t>(std::max(i, w))],
                "overlapping address: " + format_prefix(fp) + " of " + iface_label(i) + " overlaps " +
                    format_prefix(wp) + " of " + iface_label(w) +
                    (overlap->key == overlapped->key ? " (a shared subnet needs a link between them)" : ""));
        }
        std::vector<PrefixTable<std::vector<int>>::Entry> subnets;
        reserve_huge(subnets, keys.size());
        for (size_t k = 0; k < keys.size();) {
            const size_t first = k;
            while (k < keys.size() && keys[k].key == keys[first].key) {
                ++k;
            }
            subnets.push_back({Prefix{keys[first].address(), keys[first].length()}, {}});
            auto &on = subnets.back().value;
            on.reserve(k - first);
            for (size_t j = first; j < k; ++j) {
                on.push_back(keys[j].index);
            }
        }
        keys = {};
        net.subnets.assign(std::move(subnets));
    }

    // Equal-cost next hops sorted by the next hop's address of family F, each once.
    template <class F>
    void sort_by_next_hop(std::vector<int> &egress) const
    {
        std::sort(egress.begin(), egress.end(), [&](int x, int y) {
            return F::address(net, net.interfaces[x].peer) < F::address(net, net.interfaces[y].peer);
        });
        egress.erase(std::unique(egress.begin(), egress.end()), egress.end());
    }

    static std::optional<uint32_t> next_hop_address(FamilyV4, std::string_view text)
    {
        return parse_ipv4(text);
    }
    static std::optional<Address6> next_hop_address(FamilyV6, std::string_view text)
    {
        return Address6::parse(text, common::IpFamily::v6);
    }

    // One route of family F into routes and table: its next hops across the node's links that
    // carry F, by the far end's address or node name.
    template <class F>
    void read_route(Node &n, const typename F::Prefix &prefix, const std::string &text, const YNode &via,
                    std::vector<BasicRoute<typename F::Prefix>> &routes,
                    PrefixTrie<int, typename F::Prefix> &table)
    {
        BasicRoute<typename F::Prefix> route{prefix, {}};
        auto add = [&](const YNode &hop) {
            const std::string h(hop.Scalar());
            const size_t before = route.egress.size();
            const auto address = next_hop_address(F(), h);
            for (int f : n.interfaces) {
                const int peer = net.interfaces[f].peer;
                if (peer >= 0 && F::has(net, f) &&
                    (address ? F::address(net, peer) == *address
                             : net.nodes[net.interfaces[peer].node].name == h)) {
                    route.egress.push_back(f);
                }
            }
            if (route.egress.size() == before) {
                r.fail(hop, "next hop '" + h + "' of route " + text + " is not across a link of node '" +
                                n.name + "'" + (std::is_same_v<F, FamilyV6> ? " that carries IPv6" : ""));
            }
        };
        if (via.IsScalar()) {
            add(via);
        } else {
            for (const auto &hop : via) {
                add(hop);
            }
        }
        sort_by_next_hop<F>(route.egress);
        table.insert(route.prefix, static_cast<int>(routes.size()));
        routes.push_back(std::move(route));
    }

    void read_routes(int node_index, const YNode &routes)
    {
        Node &n = net.nodes[node_index];
        if (!routes.IsSequence()) {
            r.fail(routes, "routes must be a list");
        }
        n.static_routes = true;
        for (const auto &y : routes) {
            r.require_map(y, "a route");
            r.only_keys(y, {"prefix", "via"});
            const std::string text(r.text(y, "prefix", "a route"));
            const bool v6 = text.find(':') != std::string::npos;
            const auto prefix = v6 ? std::nullopt : parse_prefix(text);
            const auto prefix6 = v6 ? common::IpPrefix::parse(text) : std::nullopt;
            if (!prefix && !prefix6) {
                r.fail(y["prefix"], "bad prefix '" + text + "' (expected " + (v6 ? "IPV6" : "A.B.C.D") +
                                        "/LENGTH with the host bits zero)");
            }
            const YNode via = y["via"];
            if (!via.IsDefined() || (!via.IsScalar() && !(via.IsSequence() && via.size() > 0))) {
                r.fail(via.IsDefined() ? via : y, "route " + text + " needs via: one or more next hops");
            }
            if (prefix) {
                read_route<FamilyV4>(n, *prefix, text, via, n.routes, n.route_table);
            } else {
                net.routes6.resize(net.nodes.size());
                Routes6 &routes6 = net.routes6[static_cast<size_t>(node_index)];
                read_route<FamilyV6>(n, *prefix6, text, via, routes6.routes, routes6.table);
            }
        }
    }
};

std::shared_ptr<const Network> build(const YNode &root, const Reader &r, const std::string &source)
{
    auto net = std::make_shared<Network>();
    net->source = source;
    if (!root.IsDefined() || root.IsNull()) {
        r.fail_line(1, "the file is empty");
    }
    r.require_map(root, "the topology");
    r.only_keys(root, {"name", "element", "initial_ttl", "nodes", "links"});
    net->name = root["name"].IsDefined() ? r.text(root, "name", "the topology") : source;
    net->initial_ttl = static_cast<uint8_t>(r.optional_number(root, "initial_ttl", 64, 1, 255, true));
    const YNode nodes = root["nodes"];
    if (!nodes.IsDefined() || !nodes.IsSequence() || nodes.size() == 0) {
        r.fail(nodes.IsDefined() ? nodes : root, "the topology needs a list of nodes");
    }
    Builder b(r, *net);
    net->nodes.reserve(nodes.size());
    b.reserve(nodes);
    for (const auto &n : nodes) {
        b.read_node(n);
    }
    b.place_interfaces6();
    reserve_huge(net->across, net->interfaces.size());
    net->across.resize(net->interfaces.size());
    const YNode links = root["links"];
    if (links.IsDefined()) {
        if (!links.IsSequence()) {
            r.fail(links, "links must be a list");
        }
        reserve_huge(net->links, links.size());
        b.read_links(links);
    }
    b.check_subnets();
    b.check_subnets6();
    b.check_host_lists();
    size_t i = 0;
    for (const auto &n : nodes) {
        if (n["routes"].IsDefined()) {
            b.read_routes(static_cast<int>(i), n["routes"]);
        }
        ++i;
    }
    if (root["element"].IsDefined()) {
        const std::string e(r.text(root, "element", "the topology"));
        net->element = net->find_node(e);
        if (net->element < 0) {
            r.fail(root["element"], "element names unknown node '" + e + "'");
        }
    }
    return net;
}

bool json_name(const std::string &name)
{
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

std::shared_ptr<const Network> load(const std::string &text, const std::string &name)
{
    Reader r(name);
    std::optional<tree::Document> document;
    try {
        document.emplace(json_name(name) ? tree::Document::from_json(text) : tree::Document::from_yaml(text));
    } catch (const tree::SyntaxError &e) {
        r.fail_line(e.line, e.what());
    }
    return build(document->root(), r, name);
}

}  // namespace

std::shared_ptr<const Network> load_topology_text(const std::string &text, const std::string &name)
{
    return load(text, name);
}

std::shared_ptr<const Network> load_topology_file(const std::string &path)
{
    std::string problem;
    const auto text = read_file(path, &problem);
    if (!text) {
        throw TopologyError(path + ":0: cannot read the file" +
                            (problem == "a directory" ? std::string(": it is a directory") : std::string()));
    }
    return load(*text, path);
}

std::shared_ptr<const Network> load_builtin_topology()
{
    return load(builtin_topology_text(), "built-in network");
}

}  // namespace kavu::emulator
