// Private to libkavu_core: the answer's records straight from the wire bytes of a
// TraceResponse, in one pass, carved from an arena the calling thread owns.
#ifndef KAVU_CORE_ANSWER_DECODER_HPP
#define KAVU_CORE_ANSWER_DECODER_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "InBoundToNeIdl.h"
#include "transport_private.hpp"

namespace kavu::core {

// Zero-filled pieces for the records of one answer, carved from a few blocks of kavu_malloc
// (the first sized by the caller's hint, each further one twice the last). Every piece
// lives until reset() or the arena's end.
//
// reset() keeps the largest block (up to kKeptMost bytes) for the next answer and releases
// the others; release() releases every block. A thread that traces again thus decodes into
// the block it already has: no large block goes to malloc and back on every call (with
// glibc, each request of 1 KiB or more merges the fast free lists that the previous graph's
// release filled, and the next graph's small blocks then come the slow way). Taking the kept
// block counts as an allocation attempt, so that a fault injected there fails the answer as a
// fresh block's failure would.
class AnswerArena {
  public:
    static constexpr size_t kKeptMost = 256 * 1024;
    static constexpr size_t kAlign = alignof(std::max_align_t);

    AnswerArena() = default;
    ~AnswerArena() { release(); }
    AnswerArena(const AnswerArena &) = delete;
    AnswerArena &operator=(const AnswerArena &) = delete;

    // The size of the first block the next take() makes, when the arena holds none.
    void expect(size_t bytes) { hint_ = bytes; }
    // size zero bytes aligned for any record; null when no block can be had. Inline, so that
    // the clearing of a record of known size is a few stores.
    void *take(size_t size)
    {
        void *piece = carve(size);
        if (piece != nullptr) {
            clear(static_cast<char *>(piece), size);
        }
        return piece;
    }
    // A copy of n bytes followed by a zero byte; null when no block can be had.
    char *take_text(const uint8_t *bytes, size_t n);
    // n bytes, not cleared, for the caller to fill; null when no block can be had.
    char *take_bytes(size_t n) { return static_cast<char *>(carve(n)); }
    // Ends the pieces of this answer: keeps the largest block for the next one.
    void reset();
    // Releases every block.
    void release();

  private:
    struct Block {
        Block *next;
        size_t size;  // as allocated
        size_t span;  // the part in use for the current answer
    };

    bool open_block(size_t size);
    // Zero-fills a piece (aligned, its size rounded up to kAlign) in 16-byte stores: for the
    // record sizes, a few stores where a memset of more than 64 bytes would be a string
    // instruction with a start-up cost of its own.
    static void clear(char *piece, size_t size)
    {
        using Chunk = unsigned char __attribute__((vector_size(16)));
        static_assert(kAlign % sizeof(Chunk) == 0);
        for (size_t at = 0; at < size; at += sizeof(Chunk)) {
            *reinterpret_cast<Chunk *>(piece + at) = Chunk{};
        }
    }
    // size bytes (rounded up to the alignment), not cleared.
    void *carve(size_t size)
    {
        size = (size + kAlign - 1) & ~(kAlign - 1);
        if (static_cast<size_t>(end_ - at_) < size && !open_block(size)) {
            return nullptr;
        }
        void *piece = at_;
        at_ += size;
        return piece;
    }

    Block *blocks_ = nullptr;  // in use, newest first
    Block *kept_ = nullptr;    // not in use, waiting for the next answer
    size_t hint_ = 0;
    char *at_ = nullptr;
    char *end_ = nullptr;
};

enum class Decoded {
    ok,         // *graph holds the answer
    malformed,  // the bytes are no TraceResponse (protobuf would not parse them)
    refused,    // *error says why (a width, a text, a missing piece, memory)
};

// Decodes the bytes of a TraceResponse into records on arena, with the checks and the
// filling-in that execution relies on for a request of requested_profile: those of
// answer_complete(), graph_from_wire() and add_unmeasured_profiles(), in that order of
// precedence and with their texts.
Decoded decode_answer(const uint8_t *bytes, size_t size, int requested_profile, AnswerArena *arena,
                      PathTraceGraphIDL *graph, ConvertError *error);

}  // namespace kavu::core

#endif  // KAVU_CORE_ANSWER_DECODER_HPP
