// The topology tree from YAML (libyaml's events) and from JSON: simdjson's on-demand parser, or
// nlohmann-json's event parser in programs linked without simdjson (KAVU_TREE_JSON_SIMDJSON
// unset: the statically linked kavu-pathtrace, as Debian ships no archive of simdjson).
//
// libyaml rather than libfyaml: on the generated fat tree of k = 90 (34 MB, 1.17 million
// events) libyaml delivers every event in about 0.7 s and libfyaml in about 0.85 s, and
// libyaml's event records are plain structs that need no more than one call to free.
#include "topology_tree.hpp"

#if KAVU_TREE_JSON_SIMDJSON
#include <simdjson.h>
#endif
#include <yaml.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "huge_pages.hpp"

namespace kavu::emulator::tree {

std::string_view Node::Scalar() const
{
    if (!IsScalar()) {
        return {};
    }
    return doc_->text_of(*data_);
}

Node Node::operator[](std::string_view key) const
{
    if (IsMap()) {
        for (size_t i = 0; i + 1 < data_->count; i += 2) {
            const Node k = child(i);
            if (k.IsScalar() && k.Scalar() == key) {
                return child(i + 1);
            }
        }
    }
    return Node();
}

Node Node::child(size_t i) const
{
    return Node(doc_, &doc_->nodes_[doc_->children_[data_->first + i]]);
}

Node::iterator Node::begin() const
{
    return iterator(*this, 0);
}

Node::iterator Node::end() const
{
    return iterator(*this, IsSequence() || IsMap() ? data_->count : 0);
}

// Builds a Document from events: start and end of containers, scalars, nulls.
class Builder {
  public:
    // Room for a text of size bytes: a value takes at least a few bytes of it, so these
    // rarely grow (what is reserved but never written costs no memory). Not in huge pages:
    // YAML's parse grows the tree amid libyaml's many small allocations over most of a
    // second, and with huge pages the fat tree of k = 90 took 1.4 to 1.7 s against 0.85 to
    // 0.95 s without; JSON gained nothing measurable from them here.
    explicit Builder(size_t size)
    {
        doc_.nodes_.reserve(size / 8 + 16);
        doc_.children_.reserve(size / 8 + 16);
        pending_.reserve(1024);
    }
    // A scalar whose text is copied into the document.
    void scalar(int line, std::string_view text)
    {
        if (doc_.text_.size() + text.size() > std::numeric_limits<uint32_t>::max()) {
            throw SyntaxError(line, "the file is too large");
        }
        scalar_at(line, doc_.text_.size(), text.size());
        doc_.text_.append(text);
    }
    // A scalar whose text already is in the document's text, at offset.
    void scalar_at(int line, size_t offset, size_t size, bool copied = false)
    {
        if (offset + size > std::numeric_limits<uint32_t>::max()) {
            throw SyntaxError(line, "the file is too large");
        }
        const uint32_t at = add(Kind::scalar, line);
        doc_.nodes_[at].copied = copied;
        doc_.nodes_[at].first = static_cast<uint32_t>(offset);
        doc_.nodes_[at].count = static_cast<uint32_t>(size);
    }
    // A scalar whose text is kept apart from the document's text (which must not move).
    void scalar_copy(int line, std::string_view text)
    {
        scalar_at(line, doc_.copies_.size(), text.size(), true);
        doc_.copies_.append(text);
    }
    std::string &text() { return doc_.text_; }
    // The document's text is text, where it lies.
    void refer_to(std::string_view text) { doc_.outside_ = text; }
    void null(int line) { add(Kind::null, line); }
    void start(Kind kind, int line)
    {
        const uint32_t at = add(kind, line);
        open_.push_back({at, pending_.size()});
    }
    void end()
    {
        const Open o = open_.back();
        open_.pop_back();
        Data &d = doc_.nodes_[o.node];
        d.first = static_cast<uint32_t>(doc_.children_.size());
        d.count = static_cast<uint32_t>(pending_.size() - o.pending);
        doc_.children_.insert(doc_.children_.end(), pending_.begin() + static_cast<long>(o.pending),
                              pending_.end());
        pending_.resize(o.pending);
        if (d.kind == Kind::map) {
            check_keys(d);
        }
    }
    Document take() { return std::move(doc_); }

