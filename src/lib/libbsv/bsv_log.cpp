// Turns each logged message into a structured record of the "log" type and hands it to whoever
// would see it. bsv_reg_log builds and registers that type once, publishing it through an atomic
// pointer. bsv_log_write_outs packs the record, wraps it in a network packet for the UDP consumer,
// passes it as is to the file consumer and puts it to the type's readers. A logger's own consumers
// come from bsv_log_outs; an empty slot falls back to the process-wide atomic slots. bsv_exit
// clears the pointer under the type mutex and frees the registry, so a later write registers a
// fresh type.
#define LOG_TAG "bsv"
#include "libbsv/bsv_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_reader.h"
#include "libbsv/bsv_type.h"
#include "libbsv/bsv_udp_out.h"
#include "libbsv/bsv_value.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_time.h"
#include "libpal/env/tid_name.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_assert.h"
#include "libpal/string/str_safe.h"

namespace {

// Paths of builds made on the Windows build hosts start with this.
const char kSrcPrefix[] = "D:\\src\\zqdd\\";

// The setters store user before fn, so a writer that loads fn first and sees a new function also
// sees the user pointer stored with it.
struct out_slot {
  std::atomic<bsv_out_fn> fn{nullptr};
  std::atomic<void*> user{nullptr};
};
out_slot g_udp, g_file;
std::atomic<bsv_type*> g_log{nullptr};

// Layout, written big-endian: seconds at 0, microseconds at 8, pid at 12, tid at 16. The 21-byte
// form puts the level at 20. The 24-byte form stores 1 at 20 and 2 at 22, which unpack reads as
// cpu_num and irql, and puts the level at 23. The texts follow, truncated to BSV_LOG_TEXTS bytes;
// with 100 bytes of texts the short form returns 121.
int pack(uint8_t* rec, size_t fixed, uint32_t flags, const char* tag, const char* file, int line, const char* func,
         const char* msg) {
  os_timespec now{};
  os_gettime(&now);
  mem_set_u64(1, rec, 0, static_cast<uint64_t>(now.sec));
  mem_set_u32(1, rec, 8, now.nsec / 1000);
  mem_set_u32(1, rec, 12, static_cast<uint32_t>(os_getpid()));
  mem_set_u32(1, rec, 16, static_cast<uint32_t>(os_gettid()));
  if (fixed == 24) {
    mem_set_u16(1, rec, 20, 1);
    rec[22] = 2;
  }
  // The level is the low byte of flags and always takes the last fixed byte.
  rec[fixed - 1] = static_cast<uint8_t>(flags & 0xff);
  char tname[64];
  os_thread_name_get(tname, sizeof tname);
  char lstr[16];
  str_sprintf_s(lstr, sizeof lstr, "%d", line);
  const int n = mem_pack_strs_trunc(reinterpret_cast<char*>(rec + fixed), BSV_LOG_TEXTS, tag ? tag : "", tname,
                                    file ? file : "", lstr, func ? func : "", msg ? msg : "", nullptr);
  if (n < 0) return -1;
  return static_cast<int>(fixed) + n;
}

// Fields are fetched by index through the schema decoder, so the order must match pack's. With
// three set, cpu_num and irql take indices 4 and 5, which moves the level to 6 and the six texts
// to 7 through 12.
int unpack(const void* rec, size_t len, bsv_value* dec, bsv_log_info* out, bool three) {
  CHK_ASSERT(rec != NULL && dec != NULL && out != NULL, -1);
  *out = {};
  int i = 0;
  out->sec = bsv_value_get_u64(dec, rec, len, i++);
  out->usec = bsv_value_get_u32(dec, rec, len, i++);
  out->pid = bsv_value_get_u32(dec, rec, len, i++);
  out->tid = bsv_value_get_u32(dec, rec, len, i++);
  if (three) {
    out->cpu_num = bsv_value_get_u16(dec, rec, len, i++);
    out->irql = bsv_value_get_u8(dec, rec, len, i++);
  }
  out->level = bsv_value_get_u8(dec, rec, len, i++);
  const char** texts[] = {&out->tag, &out->tid_name, &out->file, &out->line, &out->func, &out->msg};
  for (const char** t : texts) *t = bsv_value_get_str(dec, rec, len, i++);
  return 0;
}

void free_type(bsv_type* t) {
  bsv_reader_free_all(t);
  if (t->dec) bsv_value_exit(t->dec);
  os_free(t->reader_tab);
  os_free(t);
}

}  // namespace

