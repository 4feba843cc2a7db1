// Internal to file_hash: the twelve algorithms in canonical order.
#pragma once

#include <cstdint>

struct file_hash_algo {
  uint32_t bit;
  const char* word;
  int32_t size;  // digest bytes
  int32_t slot;  // 0..5: streaming context or accumulator index
  bool streaming;
};

// md5, sha1, sha256, sha512, sm3, xxh3, pmd5, psha1, psha256, psha512, psm3,
// pxxh3.
extern const file_hash_algo kFileHashAlgos[12];