  private:
    struct Open {
        uint32_t node;
        size_t pending;  // where its children start in pending_
    };

    uint32_t add(Kind kind, int line)
    {
        if (doc_.nodes_.size() >= std::numeric_limits<uint32_t>::max()) {
            throw SyntaxError(line, "the file is too large");
        }
        const auto at = static_cast<uint32_t>(doc_.nodes_.size());
        doc_.nodes_.push_back(Data{kind, false, line, 0, 0});
        if (!open_.empty()) {
            pending_.push_back(at);
        }
        return at;
    }

    std::string_view key(const Data &map, uint32_t i) const
    {
        return doc_.text_of(doc_.nodes_[doc_.children_[map.first + i]]);
    }

    // Keys must be texts, each once. Past a few keys, a sorted copy finds a repeat in
    // n log n, so that a map with very many keys costs no quadratic time.
    void check_keys(const Data &map) const
    {
        for (uint32_t i = 0; i < map.count; i += 2) {
            const Data &k = doc_.nodes_[doc_.children_[map.first + i]];
            if (k.kind != Kind::scalar) {
                throw SyntaxError(k.line, "map keys must be plain texts");
            }
        }
        uint32_t repeat = map.count;  // the first key that an earlier one repeats
        if (map.count <= 32) {
            for (uint32_t i = 2; i < map.count && repeat == map.count; i += 2) {
                for (uint32_t j = 0; j < i; j += 2) {
                    if (key(map, i) == key(map, j)) {
                        repeat = i;
                        break;
                    }
                }
            }
        } else {
            std::vector<uint32_t> order;
            for (uint32_t i = 0; i < map.count; i += 2) {
                order.push_back(i);
            }
            std::stable_sort(order.begin(), order.end(),
                             [&](uint32_t a, uint32_t b) { return key(map, a) < key(map, b); });
            for (size_t i = 1; i < order.size(); ++i) {
                if (key(map, order[i]) == key(map, order[i - 1])) {
                    repeat = std::min(repeat, order[i]);
                }
            }
        }
        if (repeat != map.count) {
            const Data &k = doc_.nodes_[doc_.children_[map.first + repeat]];
            throw SyntaxError(k.line, "duplicate key '" + std::string(key(map, repeat)) + "'");
        }
    }

