// A light read-only YAML tree for the topology loader, built from yaml-cpp's parser events.
//
// yaml-cpp's own node graph (shared nodes, per-lookup key conversions) costs more than the
// parse itself on files of ten thousand routers; this tree is a flat vector of nodes that keep
// their line, with the small part of yaml-cpp's Node interface that the loader uses. Aliases
// are refused (a topology has no use for them, and they could make one node stand for many).
#ifndef KAVU_ELEMENT_YAML_TREE_HPP
#define KAVU_ELEMENT_YAML_TREE_HPP

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace kavu::emulator::yaml {

enum class Kind { null, scalar, sequence, map };

struct Data {
    Kind kind = Kind::null;
    int line = -1; // 0-based, as yaml-cpp counts
    std::string scalar;
    std::vector<const Data *> items; // a sequence's elements, or a map's keys and values in turn
};

struct Position {
    int line = -1;
};

class Node;

// What iterating a node yields: the element of a sequence, or a map's key and value.
struct Item;

class Node {
public:
    Node() = default; // undefined: a key that is not there
    explicit Node(const Data *data) : data_(data) {}

    bool IsDefined() const { return data_ != nullptr; }
    bool IsNull() const { return data_ != nullptr && data_->kind == Kind::null; }
    bool IsScalar() const { return data_ != nullptr && data_->kind == Kind::scalar; }
    bool IsSequence() const { return data_ != nullptr && data_->kind == Kind::sequence; }
    bool IsMap() const { return data_ != nullptr && data_->kind == Kind::map; }
    const std::string &Scalar() const
    {
        static const std::string empty;
        return IsScalar() ? data_->scalar : empty;
    }
    Position Mark() const { return Position{data_ != nullptr ? data_->line : -1}; }
    size_t size() const
    {
        return IsSequence() ? data_->items.size() : IsMap() ? data_->items.size() / 2 : 0;
    }
    // The value of key in a map; undefined when there is none (or this is no map).
    Node operator[](const char *key) const
    {
        if (IsMap()) {
            for (size_t i = 0; i + 1 < data_->items.size(); i += 2) {
                if (data_->items[i]->scalar == key) {
                    return Node(data_->items[i + 1]);
                }
            }
        }
        return Node();
    }

    class iterator;
    iterator begin() const;
    iterator end() const;

private:
    const Data *data_ = nullptr;
};

struct Item : Node {
    Node first, second;
};

class Node::iterator {
public:
    iterator(const Data *data, size_t at) : data_(data), at_(at) {}
    Item operator*() const
    {
        Item item;
        if (data_->kind == Kind::map) {
            item.first = Node(data_->items[at_]);
            item.second = Node(data_->items[at_ + 1]);
        } else {
            static_cast<Node &>(item) = Node(data_->items[at_]);
        }
        return item;
    }
    iterator &operator++()
    {
        at_ += data_->kind == Kind::map ? 2 : 1;
        return *this;
    }
    bool operator!=(const iterator &other) const { return at_ != other.at_; }

private:
    const Data *data_;
    size_t at_;
};

inline Node::iterator Node::begin() const
{
    return iterator(data_, 0);
}

inline Node::iterator Node::end() const
{
    const bool container = IsSequence() || IsMap();
    return iterator(data_, container ? data_->items.size() : 0);
}

// One document parsed from text; yaml-cpp's exceptions (YAML::Exception, with a mark) pass out.
class Document : private YAML::EventHandler {
public:
    explicit Document(const std::string &text)
    {
        std::istringstream in(text);
        YAML::Parser parser(in);
        parser.HandleNextDocument(*this);
    }
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    // The root; undefined for an empty text.
    Node root() const { return nodes_.empty() ? Node() : Node(&nodes_.front()); }

private:
    Data *add(Kind kind, const YAML::Mark &mark)
    {
        nodes_.emplace_back();
        Data *d = &nodes_.back();
        d->kind = kind;
        d->line = mark.line;
        if (!open_.empty()) {
            open_.back()->items.push_back(d);
        }
        return d;
    }

    void OnDocumentStart(const YAML::Mark &) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &mark, YAML::anchor_t) override { add(Kind::null, mark); }
    void OnAlias(const YAML::Mark &mark, YAML::anchor_t) override
    {
        throw YAML::ParserException(mark, "aliases are not supported in a topology file");
    }
    void OnScalar(const YAML::Mark &mark, const std::string &, YAML::anchor_t, const std::string &value) override
    {
        add(Kind::scalar, mark)->scalar = value;
    }
    void OnSequenceStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t,
                         YAML::EmitterStyle::value) override
    {
        open_.push_back(add(Kind::sequence, mark));
    }
    void OnSequenceEnd() override { open_.pop_back(); }
    void OnMapStart(const YAML::Mark &mark, const std::string &, YAML::anchor_t, YAML::EmitterStyle::value) override
    {
        open_.push_back(add(Kind::map, mark));
    }
    void OnMapEnd() override
    {
        const auto &items = open_.back()->items;
        for (size_t i = 0; i < items.size(); i += 2) {
            YAML::Mark at;
            at.line = items[i]->line;
            if (items[i]->kind != Kind::scalar) {
                throw YAML::ParserException(at, "map keys must be plain texts");
            }
            for (size_t j = 0; j < i; j += 2) {
                if (items[j]->scalar == items[i]->scalar) {
                    throw YAML::ParserException(at, "duplicate key '" + items[i]->scalar + "'");
                }
            }
        }
        open_.pop_back();
    }

    std::deque<Data> nodes_;
    std::vector<Data *> open_;
};

} // namespace kavu::emulator::yaml

#endif // KAVU_ELEMENT_YAML_TREE_HPP
