// The read-only tree that the topology loader builds a network from, read from YAML (libyaml's
// events) or from JSON (simdjson, or nlohmann-json's events). All give the same tree: maps, lists, texts and
// nulls, each with the line it starts on; numbers and booleans stay texts, which the loader reads alike from
// either form.
//
// The tree is flat: nodes in one array, the children of each container in one contiguous
// range of another, texts in one buffer. Aliases are refused (a topology has no use for them,
// and they could make one node stand for many), so are map keys that are no texts and keys
// given twice.
#ifndef KAVU_ELEMENT_TOPOLOGY_TREE_HPP
#define KAVU_ELEMENT_TOPOLOGY_TREE_HPP

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::emulator::tree {

enum class Kind : uint8_t { null, scalar, sequence, map };

struct Data {
    Kind kind = Kind::null;
    bool copied = false;  // scalar: its text is in the document's copies, not in its text
    int line = 0;         // 1-based
    uint32_t first = 0;   // scalar: offset of its text; container: index of its first child
    uint32_t count = 0;   // scalar: length of its text; container: children (a map's keys and values in turn)
};

// A problem in the text itself, at a 1-based line.
struct SyntaxError : std::runtime_error {
    SyntaxError(int at, const std::string &problem) : std::runtime_error(problem), line(at) {}
    int line;
};

class Document;

class Node {
  public:
    Node() = default;  // undefined: a key that is not there
    Node(const Document *document, const Data *data) : doc_(document), data_(data) {}

    bool IsDefined() const { return data_ != nullptr; }
    bool IsNull() const { return data_ != nullptr && data_->kind == Kind::null; }
    bool IsScalar() const { return data_ != nullptr && data_->kind == Kind::scalar; }
    bool IsSequence() const { return data_ != nullptr && data_->kind == Kind::sequence; }
    bool IsMap() const { return data_ != nullptr && data_->kind == Kind::map; }
    // The text of a scalar; empty for anything else.
    std::string_view Scalar() const;
    // 1-based line; 0 when undefined.
    int line() const { return data_ != nullptr ? data_->line : 0; }
    // Elements of a sequence, entries of a map.
    size_t size() const { return IsSequence() ? data_->count : IsMap() ? data_->count / 2 : 0; }
    // The value of key in a map; undefined when there is none (or this is no map).
    Node operator[](std::string_view key) const;
    // The i-th element of a sequence, or the i-th key or value (key: even, value: odd) of a map.
    Node child(size_t i) const;

    class iterator;
    iterator begin() const;
    iterator end() const;

  private:
    const Document *doc_ = nullptr;
    const Data *data_ = nullptr;
};

// What iterating a node yields: the element of a sequence, or a map's key and value.
struct Item : Node {
    Node first, second;
};

class Node::iterator {
  public:
    iterator(const Node &node, size_t at) : node_(node), at_(at) {}
    Item operator*() const
    {
        Item item;
        if (node_.IsMap()) {
            item.first = node_.child(at_);
            item.second = node_.child(at_ + 1);
        } else {
            static_cast<Node &>(item) = node_.child(at_);
        }
        return item;
    }
    iterator &operator++()
    {
        at_ += node_.IsMap() ? 2 : 1;
        return *this;
    }
    bool operator!=(const iterator &other) const { return at_ != other.at_; }

  private:
    Node node_;
    size_t at_;
};

class Document {
  public:
    // The first document of a YAML text; throws SyntaxError.
    static Document from_yaml(const std::string &text);
    // A JSON text; throws SyntaxError. When text has room for simdjson's padding past its end
    // (kavu::common::read_file leaves it), the document is read from text where it lies and
    // refers to it: it must not outlive text. Otherwise it reads and keeps a copy.
    static Document from_json(const std::string &text);
    // The same tree from nlohmann-json's event parser: every text copied, slower than the
    // simdjson reader; from_json itself in programs linked without simdjson.
    static Document from_json_events(const std::string &text);

    // The root; undefined for an empty text.
    Node root() const { return nodes_.empty() ? Node() : Node(this, &nodes_.front()); }

  private:
    friend class Node;
    friend class Builder;
    std::string_view text_of(const Data &scalar) const
    {
        return (scalar.copied ? std::string_view(copies_) : source()).substr(scalar.first, scalar.count);
    }
    std::string_view source() const
    {
        return outside_.data() != nullptr ? outside_ : std::string_view(text_);
    }
    std::vector<Data> nodes_;
    std::vector<uint32_t> children_;  // node indexes, each container's in one range
    std::string text_;                // YAML: every scalar's text; JSON: a copy of the text read
    std::string_view outside_;        // JSON: the text read, where it lies (instead of text_)
    std::string copies_;              // JSON: the strings with escapes, unescaped
};

}  // namespace kavu::emulator::tree

#endif  // KAVU_ELEMENT_TOPOLOGY_TREE_HPP