    Document doc_;
    std::vector<uint32_t> pending_;  // children of the open containers, innermost last
    std::vector<Open> open_;
};

namespace {

int line_of(const yaml_mark_t &mark)
{
    return static_cast<int>(std::min<size_t>(mark.line, 1 << 30)) + 1;
}

bool plain_null(const yaml_event_t &e)
{
    if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE || e.data.scalar.tag != nullptr) {
        return false;
    }
    const std::string_view v(reinterpret_cast<const char *>(e.data.scalar.value), e.data.scalar.length);
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

}  // namespace

Document Document::from_yaml(const std::string &text)
{
    struct Parser {
        yaml_parser_t p;
        Parser() { yaml_parser_initialize(&p); }
        ~Parser() { yaml_parser_delete(&p); }
    } parser;
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
    Builder b(text.size());
    b.text().reserve(text.size());
    for (;;) {
        struct Event {
            yaml_event_t e{};
            ~Event() { yaml_event_delete(&e); }
        } event;
        if (yaml_parser_parse(&parser.p, &event.e) == 0) {
            std::string problem = parser.p.problem != nullptr ? parser.p.problem : "malformed YAML";
            if (parser.p.context != nullptr) {
                problem += std::string(" (") + parser.p.context + ")";
            }
            // The reader's problems (bytes that are not UTF-8) carry an offset, not a mark.
            const int at = parser.p.error == YAML_READER_ERROR
                               ? 1 + static_cast<int>(
                                         std::count(text.begin(),
                                                    text.begin() + static_cast<long>(std::min(
                                                                       parser.p.problem_offset, text.size())),
                                                    '\n'))
                               : line_of(parser.p.problem_mark);
            throw SyntaxError(at, problem);
        }
        const yaml_event_t &e = event.e;
        const int line = line_of(e.start_mark);
        switch (e.type) {
            case YAML_SCALAR_EVENT:
                if (plain_null(e)) {
                    b.null(line);
                } else {
                    b.scalar(line, std::string_view(reinterpret_cast<const char *>(e.data.scalar.value),
                                                    e.data.scalar.length));
                }
                break;
            case YAML_ALIAS_EVENT:
                throw SyntaxError(line, "aliases are not supported in a topology file");
            case YAML_SEQUENCE_START_EVENT:
                b.start(Kind::sequence, line);
                break;
            case YAML_MAPPING_START_EVENT:
                b.start(Kind::map, line);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                b.end();
                break;
            case YAML_DOCUMENT_END_EVENT:
            case YAML_STREAM_END_EVENT:
                return b.take();  // the first document only
            default:
                break;
        }
    }
}

namespace {

// The syntax error that nlohmann-json found, at the line of its byte.
[[noreturn]] void throw_json_syntax_error(const std::string &text, const nlohmann::json::parse_error &e)
{
    const size_t at = std::min<size_t>(e.byte, text.size());
    const int line =
        1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    const std::string what = e.what();
    const size_t syntax = what.find("syntax error");
    throw SyntaxError(line, "malformed JSON: " + (syntax != std::string::npos ? what.substr(syntax) : what));
}

bool json_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How far nlohmann-json's parser has read: the iterator it reads the text through counts the
// bytes and the lines it passes.
struct Cursor {
    const char *begin = nullptr;
    size_t at = 0;  // bytes read
    int line = 1;   // the line of the next byte
};

class CountingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    CountingIterator(const char *p, Cursor *cursor) : p_(p), cursor_(cursor) {}
    reference operator*() const { return *p_; }
    CountingIterator &operator++()
    {
        cursor_->line += *p_ == '\n' ? 1 : 0;
        ++p_;
        cursor_->at = static_cast<size_t>(p_ - cursor_->begin);
        return *this;
    }
    CountingIterator operator++(int)
    {
        CountingIterator was = *this;
        ++*this;
        return was;
    }
    bool operator==(const CountingIterator &other) const { return p_ == other.p_; }
    bool operator!=(const CountingIterator &other) const { return p_ != other.p_; }

  private:
    const char *p_;
    Cursor *cursor_;
};

// nlohmann-json's events into the tree. Each event comes once its token is read, which puts
// the cursor on the token's line: a text holds no line break, and a number is known only once
// the byte after it is read, which is then taken back.
struct SaxReader : nlohmann::json_sax<nlohmann::json> {
    const std::string &text;
    Builder &b;
    Cursor &cursor;
    size_t end = 0;  // where the last value read ends

    SaxReader(const std::string &t, Builder &builder, Cursor &c) : text(t), b(builder), cursor(c) {}

