// One-pass decoding of a TraceResponse's wire bytes into the answer's records.
//
// The reader walks the protobuf wire format (varints, fixed 32/64-bit values, length-delimited
// fields, groups) as protobuf's own parser does: fields in any order, the last value of a
// scalar wins, a repeated sub-message merges into the first, a field whose wire type is not
// its declared one and a field number the proto does not know are skipped as unknown fields,
// strings must be UTF-8. It writes each record as it reads its message, on the thread's
// arena. The refusals are those of the table conversion, with the same precedence: bytes that
// do not parse, then an empty answer, then the first missing piece, then the first value that
// does not fit its record (or a text with a zero byte).
#include "answer_decoder.hpp"

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "alloc_private.hpp"
#include "kavu_alloc.h"
#include "kavu_common/ipv4_text.hpp"
#include "kavu_ipc.h"
#include "wire_codecs.hpp"

namespace kavu::core {

namespace {

constexpr size_t kArenaHeader = (3 * sizeof(void *) + AnswerArena::kAlign - 1) & ~(AnswerArena::kAlign - 1);

}  // namespace

void AnswerArena::release()
{
    reset();
    kavu_free(kept_);
    kept_ = nullptr;
}

void AnswerArena::reset()
{
    // The largest block as allocated (a kept block in use may be larger than its span).
    Block *largest = blocks_;
    for (Block *b = blocks_; b != nullptr; b = b->next) {
        if (b->size > largest->size) {
            largest = b;
        }
    }
    if (largest != nullptr && largest->size <= kKeptMost &&
        (kept_ == nullptr || largest->size > kept_->size)) {
        Block **link = &blocks_;
        while (*link != largest) {
            link = &(*link)->next;
        }
        *link = largest->next;
        largest->next = nullptr;
        kavu_free(kept_);
        kept_ = largest;
    }
    while (blocks_ != nullptr) {
        Block *next = blocks_->next;
        kavu_free(blocks_);
        blocks_ = next;
    }
    at_ = end_ = nullptr;
}

bool AnswerArena::open_block(size_t size)
{
    constexpr size_t kLeast = 1024;
    // The span a fresh block would have: the hint first, then twice the last. A kept block
    // serves as the first block when it is at least that large, and the arena uses that span
    // of it alone, so that an answer needs the same blocks (and allocation attempts) whether
    // or not the thread kept one.
    size_t span = blocks_ != nullptr ? 2 * blocks_->span : (hint_ > kLeast ? hint_ : kLeast);
    if (span < size + kArenaHeader) {
        span = size + kArenaHeader;
    }
    Block *block = nullptr;
    if (blocks_ == nullptr && kept_ != nullptr && kept_->size >= span) {
        if (allocation_attempt_fails()) {
            return false;
        }
        block = std::exchange(kept_, nullptr);
    } else {
        block = static_cast<Block *>(kavu_malloc(span));
        if (block == nullptr) {
            return false;
        }
        block->size = span;
    }
    block->span = span;
    block->next = blocks_;
    blocks_ = block;
    at_ = reinterpret_cast<char *>(block) + kArenaHeader;
    end_ = reinterpret_cast<char *>(block) + span;
    return true;
}

char *AnswerArena::take_text(const uint8_t *bytes, size_t n)
{
    auto *copy = static_cast<char *>(carve(n + 1));
    if (copy != nullptr) {
        std::memcpy(copy, bytes, n);
        copy[n] = '\0';
    }
    return copy;
}

namespace {

using codec::Bits;
using codec::Flag;
using codec::Numbered;
using codec::Port;
using codec::Same;
using codec::Shifted;

// About what the records of an answer take per byte of its wire form (hops with a
// measurement, addresses and names).
constexpr size_t kRecordBytesPerWireByte = 6;

// Protobuf's limit of nested messages and groups.
constexpr int kDepthLimit = 100;

enum WireType : uint32_t {
    kVarint = 0,
    kFixed64 = 1,
    kLength = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5
};

// Where a field lies: for error texts, a chain of names ("answer", "hops", "[2]", "echo", ...);
// for the precedence of refusals, the field's place in the records (the position of each
// link in its record: its presence bit, or the list position).
struct Path {
    const Path *parent;
    const char *name;  // null for a list position, "" for a link that error texts leave out
    long index;
    uint32_t order;
};

void append_path(std::string &out, const Path *at)
{
    if (at == nullptr) {
        return;
    }
    append_path(out, at->parent);
    if (at->name != nullptr && at->name[0] == '\0') {
        return;
    }
    if (at->name == nullptr) {
        out += '[' + std::to_string(at->index) + ']';
    } else {
        if (at->parent != nullptr) {
            out += '.';
        }
        out += at->name;
    }
}

// Strict UTF-8 as protobuf checks strings: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool valid_utf8(const uint8_t *s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t min;
        uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            len = 2, min = 0x80, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3, min = 0x800, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) {
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

// True when the n bytes at s are all ASCII; *zero then says whether one of them is zero.
// Reads whole words (the last ones overlapping the ones before), never past the n bytes.
bool ascii_text(const uint8_t *s, size_t n, bool *zero)
{
    constexpr uint64_t kHigh = 0x8080808080808080u;
    constexpr uint64_t kOnes = 0x0101010101010101u;
    uint64_t high = 0;
    uint64_t zeros = 0;
    auto word = [&](uint64_t w) {
        high |= w;
        zeros |= (w - kOnes) & ~w;  // the high bit of a byte that is zero (or past ASCII)
    };
    if (n >= 8) {
        uint64_t w = 0;
        for (size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&w, s + i, sizeof w);
            word(w);
        }
        std::memcpy(&w, s + n - 8, sizeof w);
        word(w);
    } else if (n >= 4) {
        uint32_t lo = 0;
        uint32_t hi = 0;
        std::memcpy(&lo, s, sizeof lo);
        std::memcpy(&hi, s + n - 4, sizeof hi);
        word(uint64_t{hi} << 32 | lo);
    } else if (n != 0) {
        // s[0], s[n / 2] and s[n - 1] cover every byte; the other five bytes are 1.
        word(uint64_t{s[0]} | uint64_t{s[n / 2]} << 8 | uint64_t{s[n - 1]} << 16 | 0x0101010101000000u);
    }
    if ((high & kHigh) != 0) {
        return false;
    }
    *zero = (zeros & kHigh) != 0;
    return true;
}

// The bytes of one message or field. Passed and returned by value, so that the loops over
// the fields keep their cursor in registers, not in memory that every call could change.
struct Reader {
    const uint8_t *p;
    const uint8_t *end;

