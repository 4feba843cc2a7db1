// Reference XTS for the tests: python3-cryptography (OpenSSL) and data files
// in /tmp that carry buffers to and from it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"

// Deterministic pseudo-random bytes.
inline std::vector<uint8_t> xts_test_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Runs python with `code` after `preamble`; DATA holds the bytes of `data`.
inline std::string xts_python(const std::vector<uint8_t>& data, const std::string& preamble,
                              const std::string& code) {
  char path[] = "/tmp/zq_xts_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  const std::string out =
      run_python("from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n" + preamble +
                 "DATA = open('" + path + "', 'rb').read()\n" + code);
  std::remove(path);
  return out;
}