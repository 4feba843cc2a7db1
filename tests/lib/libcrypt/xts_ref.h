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

inline std::string xts_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::vector<uint8_t> xts_unhex(const std::string& hex) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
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