    bool done() const { return p == end; }
};

// A varint's value and the cursor past it; p is null when the bytes are no varint.
struct Varint {
    const uint8_t *p;
    uint64_t value;
};

// A varint of at most max_bytes bytes from p (bits past the 64th are dropped, as protobuf
// does): the longer forms, off the path of the one-byte ones.
[[gnu::noinline]] Varint long_varint(const uint8_t *p, const uint8_t *end, int max_bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
        if (p == end) {
            return {nullptr, 0};
        }
        const uint8_t byte = *p++;
        v |= uint64_t{byte & 0x7fu} << (7 * i);
        if ((byte & 0x80) == 0) {
            return {p, v};
        }
    }
    return {nullptr, 0};
}

// Most keys, lengths and numbers take one byte.
inline Varint varint(const uint8_t *p, const uint8_t *end, int max_bytes = 10)
{
    if (p != end && *p < 0x80) [[likely]] {
        return {p + 1, *p};
    }
    return long_varint(p, end, max_bytes);
}

bool valid_key(uint32_t field, uint32_t type)
{
    return field != 0 && type <= kFixed32;
}

// The bytes of a length-delimited field whose length starts at p; false when they do not
// parse. *p ends past them.
inline bool piece(const uint8_t **p, const uint8_t *end, Reader *out)
{
    const Varint len = varint(*p, end, 5);
    if (len.p == nullptr || len.value > 0x7fffffffu || len.value > static_cast<uint64_t>(end - len.p)) {
        return false;
    }
    *out = {len.p, len.p + len.value};
    *p = out->end;
    return true;
}

// Skips the value of an unknown field of a wire type that no known field has (fixed 32 and
// 64 bits, a whole group for a group's start) at *p; false when it does not parse.
[[gnu::noinline]] bool skip(const uint8_t **at, const uint8_t *end, uint32_t field, uint32_t type, int depth)
{
    const uint8_t *p = *at;
    switch (type) {
        case kFixed64:
        case kFixed32: {
            const size_t n = type == kFixed64 ? 8 : 4;
            if (static_cast<size_t>(end - p) < n) {
                return false;
            }
            *at = p + n;
            return true;
        }
        case kStartGroup: {
            if (depth >= kDepthLimit) {
                return false;
            }
            for (;;) {
                const Varint k = varint(p, end, 5);
                if (k.p == nullptr) {
                    return false;
                }
                p = k.p;
                const auto tag = static_cast<uint32_t>(k.value);
                const uint32_t f = tag >> 3;
                const uint32_t t = tag & 7;
                if (!valid_key(f, t)) {
                    return false;
                }
                if (t == kEndGroup) {
                    *at = p;
                    return f == field;
                }
                if (t == kVarint) {
                    const Varint ignored = varint(p, end);
                    if (ignored.p == nullptr) {
                        return false;
                    }
                    p = ignored.p;
                } else if (t == kLength) {
                    Reader ignored{};
                    if (!piece(&p, end, &ignored)) {
                        return false;
                    }
                } else if (!skip(&p, end, f, t, depth + 1)) {
                    return false;
                }
            }
        }
        default:  // an end of group with no start
            return false;
    }
}

void set_bit(uint8_t *flags, unsigned bit)
{
    flags[bit / 8] = static_cast<uint8_t>(flags[bit / 8] | (1u << (bit % 8)));
}
void clear_bit(uint8_t *flags, unsigned bit)
{
    flags[bit / 8] = static_cast<uint8_t>(flags[bit / 8] & ~(1u << (bit % 8)));
}

// The state of one decoding: the arena, and the first refusal of each kind.
class Decoder {
  public:
    Decoder(AnswerArena *arena, int requested_profile) : arena_(arena), requested_(requested_profile) {}

    bool graph(Reader r, PathTraceGraphIDL_ *g, const Path *at);
    kavu_status_t finish(PathTraceGraphIDL_ *g, ConvertError *error);
    bool out_of_memory() const { return out_of_memory_; }

  private:
    template <typename S>
    S *make()
    {
        auto *record = static_cast<S *>(arena_->take(sizeof(S)));
        out_of_memory_ = out_of_memory_ || record == nullptr;
        return record;
    }
    // A field's value that does not fit its record (or text that is refused). Protobuf keeps
    // the last value of a field, so a later value of the same field replaces the refusal;
    // flags and bit name the field.
    [[gnu::cold, gnu::noinline]] void refuse(const uint8_t *flags, unsigned bit, const Path *at,
                                             const char *name, const char *what)
    {
        accept(flags, bit);
        const Path here{at, name, -1, bit};
        Pending pending{flags, bit, measurement_, {}, {}};
        append_path(pending.text, &here);
        pending.text += what;
        for (const Path *link = &here; link != nullptr; link = link->parent) {
            pending.place.insert(pending.place.begin(), link->order);
        }
        pending_.push_back(std::move(pending));
        any_pending_ = true;
    }
    // A field's value that fits: it replaces a refusal of the field's earlier value. Mostly
    // nothing was refused, which one flag of the decoder says.
    void accept(const uint8_t *flags, unsigned bit)
    {
        if (any_pending_) [[unlikely]] {
            forget(flags, bit);
        }
    }
    [[gnu::cold, gnu::noinline]] void forget(const uint8_t *flags, unsigned bit)
    {
        std::erase_if(pending_, [&](const Pending &p) { return p.flags == flags && p.bit == bit; });
    }
    // Keeps the first missing piece: the text is the field's path, then what, name and after.
    [[gnu::cold, gnu::noinline]] void missing(const Path *at, const char *what, const char *name = "",
                                              const char *after = "")
    {
        if (missing_.status != KAVU_OK) {
            return;
        }
        missing_.status = KAVU_ERR_INCONSISTENCY;
        append_path(missing_.text, at);
        missing_.text.append(what).append(name).append(after);
    }
    // The refusal of a value that does not fit its record field of type T.
    template <typename T, typename W>
    [[gnu::cold, gnu::noinline]] void refuse_value(const uint8_t *flags, unsigned bit, const Path *at,
                                                   const char *name, W value)
    {
        refuse(flags, bit, at, name, codec::does_not_fit<T>(value).c_str());
    }

