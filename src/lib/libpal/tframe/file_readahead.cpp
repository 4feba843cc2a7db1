/*
 * Keeps one window of buffered bytes, read at win_off, of which consumed have been served. A read
 * that continues exactly where the last one stopped is served from the window first. Whatever
 * remains comes from a single fresh read of up to bufsize bytes, and the unserved tail of that
 * read becomes the new window. Reads of bufsize or more bypass the window and drop it. Every read
 * to the input is clipped at end_limit.
 */
#include "libpal/tframe/file_readahead.h"

#include <algorithm>
#include <cstring>

#include "libpal/env/malloc.h"

namespace {

// Pipes hand out what they have: only a read of 0 bytes is the end, so
// blocks are filled up before a short one is taken for it.
ssize_t raw_read(file_readahead* ra, void* buf, size_t len, int64_t offset) {
  return file_pread_full(ra->user, ra->pread, buf, len, offset);
}

// len cut so that the read ends at the end limit.
size_t clip(const file_readahead* ra, size_t len, int64_t offset) {
  // An end_limit of 0 or below means no limit.
  if (ra->end_limit <= 0) return len;
  if (offset >= ra->end_limit) return 0;
  // With end_limit 1000, offset 900 and len 4096, the read is cut to 100 bytes.
  return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), ra->end_limit - offset));
}

}  // namespace

file_readahead* file_readahead_new(int32_t bufsize, int64_t end_limit, void* user, file_pread_fn pread) {
  if (bufsize <= 0) bufsize = 0x200000;
  auto* ra = static_cast<file_readahead*>(os_zalloc(sizeof(file_readahead)));
  if (ra == nullptr) return nullptr;
  ra->buffer = static_cast<uint8_t*>(os_malloc(bufsize));
  if (ra->buffer == nullptr) {
    os_free(ra);
    return nullptr;
  }
  ra->bufsize = bufsize;
  ra->end_limit = end_limit;
  ra->user = user;
  ra->pread = pread;
  return ra;
}

void file_readahead_free(file_readahead* ra) {
  if (ra == nullptr) return;
  os_free(ra->buffer);
  os_free(ra);
}

ssize_t file_readahead_read(file_readahead* ra, void* buf, size_t len, int64_t offset) {
  auto* out = static_cast<uint8_t*>(buf);
  // A large read goes straight to the input, and the window is dropped because it no longer
  // matches the caller's position.
  if (len >= static_cast<size_t>(ra->bufsize)) {
    ra->filled = ra->consumed = 0;
    const size_t n = clip(ra, len, offset);
    return n == 0 ? 0 : raw_read(ra, out, n, offset);
  }
  size_t done = 0;
  // Only an exact continuation is served. Any other offset, even one inside the window, discards
  // the window at the reset below.
  if (ra->filled > 0 && offset == ra->win_off + ra->consumed) {
    const size_t n = std::min<size_t>(len, ra->filled - ra->consumed);
    memcpy(out, ra->buffer + ra->consumed, n);
    ra->consumed += static_cast<uint32_t>(n);
    done = n;
    // A window that has been fully served is dropped, so a later read cannot match stale bytes.
    if (ra->consumed >= ra->filled) ra->filled = ra->consumed = 0;
    if (done == len) return static_cast<ssize_t>(done);
  }
  ra->filled = ra->consumed = 0;
  const int64_t at = offset + static_cast<int64_t>(done);
  const size_t want = clip(ra, static_cast<size_t>(ra->bufsize), at);
  if (want == 0) return static_cast<ssize_t>(done);
  // The refill starts at at = offset + done, just past the bytes already copied from the window.
  const ssize_t got = raw_read(ra, ra->buffer, want, at);
  if (got < 0) return -1;
  const size_t rest = len - done;
  const size_t serve = std::min<size_t>(static_cast<size_t>(got), rest);
  memcpy(out + done, ra->buffer, serve);
  // With bufsize 65536, len 100 and got 65536, 100 bytes are served and the window keeps the other
  // 65436. If got is below the rest, the short count is returned and no window is kept.
  if (static_cast<size_t>(got) != rest && serve < static_cast<size_t>(got)) {
    ra->win_off = at;
    ra->filled = static_cast<uint32_t>(got);
    ra->consumed = static_cast<uint32_t>(serve);
  }
  return static_cast<ssize_t>(done + serve);
}
