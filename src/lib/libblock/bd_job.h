// Hashing, byte counting, filling and chained I/O on a block device.
//
// Each works locally, reading and writing through the device (so offsets
// are volume-relative and the volume start is added once), or, on zqsd
// devices, asks the server to do the same work next to the data. A job's
// state travels as text in its record, so that a job can go on after its
// device was reopened. A device with a sector cipher always works locally:
// the server would see ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>

struct bd_dev;

struct bd_hash_param {
  uint32_t algo;  // hash_algo_flags bits
  uint32_t bs;    // piece size of the per-piece digests
  uint8_t use_thread_pool;
  uint8_t force_local;
  char state[8192];  // saved state to go on from; empty for a new job
};

struct bd_bcount_param {
  uint32_t mode;  // 0: byte values
  uint32_t bs;
  uint8_t use_thread_pool;
  uint8_t force_local;
  char state[4096];  // the 256 counters as text; empty for a new job
};

// Records of the codes that carry a job to a zqsd server; offsets there
// are absolute.
struct bd_hash_cal_param {
  int64_t offset;
  uint32_t len;
  char* out;
  size_t size;
};
struct bd_hash_get_param {
  uint32_t algo;
  void* out;
  size_t size;
};

// Results: 0 (or a non-negative value) or negative with the device's last
// error filled.
int bd_hash_init(bd_dev* dev, const bd_hash_param* param);
// Hashes len bytes from offset; the job's state lines go into out. The bytes
// hashed (fewer than len at the end of the input).
int bd_hash_cal(bd_dev* dev, int64_t offset, uint32_t len, char* out, size_t size);
// The final digest of one algorithm bit.
int bd_hash_get(bd_dev* dev, uint32_t algo, void* out, size_t size);
// The per-piece digests of the last range; without out only 0.
int bd_hash_bs_get(bd_dev* dev, char* out, size_t size);

int bd_count_init(bd_dev* dev, const bd_bcount_param* param);
// Counts len bytes from offset; the counters text goes into out. The bytes
// counted.
int bd_count_cal(bd_dev* dev, int64_t offset, uint32_t len, char* out, size_t size);

// fill: 0..255, or 256 for random bytes.
int bd_pwritex_init(bd_dev* dev, int32_t fill, int32_t bufsize);
// The bytes written.
int bd_pwritex(bd_dev* dev, int32_t fill, int32_t len, int64_t offset);

// 1 when the device serves chained requests.
int bd_chain_supported(bd_dev* dev);
// Chained requests (bases volume-relative); the reply's length.
int bd_cpread(void* dev, const uint8_t* req, uint32_t req_len, uint8_t* reply, uint32_t capacity);
int bd_cpwrite(void* dev, const uint8_t* req, uint32_t req_len, uint8_t* reply, uint32_t capacity);