    // A varint number of wire type W into record field T with codec C.
    template <typename C, typename W, typename T>
    void number(uint64_t raw, T *field, uint8_t *flags, unsigned bit, const Path *at, const char *name)
    {
        const W value = static_cast<W>(raw);
        if (!C::template decode<T, W>(value, field)) {
            refuse_value<T>(flags, bit, at, name, value);
            return;
        }
        accept(flags, bit);
        set_bit(flags, bit);
    }
    // An enumeration (0 is absent) into record field T; returns the wire value.
    template <typename C, typename T>
    int enumeration(uint64_t raw, T *field, uint8_t *flags, unsigned bit, const Path *at, const char *name)
    {
        const int value = static_cast<int32_t>(static_cast<uint32_t>(raw));
        *field = 0;
        clear_bit(flags, bit);
        accept(flags, bit);
        if (value != 0) {
            if (C::decode(value, field)) {
                set_bit(flags, bit);
            } else {
                refuse_value<T>(flags, bit, at, name, value);
            }
        }
        return value;
    }
    // A string's bytes copied onto the arena with a terminating zero byte. False when they do
    // not parse, are no UTF-8, or memory ran out; *copy stays null when they hold a zero byte
    // (refused with the text zero_byte).
    bool string_copy(Reader s, uint8_t *flags, unsigned bit, const Path *at, const char *name,
                     const char *zero_byte, char **copy, size_t *n);
    // A string's bytes as terminated text; false when they are no UTF-8.
    bool text(Reader s, char **field, uint8_t *flags, unsigned bit, const Path *at, const char *name);
    bool byte_text(Reader s, list_byte_ *field, uint8_t *flags, unsigned bit, const Path *at,
                   const char *name);

    template <typename S>
    bool sub(Reader s, S **field, uint8_t *flags, unsigned bit, const Path *at, const char *name, int depth);
    // A measurement of a hop: a sub-record whose refusals go with it should another replace it.
    template <typename S>
    bool measure(Reader s, S **field, uint8_t *flags, unsigned bit, const Path *at, const char *name)
    {
        if (*field == nullptr && (*field = make<S>()) == nullptr) {
            return false;
        }
        measurement_ = *field;
        const bool sound = sub(s, field, flags, bit, at, name, 2);
        measurement_ = nullptr;
        return sound;
    }

    // The performance monitor's source and destination of an earlier hop, as bytes and record.
    struct Repeated {
        const uint8_t *bytes = nullptr;
        size_t size = 0;
        const NetworkAddressIDL_ *record = nullptr;
    };
    bool message(Reader r, NetworkAddressIDL_ *a, const Path *at, int depth);
    // An address of the performance monitor: the monitored flow's ends, mostly the same bytes
    // at every hop. Bytes equal to those that last made a record (then alone in its field,
    // with nothing refused) give a copy of that record, its byte list shared (answer records
    // are never changed in place but for a repeated field's merge, which makes a new list):
    // no second reading of the same text.
    bool monitored(Reader s, NetworkAddressIDL *field, uint8_t *flags, unsigned bit, const Path *at,
                   const char *name, int depth, Repeated &last);
    bool message(Reader r, PathTraceEchoProfileIDL_ *e, const Path *at, int depth);
    bool message(Reader r, PathTraceCPUProfileIDL_ *c, const Path *at, int depth);
    bool message(Reader r, PathTraceMemProfileIDL_ *m, const Path *at, int depth);
    bool message(Reader r, PathTraceIntfProfileIDL_ *i, const Path *at, int depth);
    bool message(Reader r, PathTracePerfMonProfileIDL_ *pm, const Path *at, int depth);
    bool hop(Reader r, PathTraceNodeIDL_ *n, const Path *at, bool *silent);
    // Another member of a hop's measurement oneof replaces the one read so far.
    [[gnu::cold, gnu::noinline]] void drop_measurement(PathTraceProfilesIDL_ *p, uint32_t field);
    bool profiles(PathTraceNodeIDL_ *n);
    // Appends a hop (null for a silent one) to the answer's list, which grows on the arena.
    bool add_hop(PathTraceNodeIDL hop)
    {
        if (hop_count_ == hop_room_) {
            const uint32_t room = hop_room_ != 0 ? 2 * hop_room_ : 32;
            auto *grown = static_cast<PathTraceNodeIDL *>(arena_->take(room * sizeof(PathTraceNodeIDL)));
            if (grown == nullptr) {
                out_of_memory_ = true;
                return false;
            }
            if (hop_count_ != 0) {
                std::memcpy(grown, hops_, hop_count_ * sizeof(PathTraceNodeIDL));
            }
            hops_ = grown;  // the smaller list stays unused on the arena
            hop_room_ = room;
        }
        hops_[hop_count_++] = hop;
        return true;
    }
    bool add_unmeasured(PathTraceProfilesIDL_ *p);

    // A refused value, until a later value of its field replaces it.
    struct Pending {
        const uint8_t *flags;
        unsigned bit;
        const void *measurement;  // the hop's measurement record it lies in, if any
        std::string text;
        std::vector<uint32_t> place;  // the first in the records' order is the one reported
    };

