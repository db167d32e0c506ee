// Prefix lookups: the longest-prefix-match trie of routing tables, and the table of a
// network's interface subnets (which do not overlap).
#ifndef KAVU_EMULATOR_PREFIX_TRIE_HPP
#define KAVU_EMULATOR_PREFIX_TRIE_HPP

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "kavu_emulator/address.hpp"

namespace kavu::emulator {

// A binary trie of prefixes: insert and longest match in at most 32 steps, whatever the
// number of prefixes. Values are copied in; a second insert of one prefix replaces it.
template <class T>
class PrefixTrie {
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
        uint32_t child[2] = {0, 0};  // 0: none (the root is never a child)
        uint32_t value = 0;          // 1-based index into values_, 0: none
    };
    std::vector<Node> nodes_;
    std::vector<T> values_;
};

// Prefixes that do not overlap, each with a value, in one array sorted by address: the one
// prefix that holds an address (the longest match, as no other does) is a binary search away.
template <class T>
class PrefixTable {
  public:
    struct Entry {
        Prefix prefix;
        T value;
    };

    // entries: sorted by address, none overlapping another.
    void assign(std::vector<Entry> entries)
    {
        entries_ = std::move(entries);
        starts_.resize(entries_.size());
        for (size_t i = 0; i < entries_.size(); ++i) {
            starts_[i] = entries_[i].prefix.address;
        }
    }

    // The value of the prefix that holds address, or null.
    const T *longest_match(uint32_t address, Prefix *matched = nullptr) const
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
    std::vector<uint32_t> starts_;  // the entries' addresses, searched without touching the entries
    std::vector<Entry> entries_;
};

}  // namespace kavu::emulator

#endif  // KAVU_EMULATOR_PREFIX_TRIE_HPP