    void after_token() { end = cursor.at; }
    // The number just read: its text, which the loader reads as in YAML.
    bool number()
    {
        const auto number_byte = [](char c) {
            return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
        };
        size_t last = cursor.at;
        int line = cursor.line;
        if (last > 0 && !number_byte(text[last - 1])) {
            --last;  // the byte read after the number
            line -= text[last] == '\n' ? 1 : 0;
        }
        size_t first = last;
        while (first > 0 && number_byte(text[first - 1])) {
            --first;
        }
        b.scalar_copy(line, std::string_view(text).substr(first, last - first));
        end = last;
        return true;
    }
    bool null() override
    {
        b.null(cursor.line);
        after_token();
        return true;
    }
    bool boolean(bool value) override
    {
        b.scalar_copy(cursor.line, value ? "true" : "false");
        after_token();
        return true;
    }
    bool number_integer(number_integer_t) override { return number(); }
    bool number_unsigned(number_unsigned_t) override { return number(); }
    bool number_float(number_float_t, const string_t &) override { return number(); }
    bool string(string_t &value) override
    {
        b.scalar_copy(cursor.line, value);
        after_token();
        return true;
    }
    bool binary(binary_t &) override { return false; }  // not in a JSON text
    bool start_object(std::size_t) override
    {
        b.start(Kind::map, cursor.line);
        return true;
    }
    bool key(string_t &value) override { return string(value); }
    bool end_object() override
    {
        b.end();
        after_token();
        return true;
    }
    bool start_array(std::size_t) override
    {
        b.start(Kind::sequence, cursor.line);
        return true;
    }
    bool end_array() override
    {
        b.end();
        after_token();
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) override
    {
        if (const auto *syntax = dynamic_cast<const nlohmann::json::parse_error *>(&e)) {
            throw_json_syntax_error(text, *syntax);
        }
        throw SyntaxError(cursor.line, std::string("malformed JSON: ") + e.what());
    }
};

}  // namespace

Document Document::from_json_events(const std::string &text)
{
    Builder b(text.size());
    if (std::all_of(text.begin(), text.end(), json_blank)) {
        return b.take();
    }
    Cursor cursor{text.data()};
    SaxReader reader(text, b, cursor);
    // Not strict: the parse ends with the first value, and what follows it is checked here,
    // with the message the simdjson reader gives.
    nlohmann::json::sax_parse(CountingIterator(text.data(), &cursor),
                              CountingIterator(text.data() + text.size(), &cursor), &reader,
                              nlohmann::json::input_format_t::json, false);
    const auto rest = std::find_if_not(text.begin() + static_cast<long>(reader.end), text.end(), json_blank);
    if (rest != text.end()) {
        const int line = 1 + static_cast<int>(std::count(text.begin(), rest, '\n'));
        throw SyntaxError(line, "malformed JSON: text after the end of the document");
    }
    Document document = b.take();
    if (!document.nodes_.empty() && document.nodes_.front().kind != Kind::map &&
        document.nodes_.front().kind != Kind::sequence) {
        document.nodes_.front().line = 1;  // a scalar document, as the simdjson reader marks it
    }
    return document;
}

#if KAVU_TREE_JSON_SIMDJSON

namespace {

namespace od = simdjson::ondemand;

// Lines of positions in the text, counted forward from the last position asked for.
class Lines {
  public:
    explicit Lines(std::string_view text) : text_(text) {}
    int at(const char *where)
    {
        const size_t offset = std::min<size_t>(static_cast<size_t>(where - text_.data()), text_.size());
        if (offset < offset_) {
            offset_ = 0;
            line_ = 1;
        }
        line_ += static_cast<int>(std::count(text_.data() + offset_, text_.data() + offset, '\n'));
        offset_ = offset;
        return line_;
    }

  private:
    std::string_view text_;
    size_t offset_ = 0;
    int line_ = 1;
};

// The document's text is the JSON text itself (with simdjson's padding after it): a string
// without escapes is a range of it, and only strings with escapes are copied, unescaped.
struct JsonReader {
    const std::string &text;
    std::string_view input;  // the document's copy of text, which simdjson reads
    Builder &b;
    Lines &lines;
    int last_line = 1;

    // simdjson finds some faults before it can say where; nlohmann-json, asked again only
    // then, names the place of a syntax error.
    [[noreturn]] void fail(simdjson::error_code error) const
    {
        try {
            const auto parsed = nlohmann::json::parse(text);
            (void)parsed;
        } catch (const nlohmann::json::parse_error &e) {
            throw_json_syntax_error(text, e);
        } catch (const nlohmann::json::exception &) {
        }
        throw SyntaxError(last_line, std::string("malformed JSON: ") + simdjson::error_message(error));
    }
    template <class T>
    T get(simdjson::simdjson_result<T> &&result)
    {
        T value;
        if (const auto error = std::move(result).get(value); error != simdjson::SUCCESS) {
            fail(error);
        }
        return value;
    }
    int line_at(const char *where) { return last_line = lines.at(where); }