    AnswerArena *arena_;
    const int requested_;
    bool out_of_memory_ = false;
    std::vector<Pending> pending_;
    bool any_pending_ = false;           // once a refusal was kept; pending_ may be empty again
    const void *measurement_ = nullptr;  // the measurement record being read
    Repeated monitored_[2];
    ConvertError missing_;
    bool empty_ = true;
    PathTraceNodeIDL *hops_ = nullptr;  // on the arena
    uint32_t hop_count_ = 0;
    uint32_t hop_room_ = 0;
};

bool Decoder::string_copy(Reader s, uint8_t *flags, unsigned bit, const Path *at, const char *name,
                          const char *zero_byte, char **copy, size_t *n)
{
    const size_t len = static_cast<size_t>(s.end - s.p);
    *n = len;
    // Most texts (names, addresses) hold 4 to 16 bytes of ASCII: two words that overlap
    // cover them, checked in registers and stored as they are, with no call.
    if (len >= 4 && len <= 16) [[likely]] {
        constexpr uint64_t kHigh = 0x8080808080808080u;
        constexpr uint64_t kOnes = 0x0101010101010101u;
        uint64_t head = 0;
        uint64_t tail = 0;
        const bool wide = len >= 8;
        if (wide) {
            std::memcpy(&head, s.p, 8);
            std::memcpy(&tail, s.p + len - 8, 8);
        } else {
            uint32_t lo = 0;
            uint32_t hi = 0;
            std::memcpy(&lo, s.p, 4);
            std::memcpy(&hi, s.p + len - 4, 4);
            head = uint64_t{lo} | 0x0101010100000000u;  // the unused half: no zero, no high bit
            tail = uint64_t{hi} | 0x0101010100000000u;
        }
        if (((head | tail) & kHigh) == 0) {
            if ((((head - kOnes) & ~head) | ((tail - kOnes) & ~tail)) & kHigh) {
                refuse(flags, bit, at, name, zero_byte);
                return true;
            }
            accept(flags, bit);
            char *out = arena_->take_bytes(len + 1);
            if (out == nullptr) {
                out_of_memory_ = true;
                return false;
            }
            if (wide) {
                std::memcpy(out, &head, 8);
                std::memcpy(out + len - 8, &tail, 8);
            } else {
                const auto lo = static_cast<uint32_t>(head);
                const auto hi = static_cast<uint32_t>(tail);
                std::memcpy(out, &lo, 4);
                std::memcpy(out + len - 4, &hi, 4);
            }
            out[len] = '\0';
            *copy = out;
            return true;
        }
    }
    // Any other text: a whole text of ASCII is checked for a zero byte a word at a time; one
    // of other characters goes through the UTF-8 check and memchr.
    bool zero = false;
    if (!ascii_text(s.p, len, &zero)) {
        if (!valid_utf8(s.p, len)) {
            return false;
        }
        zero = std::memchr(s.p, 0, len) != nullptr;
    }
    if (zero) {
        refuse(flags, bit, at, name, zero_byte);
        return true;
    }
    accept(flags, bit);
    *copy = static_cast<char *>(arena_->take_text(s.p, len));
    if (*copy == nullptr) {
        out_of_memory_ = true;
        return false;
    }
    return true;
}

bool Decoder::text(Reader s, char **field, uint8_t *flags, unsigned bit, const Path *at, const char *name)
{
    char *copy = nullptr;
    size_t n = 0;
    if (!string_copy(s, flags, bit, at, name, ": text holds a zero byte", &copy, &n)) {
        return false;
    }
    if (copy != nullptr) {
        *field = copy;
        set_bit(flags, bit);
    }
    return true;
}

bool Decoder::byte_text(Reader s, list_byte_ *field, uint8_t *flags, unsigned bit, const Path *at,
                        const char *name)
{
    char *copy = nullptr;
    size_t n = 0;
    if (!string_copy(s, flags, bit, at, name, ": address text holds a zero byte", &copy, &n)) {
        return false;
    }
    if (copy != nullptr) {
        // The list with the address read once, here where its bytes were just copied.
        auto *address = make<kavu_answer_address_t>();
        if (address == nullptr) {
            return false;
        }
        address->list.len__ = static_cast<uint32_t>(n + 1);
        address->list.list__ = reinterpret_cast<int8_t *>(copy);
        address->is_ipv4 = common::read_dotted_ipv4(copy, n, address->ipv4) ? 1 : 0;
        *field = &address->list;
        set_bit(flags, bit);
    }
    return true;
}

template <typename S>
bool Decoder::sub(Reader s, S **field, uint8_t *flags, unsigned bit, const Path *at, const char *name,
                  int depth)
{
    if (depth >= kDepthLimit) {
        return false;
    }
    if (*field == nullptr && (*field = make<S>()) == nullptr) {
        return false;
    }
    set_bit(flags, bit);
    const Path here{at, name, -1, bit};
    return message(s, *field, &here, depth + 1);  // a repeated occurrence merges
}

// Reads the fields of one message: each field of wire type varint or length-delimited goes
// to read(number, type, value, piece) with its value (a varint's) or its bytes (a
// length-delimited field's), and read says whether it was a known field (1), not one (0, an
// unknown field) or a value that does not parse (-1); fields of the other types are unknown
// and skipped. False when the bytes do not parse (or memory ran out).
template <typename Read>
bool fields(Reader r, int depth, bool *unknown, Read read)
{
    const uint8_t *p = r.p;
    const uint8_t *const end = r.end;
    while (p != end) {
        // A key of at most five bytes, kept to 32 bits. A key that is no field's never matches
        // a known field: it is refused on the way to skipping it, off the path of the known ones.
        const Varint k = varint(p, end, 5);
        if (k.p == nullptr) {
            return false;
        }
        p = k.p;
        const auto tag = static_cast<uint32_t>(k.value);
        const uint32_t field = tag >> 3;
        const uint32_t type = tag & 7;
        int known = 0;
        if (type == kVarint) {
            const Varint v = varint(p, end);
            if (v.p == nullptr) {
                return false;
            }
            p = v.p;
            known = read(field, type, v.value, Reader{});
        } else if (type == kLength) {
            Reader s{};
            if (!piece(&p, end, &s)) {
                return false;
            }
            known = read(field, type, uint64_t{0}, s);
        } else if (!skip(&p, end, field, type, depth)) {
            return false;
        }
        if (known < 0) {
            return false;
        }
        if (known == 0) {
            if (!valid_key(field, type)) {
                return false;
            }
            *unknown = true;
        }
    }
    return true;
}

