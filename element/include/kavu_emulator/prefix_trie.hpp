// Prefix lookups: the longest-prefix-match trie of routing tables, and the table of a
// network's interface subnets (which do not overlap), for either family: Prefix (IPv4, an
// address in host byte order) or common::IpPrefix (IPv6).
#ifndef KAVU_EMULATOR_PREFIX_TRIE_HPP
#define KAVU_EMULATOR_PREFIX_TRIE_HPP

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "kavu_common/ip_address.hpp"
#include "kavu_emulator/address.hpp"

namespace kavu::emulator {

// What the lookups need of a prefix type: its address's bits, its length, and the prefix of
// an address's first bits.
template <class P>
struct PrefixBits;

template <>
struct PrefixBits<Prefix> {
    using Address = uint32_t;
    static constexpr unsigned kBits = 32;
    static unsigned bit(uint32_t a, unsigned i) { return (a >> (31 - i)) & 1U; }
    static uint32_t address(const Prefix &p) { return p.address; }
    static unsigned length(const Prefix &p) { return p.length; }
    static Prefix of(uint32_t a, unsigned length)
    {
        const uint32_t mask = length == 0 ? 0U : ~0U << (32 - length);
        return Prefix{a & mask, static_cast<uint8_t>(length)};
    }
};

template <>
struct PrefixBits<common::IpPrefix> {
    using Address = common::IpAddress;
    static constexpr unsigned kBits = 128;
    static unsigned bit(const common::IpAddress &a, unsigned i) { return a.bit(i) ? 1U : 0U; }
    static const common::IpAddress &address(const common::IpPrefix &p) { return p.address(); }
    static unsigned length(const common::IpPrefix &p) { return p.length(); }
    static common::IpPrefix of(const common::IpAddress &a, unsigned length) { return {a, length}; }
};

// A binary trie of prefixes: insert and longest match in at most 32 (128) steps, whatever the
// number of prefixes. Values are copied in; a second insert of one prefix replaces it.
template <class T, class P = Prefix>
class PrefixTrie {
    using Bits = PrefixBits<P>;
    using Address = typename Bits::Address;

  public:
    PrefixTrie() : nodes_(1) {}

    void insert(const P &prefix, T value)
    {
        uint32_t at = 0;
        for (unsigned depth = 0; depth < Bits::length(prefix); ++depth) {
            const unsigned bit = Bits::bit(Bits::address(prefix), depth);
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
    const T *longest_match(const Address &address, P *matched = nullptr) const
    {
        uint32_t at = 0;
        uint32_t best = nodes_[0].value;
        unsigned best_length = 0;
        for (unsigned depth = 0; depth < Bits::kBits; ++depth) {
            const unsigned bit = Bits::bit(address, depth);
            at = nodes_[at].child[bit];
            if (at == 0) {
                break;
            }
            if (nodes_[at].value != 0) {
                best = nodes_[at].value;
                best_length = depth + 1;
            }
        }
        if (best == 0) {
            return nullptr;
        }
        if (matched != nullptr) {
            *matched = Bits::of(address, best_length);
        }
        return &values_[best - 1];
    }

    size_t size() const { return values_.size(); }

  private:
    struct Node {
        uint32_t child[2] = {0, 0};  // 0: none (the root is never a child)
        uint32_t value = 0;          // 1-based index into values_, 0: none
    };
    std::vector<Node> nodes_;
    std::vector<T> values_;
};

// Prefixes that do not overlap, each with a value, in one array sorted by address: the one
// prefix that holds an address (the longest match, as no other does) is a binary search away.
template <class T, class P = Prefix>
class PrefixTable {
    using Bits = PrefixBits<P>;
    using Address = typename Bits::Address;

  public:
    struct Entry {
        P prefix;
        T value;
    };

    // entries: sorted by address, none overlapping another.
    void assign(std::vector<Entry> entries)
    {
        entries_ = std::move(entries);
        starts_.resize(entries_.size());
        for (size_t i = 0; i < entries_.size(); ++i) {
            starts_[i] = Bits::address(entries_[i].prefix);
        }
    }

    // The value of the prefix that holds address, or null.
    const T *longest_match(const Address &address, P *matched = nullptr) const
    {
        const auto after = std::upper_bound(starts_.begin(), starts_.end(), address);
        if (after == starts_.begin()) {
            return nullptr;
        }
        const Entry &e = entries_[static_cast<size_t>(after - starts_.begin() - 1)];
        if (!e.prefix.contains(address)) {
            return nullptr;
        }
        if (matched != nullptr) {
            *matched = e.prefix;
        }
        return &e.value;
    }

    size_t size() const { return entries_.size(); }

  private:
    std::vector<Address> starts_;  // the entries' addresses, searched without touching the entries
    std::vector<Entry> entries_;
};

}  // namespace kavu::emulator

#endif  // KAVU_EMULATOR_PREFIX_TRIE_HPP