    // The string whose text starts at body (after its opening quote), when it holds no escape:
    // simdjson has checked the text, so its first quote ends it.
    bool plain_string(const char *body, int line)
    {
        const size_t at = static_cast<size_t>(body - input.data());
        const size_t quote = input.find('"', at);
        if (quote == std::string_view::npos ||
            input.substr(at, quote - at).find('\\') != std::string_view::npos) {
            return false;
        }
        b.scalar_at(line, at, quote - at);
        return true;
    }

    void value(od::value v)
    {
        const std::string_view token = v.raw_json_token();
        const int line = line_at(token.data());
        switch (get(v.type())) {
            case od::json_type::object:
                b.start(Kind::map, line);
                for (auto field : get(v.get_object())) {
                    od::field f = get(std::move(field));
                    const char *key = f.key().raw();
                    line_at(key);
                    if (!plain_string(key, last_line)) {
                        b.scalar_copy(last_line, get(f.unescaped_key()));
                    }
                    value(f.value());
                }
                b.end();
                break;
            case od::json_type::array:
                b.start(Kind::sequence, line);
                for (auto element : get(v.get_array())) {
                    value(get(std::move(element)));
                }
                b.end();
                break;
            case od::json_type::string:
                if (!plain_string(token.data() + 1, line)) {
                    b.scalar_copy(line, get(v.get_string()));
                }
                break;
            case od::json_type::null:
                b.null(line);
                break;
            case od::json_type::number:
            case od::json_type::boolean: {
                // Numbers keep their text, read by the loader as in YAML; the token may carry the
                // blanks after it.
                std::string_view t = token;
                while (!t.empty() &&
                       (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
                    t.remove_suffix(1);
                }
                if (get(v.type()) == od::json_type::boolean) {
                    (void)get(v.get_bool());  // refuses "trueish" and the like
                } else {
                    (void)get(v.get_double());
                }
                b.scalar_at(line, static_cast<size_t>(t.data() - input.data()), t.size());
                break;
            }
        }
    }
};

}  // namespace

Document Document::from_json(const std::string &text)
{
    Builder b(text.size());
    if (std::all_of(text.begin(), text.end(), json_blank)) {
        return b.take();
    }
    std::string_view input = text;
    size_t room = text.capacity();
    if (room < text.size() + simdjson::SIMDJSON_PADDING) {
        std::string &copy = b.text();
        reserve_huge(copy, text.size() + simdjson::SIMDJSON_PADDING);
        copy.assign(text);
        input = copy;
        room = copy.capacity();
    } else {
        b.refer_to(input);
    }
    const simdjson::padded_string_view padded(input.data(), input.size(), room);
    od::parser parser;
    Lines lines(input);
    JsonReader reader{text, input, b, lines};
    od::document doc = reader.get(parser.iterate(padded));
    const od::json_type type = reader.get(doc.type());
    if (type == od::json_type::object || type == od::json_type::array) {
        reader.value(reader.get(doc.get_value()));
    } else {
        // A scalar document: the loader refuses it as no map. Reading its token does not move
        // the document on, so what follows it is looked at here.
        const std::string_view token = reader.get(doc.raw_json_token());
        const size_t after = static_cast<size_t>(token.data() - input.data()) + token.size();
        b.scalar_at(1, static_cast<size_t>(token.data() - input.data()), token.size());
        const auto rest = std::find_if_not(input.begin() + static_cast<long>(after), input.end(), json_blank);
        if (rest != input.end()) {
            throw SyntaxError(reader.line_at(&*rest), "malformed JSON: text after the end of the document");
        }
        return b.take();
    }
    if (const char *where = nullptr; doc.current_location().get(where) == simdjson::SUCCESS) {
        throw SyntaxError(reader.line_at(where), "malformed JSON: text after the end of the document");
    }
    return b.take();
}

#else

Document Document::from_json(const std::string &text)
{
    return from_json_events(text);
}

#endif

}  // namespace kavu::emulator::tree
