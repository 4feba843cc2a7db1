// Keeps two block codecs, a plain copy and LZ4, in a fixed table and drives them through a zcomp
// context. Opening finds a codec by name or id, allocates a zcomp_inst and calls the codec's open
// for its state; pack and unpack pass that state to the codec's function pointers. zcomp_open_ex
// closes what the context holds first, so it can be called again; zcomp_close frees the instance
// and the page-aligned work buffer, which zcomp_unpack_align reuses and grows from call to call.
#define LOG_TAG "pack"
#include "libpack/pack_ex.h"

#include <lz4.h>

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"

namespace {

// "none" needs no state, yet a null state means a failed open.
int g_none_state;

// A fixed non-null address that stands for a successful open.
void* none_open(void*) { return &g_none_state; }
void none_close(void*) {}

// A copy that does not fit is a failure: a damaged image of pack type 0
// could otherwise carry a record larger than the buffer it is unpacked into.
int none_copy(void*, const void* in, int n, void* out, int cap) {
  // A negative length or one above cap fails: n = 10 with cap = 8 gives -1.
  if (n < 0 || n > cap) return -1;
  std::memcpy(out, in, static_cast<size_t>(n));
  return n;
}

int none_pack(void* state, const void* in, int n, void* out, int cap) {
  // A failed copy is reported as 0, the pack convention for "does not fit".
  return none_copy(state, in, n, out, cap) < 0 ? 0 : n;
}

void* lz4_open(void*) {
  // The state for LZ4's extState calls; it is freed again when LZ4_initStream returns null.
  void* state = os_malloc(static_cast<size_t>(LZ4_sizeofState()));
  if (!state) return nullptr;
  if (!LZ4_initStream(state, static_cast<size_t>(LZ4_sizeofState()))) {
    os_free(state);
    return nullptr;
  }
  return state;
}

void lz4_close(void* state) { os_free(state); }

// Returns 0 when the packed data would not fit in cap.
int lz4_pack(void* state, const void* in, int n, void* out, int cap) {
  return LZ4_compress_fast_extState(state, static_cast<const char*>(in), static_cast<char*>(out), n, cap,
                                    ZCOMP_LZ4_ACCELERATION);
}

// LZ4_decompress_safe returns a negative value for malformed input or output that would exceed
// cap.
int lz4_unpack(void*, const void* in, int n, void* out, int cap) {
  return LZ4_decompress_safe(static_cast<const char*>(in), static_cast<char*>(out), n, cap);
}

const zcomp_codec kCodecs[] = {
    {"none", ZCOMP_NONE, none_open, none_close, none_pack, none_copy},
    {"lz4", ZCOMP_LZ4, lz4_open, lz4_close, lz4_pack, lz4_unpack},
};

// The instance is freed when the codec's open fails, so a caller gets a complete instance or null.
zcomp_inst* inst_open(const zcomp_codec* codec, void* arg) {
  if (!codec) return nullptr;
  auto* inst = static_cast<zcomp_inst*>(os_zalloc(sizeof(zcomp_inst)));
  if (!inst) return nullptr;
  inst->codec = codec;
  inst->state = codec->open(arg);
  if (!inst->state) {
    os_free(inst);
    return nullptr;
  }
  return inst;
}

}  // namespace

zcomp_inst* zcomp_inst_open_name(const char* name, void* arg) {
  if (!name) return nullptr;
  // Names are matched exactly, case included.
  for (const auto& codec : kCodecs)
    if (std::strcmp(codec.name, name) == 0) return inst_open(&codec, arg);
  return nullptr;
}

zcomp_inst* zcomp_inst_open_name(const char* name) { return zcomp_inst_open_name(name, nullptr); }

zcomp_inst* zcomp_inst_open_id(int id, void* arg) {
  for (const auto& codec : kCodecs)
    if (codec.id == id) return inst_open(&codec, arg);
  return nullptr;
}

zcomp_inst* zcomp_inst_open_id(int id) { return zcomp_inst_open_id(id, nullptr); }

void zcomp_inst_free(zcomp_inst* inst) {
  if (!inst) return;
  // Closing goes through the codec, which frees the LZ4 state; "none" has nothing to free.
  inst->codec->close(inst->state);
  os_free(inst);
}

int zcomp_inst_id(const zcomp_inst* inst) { return inst ? inst->codec->id : -1; }

int zcomp_open_ex(zcomp* z) {
  CHK_ASSERT(z, -1);
  // Closing first lets a reopen drop the old instance and work buffer without leaking them.
  zcomp_close(z);
  // A bounded length keeps the scan inside the 16-byte name array.
  const size_t name_len = os_strnlen(z->name, sizeof(z->name));
  if (name_len == sizeof(z->name)) return -1;  // not terminated: matches no codec
  z->inst = name_len ? zcomp_inst_open_name(z->name, z->open_arg) : zcomp_inst_open_id(z->id, z->open_arg);
  if (!z->inst) return -1;
  // An open by name also records the chosen codec's id.
  z->id = zcomp_inst_id(z->inst);
  return 0;
}

int zcomp_close(zcomp* z) {
  CHK_ASSERT(z, -1);
  zcomp_inst_free(z->inst);
  z->inst = nullptr;
  os_free_align(z->abuf);
  z->abuf = nullptr;
  z->abuf_size = 0;
  return 0;
}

int zcomp_pack(zcomp* z, const void* in, int n, void* out, int cap) {
  if (!z || !z->inst) return -1;
  return z->inst->codec->pack(z->inst->state, in, n, out, cap);
}

int zcomp_unpack(zcomp* z, const void* in, int n, void* out, int cap) {
  if (!z || !z->inst) return -1;
  return z->inst->codec->unpack(z->inst->state, in, n, out, cap);
}

// 1000 bytes give 1000 + 3 + 16 = 1019; above 0x7E000000, LZ4's input limit, the result is 0.
uint32_t zcomp_bound(uint32_t n) { return n > 0x7E000000u ? 0 : n + n / 255 + 16; }

int zcomp_init() { return 0; }

void* zcomp_alloc_align_pagesize(zcomp* z, size_t size) {
  CHK_ASSERT(z, nullptr);
  // Alignment needs a page size of at least 2.
  if (mem_pagesize <= 1) {
    LOG_WARN("align must >=2\n");
    return nullptr;
  }
  // The buffer is reused while it is large enough; it only grows and never shrinks.
  if (!z->abuf || z->abuf_size < size) {
    os_free_align(z->abuf);
    z->abuf_size = 0;
    // A size of 0 still allocates 1 byte, so the write to byte 0 below stays in bounds.
    z->abuf = os_malloc_align(size ? size : 1, static_cast<size_t>(mem_pagesize));
    if (!z->abuf) return nullptr;
    z->abuf_size = size;
  }
  static_cast<uint8_t*>(z->abuf)[0] = 0;
  return z->abuf;
}

int zcomp_unpack_align(zcomp* z, const void* in, int n, void** out, int expect) {
  CHK_ASSERT(z && out && expect >= 0, -1);
  void* buf = zcomp_alloc_align_pagesize(z, static_cast<size_t>(expect));
  if (!buf) return -1;
  // Output is capped at expect, and any other length fails; *out is then left unchanged and the
  // buffer stays with the context.
  const int got = zcomp_unpack(z, in, n, buf, expect);
  if (got != expect) return -1;
  *out = buf;
  return got;
}