// The key of field number Field with wire type Type.
template <uint32_t Field, uint32_t Type>
struct Key {
    static constexpr uint32_t field = Field;
    static constexpr uint32_t type = Type;
};

// The fields of a message as fields() reads them, with a path ahead for the order in which
// they mostly come (writers serialise fields by number): Keys, the message's fields in that
// order. Each key in turn is compared with the bytes at the cursor as the one or two bytes of
// its shortest form; when they match, the field is read as fields() would read it, with its
// number and type known here, so that read's choice of field folds away and no jump through
// a table is made. A key that matches none of the ones left (another order, a field repeated
// or unknown, a longer form of a key) and everything after it go through fields(). The fields
// are thus read once each, in the order in which they lie, with the same outcome.
template <typename... Keys, typename Read>
bool ordered_fields(Reader r, int depth, bool *unknown, Read read)
{
    const uint8_t *p = r.p;
    const uint8_t *const end = r.end;
    bool sound = true;
    auto next = [&](auto key) __attribute__((always_inline))
    {
        using K = decltype(key);
        constexpr uint32_t tag = K::field << 3 | K::type;
        static_assert(K::type == kVarint || K::type == kLength);
        static_assert(tag < (1u << 14));
        if (!sound) {
            return;
        }
        if constexpr (tag < 0x80) {
            if (p == end || *p != tag) {
                return;
            }
            ++p;
        } else {
            if (end - p < 2 || p[0] != ((tag & 0x7f) | 0x80) || p[1] != (tag >> 7)) {
                return;
            }
            p += 2;
        }
        int known = 0;
        if constexpr (K::type == kVarint) {
            const Varint v = varint(p, end);
            if (v.p == nullptr) {
                sound = false;
                return;
            }
            p = v.p;
            known = read(K::field, K::type, v.value, Reader{});
        } else {
            Reader s{};
            if (!piece(&p, end, &s)) {
                sound = false;
                return;
            }
            known = read(K::field, K::type, uint64_t{0}, s);
        }
        if (known < 0) {
            sound = false;
        } else if (known == 0) {
            *unknown = true;  // a key of a known number and type is valid
        }
    };
    (next(Keys{}), ...);
    return sound && fields(Reader{p, end}, depth, unknown, read);
}

// 1: read and sound, 0: not this field (skip it), -1: does not parse.
int outcome(bool sound)
{
    return sound ? 1 : -1;
}

bool Decoder::message(Reader r, NetworkAddressIDL_ *a, const Path *at, int depth)
{
    bool unknown = false;
    return fields(
        r, depth,
        &unknown, [&](uint32_t field, uint32_t type, uint64_t v, Reader s) __attribute__((always_inline)) {
            if (field == 1 && type == kVarint) {
                enumeration<Numbered>(v, &a->family, a->isset__, 0, at, "family");
                return 1;
            }
            if (field == 2 && type == kLength) {
                return outcome(byte_text(s, &a->addr, a->isset__, 1, at, "address"));
            }
            return 0;
        });
}

