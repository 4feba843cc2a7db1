// Keeps, for an image being written, a list of 64-bit entries, each the file offset of the record
// that starts a granule. The list lives either in a side file, made of the 16-byte GUID followed
// by the entries, or in a buffer that grows in memory. write_cache_info_init opens or creates the
// side file and gets the entry count from its size. write_cache_info_set adds one entry at a time,
// and write_cache_info_put replaces the whole run. write_cache_info_state and write_cache_info_get
// inspect a side file by its path without a write_cache_info.
#define LOG_TAG "zqz"
#include "libzqz/woff_cache.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"
#include "libpal/os/os_file.h"

namespace {

constexpr int64_t kGuidLen = 16;
// Used when the caller passes a granule of 0.
constexpr uint32_t kDefaultGranule = 0x8000000;

void set_params(write_cache_info* w, int endian, uint32_t granule, uint32_t block_len) {
  if (granule == 0) granule = kDefaultGranule;
  w->endian = endian;
  // Rounds the granule down to a whole number of blocks: granule 100000 with block_len 65536 gives
  // a step of 65536. A granule smaller than block_len gives a step of 0, and write_cache_info_set
  // then records nothing.
  w->step = static_cast<int64_t>(block_len) * (granule / block_len);
}

// Stores len bytes of entries at entry idx of the entries kept in memory,
// which then end there (one entry a granule: no growth ahead is needed).
// False when memory runs out.
bool mem_store(write_cache_info* w, uint32_t idx, const uint8_t* entries, uint32_t len) {
  // For example, idx 3 and len 8 give end 32, so last_idx becomes 4. A put at idx 0 with a shorter
  // run shrinks the buffer and drops the old tail.
  const size_t end = size_t{idx} * 8 + len;
  // An empty run skips the realloc of 0 bytes and keeps mem as it is.
  if (end == 0) {
    w->last_idx = 0;
    return true;
  }
  auto* grown = static_cast<uint8_t*>(os_realloc(w->mem, end));
  if (!grown) return false;
  w->mem = grown;
  if (len) std::memcpy(w->mem + size_t{idx} * 8, entries, len);
  w->last_idx = static_cast<uint32_t>(end / 8);
  return true;
}

bool side_len_ok(int64_t size) {
  // The GUID is 16 bytes, so a size that is a multiple of 8 leaves only whole entries after it.
  if (size < kGuidLen || size % 8 != 0 || size - kGuidLen > ZQZ_OFF_TABLE_MAX) {
    // Its users tell what a side file that cannot be used means for them.
    LOG_DBG("cache_file len=%d error\n", static_cast<int>(size));
    return false;
  }
  return true;
}

// Reads and compares the GUID; a foreign file is logged (when `loud`).
bool guid_matches(os_file* f, const uint8_t* guid, bool loud) {
  uint8_t got[kGuidLen];
  if (os_file_pread(f, got, sizeof(got), 0) != kGuidLen) {
    LOG_ERRNO("os_file_pread error: ");
    return false;
  }
  if (std::memcmp(got, guid, sizeof(got)) != 0) {
    if (loud) LOG_ERR("guid unequal error\n");
    return false;
  }
  return true;
}

}  // namespace

