// Private to libkavu_core: the answer's records straight from the wire bytes of a
// TraceResponse, in one pass, carved from an arena the calling thread owns.
#ifndef KAVU_CORE_ANSWER_DECODER_HPP
#define KAVU_CORE_ANSWER_DECODER_HPP

#include <cstddef>
#include <cstdint>

#include "InBoundToNeIdl.h"
#include "transport_private.hpp"

namespace kavu::core {

// Zero-filled pieces for the records of one answer, carved from a few blocks of kavu_malloc
// (the first sized by the caller's hint, each further one twice the last). Every piece
// lives until reset() or the arena's end, which release the blocks.
class AnswerArena {
  public:
    AnswerArena() = default;
    ~AnswerArena() { reset(); }
    AnswerArena(const AnswerArena &) = delete;
    AnswerArena &operator=(const AnswerArena &) = delete;

    // The size of the first block the next take() makes, when the arena holds none.
    void expect(size_t bytes) { hint_ = bytes; }
    // size zero bytes aligned for any record; null when no block can be had.
    void *take(size_t size);
    // Releases every block.
    void reset();

  private:
    struct Block {
        Block *next;
        size_t size;
    };

    Block *blocks_ = nullptr;  // newest first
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
