// Packers: compress and decompress one block with a codec chosen by name or
// by number. Two codecs exist, "none" (id 0, a copy) and "lz4" (id 1, LZ4
// block compression). zqz images store the id in their header, and pack
// transport and the zqsd client agree on a codec by name or id.
//
// A zcomp context is embedded, zero-filled, in its user's record; set `name`
// (or leave it empty and set `id`), then zcomp_open_ex. A context belongs to
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// One codec. The operations take (state, input, n, output, capacity) and
// return a length; 0 or a negative value is a failure.
struct zcomp_codec {
  const char* name;
  int32_t id;
  void* (*open)(void* arg);  // state, or null
  void (*close)(void* state);
  int (*pack)(void* state, const void* in, int n, void* out, int cap);
  int (*unpack)(void* state, const void* in, int n, void* out, int cap);
};

// An open codec with its state.
struct zcomp_inst {
  const zcomp_codec* codec;
  void* state;
};

struct zcomp {
  zcomp_inst* inst;  // the open instance, or null
  void* abuf;        // page-aligned work buffer owned by the context
  size_t abuf_size;
  char name[16];  // chooses the codec when not empty
  int32_t id;     // chooses it otherwise; the opened codec's id after an open
  uint8_t open_arg[16];
};

constexpr int ZCOMP_NONE = 0;
constexpr int ZCOMP_LZ4 = 1;
// The "lz4" codec trades ratio for speed.
constexpr int ZCOMP_LZ4_ACCELERATION = 17;

// Closes what z has open, then opens the codec by name or id. 0, or -1 when
// no codec matches or its open fails (no message: callers report).
int zcomp_open_ex(zcomp* z);
// Closes the instance and frees the work buffer; name and id stay so that
// zcomp_open_ex reopens the same codec. Returns 0.
int zcomp_close(zcomp* z);
// The packed length (0 when it does not fit in cap), -1 when nothing is open.
int zcomp_pack(zcomp* z, const void* in, int n, void* out, int cap);
// The unpacked length, negative for corrupt input or output that does not
// fit in cap; -1 when nothing is open.
int zcomp_unpack(zcomp* z, const void* in, int n, void* out, int cap);
// Worst-case packed size of n bytes: n + n / 255 + 16; 0 above 0x7E000000.
uint32_t zcomp_bound(uint32_t n);
// Library start-up; nothing to do. Returns 0.
int zcomp_init();
// The work buffer, grown (page-aligned) to at least size bytes; its first
// byte is set to 0. Null when the allocation fails (the old buffer is gone).
void* zcomp_alloc_align_pagesize(zcomp* z, size_t size);
// Unpacks into the work buffer grown to `expect` bytes and hands it back
// through out; the length, or -1 unless exactly `expect` bytes came out.
int zcomp_unpack_align(zcomp* z, const void* in, int n, void** out, int expect);

// Instance lookups behind zcomp_open_ex: by exact name or by id 0 or 1.
zcomp_inst* zcomp_inst_open_name(const char* name, void* arg);
zcomp_inst* zcomp_inst_open_name(const char* name);
zcomp_inst* zcomp_inst_open_id(int id, void* arg);
zcomp_inst* zcomp_inst_open_id(int id);
void zcomp_inst_free(zcomp_inst* inst);
int zcomp_inst_id(const zcomp_inst* inst);  // -1 for null