// Whether the n bytes at a and b are the same; two overlapping words for 8 to 16 bytes.
bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    if (n < 8 || n > 16) {
        return std::memcmp(a, b, n) == 0;
    }
    uint64_t a0 = 0;
    uint64_t a1 = 0;
    uint64_t b0 = 0;
    uint64_t b1 = 0;
    std::memcpy(&a0, a, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

bool Decoder::monitored(Reader s, NetworkAddressIDL *field, uint8_t *flags, unsigned bit, const Path *at,
                        const char *name, int depth, Repeated &last)
{
    const size_t size = static_cast<size_t>(s.end - s.p);
    const bool first = *field == nullptr;
    if (first && !any_pending_ && last.record != nullptr && size == last.size && depth < kDepthLimit &&
        same_bytes(s.p, last.bytes, size)) {
        auto *copy = make<NetworkAddressIDL_>();
        if (copy == nullptr) {
            return false;
        }
        *copy = *last.record;
        *field = copy;
        set_bit(flags, bit);
        return true;
    }
    if (!sub(s, field, flags, bit, at, name, depth)) {
        return false;
    }
    // A merge into an earlier record, or a refusal, leaves nothing to copy.
    last = first && !any_pending_ ? Repeated{s.p, size, *field} : Repeated{};
    return true;
}

bool Decoder::message(Reader r, PathTraceEchoProfileIDL_ *e, const Path *at, int depth)
{
    bool unknown = false;
    return fields(
        r, depth,
        &unknown, [&](uint32_t field, uint32_t type, uint64_t, Reader s) __attribute__((always_inline)) {
            if (type != kLength) {
                return 0;
            }
            switch (field) {
                case 1:
                    return outcome(
                        sub(s, &e->reachability_addr, e->isset__, 0, at, "reachability_address", depth));
                case 2:
                    return outcome(text(s, &e->ingress_intf_name, e->isset__, 1, at, "ingress_interface"));
                case 3:
                    return outcome(text(s, &e->egress_intf_name, e->isset__, 2, at, "egress_interface"));
                default:
                    return 0;
            }
        });
}

// The fields of a message of numbers alone, varints numbered 1 to last: set(field, value).
template <typename Set>
bool number_fields(Reader r, int depth, uint32_t last, Set set)
{
    bool unknown = false;
    return fields(
        r, depth,
        &unknown, [&](uint32_t field, uint32_t type, uint64_t v, Reader) __attribute__((always_inline)) {
            if (type != kVarint || field < 1 || field > last) {
                return 0;
            }
            set(field, v);
            return 1;
        });
}

bool Decoder::message(Reader r, PathTraceCPUProfileIDL_ *c, const Path *at, int depth)
{
    return number_fields(r, depth, 3, [&](uint32_t field, uint64_t v) {
        if (field == 1) {
            number<Same, int64_t>(v, &c->collection_timestamp, c->isset__, 0, at, "collection_time");
        } else if (field == 2) {
            number<Bits, uint32_t>(v, &c->one_min_cpu_util, c->isset__, 1, at, "one_minute_percent");
        } else {
            number<Bits, uint32_t>(v, &c->five_min_cpu_util, c->isset__, 2, at, "five_minute_percent");
        }
    });
}

bool Decoder::message(Reader r, PathTraceMemProfileIDL_ *m, const Path *at, int depth)
{
    return number_fields(r, depth, 2, [&](uint32_t field, uint64_t v) {
        if (field == 1) {
            number<Same, int64_t>(v, &m->collection_timestamp, m->isset__, 0, at, "collection_time");
        } else {
            number<Bits, uint32_t>(v, &m->proc_mem_util, m->isset__, 1, at, "used_percent");
        }
    });
}

bool Decoder::message(Reader r, PathTraceIntfProfileIDL_ *i, const Path *at, int depth)
{
    static constexpr const char *kNames[] = {
        nullptr,
        "collection_time",
        "ingress_octets",
        "egress_octets",
        "ingress_errored_packets",
        "egress_errored_packets",
        "ingress_discarded_packets",
        "egress_discarded_packets",
        "ingress_speed_kbps",
        "egress_speed_kbps",
    };
    int32_t *const counters[] = {&i->octet_input_ingress,    &i->octet_output_egress,
                                 &i->pkts_errored_ingress,   &i->pkts_errored_egress,
                                 &i->pkts_discarded_ingress, &i->pkts_discarded_egress,
                                 &i->ingress_intf_speed,     &i->egress_intf_speed};
    return number_fields(r, depth, 9, [&](uint32_t field, uint64_t v) {
        if (field == 1) {
            number<Same, int64_t>(v, &i->collection_timestamp, i->isset__, 0, at, kNames[1]);
        } else {
            number<Bits, uint32_t>(v, counters[field - 2], i->isset__, field - 1, at, kNames[field]);
        }
    });
}

// A function of its own, not inlined into the hop loop with its other profiles: the loop keeps
// its registers for what every hop reads.
[[gnu::noinline]] bool Decoder::message(Reader r, PathTracePerfMonProfileIDL_ *pm, const Path *at, int depth)
{
    bool unknown = false;
    return ordered_fields<Key<1, kLength>, Key<2, kLength>, Key<3, kVarint>, Key<4, kVarint>, Key<5, kVarint>,
                          Key<6, kVarint>, Key<7, kVarint>, Key<8, kVarint>, Key<9, kVarint>,
                          Key<10, kVarint>, Key<11, kVarint>, Key<12, kLength>, Key<13, kVarint>,
                          Key<14, kVarint>, Key<15, kVarint>, Key<16, kVarint>, Key<17, kVarint>>(
        r, depth,
        &unknown, [&](uint32_t field, uint32_t type, uint64_t v, Reader s) __attribute__((always_inline)) {
            uint8_t *const f = pm->isset__;
            if (type == kLength) {
                switch (field) {
                    case 1:
                        return outcome(monitored(s, &pm->src_ip, f, 0, at, "source", depth, monitored_[0]));
                    case 2:
                        return outcome(
                            monitored(s, &pm->dst_ip, f, 1, at, "destination", depth, monitored_[1]));
                    case 12:
                        return outcome(text(s, &pm->route_fwd_status, f, 11, at, "forwarding_status"));
                    default:
                        return 0;
                }
            }
            if (type != kVarint || field < 3 || field > 17 || field == 12) {
                return 0;
            }
            switch (field) {
                case 3:
                    number<Port, uint32_t>(v, &pm->src_port, f, 2, at, "source_port");
                    break;
                case 4:
                    number<Port, uint32_t>(v, &pm->dst_port, f, 3, at, "destination_port");
                    break;
                case 5:
                    number<Same, int64_t>(v, &pm->collection_timestamp, f, 4, at, "collection_time");
                    break;
                case 6:
                    number<Bits, uint32_t>(v, &pm->loss_of_measurement_confidence, f, 5, at,
                                           "loss_of_measurement_confidence");
                    break;
                case 7:
                    number<Flag, bool>(v, &pm->media_stop_event_occured, f, 6, at, "media_stop_event");
                    break;
                case 8:
                    number<Bits, uint64_t>(v, &pm->ip_packet_drop_count, f, 7, at, "dropped_packets");
                    break;
                case 9:
                    number<Bits, uint64_t>(v, &pm->ip_byte_count, f, 8, at, "bytes");
                    break;
                case 10:
                    number<Bits, uint64_t>(v, &pm->ip_packet_count, f, 9, at, "packets");
                    break;
                case 11:
                    number<Bits, uint32_t>(v, &pm->ip_byte_rate, f, 10, at, "byte_rate");
                    break;
                case 13:
                    number<Bits, uint32_t>(v, &pm->ip_dscp, f, 12, at, "dscp");
                    break;
                case 14:
                    number<Bits, uint32_t>(v, &pm->ip_ttl, f, 13, at, "ttl");
                    break;
                case 15:
                    number<Bits, uint32_t>(v, &pm->flow_count, f, 14, at, "flow_count");
                    break;
                case 16:
                    enumeration<Shifted>(v, &pm->flow_dirn, f, 15, at, "direction");
                    break;
                default:
                    enumeration<Numbered>(v, &pm->protocol, f, 16, at, "protocol");
                    break;
            }
            return 1;
        });
}

// The measurement fields of a hop (a oneof): field number, name, the requested profile type
// that needs it, and the presence bit of its record in the profiles record.
struct MeasurementField {
    uint32_t field;
    const char *name;
    int profile;
    unsigned bit;
};
constexpr MeasurementField kMeasurements[] = {
    {9, "cpu", 1, 3},
    {10, "interface", 2, 2},
    {11, "memory", 3, 4},
    {12, "perfmon", 4, 5},
};

// Takes the measurement record of a oneof member out of the profiles record, with whatever
// it refused.
void Decoder::drop_measurement(PathTraceProfilesIDL_ *p, uint32_t field)
{
    const void *dropped = nullptr;
    switch (field) {
        case 9:
            dropped = std::exchange(p->CPUProfile, nullptr);
            break;
        case 10:
            dropped = std::exchange(p->IntfProfile, nullptr);
            break;
        case 11:
            dropped = std::exchange(p->MemProfile, nullptr);
            break;
        default:
            dropped = std::exchange(p->PerfMonProfile, nullptr);
            break;
    }
    clear_bit(p->isset__, kMeasurements[field - 9].bit);
    std::erase_if(pending_, [&](const Pending &q) { return q.measurement == dropped; });
}

bool Decoder::hop(Reader r, PathTraceNodeIDL_ *n, const Path *at, bool *silent)
{
    const int depth = 2;
    bool present = false;  // a field that protobuf would serialise again
    bool hostname = false;
    int node_type = 0;
    int status = 0;
    int profile_type = 0;
    bool echo = false;
    uint32_t measurement = 0;
    PathTraceProfilesIDL_ *p = nullptr;
    // The profiles record's fields lie in the hop's message: texts name them from the hop.
    const Path profiles_at{at, "", -1, 6};
    auto need_profiles = [&] {
        if (p == nullptr) {
            p = make<PathTraceProfilesIDL_>();
        }
        return p != nullptr;
    };
    bool unknown = false;
    const bool sound = fields(
        r, depth,
        &unknown, [&](uint32_t field, uint32_t type, uint64_t v, Reader s) __attribute__((always_inline)) {
            uint8_t *const f = n->isset__;
            if (field == 1 && type == kLength) {
                present = true;
                hostname = true;
                return outcome(text(s, &n->hostname, f, 0, at, "hostname"));
            }
            if (field == 14 && type == kVarint) {
                present = true;
                n->probes_from_element = v != 0 ? 1 : 0;  // no presence flag: absent reads as false
                return 1;
            }
            if (((field >= 2 && field <= 7) || field == 13) && type == kVarint) {
                switch (field) {
                    case 2:
                        node_type = enumeration<Shifted>(v, &n->node_type, f, 1, at, "node_type");
                        break;
                    case 3:
                        present = true;
                        number<Bits, uint32_t>(v, &n->node_index, f, 2, at, "index");
                        break;
                    case 4:
                        present = true;
                        number<Bits, uint32_t>(v, &n->ip_ttl, f, 3, at, "ttl");
                        break;
                    case 5:
                        present = true;
                        number<Bits, uint32_t>(v, &n->rtt, f, 4, at, "rtt_ms");
                        break;
                    case 6:
                        status = enumeration<Shifted>(v, &n->node_status, f, 5, at, "status");
                        break;
                    case 13:
                        present = true;
                        number<Bits, uint32_t>(v, &n->rtt_us, f, 7, at, "rtt_us");
                        break;
                    default:
                        if (!need_profiles()) {
                            return -1;
                        }
                        profile_type = enumeration<Shifted>(v, &p->profile_type, p->isset__, 0, &profiles_at,
                                                            "profile_type");
                        break;
                }
                return 1;
            }
            if (field == 8 && type == kLength) {
                echo = true;
                return outcome(need_profiles() &&
                               sub(s, &p->EchoProfile, p->isset__, 1, &profiles_at, "echo", depth));
            }
            if (field >= 9 && field <= 12 && type == kLength) {
                if (!need_profiles()) {
                    return -1;
                }
                if (measurement != 0 && measurement != field) {
                    // Another member of the oneof replaces it, with whatever it refused.
                    drop_measurement(p, measurement);
                }
                measurement = field;
                const MeasurementField &m = kMeasurements[field - 9];
                switch (field) {
                    case 9:
                        return outcome(measure(s, &p->CPUProfile, p->isset__, m.bit, &profiles_at, m.name));
                    case 10:
                        return outcome(measure(s, &p->IntfProfile, p->isset__, m.bit, &profiles_at, m.name));
                    case 11:
                        return outcome(measure(s, &p->MemProfile, p->isset__, m.bit, &profiles_at, m.name));
                    default:
                        return outcome(
                            measure(s, &p->PerfMonProfile, p->isset__, m.bit, &profiles_at, m.name));
                }
            }
            return 0;
        });
    if (!sound) {
        return false;
    }
    *silent = !(present || unknown || node_type != 0 || status != 0 || profile_type != 0 || echo ||
                measurement != 0);
    if (*silent) {
        return true;
    }
    if (profile_type != 0 || echo || measurement != 0) {
        n->Profiles = p;
        set_bit(n->isset__, 6);
    }
    // What execution relies on, from every hop that answered.
    if (!hostname) {
        missing(at, " has no hostname");
    } else if (!echo) {
        missing(at, " has no echo");
    } else if (requested_ >= 1 && requested_ <= 4) {
        const bool measured_nothing = node_type == pb::NODE_TYPE_TRACEROUTE || status != pb::NODE_STATUS_OK;
        for (const MeasurementField &m : kMeasurements) {
            if (m.profile == requested_ && measurement != m.field && !measured_nothing) {
                missing(at, " has no ", m.name, ", the requested profile");
            }
        }
    }
    return true;
}

bool Decoder::graph(Reader r, PathTraceGraphIDL_ *g, const Path *at)
{
    const int depth = 0;
    const Path list_at{at, "hops", -1, 10};
    int enums[4] = {0, 0, 0, 0};
    bool unknown = false;
    const bool sound = fields(
        r, depth,
        &unknown, [&](uint32_t field, uint32_t type, uint64_t v, Reader s) __attribute__((always_inline)) {
            uint8_t *const f = g->isset__;
            if (field == 11 && type == kLength) {
                empty_ = false;
                auto *n = make<PathTraceNodeIDL_>();
                if (n == nullptr) {
                    return -1;
                }
                const Path position{&list_at, nullptr, static_cast<long>(hop_count_), hop_count_};
                bool silent = false;
                if (!hop(s, n, &position, &silent) || !add_hop(silent ? nullptr : n)) {
                    return -1;
                }
                return 1;
            }
            if (type != kVarint || field < 1 || field > 12 || field == 11) {
                return 0;
            }
            switch (field) {
                case 12:
                    // Declared out of turn in the record: its presence flag is bit 11.
                    enums[3] = enumeration<Numbered>(v, &g->destination_port_state, f, 11, at,
                                                     "destination_port_state");
                    break;
                case 1:
                    number<Bits, uint32_t>(v, &g->route_index, f, 0, at, "route_index");
                    break;
                case 2:
                    enums[0] = enumeration<Shifted>(v, &g->profile, f, 1, at, "profile");
                    break;
                case 3:
                    enums[1] = enumeration<Shifted>(v, &g->route_status, f, 2, at, "route_status");
                    break;
                case 4:
                    enums[2] = enumeration<Shifted>(v, &g->traceroute_status, f, 3, at, "traceroute_status");
                    break;
                case 5:
                    number<Bits, uint32_t>(v, &g->nodes_successful, f, 4, at, "nodes_successful");
                    break;
                case 6:
                    number<Bits, uint32_t>(v, &g->nodes_errored, f, 5, at, "nodes_errored");
                    break;
                case 7:
                    number<Bits, uint32_t>(v, &g->nodes_no_data, f, 6, at, "nodes_no_data");
                    break;
                case 8:
                    number<Bits, uint32_t>(v, &g->non_pt_nodes, f, 7, at, "non_pathtrace_nodes");
                    break;
                case 9:
                    number<Same, int64_t>(v, &g->collection_timestamp, f, 8, at, "collection_time");
                    break;
                default:
                    number<Same, int64_t>(v, &g->last_route_change_timestamp, f, 9, at,
                                          "last_route_change_time");
                    break;
            }
            if (field != 2 && field != 3 && field != 4 && field != 12) {
                empty_ = false;  // an optional field counts as soon as it arrives
            }
            return 1;
        });
    // An enumeration counts with its last value only.
    if (unknown || enums[0] != 0 || enums[1] != 0 || enums[2] != 0 || enums[3] != 0) {
        empty_ = false;
    }
    return sound;
}

bool Decoder::add_unmeasured(PathTraceProfilesIDL_ *p)
{
    switch (requested_) {
        case 1:
            return p->CPUProfile != nullptr || (p->CPUProfile = make<PathTraceCPUProfileIDL_>()) != nullptr;
        case 2:
            return p->IntfProfile != nullptr ||
                   (p->IntfProfile = make<PathTraceIntfProfileIDL_>()) != nullptr;
        case 3:
            return p->MemProfile != nullptr || (p->MemProfile = make<PathTraceMemProfileIDL_>()) != nullptr;
        case 4:
            if (p->PerfMonProfile == nullptr) {
                // As an element that measured nothing reports it: with the empty forwarding text.
                p->PerfMonProfile = make<PathTracePerfMonProfileIDL_>();
                char *empty = static_cast<char *>(p->PerfMonProfile != nullptr ? arena_->take(1) : nullptr);
                if (empty == nullptr) {
                    return false;
                }
                p->PerfMonProfile->route_fwd_status = empty;
            }
            return true;
        default:
            return true;
    }
}

kavu_status_t Decoder::finish(PathTraceGraphIDL_ *g, ConvertError *error)
{
    const Path top{nullptr, "answer", -1, 0};
    auto refusal = [&](const ConvertError &first) {
        *error = first;
        return first.status;
    };
    if (empty_) {
        error->status = KAVU_ERR_INCONSISTENCY;
        error->text = "answer is empty";
        return error->status;
    }
    if (missing_.status != KAVU_OK) {
        return refusal(missing_);
    }
    if (!pending_.empty()) {
        const Pending *first = &pending_.front();
        for (const Pending &p : pending_) {
            if (p.place < first->place) {
                first = &p;
            }
        }
        error->status = KAVU_ERR_INCONSISTENCY;
        error->text = first->text;
        return error->status;
    }
    auto *list = make<list_PathTraceNodeIDL__>();
    bool made = list != nullptr;
    for (uint32_t i = 0; made && i < hop_count_; ++i) {
        if (hops_[i] != nullptr && hops_[i]->Profiles != nullptr) {
            made = add_unmeasured(hops_[i]->Profiles);
        }
    }
    if (!made) {
        error->status = KAVU_ERR_MEM_FAIL;
        error->text.clear();
        append_path(error->text, &top);
        error->text += ": out of memory";
        return error->status;
    }
    list->len__ = hop_count_;
    list->list__ = hop_count_ != 0 ? hops_ : nullptr;
    g->node_list = list;
    set_bit(g->isset__, 10);
    return KAVU_OK;
}

}  // namespace