int write_cache_info_init(write_cache_info* w, const char* path, const uint8_t* guid, int endian,
                          uint32_t granule, uint32_t block_len, int fresh) {
  // block_len must be nonzero because set_params divides by it.
  CHK_ASSERT(w && path && guid && block_len, -1);
  // Releases any earlier file or buffer, so that calling init again does not leak them.
  write_cache_info_close(w);
  // With fresh set, the existing file is not opened; it is created and truncated, which drops its
  // old entries.
  os_file* f = fresh ? nullptr : os_file_open(path, OS_FILE_RDWR);
  if (!f) f = os_file_open(path, OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
  if (!f) {
    LOG_ERRNO("name=%s open error: ", path);
    return -1;
  }
  int64_t size = os_file_size(f);
  bool ok = size >= 0;
  if (!ok) LOG_ERRNO("os_file_size error: ");
  // A file of 0 bytes, new or emptied, gets the GUID first, so it passes the length and GUID
  // checks that follow.
  if (ok && size == 0) {
    ok = os_file_pwrit(f, guid, kGuidLen, 0) == kGuidLen;
    if (!ok) LOG_ERRNO("os_file_pwrite error: ");
    size = kGuidLen;
  }
  ok = ok && side_len_ok(size) && guid_matches(f, guid, true);
  if (!ok) {
    os_file_close(f);
    return -1;
  }
  w->file = f;
  set_params(w, endian, granule, block_len);
  // The GUID fills the first two words: a size of 40 bytes gives 5 - 2 = 3 entries.
  w->last_idx = static_cast<uint32_t>(size / 8 - 2);
  LOG_VERB("ctx->last_idx=%d\n", static_cast<int>(w->last_idx));
  return 0;
}

int write_cache_info_init_memory(write_cache_info* w, int endian, uint32_t granule, uint32_t block_len) {
  CHK_ASSERT(w && block_len, -1);
  write_cache_info_close(w);
  set_params(w, endian, granule, block_len);
  w->in_memory = 1;
  w->last_idx = 0;
  return 0;
}

int write_cache_info_take(write_cache_info* w, uint8_t** buf_out, uint32_t* len_out) {
  CHK_ASSERT(w && buf_out && len_out, -1);
  *buf_out = nullptr;
  *len_out = 0;
  if (!w->in_memory) return -1;
  // The caller takes ownership of the entries. With none, the buffer is freed here.
  if (w->last_idx > 0) {
    *buf_out = w->mem;
    *len_out = 8 * w->last_idx;
  } else {
    os_free(w->mem);
  }
  // Clearing mem stops a later close from freeing the buffer that was handed over.
  w->mem = nullptr;
  w->last_idx = 0;
  return 0;
}

int write_cache_info_set(write_cache_info* w, int64_t logical, int64_t foff) {
  if (!w || (!w->file && !w->in_memory)) return -1;
  // Only the next granule boundary is recorded. With a step of 65536 and last_idx 2, only logical
  // 196608 is stored, and every other offset returns 0 without a write.
  if (w->step <= 0 || logical != (static_cast<int64_t>(w->last_idx) + 1) * w->step) return 0;
  // A full table also returns 0 and stores nothing.
  if (static_cast<uint64_t>(w->last_idx) * 8 >= ZQZ_OFF_TABLE_MAX) return 0;  // the table could not hold more
  uint8_t word[8];
  mem_set_u64(!w->endian, word, 0, static_cast<uint64_t>(foff));
  // mem_store advances last_idx itself.
  if (w->in_memory) return mem_store(w, w->last_idx, word, sizeof(word)) ? 0 : -1;
  // With last_idx 3, the entry goes at byte 16 + 24 = 40.
  if (os_file_pwrit(w->file, word, sizeof(word), kGuidLen + 8 * static_cast<int64_t>(w->last_idx)) != 8) {
    LOG_ERRNO("error: ");
    return -1;
  }
  // last_idx advances only after a write succeeds, so a failed entry keeps its slot.
  w->last_idx++;
  return 0;
}

int write_cache_info_put(write_cache_info* w, const uint8_t* entries, uint32_t len) {
  if (!w || (!w->file && !w->in_memory) || len % 8 != 0 || len > ZQZ_OFF_TABLE_MAX) return -1;
  if (w->in_memory) return mem_store(w, 0, entries, len) ? 0 : -1;
  // Truncating to the GUID plus len removes trailing entries left by a longer run that came
  // before.
  if ((len && os_file_pwrit(w->file, entries, len, kGuidLen) != static_cast<ssize_t>(len)) ||
      !os_file_ftruncate(w->file, kGuidLen + len)) {
    LOG_ERRNO("error: ");
    return -1;
  }
  w->last_idx = len / 8;
  return 0;
}

int write_cache_info_close(write_cache_info* w) {
  if (w && w->file) {
    os_file_close(w->file);
    w->file = nullptr;
  }
  if (w) {
    // The memory buffer is freed in file mode as well; it is null there unless it was filled
    // before.
    os_free(w->mem);
    w->mem = nullptr;
    w->in_memory = 0;
  }
  return 0;
}

woff_state write_cache_info_state(const char* path, const uint8_t* guid) {
  CHK_ASSERT(path && guid, WOFF_NONE);
  os_file* f = os_file_open(path, OS_FILE_RDONLY);
  // A path that cannot be opened counts as no side file.
  if (!f) return WOFF_NONE;
  const int64_t size = os_file_size(f);
  woff_state state = WOFF_DAMAGED;
  if (size == 0) {
    state = WOFF_NONE;
  } else if (size >= kGuidLen && size % 8 == 0 && size - kGuidLen <= ZQZ_OFF_TABLE_MAX) {
    uint8_t got[kGuidLen];
    if (os_file_pread(f, got, sizeof(got), 0) == kGuidLen)
      state = std::memcmp(got, guid, sizeof(got)) == 0 ? WOFF_OWN : WOFF_FOREIGN;
  }
  os_file_close(f);
  return state;
}

int write_cache_info_get(const char* path, const uint8_t* guid, uint8_t** buf_out, uint32_t* len_out) {
  CHK_ASSERT(path && guid && buf_out && len_out, -1);
  *buf_out = nullptr;
  *len_out = 0;
  os_file* f = os_file_open(path, OS_FILE_RDONLY);
  if (!f) {
    LOG_DBG("name=%s error: %s\n", path, os_strerror());
    return -1;
  }
  int ret = -1;
  const int64_t size = os_file_size(f);
  if (size < 0) {
    LOG_ERRNO("os_file_size error: ");
  } else if (size == 0) {
    LOG_DBG("name=%s is empty: no side file\n", path);
  } else if (size == kGuidLen) {
    LOG_DBG("no off_cache data\n");
    ret = guid_matches(f, guid, false) ? 0 : -1;
  } else if (side_len_ok(size) && guid_matches(f, guid, false)) {
    const auto len = static_cast<uint32_t>(size - kGuidLen);
    auto* buf = static_cast<uint8_t*>(safe_malloc(len));
    if (os_file_pread(f, buf, len, kGuidLen) == static_cast<ssize_t>(len)) {
      *buf_out = buf;
      *len_out = len;
      ret = 0;
    } else {
      LOG_ERRNO("os_file_pread error: ");
      os_free(buf);
    }
  }
  os_file_close(f);
  return ret;
}
