// One large block packed with the "lz4" codec on several threads at once.
//
// The block is cut into up to four pieces per thread, which the threads take
// one after another until none is left (a piece of text packs several times
// slower than one of random bytes, and fixed shares would leave the threads
// that drew random bytes idle), each piece is packed on its own (its matches
// stay inside it), and the packed pieces are joined into
// one LZ4 block: the literals that end a piece and those that begin the
// next become one sequence. Any LZ4 block decoder reads the result; what is
// lost is only the matches that would have reached back across a cut.
//
// The joined block comes back as a list of memory ranges pointing into the
// packer's own buffers: a writer gathers them in one vectored write, and
// nothing is copied on the way. The packer has two sets of buffers and uses
// them in turn, so the ranges stay valid until the call after next: one
// block's record can be written while the next block packs (the list array
// itself is rewritten by the next call).
//
// A zsplit belongs to one thread at a time; its crew of threads works only
// inside zsplit_pack and sleeps between calls.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct zsplit_piece;
struct zsplit_work;

// At most this many threads take part and a block is cut into at most
// ZSPLIT_MAX_PIECES pieces, so that a list never holds more than
// ZSPLIT_MAX_RANGES ranges.
constexpr int ZSPLIT_MAX_THREADS = 16;
constexpr int ZSPLIT_MAX_PIECES = 4 * ZSPLIT_MAX_THREADS;
constexpr int ZSPLIT_MAX_RANGES = 4 * ZSPLIT_MAX_PIECES + 4;
// Pieces are never cut smaller than this: below it the joints cost more
// than the threads save.
constexpr int ZSPLIT_MIN_PIECE = 64 * 1024;

struct zsplit {
  zsplit_work* work;  // threads - 1 workers and the pieces they take; null when closed
  int32_t threads;    // the caller's thread takes pieces too
  zsplit_piece* pieces;  // up to 4 x threads of them
  uint8_t* heads;        // the sequence heads written at the joints
  size_t heads_cap;
  uint8_t* spare_heads;  // those of the call before
  size_t spare_heads_cap;
  iovec list[ZSPLIT_MAX_RANGES];
};

// threads 0: as many as the processors this process may run on. 0, or -1
// when fewer than two threads would take part or the threads or memory could
// not be had (s is then left closed).
int zsplit_open(zsplit* s, int threads);
void zsplit_close(zsplit* s);
// Packs n bytes into one LZ4 block (acceleration as the "lz4" codec's);
// *list and *count receive its ranges and the result is its length. 0 when
// this packer does not take the block (fewer than two pieces of
// ZSPLIT_MIN_PIECE, or memory could not be had): the caller packs it whole.
int zsplit_pack(zsplit* s, const void* in, int n, const iovec** list, int* count);