Decoded decode_answer(const uint8_t *bytes, size_t size, int requested_profile, AnswerArena *arena,
                      PathTraceGraphIDL *graph, ConvertError *error)
{
    if (bytes == nullptr && size != 0) {
        return Decoded::malformed;
    }
    static const uint8_t kNothing = 0;
    Reader reader{bytes != nullptr ? bytes : &kNothing, (bytes != nullptr ? bytes : &kNothing) + size};
    // The records take a few times the bytes they come from: one block, mostly.
    arena->expect(kRecordBytesPerWireByte * size + 512);
    Decoder decoder(arena, requested_profile);
    const Path top{nullptr, "answer", -1, 0};
    auto *g = static_cast<PathTraceGraphIDL_ *>(arena->take(sizeof(PathTraceGraphIDL_)));
    if (g == nullptr || !decoder.graph(reader, g, &top)) {
        if (g == nullptr || decoder.out_of_memory()) {
            error->status = KAVU_ERR_MEM_FAIL;
            error->text = "answer: out of memory";
            return Decoded::refused;
        }
        return Decoded::malformed;
    }
    if (decoder.finish(g, error) != KAVU_OK) {
        return Decoded::refused;
    }
    *graph = g;
    return Decoded::ok;
}

}  // namespace kavu::core
