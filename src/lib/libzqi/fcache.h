// Write cache: a writable view of a device opened read-only. Written blocks
// live in a cache file (or in memory); reads of other blocks come from the
// raw device, which is never written.
//
// Cache file, every field in the byte order its magic names ("ZQI0"
// big-endian, "ZQI1" little-endian; new files are "ZQI1"):
//   0  magic[4]  4 major (1)  6 minor (0)  8 sector size  12 block size
//   16 raw device size (8)   24 block map: one 8-byte file offset per block
//   (0: no copy), then the block copies in the order first written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"

struct bd_dev;
struct os_file;

constexpr size_t FCACHE_HEAD_SIZE = 24;
constexpr uint32_t FCACHE_BLOCK_SIZE = 0x100000;
// Larger blocks in a header are refused: one block is held in memory.
constexpr uint32_t FCACHE_BLOCK_SIZE_MAX = 64u << 20;
// How many write caches may lie one over another's view. Each opens the
// next inside its own open, on the opening thread's stack, so a chain is
// bounded (a project that names itself as its raw device, too).
constexpr int FCACHE_CHAIN_MAX = 8;

struct fcache_head {
  char magic[4];
  int endian;  // 0 big-endian ("ZQI0"), 1 little-endian ("ZQI1")
  uint16_t major;
  uint16_t minor;
  uint32_t sector_size;
  uint32_t block_size;
  uint64_t raw_size;
};

// Decodes and checks 24 header bytes (len: how many were read). 0, or a
// verrno with errp filled: -147 short, -3 other magic, -147 a sector or
// block size that cannot describe blocks. name is shown in messages.
int fcache_head_decode(const uint8_t* buf, size_t len, const char* name, fcache_head* head, errp_rec* errp);
void fcache_head_encode(const fcache_head& head, uint8_t* buf);

struct fcache_param {
  const char* raw_url;    // the raw device
  const char* given;      // the device name as the user gave it
  const char* cache_file; // path, "memory", or "" for the default name
  const char* proj_path;  // project mode: the project file; null in wcache mode
  const char* proj_query; // project mode: query of the project file's name
  const char* alg = "";   // the sector cipher the view is seen through, "" for none
  uint32_t oflags;
  int64_t max_size;
  int cache_read;
  volatile int32_t* abort;
  errp_rec* errp;
};

// A file an open made, known by its identity so that only that file is
// ever removed by its name; an empty path: none.
struct fcache_made {
  std::string path;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

struct fcache {
  bd_dev* raw = nullptr;
  os_file* file = nullptr;
  fcache_head head{};
  std::vector<uint64_t> map;                    // file mode: offsets of copies
  std::vector<std::unique_ptr<uint8_t[]>> mem;  // memory mode: the copies
  uint64_t blocks = 0;
  uint32_t sectors_per_block = 0;
  std::unique_ptr<uint8_t[]> blk_buf;
  uint8_t memory = 0;
  uint8_t head_pending = 0;
  uint8_t read_only = 0;
  uint8_t cache_read = 0;
  int64_t max_size = 0;
  int64_t read_cached = 0;
  errp_rec* errp = nullptr;
  // The cache file and the project this open made (not found there).
  fcache_made made_cache;
  fcache_made made_proj;
};

fcache* libfcache_open(const fcache_param* param);
void libfcache_close(fcache* h);
ssize_t libfcache_pread(fcache* h, void* buf, size_t len, int64_t offset);
ssize_t libfcache_pwrite(fcache* h, const void* buf, size_t len, int64_t offset);
int libfcache_sync(fcache* h);
// After the cache file is open (created: this open made it; existing: it
// held a cache already): notes what this open made and, in wcache mode,
// writes the project beside the cache. false with errp filled when the
// project cannot be written; a cache made for it is removed then.
bool fcache_files_made(fcache* h, const fcache_param* p, const char* path, bool created, bool existing);
// The copy the cache was written for will not be complete: a cache file
// this open made that holds no block yet is removed, and the project made
// with it. Anything the open found, or a cache holding a block, stays.
void libfcache_abandon(fcache* h);