// Two threads may both build a type; the compare-exchange lets one win and the loser frees its
// copy. If registration fails, the pointer is cleared so a later call tries again.
int bsv_reg_log() {
  if (g_log.load()) return 0;
  LOG_VERB("==>\n");
  auto* t = static_cast<bsv_type*>(os_zalloc(sizeof(bsv_type)));
  if (!t) return -1;
  str_safecopy(t->name, sizeof t->name, "log");
  t->schema = bsv_type_schema(BSV_LOG_TYPE);
  t->id = BSV_LOG_TYPE;
  t->endian = 1;
  t->block_size = BSV_LOG_BLOCK;
  t->max_readers = BSV_MAX_READERS;
  t->reader_tab = static_cast<bsv_attachment**>(os_calloc(BSV_MAX_READERS, sizeof(bsv_attachment*)));
  t->dec = bsv_value_init(t->schema, t->endian);
  // free_type copes with a partly built type because os_zalloc left the unset pointers null.
  if (!t->reader_tab || !t->dec) {
    free_type(t);
    return -1;
  }
  bsv_type* expected = nullptr;
  if (!g_log.compare_exchange_strong(expected, t)) {
    free_type(t);  // registered meanwhile by another thread
    return 0;
  }
  if (bsv_type_register(t) != 0) {
    g_log.store(nullptr);
    free_type(t);
    return -1;
  }
  return 0;
}

int bsv_reg_log_id() { return bsv_reg_log() == 0 ? BSV_LOG_TYPE : -1; }

void bsv_log_set_udp_out(bsv_out_fn fn, void* user) {
  g_udp.user.store(user);
  g_udp.fn.store(fn);
}

void bsv_log_set_file_out(bsv_out_fn fn, void* user) {
  g_file.user.store(user);
  g_file.fn.store(fn);
}

int bsv_log_pack_rec(uint8_t* rec, uint32_t flags, const char* tag, const char* file, int line, const char* func,
                     const char* msg) {
  CHK_ASSERT(rec != NULL, -1);
  return pack(rec, 21, flags, tag, file, line, func, msg);
}

int bsv_log_pack_rec3(uint8_t* rec, uint32_t flags, const char* tag, const char* file, int line, const char* func,
                      const char* msg) {
  CHK_ASSERT(rec != NULL, -1);
  return pack(rec, 24, flags, tag, file, line, func, msg);
}

int bsv_log_unpack_rec(const void* rec, size_t len, bsv_value* dec, bsv_log_info* out) {
  return unpack(rec, len, dec, out, false);
}

int bsv_log_unpack_rec3(const void* rec, size_t len, bsv_value* dec, bsv_log_info* out) {
  return unpack(rec, len, dec, out, true);
}

int bsv_log_write(uint32_t flags, const char* tag, const char* file, int line, const char* func, const char* msg) {
  return bsv_log_write_outs(nullptr, flags, tag, file, line, func, msg);
}

int bsv_log_write_outs(const bsv_log_outs* outs, uint32_t flags, const char* tag, const char* file, int line,
                       const char* func, const char* msg) {
  // Messages tagged "bsv" or "net" make no record; this file logs under "bsv" itself.
  if (tag && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0)) return 0;
  // A registration failure drops the record silently; this function returns 0 on every path.
  if (bsv_reg_log() != 0) return 0;
  bsv_type* t = g_log.load();
  const bool own_udp = outs && outs->udp, own_file = outs && outs->file;
  const bsv_out_fn udp = own_udp ? outs->udp : g_udp.fn.load();
  const bsv_out_fn fout = own_file ? outs->file : g_file.fn.load();
  void* const udp_user = own_udp ? outs->udp_user : g_udp.user.load();
  void* const file_user = own_file ? outs->file_user : g_file.user.load();
  // Only flags with bit 10 or 11 set go to UDP; the file consumer and the readers get every level.
  const bool to_udp = udp && (flags & 0xc00);
  if (!to_udp && !fout && !bsv_reader_count(t)) return 0;  // nobody would see the record
  if (file && strncmp(file, kSrcPrefix, sizeof kSrcPrefix - 1) == 0) file += sizeof kSrcPrefix - 1;
  uint8_t rec[BSV_LOG_REC_MAX];
  const int n = bsv_log_pack_rec(rec, flags, tag, file, line, func, msg);
  if (n < 0) return 0;
  if (to_udp) {
    uint8_t pkt[BSV_NET_MAX];
    // Type id 0 makes bsv_net_pack stamp the packet with the log type's id.
    const int plen = bsv_net_pack(pkt, 0, rec, static_cast<size_t>(n));
    if (plen > 0) udp(flags, pkt, static_cast<size_t>(plen), udp_user);
  }
  if (fout) fout(flags, rec, static_cast<size_t>(n), file_user);
  bsv_reader_put(t, rec, static_cast<size_t>(n));
  return 0;
}

// Clearing the pointer first means no new write can pick up the type while bsv_type_clear frees
// every registered type with free_type.
void bsv_exit() {
  os_mutex* m = bsv_type_mutex();
  {
    os_mutex_guard g(m);
    g_log.store(nullptr);
  }
  bsv_type_clear(free_type);
}

int bsv_noop() { return 0; }

namespace {
// Only the last two entries are set: the record writer and the exit hook.
constexpr log_out_kind kRecordKind{nullptr, nullptr, nullptr, nullptr, nullptr, bsv_log_write_outs, bsv_exit};
}  // namespace

int bsv_log_register() {
  log_out_register(LOG_OUT_RECORD, &kRecordKind);
  log_out_register(LOG_OUT_UDP, bsv_udp_out_kind());
  return 0;
}
